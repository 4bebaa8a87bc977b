// log: the process-wide log with its levels, sinks, line format, rotation and coded database errors.
#include "log/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "common/misc.h"
#include "common/str.h"
#include "settings/settings.h"

int log_sink = LOG_SINK_NONE;
volatile sig_atomic_t log_in_signal_handler = 0;

static int log_threshold = LEVEL_WARNING;
static char log_path[2048];
// The log file's size as this process's previous file line found it.
static uint64_t log_last_size = 0;
// Seconds east of UTC found by the last ordinary local-time conversion; the signal-safe
// path cannot call localtime (it takes the time-zone lock) and uses this instead.
static long log_utc_offset = 0;

static constexpr size_t LOG_PATH_MAX = sizeof(log_path) - 1;
// Messages for the system log and standard error are cut to TEXT_MAX - 1 bytes.
static constexpr size_t TEXT_MAX = 65536;
// Room for whatever stands before the text: line prefix and tag, the standard-error
// prefix with the program name, or the system-log header.
static constexpr size_t HEAD_MAX = 512;
static constexpr uint64_t MEGABYTE = 1048576;
// Opens of the log file retried when another process rotated it in the meantime.
static constexpr int OPEN_ATTEMPTS = 10;
static constexpr char SYSLOG_SOCKET[] = "/dev/log";

#define LOG_LINE_PREFIX "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld "

struct level_info {
  int level;
  const char *tag;           // file and console
  int priority;              // system log; -1: not written there
  const char *error_prefix;  // standard error before the log is opened
};

static constexpr level_info LEVELS[] = {
    {LEVEL_CRITICAL, "[CRIT] ", LOG_CRIT, "ERROR: "},   {LEVEL_ERROR, "[ERROR] ", LOG_ERR, "Error: "},
    {LEVEL_WARNING, "[WARN] ", LOG_WARNING, "Warning: "}, {LEVEL_DEBUG, "[DEBUG] ", LOG_DEBUG, "DEBUG: "},
    {LEVEL_INFORMATION, "[INFO] ", LOG_INFO, ""},
};
static constexpr level_info OTHER_LEVEL = {0, "", -1, ""};

static const level_info &level_of(int level)
{
  for (const level_info &l : LEVELS) {
    if (l.level == level)
      return l;
  }
  return OTHER_LEVEL;
}

static constexpr struct {
  int code;
  const char *format;
} ERROR_TEXTS[] = {
    {3001, "connection to database '%s' failed: [%d] %s"},
    {3002, "cannot create database '%s': [%d] %s"},
    {3003, "no connection to the database"},
    {3004, "cannot close database: [%d] %s"},
    {3005, "query failed: [%d] %s [%s]"},
    {3006, "fetch failed: [%d] %s"},
};

// ---------------------------------------------------------------- time

void merlon_local_time(int64_t seconds, struct tm *out)
{
  // Civil date from a day count (proleptic Gregorian, eras of 400 years).
  int64_t t = seconds + log_utc_offset;
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  days += 719468;  // from 1970-01-01 to 0000-03-01
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  memset(out, 0, sizeof(*out));
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_mon = static_cast<int>(month - 1);
  out->tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out->tm_hour = static_cast<int>(rem / 3600);
  out->tm_min = static_cast<int>(rem % 3600 / 60);
  out->tm_sec = static_cast<int>(rem % 60);
  out->tm_gmtoff = log_utc_offset;
}

struct log_time {
  struct tm tm;
  long ms;
};

static void local_now(log_time *now)
{
  if (log_in_signal_handler) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    merlon_local_time(ts.tv_sec, &now->tm);
    now->ms = ts.tv_nsec / 1000000;
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &now->tm);
  log_utc_offset = now->tm.tm_gmtoff;
  now->ms = tv.tv_usec / 1000;
}

// "  4321:20240115:093005.123 " followed by tag; returns the length.
static size_t line_head(char *head, const char *tag)
{
  log_time now;
  local_now(&now);
  size_t n = mrl_snprintf(head, HEAD_MAX, LOG_LINE_PREFIX, static_cast<long>(getpid()), now.tm.tm_year + 1900,
                          now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.ms);
  return n + mrl_snprintf(head + n, HEAD_MAX - n, "%s", tag);
}

// ---------------------------------------------------------------- line assembly

// A message formatted into a fixed buffer with room in front for its head and behind
// for a newline, so that a whole line leaves in one write without allocation. The
// text is stored with its control characters escaped: a value that holds a line break
// or an escape sequence stays inside its own line.
struct line_buffer {
  char data[HEAD_MAX + TEXT_MAX + 1];
  size_t text_len;  // bytes of the escaped text as stored (cut to TEXT_MAX - 1)
  size_t needed;    // bytes of the whole text before escaping
  bool cut;         // the stored text is not the whole escaped text

  char *text() { return data + HEAD_MAX; }
};

static void format_text(line_buffer *b, const char *fmt, va_list args)
{
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(b->text(), TEXT_MAX, fmt, copy);
  va_end(copy);
  if (n < 0) {
    b->text()[TEXT_MAX - 1] = '\0';
    n = static_cast<int>(strlen(b->text()));
  }
  b->needed = static_cast<size_t>(n);
  const size_t stored = b->needed < TEXT_MAX ? b->needed : TEXT_MAX - 1;
  const size_t escaped = mrl_escaped_size(b->text(), stored);
  b->text_len = mrl_escape_controls(b->text(), stored, TEXT_MAX - 1);
  b->text()[b->text_len] = '\0';
  b->cut = stored < b->needed || escaped > b->text_len;
}

// Puts head before the stored text and, with newline, a line feed after it; the text
// is no longer terminated afterwards. Returns the start and the length in *len.
static const char *frame(line_buffer *b, const char *head, size_t head_len, bool newline, size_t *len)
{
  char *start = b->text() - head_len;
  memcpy(start, head, head_len);
  size_t n = head_len + b->text_len;
  if (newline)
    start[n++] = '\n';
  *len = n;
  return start;
}

static void write_all(int fd, const char *data, size_t len)
{
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Writes head, the whole message and a newline to fd (file) or stream (console). A text
// that did not fit the buffer is formatted again into an allocation of its full size.
static void put_line(int fd, FILE *stream, line_buffer *b, const char *head, size_t head_len, const char *fmt,
                     va_list args)
{
  size_t len;
  const char *line;
  char *whole = nullptr;

  if (b->cut) {
    // Room for the text with each byte escaped at its widest ("\\xhh").
    const size_t room = 4 * b->needed;
    whole = static_cast<char *>(mrl_malloc(nullptr, head_len + room + 2));
    memcpy(whole, head, head_len);
    va_list copy;
    va_copy(copy, args);
    vsnprintf(whole + head_len, b->needed + 1, fmt, copy);
    va_end(copy);
    const size_t text_len = mrl_escape_controls(whole + head_len, b->needed, room);
    whole[head_len + text_len] = '\n';
    line = whole;
    len = head_len + text_len + 1;
  } else {
    line = frame(b, head, head_len, true, &len);
  }

  if (stream != nullptr) {
    // What the stream holds goes first; the line itself leaves in one write, so that
    // the lines of the two processes never mix.
    fflush(stream);
    write_all(fileno(stream), line, len);
  } else {
    write_all(fd, line, len);
  }
  free(whole);
}

// ---------------------------------------------------------------- file sink

static int open_append(const char *path)
{
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Opens the log file for appending and takes its write lock, held until the descriptor
// is closed. A process that waited while another one rotated the file ends up with the
// new file. *st is the file's state when *have_st is true.
static int open_locked(struct stat *st, bool *have_st)
{
  for (int attempt = 1;; attempt++) {
    int fd = open_append(log_path);
    if (fd == -1)
      return -1;
    while (flock(fd, LOCK_EX) == -1 && errno == EINTR) {
    }

    struct stat fst;
    *have_st = lstat(log_path, st) == 0;
    if (!*have_st && errno != ENOENT)
      return fd;
    if (*have_st && fstat(fd, &fst) == 0 && fst.st_ino == st->st_ino && fst.st_dev == st->st_dev)
      return fd;
    if (attempt == OPEN_ATTEMPTS) {
      // Still losing the race: append to what is open, without touching the size.
      *have_st = false;
      return fd;
    }
    close(fd);
  }
}

// The name the log is moved to: the path with ".old", cut to 2047 characters. A path of
// 2047 characters leaves no room for any of it; its last character is then replaced by
// '~' ('_' when it already is '~'), so the file never rotates onto itself.
static void old_log_name(char *old, size_t size)
{
  mrl_snprintf(old, size, "%s.old", log_path);
  if (strcmp(old, log_path) == 0) {
    size_t n = strlen(old);
    old[n - 1] = old[n - 1] == '~' ? '_' : '~';
  }
}

// Moves the log to the old name; returns true when it moved. When the rename fails the
// file is truncated and starts with two lines that say so.
static bool rotate_log()
{
  char old[sizeof(log_path)];

  old_log_name(old, sizeof(old));
  remove(old);
  if (rename(log_path, old) == 0)
    return true;

  int err = errno;
  int fd = open(log_path, O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd == -1)
    return false;
  char head[HEAD_MAX];
  line_head(head, "");
  dprintf(fd, "%scannot rename log file \"%s\" to \"%s\": %s\n", head, log_path, old, mrl_strerror(err));
  dprintf(fd,
          "%sLogfile \"%s\" size reached configured limit LogFileSize. Renaming the logfile to \"%s\" and starting "
          "a new logfile failed. The logfile was truncated and started from beginning.\n",
          head, log_path, old);
  close(fd);
  return false;
}

// Opens the log for one line under the file's write lock, rotating it first when it has
// grown past LogFileSize. The lock is all that serialises the processes' lines and
// rotations: a line is written whole while it is held, in one write.
static int open_for_line()
{
  struct stat st;
  bool have_st;
  int fd = open_locked(&st, &have_st);
  if (fd == -1 || !have_st || CONFIG_LOG_FILE_SIZE == 0)
    return fd;

  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > static_cast<uint64_t>(CONFIG_LOG_FILE_SIZE) * MEGABYTE && rotate_log()) {
    close(fd);
    fd = open_locked(&st, &have_st);
  }
  // The file shrank: another process (or this one, last time) rotated it, and this
  // process's standard streams still point at the old file.
  if (size < log_last_size)
    redirect_std(log_path);
  log_last_size = size;
  return fd;
}

static void write_file_line(const level_info &level, line_buffer *b, const char *fmt, va_list args)
{
  int fd = open_for_line();
  if (fd != -1) {
    char head[HEAD_MAX];
    size_t head_len = line_head(head, level.tag);
    put_line(fd, nullptr, b, head, head_len, fmt, args);
    close(fd);
  }
}

// ---------------------------------------------------------------- signal-safe path

static constexpr const char *MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What syslog() sends, built by hand: "<PRI>Mmm dd hh:mm:ss ident[pid]: text".
static void send_syslog_datagram(const level_info &level, line_buffer *b)
{
  log_time now;
  local_now(&now);
  char head[HEAD_MAX];
  size_t head_len = mrl_snprintf(head, sizeof(head), "<%d>%s %2d %.2d:%.2d:%.2d %s[%li]: ", LOG_DAEMON | level.priority,
                                 MONTHS[now.tm.tm_mon], now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min,
                                 now.tm.tm_sec, title_message, static_cast<long>(getpid()));
  size_t len;
  const char *datagram = frame(b, head, head_len, false, &len);

  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s == -1)
    return;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, SYSLOG_SOCKET, sizeof(SYSLOG_SOCKET));
  sendto(s, datagram, len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  close(s);
}

// The same lines as write_line with plain system calls only: no lock, no allocation, no
// stdio, no localtime. Rotation is left to the next ordinary line.
static void write_line_safe(const level_info &level, line_buffer *b)
{
  char head[HEAD_MAX];
  size_t head_len, len;
  const char *line;

  switch (log_sink) {
  case LOG_SINK_FILE: {
    int fd = open_append(log_path);
    if (fd == -1)
      return;
    head_len = line_head(head, level.tag);
    line = frame(b, head, head_len, true, &len);
    write_all(fd, line, len);
    close(fd);
    return;
  }
  case LOG_SINK_CONSOLE:
    head_len = line_head(head, level.tag);
    line = frame(b, head, head_len, true, &len);
    write_all(STDOUT_FILENO, line, len);
    return;
  case LOG_SINK_SYSTEM:
    if (level.priority != -1)
      send_syslog_datagram(level, b);
    return;
  default:
    head_len = mrl_snprintf(head, sizeof(head), "%s [%li]: %s", progname != nullptr ? progname : "",
                            static_cast<long>(getpid()), level.error_prefix);
    line = frame(b, head, head_len, true, &len);
    write_all(STDERR_FILENO, line, len);
    return;
  }
}

// ---------------------------------------------------------------- interface

static void write_line(const level_info &level, line_buffer *b, const char *fmt, va_list args)
{
  switch (log_sink) {
  case LOG_SINK_FILE:
    write_file_line(level, b, fmt, args);
    return;
  case LOG_SINK_SYSTEM:
    if (level.priority != -1)
      syslog(level.priority, "%s", b->text());
    return;
  case LOG_SINK_CONSOLE: {
    char head[HEAD_MAX];
    size_t head_len = line_head(head, level.tag);
    put_line(-1, stdout, b, head, head_len, fmt, args);
    return;
  }
  default:
    mrl_error("%s%s", level.error_prefix, b->text());
    return;
  }
}

void merlon_log(int level, const char *fmt, ...)
{
  if (level != LEVEL_INFORMATION && (level == LEVEL_NONE || level > log_threshold))
    return;

  line_buffer b;
  va_list args;
  va_start(args, fmt);
  format_text(&b, fmt, args);
  if (log_in_signal_handler)
    write_line_safe(level_of(level), &b);
  else
    write_line(level_of(level), &b, fmt, args);
  va_end(args);
}

// The allocation guard's critical lines, once the log is open.
static void log_critical(const char *text)
{
  merlon_log(LEVEL_CRITICAL, "%s", text);
}

int merlon_open_log(int type, int level, const char *path)
{
  mrl_set_critical_hook(log_critical);
  log_time now;
  local_now(&now);  // the UTC offset for the signal-safe path

  log_threshold = level;
  if (level == LEVEL_NONE)
    return 0;

  if (type == LOG_SINK_SYSTEM) {
    log_sink = LOG_SINK_SYSTEM;
    openlog(title_message, LOG_PID, LOG_DAEMON);
  } else if (type == LOG_SINK_FILE) {
    if (path == nullptr)
      path = "";
    if (strlen(path) > LOG_PATH_MAX) {
      mrl_error("too long path for logfile");
      exit(-1);
    }
    // A symbolic link in the log's place is never followed: whoever planted it would
    // have the monitor append to, or truncate at rotation, a file of its choice.
    int fd = open_append(path);
    if (fd == -1) {
      mrl_error("unable to open log file [%s]: %s", path,
                errno == ELOOP ? "it is a symbolic link, which is not followed" : strerror_from_system());
      exit(-1);
    }
    log_sink = LOG_SINK_FILE;
    mrl_snprintf(log_path, sizeof(log_path), "%s", path);
    close(fd);
  } else if (type == LOG_SINK_CONSOLE) {
    log_sink = LOG_SINK_CONSOLE;
  }
  return 0;
}

void merlon_close_log()
{
  if (log_sink == LOG_SINK_SYSTEM) {
    // closelog takes the syslog lock, which an interrupted syslog call may hold.
    if (!log_in_signal_handler)
      closelog();
  }
}

void merlon_errlog(int code, ...)
{
  const char *format = "unknown error";
  for (const auto &e : ERROR_TEXTS) {
    if (e.code == code)
      format = e.format;
  }

  va_list args;
  va_start(args, code);
  if (log_in_signal_handler) {
    char text[1024];
    vsnprintf(text, sizeof(text), format, args);
    merlon_log(LEVEL_ERROR, "[M%04d] %s", code, text);
  } else {
    char *text = mrl_dvsprintf(nullptr, format, args);
    merlon_log(LEVEL_ERROR, "[M%04d] %s", code, text);
    free(text);
  }
  va_end(args);
}

void redirect_std(const char *path)
{
  const char *target = (path != nullptr && *path != '\0') ? path : "/dev/null";

  close(STDIN_FILENO);
  int in = open("/dev/null", O_RDONLY);
  if (in > STDIN_FILENO) {
    dup2(in, STDIN_FILENO);
    close(in);
  }

  int fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (fd == -1) {
    mrl_error("cannot open [%s]: %s", target,
              errno == ELOOP ? "it is a symbolic link, which is not followed" : strerror_from_system());
    exit(-1);
  }
  // What is still buffered belongs to the old target.
  fflush(stdout);
  fflush(stderr);
  if (dup2(fd, STDERR_FILENO) == -1)
    mrl_error("cannot redirect stderr to [%s]", target);
  if (dup2(fd, STDOUT_FILENO) == -1)
    mrl_error("cannot redirect stdout to [%s]", target);
  if (fd > STDERR_FILENO)
    close(fd);
}
