// quiet: the quiet windows of planned work (QoQuietFile): the file read and read again when it changes, which findings are quiet, the windows in force now and next.
#include "alerts/quiet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "alerts/sender.h"
#include "checks/checks.h"
#include "common/misc.h"
#include "log/log.h"
#include "settings/settings.h"

constexpr long MINUTES_PER_DAY = 1440;
// The stretches of windows to come that -t lists.
constexpr size_t REPORTED_TO_COME = 10;
// How often -t reads a file that changes while it is read before it gives up.
constexpr int REPORT_READS = 3;
// A larger file is not read: windows are a few lines, and a wrong path (a log, say) must not fill memory.
constexpr off_t LARGEST_FILE = 1 << 20;

static constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

static constexpr std::string_view DAY_NAMES[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Integer division rounding down, for wall minutes before 1970.
static long floor_div(long a, long b)
{
  return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
static long days_from_civil(long y, int m, int d)
{
  y -= m <= 2 ? 1 : 0;
  const long era = floor_div(y, 400);
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of days since 1970-01-01.
static void civil_from_days(long z, long &y, int &m, int &d)
{
  z += 719468;
  const long era = floor_div(z, 146097);
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// The day of the week of days since 1970-01-01 (a Thursday): 0 Monday to 6 Sunday.
static int weekday(long days)
{
  return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

static bool leap(long y)
{
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

static bool valid_date(long y, int m, int d)
{
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m >= 1 && m <= 12 && d >= 1 && d <= DAYS[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

long qo_quiet_wall_minute(int year, int month, int day, int hour, int minute)
{
  return days_from_civil(year, month, day) * MINUTES_PER_DAY + hour * 60 + minute;
}

long qo_quiet_wall_minute_of(time_t t)
{
  struct tm tm;
  localtime_r(&t, &tm);
  return qo_quiet_wall_minute(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string qo_quiet_shown(long w)
{
  long y;
  int m, d;
  const long day = floor_div(w, MINUTES_PER_DAY);
  const long minute = w - day * MINUTES_PER_DAY;
  civil_from_days(day, y, m, d);
  char text[80];
  snprintf(text, sizeof(text), "%04ld-%02d-%02d %02d:%02d", y, m, d, static_cast<int>(minute / 60),
           static_cast<int>(minute % 60));
  return text;
}

// The number of the digits text[from, from + count), or -1 when one is no digit.
static long digits(std::string_view text, size_t from, size_t count)
{
  long n = 0;
  for (size_t i = from; i < from + count; i++) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
      return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// "HH:MM" as minutes of the day, or -1.
static long clock_minute(std::string_view text)
{
  if (text.size() != 5 || text[2] != ':')
    return -1;
  const long h = digits(text, 0, 2), m = digits(text, 3, 2);
  return h < 0 || h > 23 || m < 0 || m > 59 ? -1 : h * 60 + m;
}

// "YYYY-MM-DDTHH:MM" as a wall minute; false when it is none.
static bool date_time(std::string_view text, long &w)
{
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T')
    return false;
  const long y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const long minute = clock_minute(text.substr(11));
  if (y < 0 || mo < 0 || d < 0 || minute < 0 || !valid_date(y, static_cast<int>(mo), static_cast<int>(d)))
    return false;
  w = days_from_civil(y, static_cast<int>(mo), static_cast<int>(d)) * MINUTES_PER_DAY + minute;
  return true;
}

// "Mon,Sat" as day bits (bit 0 Monday), or 0.
static int day_bits(std::string_view text)
{
  int bits = 0;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    int found = -1;
    for (int i = 0; i < 7; i++)
      if (name.size() == 3 && strncasecmp(name.data(), DAY_NAMES[i].data(), 3) == 0)
        found = i;
    if (found < 0)
      return 0;
    bits |= 1 << found;
    if (comma == std::string_view::npos)
      return bits;
    text.remove_prefix(comma + 1);
  }
}

// Reads one window line; "" when it is one, else why not.
static std::string parse_line(std::string_view line, qo_quiet_window &w)
{
  std::string_view from, until, weekly;
  bool has_jobnet = false;
  size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos)
      break;
    const size_t end = std::min(line.find_first_of(" \t", pos), line.size());
    const std::string_view word = line.substr(pos, end - pos);
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos)
      return "\"" + std::string(word) + "\" is not key=value";
    const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
    bool twice = false;
    if (key == "reason") {
      // The rest of the line, as written.
      w.reason = std::string(line.substr(pos + eq + 1));
      break;
    }
    if (key == "from") {
      twice = !from.empty();
      from = value;
    } else if (key == "until") {
      twice = !until.empty();
      until = value;
    } else if (key == "weekly") {
      twice = !weekly.empty();
      weekly = value;
    } else if (key == "jobnet") {
      twice = has_jobnet;
      has_jobnet = true;
      w.jobnet = std::string(value);
    } else {
      return "unknown key \"" + std::string(key) + "\"";
    }
    if (twice)
      return std::string(key) + "= is given twice";
    if (value.empty())
      return std::string(key) + "= has no value";
    pos = end;
  }
  if (from.empty() || until.empty())
    return "a window needs from= and until=";
  if (!weekly.empty()) {
    w.weekly = true;
    w.days = day_bits(weekly);
    if (w.days == 0)
      return "weekly= \"" + std::string(weekly) + "\" is not a list of days Mon to Sun";
    w.from = clock_minute(from);
    w.until = clock_minute(until);
    if (w.from < 0)
      return "from= \"" + std::string(from) + "\" is not a time HH:MM";
    if (w.until < 0)
      return "until= \"" + std::string(until) + "\" is not a time HH:MM";
    return "";
  }
  if (!date_time(from, w.from))
    return "from= \"" + std::string(from) + "\" is not a local time YYYY-MM-DDTHH:MM";
  if (!date_time(until, w.until))
    return "until= \"" + std::string(until) + "\" is not a local time YYYY-MM-DDTHH:MM";
  if (w.until <= w.from)
    return "until= is not after from=";
  return "";
}

qo_quiet_file qo_quiet_parse(const std::string &text)
{
  qo_quiet_file file;
  std::string_view rest = text;
  // A byte order mark, as some editors write one, is no part of line 1.
  if (rest.starts_with(BYTE_ORDER_MARK))
    rest.remove_prefix(BYTE_ORDER_MARK.size());
  int number = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    number++;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#')
      continue;
    qo_quiet_window w;
    w.line = number;
    const std::string why = parse_line(line, w);
    if (why.empty())
      file.windows.push_back(std::move(w));
    else
      file.bad_lines.push_back({number, why});
  }
  return file;
}

// The length of each stretch of a weekly window, in minutes: an until at or before from ends the next day.
static long weekly_length(const qo_quiet_window &w)
{
  return w.until > w.from ? w.until - w.from : w.until + MINUTES_PER_DAY - w.from;
}

// Whether window w holds wall minute t, whatever the jobnet.
static bool holds(const qo_quiet_window &w, long t)
{
  if (!w.weekly)
    return w.from <= t && t < w.until;
  const long day = floor_div(t, MINUTES_PER_DAY);
  // A stretch begun today or the day before (one past midnight).
  for (long d = day - 1; d <= day; d++)
    if ((w.days & (1 << weekday(d))) != 0) {
      const long start = d * MINUTES_PER_DAY + w.from;
      if (start <= t && t < start + weekly_length(w))
        return true;
    }
  return false;
}

const qo_quiet_window *qo_quiet_match(const std::vector<qo_quiet_window> &windows, long w, const std::string &jobnet_id)
{
  for (const qo_quiet_window &window : windows)
    if (holds(window, w) && (window.jobnet.empty() || fnmatch(window.jobnet.c_str(), jobnet_id.c_str(), 0) == 0))
      return &window;
  return nullptr;
}

void qo_quiet_stretches(const std::vector<qo_quiet_window> &windows, long w, size_t next,
                        std::vector<qo_quiet_stretch> &now, std::vector<qo_quiet_stretch> &to_come)
{
  for (const qo_quiet_window &window : windows) {
    if (!window.weekly) {
      if (window.from <= w && w < window.until)
        now.push_back({&window, window.from, window.until});
      else if (window.from > w)
        to_come.push_back({&window, window.from, window.until});
      continue;
    }
    const long day = floor_div(w, MINUTES_PER_DAY);
    bool next_found = false;
    for (long d = day - 1; d <= day + 7 && !next_found; d++) {
      if ((window.days & (1 << weekday(d))) == 0)
        continue;
      const long start = d * MINUTES_PER_DAY + window.from, end = start + weekly_length(window);
      if (start <= w && w < end) {
        now.push_back({&window, start, end});
      } else if (start > w) {
        to_come.push_back({&window, start, end});
        next_found = true;  // the next stretch of each window only
      }
    }
  }
  const auto by_start = [](const qo_quiet_stretch &a, const qo_quiet_stretch &b) {
    return a.from != b.from ? a.from < b.from : a.window->line < b.window->line;
  };
  std::sort(now.begin(), now.end(), by_start);
  std::sort(to_come.begin(), to_come.end(), by_start);
  if (to_come.size() > next)
    to_come.resize(next);
}

// The file as last read.
namespace {
struct file_state {
  bool read = false;  // read at least once since the start
  bool failing = false;  // the last attempt could not read it (said once)
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  std::vector<qo_quiet_window> windows;
};
}  // namespace

static file_state quiet_file;
static std::atomic<long> quiet_counts[2];
static std::atomic<long> quiet_in_force_until{0};  // wall minute a window in force ends; 0: none in force

static bool same_file(const struct stat &st)
{
  return quiet_file.read && st.st_dev == quiet_file.dev && st.st_ino == quiet_file.ino &&
         st.st_size == quiet_file.size && st.st_mtim.tv_sec == quiet_file.mtime.tv_sec &&
         st.st_mtim.tv_nsec == quiet_file.mtime.tv_nsec;
}

static void (*read_hook)(const char *path);

void qo_quiet_set_read_hook(void (*hook)(const char *path))
{
  read_hook = hook;
}

// Whether the file's status a and b tell the same text: its size and its times of
// modification and change to the nanosecond (a write moves the change time even
// where the modification time is put back).
static bool same_text(const struct stat &a, const struct stat &b)
{
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What read_whole gives besides 0 and -1: the file was written while it was read,
// so the text may be half of what it becomes.
constexpr int CHANGED_WHILE_READ = 1;

// Reads path whole into text, with its status in st; 0, CHANGED_WHILE_READ, or -1 with why.
static int read_whole(const char *path, std::string &text, struct stat &st, std::string &why)
{
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) {
    why = strerror_from_system();
    return -1;
  }
  int ret = -1;
  if (fstat(fd, &st) != 0) {
    why = strerror_from_system();
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_size > LARGEST_FILE) {
    why = "larger than 1 MiB";
  } else {
    text.clear();
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n == -1 && errno == EINTR))
      if (n > 0)
        text.append(buffer, static_cast<size_t>(n));
    if (n != 0) {
      why = strerror_from_system();
    } else {
      if (read_hook != nullptr)
        read_hook(path);
      // Taken again on the same descriptor: a write in place while it was read
      // shows; a file put in its place by rename was read whole, and the next
      // cycle sees its new inode.
      struct stat after;
      if (fstat(fd, &after) != 0)
        why = strerror_from_system();
      else
        ret = same_text(st, after) ? 0 : CHANGED_WHILE_READ;
    }
  }
  close(fd);
  return ret;
}

// Says once per spell that the file cannot be read.
static void unreadable(const char *path, const std::string &why)
{
  if (!quiet_file.failing)
    merlon_log(LEVEL_WARNING, "cannot read the quiet file [%s]: %s; %s", path, why.c_str(),
               quiet_file.read ? "the quiet windows read last stay in force" : "no quiet window is in force");
  quiet_file.failing = true;
}

static void reload(const char *path)
{
  struct stat st;
  if (stat(path, &st) != 0) {
    unreadable(path, strerror_from_system());
    return;
  }
  if (same_file(st) && !quiet_file.failing)
    return;
  std::string text, why;
  const int read = read_whole(path, text, st, why);
  if (read == CHANGED_WHILE_READ) {
    // Not seen: the windows read last hold for this cycle, and the next one reads it again.
    merlon_log(LEVEL_DEBUG, "quiet file [%s] changed while it was read; it is read again at the next cycle", path);
    return;
  }
  if (read != 0) {
    unreadable(path, why);
    return;
  }
  const qo_quiet_file parsed = qo_quiet_parse(text);
  for (const qo_quiet_bad_line &bad : parsed.bad_lines)
    merlon_log(LEVEL_WARNING, "quiet file [%s], line %d: %s; the line is ignored", path, bad.line, bad.why.c_str());
  merlon_log(LEVEL_INFORMATION, "quiet file [%s] read: %zu window%s", path, parsed.windows.size(),
             parsed.windows.size() == 1 ? "" : "s");
  quiet_file.read = true;
  quiet_file.failing = false;
  quiet_file.dev = st.st_dev;
  quiet_file.ino = st.st_ino;
  quiet_file.size = st.st_size;
  quiet_file.mtime = st.st_mtim;
  quiet_file.windows = parsed.windows;
}

void qo_quiet_cycle(time_t now)
{
  if (CONFIG_QUIET_FILE == nullptr || *CONFIG_QUIET_FILE == '\0')
    return;
  reload(CONFIG_QUIET_FILE);
  std::vector<qo_quiet_stretch> in_force, to_come;
  qo_quiet_stretches(quiet_file.windows, qo_quiet_wall_minute_of(now), 0, in_force, to_come);
  long until = 0;
  for (const qo_quiet_stretch &s : in_force)
    until = std::max(until, s.until);
  quiet_in_force_until = until;
}

// The wall minute a finding is scheduled for: its scheduled time text as the alert
// shows it (YYYYMMDDHHMM...), or its minute read in local time when the text is no time.
static long scheduled_wall_minute(const qo_finding &f)
{
  const std::string_view text = f.scheduled_time;
  const long y = digits(text, 0, 4), mo = digits(text, 4, 2), d = digits(text, 6, 2);
  const long h = digits(text, 8, 2), mi = digits(text, 10, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      !valid_date(y, static_cast<int>(mo), static_cast<int>(d)))
    return qo_quiet_wall_minute_of(f.minute);
  return qo_quiet_wall_minute(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
                              static_cast<int>(mi));
}

// The window that makes f quiet: one over its scheduled minute matching its jobnet,
// for alerts 1 and 2 only; nullptr for none.
static const qo_quiet_window *quiet_window_of(const qo_finding &f)
{
  return f.alert == 1 || f.alert == 2 ? qo_quiet_match(quiet_file.windows, scheduled_wall_minute(f), f.jobnet_id)
                                      : nullptr;
}

void qo_quiet_filter(std::vector<qo_finding> &findings)
{
  if (quiet_file.windows.empty())
    return;
  size_t kept = 0;
  for (size_t i = 0; i < findings.size(); i++) {
    qo_finding &f = findings[i];
    const qo_quiet_window *w = quiet_window_of(f);
    if (w == nullptr) {
      if (kept != i)
        findings[kept] = std::move(f);
      kept++;
      continue;
    }
    const std::string line = qo_alert_line(f.alert, f.schedule_id.c_str(), f.jobnet_id.c_str(), f.scheduled_time.c_str(),
                                           f.start_time.c_str(), f.calendar_id.c_str(), f.user_name.c_str());
    merlon_log(LEVEL_INFORMATION, "quiet (window of line %d%s%s): %s", w->line, w->reason.empty() ? "" : ": ",
               w->reason.c_str(), line.c_str());
    quiet_counts[f.alert - 1]++;
  }
  findings.resize(kept);
}

void qo_quiet_filter_silent(std::vector<qo_finding> &findings)
{
  if (quiet_file.windows.empty())
    return;
  std::erase_if(findings, [](const qo_finding &f) { return quiet_window_of(f) != nullptr; });
}

qo_quiet_counts qo_quiet_counted()
{
  qo_quiet_counts counts;
  counts.quiet[0] = quiet_counts[0];
  counts.quiet[1] = quiet_counts[1];
  counts.in_force_until = quiet_in_force_until;
  return counts;
}

// A stretch as -t lists it.
static void print_stretch(FILE *out, const char *label, const qo_quiet_stretch &s)
{
  const qo_quiet_window &w = *s.window;
  fprintf(out, "# %s: line %d, %s to %s, %s%s%s%s\n", label, w.line, qo_quiet_shown(s.from).c_str(),
          qo_quiet_shown(s.until).c_str(), w.jobnet.empty() ? "every jobnet" : "jobnets ", w.jobnet.c_str(),
          w.reason.empty() ? "" : ", reason: ", w.reason.c_str());
}

int qo_quiet_report(FILE *out, time_t now)
{
  if (CONFIG_QUIET_FILE == nullptr || *CONFIG_QUIET_FILE == '\0')
    return 0;
  std::string text, why;
  struct stat st;
  int read = CHANGED_WHILE_READ;
  for (int attempt = 0; attempt < REPORT_READS && read == CHANGED_WHILE_READ; attempt++)
    read = read_whole(CONFIG_QUIET_FILE, text, st, why);
  if (read == CHANGED_WHILE_READ)
    why = "it changed while it was read, " + std::to_string(REPORT_READS) + " times; check it again";
  if (read != 0) {
    mrl_error("cannot read the quiet file [%s]: %s", CONFIG_QUIET_FILE, why.c_str());
    return 1;
  }
  const qo_quiet_file parsed = qo_quiet_parse(text);
  for (const qo_quiet_bad_line &bad : parsed.bad_lines)
    mrl_error("quiet file [%s], line %d: %s", CONFIG_QUIET_FILE, bad.line, bad.why.c_str());

  std::vector<qo_quiet_stretch> in_force, to_come;
  qo_quiet_stretches(parsed.windows, qo_quiet_wall_minute_of(now), REPORTED_TO_COME, in_force, to_come);
  fprintf(out, "# Quiet windows read from %s: %zu\n", CONFIG_QUIET_FILE, parsed.windows.size());
  if (in_force.empty())
    fprintf(out, "# In force now: none\n");
  for (const qo_quiet_stretch &s : in_force)
    print_stretch(out, "In force now", s);
  if (to_come.empty())
    fprintf(out, "# Next: none\n");
  for (const qo_quiet_stretch &s : to_come)
    print_stretch(out, "Next", s);
  fflush(out);
  return static_cast<int>(parsed.bad_lines.size());
}

void qo_quiet_reset()
{
  quiet_file = file_state();
  quiet_counts[0] = 0;
  quiet_counts[1] = 0;
  quiet_in_force_until = 0;
}
