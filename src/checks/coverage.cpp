// coverage: what the checks have covered (the last look-ahead minute and start-window instant whose check completed), the spans still to check, giving up past QoCatchUpTime, and the state file that keeps it across restarts.
#include "checks/coverage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "settings/settings.h"
#include "checks/clockchange.h"
#include "checks/timestamp.h"

// The state file of earlier versions, version 1: a comment line, then "key value"
// lines; the value is seconds since the epoch, and the rest of the line the same
// instant in local time for people. A key that is absent means "nothing checked
// yet". The record of the cycle keeps the "load" and "start" lines in the same form.
//
//   # qorv_monitor state: the last minute and instant whose check completed
//   version 1
//   load 1705312740 2024-01-15 10:59:00
//   start 1705309170 2024-01-15 09:59:30
static constexpr int STATE_VERSION = 1;

// What one check has covered.
struct covered {
  bool known;          // false until a check completed (or the state file said so)
  time_t last;         // the last minute (load) or instant (start) checked
  long pending;        // minutes of the last span whose check failed, 0 after a success
};

static covered load_covered;
static covered start_covered;
static long given_up_minutes;
static bool completed[2];  // the load and the start check completed since the start


static long minutes_in(qo_span span, long step)
{
  return span.last < span.first ? 0 : static_cast<long>((span.last - span.first) / step) + 1;
}

// The span from the instant after what was covered up to last, never shorter than
// from floor (the current minute or window, checked again as every cycle does), cut
// back to what QoCatchUpTime still allows; what is cut off is given up with a warning.
static qo_span span_to_check(covered &c, time_t floor, time_t last, long step, const char *what)
{
  qo_span span{floor, last};
  if (c.known && c.last + step < floor)
    span.first = c.last + step;
  const time_t oldest = floor - static_cast<time_t>(CONFIG_CATCH_UP_TIME) * 60;
  if (span.first < oldest) {
    const qo_span lost{span.first, oldest - step};
    const long minutes = (minutes_in(lost, step) * step + 59) / 60;
    given_up_minutes += minutes;
    // With no catch-up at all the monitor passes over a gap without a word, as a
    // monitor without coverage does.
    if (CONFIG_CATCH_UP_TIME > 0)
      merlon_log(LEVEL_WARNING, "%s %s to %s (%ld minutes) given up: older than QoCatchUpTime %d", what,
                 qo_shown_time(lost.first, step == 1).c_str(), qo_shown_time(lost.last, step == 1).c_str(), minutes,
                 CONFIG_CATCH_UP_TIME);
    span.first = oldest;
  }
  return span;
}

qo_span qo_coverage_load_span(time_t current)
{
  return span_to_check(load_covered, current, current, 60, "look-ahead minutes");
}

qo_span qo_coverage_start_span(time_t reference)
{
  return span_to_check(start_covered, reference - 59, reference, 1, "start windows");
}

static void done(covered &c, qo_span span)
{
  completed[&c == &load_covered ? 0 : 1] = true;
  if (!c.known || span.last > c.last)
    c.last = span.last;
  c.known = true;
  c.pending = 0;
}

void qo_coverage_load_done(qo_span span)
{
  done(load_covered, span);
}

void qo_coverage_start_done(qo_span span)
{
  done(start_covered, span);
}

static void failed(covered &c, qo_span span, long step, const char *what, const char *reason)
{
  c.pending = (minutes_in(span, step) * step + 59) / 60;
  merlon_log(LEVEL_WARNING, "%s of %s to %s (%ld minutes) failed: %s; checked again at the next cycle", what,
             qo_shown_time(span.first, step == 1).c_str(), qo_shown_time(span.last, step == 1).c_str(), c.pending,
             reason != nullptr && *reason != '\0' ? reason : "the statement failed");
  // Nothing was covered, but the next cycle must look from here on: when nothing had
  // been checked before, the span's first instant becomes the place to catch up from.
  if (!c.known) {
    c.known = true;
    c.last = span.first - step;
  }
}

void qo_coverage_load_failed(qo_span span, const char *reason)
{
  failed(load_covered, span, 60, "load check", reason);
}

void qo_coverage_start_failed(qo_span span, const char *reason)
{
  failed(start_covered, span, 1, "start check", reason);
}

time_t qo_coverage_load_last()
{
  return load_covered.known ? load_covered.last : 0;
}

time_t qo_coverage_start_last()
{
  return start_covered.known ? start_covered.last : 0;
}

static void adopt(covered &c, time_t last)
{
  if (last > 0 && (!c.known || last > c.last)) {
    // What failed here was checked there since.
    c = covered{true, last, 0};
  }
}

void qo_coverage_adopt(time_t load_last, time_t start_last)
{
  adopt(load_covered, load_last);
  adopt(start_covered, start_last);
}

long qo_coverage_pending_minutes()
{
  return load_covered.pending + start_covered.pending;
}

long qo_coverage_given_up_minutes()
{
  return given_up_minutes;
}

/******************************************************************************
 * The state file                                                             *
 ******************************************************************************/

static bool state_file_set()
{
  return CONFIG_STATE_FILE != nullptr && *CONFIG_STATE_FILE != '\0';
}

// Reads a "load" or "start" line into load or start; 1, 0 for another line, -1 malformed.
static int take_line(std::string_view line, covered &load, covered &start)
{
  const bool is_load = line.substr(0, 5) == "load ";
  if (!is_load && line.substr(0, 6) != "start ")
    return 0;
  const std::string text(line);
  char key[16];
  long long value;
  int used = 0;
  if (sscanf(text.c_str(), "%15s %lld%n", key, &value, &used) != 2 ||
      (text[static_cast<size_t>(used)] != ' ' && text[static_cast<size_t>(used)] != '\n' && text[static_cast<size_t>(used)] != '\0'))
    return -1;
  covered &c = is_load ? load : start;
  if (c.known || value <= 0)
    return -1;
  c = covered{true, static_cast<time_t>(value), 0};
  return 1;
}

// Reads "version 1" and the "load"/"start" lines; false for anything else.
static bool parse_state(FILE *f, covered &load, covered &start)
{
  char line[256];
  bool version = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strchr(line, '\n') == nullptr && !feof(f))
      return false;
    if (line[0] == '#' || line[0] == '\n')
      continue;
    if (strncmp(line, "version ", 8) == 0) {
      if (version || strcmp(line, "version 1\n") != 0)
        return false;
      version = true;
    } else if (!version || take_line(line, load, start) != 1) {
      return false;
    }
  }
  return version && !ferror(f);
}

void qo_state_move_aside(const char *what, const char *path, const char *why, const char *then)
{
  struct tm tm;
  const time_t now = time(nullptr);
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
  const std::string aside = std::string(path) + ".bad-" + stamp;
  if (rename(path, aside.c_str()) == 0)
    merlon_log(LEVEL_WARNING, "%s %s %s; moved to %s, %s", what, path, why, aside.c_str(), then);
  else
    merlon_log(LEVEL_WARNING, "%s %s %s, and cannot be moved aside: %s; %s", what, path, why, strerror_from_system(),
               then);
}

// Moves a state file that cannot be used out of the way.
static void move_aside(const char *why)
{
  qo_state_move_aside("state file", CONFIG_STATE_FILE, why, "the checks start from now");
}

void qo_coverage_reset()
{
  load_covered = covered{};
  start_covered = covered{};
  given_up_minutes = 0;
  completed[0] = completed[1] = false;
  qo_clock_reset();
}

int qo_coverage_take_line(std::string_view line)
{
  return take_line(line, load_covered, start_covered);
}

void qo_coverage_put(std::string &text)
{
  for (const auto &[key, c] : {std::pair<const char *, const covered &>{"load", load_covered}, {"start", start_covered}}) {
    if (!c.known)
      continue;
    text += key;
    text += ' ';
    text += std::to_string(static_cast<long long>(c.last));
    text += ' ';
    text += qo_shown_time(c.last, true);
    text += '\n';
  }
}

bool qo_coverage_completed()
{
  return completed[0] && completed[1];
}

void qo_coverage_opened(const char *path)
{
  merlon_log(LEVEL_INFORMATION, "state file %s: load check done up to %s, start check up to %s", path,
             load_covered.known ? qo_shown_time(load_covered.last, false).c_str() : "nothing",
             start_covered.known ? qo_shown_time(start_covered.last, true).c_str() : "nothing");
}

int qo_coverage_open()
{
  qo_coverage_reset();
  if (!state_file_set())
    return -1;

  // A symbolic link in its place is not followed (nor is it replaced through, see
  // mrl_replace_file): it is moved aside like a file that cannot be read.
  const int fd = open(CONFIG_STATE_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE *f = fd != -1 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    if (fd != -1) {
      const int err = errno;
      close(fd);
      errno = err;
    }
    if (errno == ENOENT) {
      merlon_log(LEVEL_INFORMATION, "state file %s not found: the checks start from now", CONFIG_STATE_FILE);
      return -1;
    }
    const std::string why = errno == ELOOP ? std::string("is a symbolic link, which is not followed")
                                           : std::string("cannot be read: ") + strerror_from_system();
    move_aside(why.c_str());
    return -1;
  }
  covered load{}, start{};
  const bool parsed = parse_state(f, load, start);
  fclose(f);
  if (!parsed) {
    move_aside("cannot be parsed");
    return -1;
  }
  load_covered = load;
  start_covered = start;
  qo_coverage_opened(CONFIG_STATE_FILE);
  return 0;
}
