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

// The text of the last record before its outbox lines, and the newest alert it held:
// two copies, so that the stop's handler always finds a whole one.
static std::string cycle_part[2];
static long long cycle_seq[2];
static std::atomic<int> cycle_current{-1};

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
  cycle_current = -1;
  if (!state_file_set())
    return -1;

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

// Writes text; the streak of failures is said once, and its end.
static int write_record(const std::string &text)
{
  if (mrl_replace_file(CONFIG_STATE_FILE, text, 0644) != 0) {
    const int err = errno;
    write_failures++;
    if (failing_streak++ == 0)
      merlon_log(LEVEL_ERROR,
                 "cannot write state file %s: %s; it keeps the record before, the alerts stay in memory and the "
                 "write is tried again at the next cycle",
                 CONFIG_STATE_FILE, mrl_strerror(err));
    return -1;
  }
  if (failing_streak != 0)
    merlon_log(LEVEL_INFORMATION, "state file %s written again after %ld failed writes", CONFIG_STATE_FILE,
               failing_streak);
  failing_streak = 0;
  return 0;
}

int qo_record_save(int64_t now_ns, time_t wall_now)
{
  qo_outbox_report_full();
  if (!state_file_set())
    return 0;
  const int next = cycle_current == 0 ? 1 : 0;
  std::string &part = cycle_part[next];
  part = HEADER;
  qo_coverage_put(part);
  part += "saved " + std::to_string(static_cast<long long>(wall_now)) + ' ' + qo_shown_time(wall_now, true) + '\n';
  qo_followup_put(part, now_ns);
  std::string text = part;
  cycle_seq[next] = qo_outbox_put(text);
  cycle_current = next;
  if (write_record(text) != 0)
    return -1;
  qo_outbox_recorded(qo_coverage_completed());
  if (old_files)
    move_old_files();
  return 0;
}

int qo_record_save_at_stop()
{
  const int current = cycle_current;
  if (!state_file_set() || current == -1)
    return -1;
  std::string text = cycle_part[current];
  if (qo_outbox_put_at_stop(text, cycle_seq[current]) != 0) {
    merlon_log(LEVEL_WARNING, "state file %s keeps the record of the last cycle: the outbox was busy at the stop",
               CONFIG_STATE_FILE);
    return -1;
  }
  return write_record(text);
}
