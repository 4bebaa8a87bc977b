// record: the record of a cycle in QoStateFile: what the checks covered, the findings followed and the outbox, replaced as one once per cycle, read once at the start, and the upgrade from the three files of earlier versions.
#include "alerts/record.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "alerts/outbox.h"
#include "checks/coverage.h"
#include "checks/followup.h"
#include "checks/timestamp.h"
#include "common/files.h"
#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "settings/settings.h"

// The record, version 2: a comment line, then
//
//   version 2
//   load <seconds> <the same instant for people>       the last look-ahead minute checked
//   start <seconds> <the same instant for people>      the last start-window instant checked
//   saved <seconds> <the same instant for people>      when it was written
//   finding ...                                         one per followed finding (followup.cpp)
//   alert ... / sent ...                                one per alert of the outbox (outbox.cpp)
//
// A minute counts as checked only in the write that holds its alerts and its followed
// findings: a monitor that starts from it checks the minutes after "load" and
// "start" again, delivers the alerts, follows the findings.
static constexpr const char *HEADER =
    "# qorv_monitor state: what the checks covered, the findings followed, the alerts not yet delivered\n"
    "version 2\n";

static long write_failures = 0;
static long failing_streak = 0;  // the failed writes since the last success
static bool old_files = false;  // the outbox and follow-up files of version 1 are still to be moved aside

// The buffer the next record is made in: never the one the stop may write from.
static std::string &next_record();
// Hands the record's outbox lines to the outbox; the stop writes this record from now on.
static long long put_outbox(std::string &text);
// Forgets the record the stop would write.
static void stop_forget();

static bool state_file_set()
{
  return CONFIG_STATE_FILE != nullptr && *CONFIG_STATE_FILE != '\0';
}

long qo_record_write_failures()
{
  return write_failures;
}

static void move_aside(const char *why)
{
  qo_coverage_reset();
  qo_followup_reset();
  qo_outbox_reset();
  qo_state_move_aside("state file", CONFIG_STATE_FILE, why, "the checks start from now");
}

// Reads the record of version 2 in text; false (and nothing taken) for anything else.
static bool parse_record(const std::string &text, int64_t now_ns, time_t wall_now)
{
  bool version = false;
  long long away = -1;  // seconds from "saved" to now
  const int64_t wall_ms = static_cast<int64_t>(wall_now) * 1000;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos)
      return false;
    const std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    if (!version) {
      if (line != "version 2")
        return false;
      version = true;
      continue;
    }
    if (line.substr(0, 6) == "saved ") {
      long long saved = 0;
      if (away != -1 || sscanf(std::string(line.substr(6)).c_str(), "%lld", &saved) != 1 || saved <= 0)
        return false;
      away = wall_now > saved ? wall_now - saved : 0;
      continue;
    }
    int taken = qo_coverage_take_line(line);
    if (taken == 0 && away != -1)
      taken = qo_followup_take_line(line, now_ns, away);
    if (taken == 0 && away != -1)
      taken = qo_outbox_take_line(line, now_ns, wall_ms);
    if (taken != 1)
      return false;
  }
  return version && away != -1;
}

// Takes the three files of version 1.
static void open_old(int64_t now_ns, time_t wall_now)
{
  qo_coverage_open();
  const int followed = qo_followup_read_old(now_ns, wall_now);
  const long outbox = qo_outbox_read_old(qo_outbox_path());
  old_files = followed == 0 || outbox >= 0;
}

int qo_record_open(int64_t now_ns, time_t wall_now)
{
  qo_coverage_reset();
  qo_followup_reset();
  qo_outbox_reset();
  old_files = false;
  failing_streak = 0;
  write_failures = 0;
  stop_forget();
  if (!state_file_set())
    return -1;
  // What a save cut short left (the worker stopped or killed during it) goes at the start.
  mrl_replace_file_leftovers(CONFIG_STATE_FILE);

  // A symbolic link in its place is not followed (nor is it replaced through, see
  // mrl_replace_file): it is moved aside like a file that cannot be read.
  const int fd = open(CONFIG_STATE_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    if (errno == ENOENT) {
      open_old(now_ns, wall_now);
      return -1;
    }
    const std::string why = errno == ELOOP ? std::string("is a symbolic link, which is not followed")
                                           : std::string("cannot be read: ") + strerror_from_system();
    move_aside(why.c_str());
    return -1;
  }
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0 || (got == -1 && errno == EINTR))
    if (got > 0)
      text.append(buffer, static_cast<size_t>(got));
  const int err = errno;
  close(fd);
  if (got == -1) {
    const std::string why = std::string("cannot be read: ") + mrl_strerror(err);
    move_aside(why.c_str());
    return -1;
  }
  // The first line that is not a comment tells the version.
  size_t at = 0;
  while (at < text.size() && text[at] == '#')
    at = text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at) + 1;
  if (text.compare(at, 10, "version 1\n") == 0) {
    open_old(now_ns, wall_now);
    return qo_coverage_load_last() != 0 || qo_coverage_start_last() != 0 ? 0 : -1;
  }
  if (!parse_record(text, now_ns, wall_now)) {
    move_aside("cannot be parsed");
    return -1;
  }
  qo_coverage_opened(CONFIG_STATE_FILE);
  merlon_log(LEVEL_INFORMATION, "state file %s: %zu findings followed, %ld alerts to deliver", CONFIG_STATE_FILE,
             qo_followup_open_findings(), qo_outbox_waiting());
  return 0;
}

// Moves the files of version 1 aside once their contents are in a record.
static void move_old_files()
{
  old_files = false;
  for (const std::string &path : {qo_outbox_path(), qo_followup_path()}) {
    const std::string aside = path + ".upgraded";
    if (rename(path.c_str(), aside.c_str()) == 0)
      merlon_log(LEVEL_INFORMATION, "%s is now kept in state file %s; moved to %s", path.c_str(), CONFIG_STATE_FILE,
                 aside.c_str());
    else if (errno != ENOENT)
      merlon_log(LEVEL_WARNING, "%s is now kept in state file %s, and cannot be moved aside: %s", path.c_str(),
                 CONFIG_STATE_FILE, strerror_from_system());
  }
}

// The end of a write, err 0 for a success and why its text otherwise: the streak
// of failures is said once, and its end. No allocation and no locks: the stop's
// handler ends its write here too.
static int record_written(int err, const char *why)
{
  if (err != 0) {
    write_failures++;
    if (failing_streak++ == 0)
      merlon_log(LEVEL_ERROR,
                 "cannot write state file %s: %s; it keeps the record before, the alerts stay in memory and the "
                 "write is tried again at the next cycle",
                 CONFIG_STATE_FILE, why);
    return -1;
  }
  if (failing_streak != 0)
    merlon_log(LEVEL_INFORMATION, "state file %s written again after %ld failed writes", CONFIG_STATE_FILE,
               failing_streak);
  failing_streak = 0;
  return 0;
}

// Writes text.
static int write_record(const std::string &text)
{
  const int err = mrl_replace_file(CONFIG_STATE_FILE, text, 0644) != 0 ? errno : 0;
  return record_written(err, err != 0 ? mrl_strerror(err) : "");
}

int qo_record_save(int64_t now_ns, time_t wall_now)
{
  qo_outbox_report_full();
  if (!state_file_set())
    return 0;
  std::string &text = next_record();
  text = HEADER;
  qo_coverage_put(text);
  text += "saved " + std::to_string(static_cast<long long>(wall_now)) + ' ' + qo_shown_time(wall_now, true) + '\n';
  qo_followup_put(text, now_ns);
  put_outbox(text);
  if (write_record(text) != 0)
    return -1;
  qo_outbox_recorded(qo_coverage_completed());
  if (old_files)
    move_old_files();
  return 0;
}

/******************************************************************************
 * The stop                                                                   *
 ******************************************************************************/

// The stop's handler takes no lock and allocates nothing: it writes the record last
// made (written, or tried) from its buffer as it stands, with a temporary name and
// a directory fixed beforehand. The two buffers take turns: the next record is made
// in the one the stop does not write from.
static std::string records[2];
static std::atomic<int> stop_record{-1};  // the buffer the stop writes from; -1: none
static mrl_replace_plan stop_plan;

static std::string &next_record()
{
  if (!stop_plan.ready || strcmp(stop_plan.path, CONFIG_STATE_FILE) != 0)
    mrl_replace_plan_make(stop_plan, CONFIG_STATE_FILE, 0644);
  return records[stop_record == 0 ? 1 : 0];
}

static long long put_outbox(std::string &text)
{
  const long long newest = qo_outbox_put_at_stop(text);
  stop_record = &text == &records[0] ? 0 : 1;
  return newest;
}

static void stop_forget()
{
  stop_record = -1;
}

int qo_record_save_at_stop()
{
  if (!state_file_set() || stop_record == -1 || !stop_plan.ready)
    return -1;
  const int fd = mrl_replace_plan_open(stop_plan);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const bool written = qo_outbox_write_at_stop(fd) == 0;
    err = written ? 0 : errno;
    if (mrl_replace_plan_finish(stop_plan, fd, written) != 0 && err == 0)
      err = errno;
  }
  char why[256];
  return record_written(err, err != 0 ? mrl_strerror_safe(err, why, sizeof(why)) : "");
}
