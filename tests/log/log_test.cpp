// The log: levels and sinks, the line format, rotation, redirection and the signal-safe path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "common/misc.h"
#include "log/child.h"
#include "log/log.h"
#include "settings/settings.h"
#include "support/run.h"
#include "support/syslog_listener.h"
#include "support/wait.h"

// Drives the log through its open, write, close and redirect calls and checks what reaches a file,
// the standard streams or a system-log listener. Most tests fork a child with run_child, let it
// configure the log and write, then parse the results in the parent, matching lines to the child
// by its process id. The fixture sets the configuration globals before the fork, so the child
// inherits them and its own changes die with it. Many messages are written twice, with
// log_in_signal_handler at 0 and at 1, because both paths must produce the same text.
static constexpr size_t MB = 1048576;

// One line of the file or console sink, taken apart.
struct parsed_line {
  long pid = -1;
  std::string stamp;  // "YYYYMMDD:HHMMSS.mmm"
  std::string body;   // tag and message
};

// Checks the prefix "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld " by hand (lines may be long).
static bool parse_line(const std::string &line, parsed_line *out)
{
  // The first colon ends the process id; a line without one cannot be a log line.
  size_t colon = line.find(':');
  if (colon == std::string::npos)
    return false;
  size_t digits = 0, spaces = 0;
  while (spaces < colon && line[spaces] == ' ')
    spaces++;
  for (size_t i = spaces; i < colon; i++) {
    if (!isdigit(static_cast<unsigned char>(line[i])))
      return false;
    digits++;
  }
  // "%6li" pads to six columns but never cuts, so the colon sits at index 6 or, for longer ids,
  // right after the digits: "  1234:" has it at 6 and "1234567:" at 7. Requiring that exact index
  // also rejects surplus spaces.
  if (digits == 0 || colon != std::max<size_t>(6, digits))
    return false;
  // Here 'd' stands for any digit and every other character for itself. The array's size includes
  // the closing NUL, so sizeof(shape) - 1 is the 20 characters of stamp and space.
  static const char shape[] = "dddddddd:dddddd.ddd ";
  // This length check must come before the loop, which indexes 20 characters past the colon. A
  // line that ends right after the prefix passes and gets an empty body.
  if (line.size() < colon + 1 + sizeof(shape) - 1)
    return false;
  for (size_t i = 0; i < sizeof(shape) - 1; i++) {
    char c = line[colon + 1 + i];
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i])
      return false;
  }
  // atol stops at the colon, so the id needs no copy of its own.
  out->pid = atol(line.c_str() + spaces);
  out->stamp = line.substr(colon + 1, 19);
  out->body = line.substr(colon + 1 + 20);
  return true;
}

// Lines of text, each of which must end with a newline.
static std::vector<std::string> lines_of(const std::string &text)
{
  // Empty text gives no lines, and an empty line between two newlines gives an empty string, so
  // counting the entries counts the newlines written.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      // The marker becomes part of the line, so an unfinished last line makes the caller's
      // comparison fail visibly instead of passing as a whole one.
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Bodies of the log lines in text; every line must carry the prefix of process pid.
static std::vector<std::string> bodies(const std::string &text, pid_t pid)
{
  std::vector<std::string> out;
  for (const std::string &line : lines_of(text)) {
    parsed_line p;
    if (!parse_line(line, &p) || p.pid != pid) {
      // A bad line keeps its place in the result, so the comparison with the expected bodies fails
      // and shows it. The cut to 200 characters keeps long messages out of the report.
      out.push_back("<bad line> " + line.substr(0, 200));
      continue;
    }
    out.push_back(p.body);
  }
  return out;
}

// A stamp as seconds, read as if it were UTC (only differences are used).
static double stamp_seconds(const std::string &stamp)
{
  // The fields sit at fixed offsets of "YYYYMMDD:HHMMSS.mmm": year at 0, month at 4, day at 6,
  // hour at 9, minute at 11, second at 13 and milliseconds at 16. tm counts years from 1900 and
  // months from 0.
  struct tm tm = {};
  tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(stamp.substr(6, 2));
  tm.tm_hour = std::stoi(stamp.substr(9, 2));
  tm.tm_min = std::stoi(stamp.substr(11, 2));
  tm.tm_sec = std::stoi(stamp.substr(13, 2));
  return static_cast<double>(timegm(&tm)) + std::stoi(stamp.substr(16, 3)) / 1000.0;
}

static std::string local_stamp_now()
{
  // Uses the layout of the log's own stamps. The fields have fixed width and run from year to
  // millisecond, so comparing two stamps as strings compares their times.
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t s = tv.tv_sec;
  struct tm tm;
  localtime_r(&s, &tm);
  char buf[96];
  snprintf(buf, sizeof(buf), "%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

// Equality of long texts, reported by where they part rather than whole.
static testing::AssertionResult same_text(const std::string &got, const std::string &want)
{
  if (got == want)
    return testing::AssertionSuccess();
  // Finds the first differing byte; if one text is a prefix of the other, this is the shorter
  // length, and substr at that position is still valid and gives an empty string.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at])
    at++;
  return testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were expected, parting at "
                                     << at << ": \"" << got.substr(at, 80) << "\" instead of \""
                                     << want.substr(at, 80) << "\"";
}

static bool exists(const std::string &path)
{
  // lstat does not follow links, so even a symbolic link that points nowhere counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives each test a fresh directory, a log path that does not exist yet and a limit of 1 MB. Tests
// that need a different limit set it inside the child, where the change cannot reach the next
// test.
class Log : public ::testing::Test {
protected:
  std::string dir, path, conf;

  void SetUp() override
  {
    dir = make_temp_dir("log");
    path = dir + "/qorv.log";
    conf = dir + "/qorv_monitor.conf";
    write_file(conf, "LogFileSize=1\n");
    // The global borrows the buffer of conf, so conf must not be changed or destroyed while the
    // global points at it.
    CONFIG_FILE = conf.data();
    CONFIG_LOG_FILE_SIZE = 1;
    progname = "log_sink_test";
  }

  void TearDown() override
  {
    // Drops the borrowed pointer before the fixture's strings are destroyed.
    CONFIG_FILE = nullptr;
    remove_tree(dir);
  }
};

static void write_levels(const char *what)
{
  // Runs from the level that writes nothing, through the ordinary ones, to -1, which has no tag.
  // Each message carries its level as a number, so an expected list shows exactly which levels
  // passed.
  for (int level : {LEVEL_NONE, LEVEL_CRITICAL, LEVEL_ERROR, LEVEL_WARNING, LEVEL_DEBUG, LEVEL_INFORMATION, -1})
    merlon_log(level, "%s %d", what, level);
}

TEST_F(Log, FileLinesCarryPrefixAndTagAndPassTheThreshold)
{
  // A level passes when it is not above the threshold, except that 127 passes as well, even at
  // threshold 1. The value -1 passes too and is written without a tag.
  struct Case {
    int threshold;
    std::vector<std::string> expected;
  } cases[] = {
      {1, {"[CRIT] m 1", "[INFO] m 127", "m -1"}},
      {3, {"[CRIT] m 1", "[ERROR] m 2", "[WARN] m 3", "[INFO] m 127", "m -1"}},
      {4, {"[CRIT] m 1", "[ERROR] m 2", "[WARN] m 3", "[DEBUG] m 4", "[INFO] m 127", "m -1"}},
  };
  for (const Case &c : cases) {
    // Starts every threshold with no file, so that lines of the previous round cannot be taken for
    // this one's.
    unlink(path.c_str());
    // Stamps taken around the child bracket every stamp it writes. Both have milliseconds, as the
    // log lines do, so equality at either end is allowed.
    std::string before = local_stamp_now();
    child_result r = run_child([&] {
      merlon_open_log(LOG_SINK_FILE, c.threshold, path.c_str());
      write_levels("m");
      merlon_close_log();
      return 0;
    });
    std::string after = local_stamp_now();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string text = read_file(path);
    EXPECT_EQ(bodies(text, r.pid), c.expected) << "threshold " << c.threshold;
    for (const std::string &line : lines_of(text)) {
      parsed_line p;
      ASSERT_TRUE(parse_line(line, &p));
      EXPECT_LE(before, p.stamp);
      EXPECT_LE(p.stamp, after);
    }
  }
}

TEST_F(Log, StandardErrorBeforeOpeningAndWithThresholdZero)
{
  // Not opened (type 0), threshold 4: every level in the standard-error form of its level.
  child_result r = run_child([&] {
    merlon_open_log(LOG_SINK_NONE, 4, nullptr);
    write_levels("e");
    return 0;
  });
  // The prefix holds the child's process id, so it can only be built after run_child has returned.
  std::string p = "log_sink_test [" + std::to_string(r.pid) + "]: ";
  EXPECT_EQ(r.err, p + "ERROR: e 1\n" + p + "Error: e 2\n" + p + "Warning: e 3\n" + p + "DEBUG: e 4\n" + p +
                       "e 127\n" + p + "e -1\n");

  // Threshold 0 opens nothing, not even the file: only level 127 passes, on standard error.
  r = run_child([&] {
    merlon_open_log(LOG_SINK_FILE, 0, path.c_str());
    for (int level : {LEVEL_NONE, LEVEL_CRITICAL, LEVEL_ERROR, LEVEL_WARNING, LEVEL_DEBUG, LEVEL_INFORMATION})
      merlon_log(level, "z %d", level);
    return 0;
  });
  EXPECT_EQ(r.err, "log_sink_test [" + std::to_string(r.pid) + "]: z 127\n");
  EXPECT_FALSE(exists(path));
}

TEST_F(Log, LongMessageIsWholeInTheFileAndOnTheConsole)
{
  // Longer than the 65535 bytes at which the signal-safe path and standard error cut. The distinct
  // first and last letters show a lost head or tail.
  std::string big(100000, 'b');
  big[0] = 'B';
  big.back() = 'E';
  child_result r = run_child([&] {
    merlon_open_log(LOG_SINK_FILE, 3, path.c_str());
    merlon_log(LEVEL_WARNING, "%s", big.c_str());
    // A short line after the long one shows that the long one ended properly and left nothing
    // behind in the next.
    merlon_log(LEVEL_ERROR, "after");
    merlon_close_log();
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bodies(read_file(path), r.pid), (std::vector<std::string>{"[WARN] " + big, "[ERROR] after"}));

  r = run_child([&] {
    merlon_open_log(LOG_SINK_CONSOLE, 3, path.c_str());
    merlon_log(LEVEL_WARNING, "%s", big.c_str());
    merlon_log(LEVEL_DEBUG, "dropped");
    merlon_log(LEVEL_INFORMATION, "after");
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bodies(r.out, r.pid), (std::vector<std::string>{"[WARN] " + big, "[INFO] after"}));
}

// A value with line breaks, an escape sequence and other control characters stays
// inside its own line in every sink, ordinary and signal-safe, however long it is;
// a text without them is written as it is.
TEST_F(Log, ControlCharactersAreEscapedSoThatOneEventIsOneLine)
{
  // The text after the first newline imitates a log line, which would pass for a separate event if
  // written raw. The last two characters are a backslash and the letter n, not a newline, and must
  // come out unchanged: backslashes are not doubled.
  const std::string forged = "JN\n 1:20260101:000000.000 [ERROR] forged\r\x1b[31m\x7f\x01|tab\there\\n";
  const std::string shown = "JN\\n 1:20260101:000000.000 [ERROR] forged\\r\\x1b[31m\\x7f\\x01|tab\\there\\n";
  // One newline at index 100 becomes two characters, so the 70000 bytes grow to 70001 when
  // escaped. That is past the cut, which therefore shows in the sinks that have one.
  std::string big(70000, 'b');
  big[100] = '\n';
  std::string big_shown = big.substr(0, 100) + "\\n" + big.substr(101);
  struct Case {
    int sink;
    bool safe;
  } cases[] = {{LOG_SINK_FILE, false}, {LOG_SINK_FILE, true},    {LOG_SINK_CONSOLE, false},
               {LOG_SINK_CONSOLE, true}, {LOG_SINK_NONE, false}, {LOG_SINK_NONE, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE("sink " + std::to_string(c.sink) + (c.safe ? " signal-safe" : ""));
    unlink(path.c_str());
    child_result r = run_child([&] {
      merlon_open_log(c.sink, 3, path.c_str());
      // Selects the signal-safe path without a real signal. It goes back to 0 before closing, so
      // the close takes the ordinary path.
      log_in_signal_handler = c.safe ? 1 : 0;
      merlon_log(LEVEL_WARNING, "id %s end", forged.c_str());
      merlon_log(LEVEL_WARNING, "%s", big.c_str());
      merlon_log(LEVEL_WARNING, "plain \\ text");
      log_in_signal_handler = 0;
      merlon_close_log();
      return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = c.sink == LOG_SINK_FILE ? read_file(path) : c.sink == LOG_SINK_CONSOLE ? r.out : r.err;
    // The signal-safe path and standard error cut at 65535 bytes.
    const std::string big_line = c.safe || c.sink == LOG_SINK_NONE ? big_shown.substr(0, 65535) : big_shown;
    if (c.sink == LOG_SINK_NONE) {
      const std::string p = "log_sink_test [" + std::to_string(r.pid) + "]: Warning: ";
      EXPECT_EQ(lines_of(text), (std::vector<std::string>{p + "id " + shown + " end", p + big_line, p + "plain \\ text"}));
      continue;
    }
    EXPECT_EQ(bodies(text, r.pid),
              (std::vector<std::string>{"[WARN] id " + shown + " end", "[WARN] " + big_line, "[WARN] plain \\ text"}));
  }
}

TEST_F(Log, CodedErrors)
{
  child_result r = run_child([&] {
    // Threshold 2 is the lowest that lets errors through, so these lines also show that coded
    // errors are logged at the error level.
    merlon_open_log(LOG_SINK_FILE, 2, path.c_str());
    // The code selects the message text, and the arguments must match that text in number and
    // type. Here the name, the error number and the reason fill "'jobs' failed: [111] refused".
    merlon_errlog(3001, "jobs", 111, "refused");
    merlon_errlog(3002, "jobs", 1, "exists");
    merlon_errlog(3003);
    merlon_errlog(3004, 9, "bad");
    merlon_errlog(3005, 0, "x", "select 1");
    merlon_errlog(3006, 7, "gone");
    // An unknown code still gives a line, with the code padded to four digits: 42 becomes M0042.
    merlon_errlog(42);
    merlon_close_log();
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bodies(read_file(path), r.pid), (std::vector<std::string>{
                                                "[ERROR] [M3001] connection to database 'jobs' failed: [111] refused",
                                                "[ERROR] [M3002] cannot create database 'jobs': [1] exists",
                                                "[ERROR] [M3003] no connection to the database",
                                                "[ERROR] [M3004] cannot close database: [9] bad",
                                                "[ERROR] [M3005] query failed: [0] x [select 1]",
                                                "[ERROR] [M3006] fetch failed: [7] gone",
                                                "[ERROR] [M0042] unknown error",
                                            }));
}

TEST_F(Log, OpeningFailuresEndTheStart)
{
  // Directory, slash and fill add up to 2048 characters, one more than the longest path that
  // PathOfMaximumLengthDoesNotRotateOntoItself opens.
  std::string too_long = dir + "/" + std::string(2048 - dir.size() - 1, 'l');
  std::string missing = dir + "/no/such/dir.log";

  struct Case {
    std::string log_path;
    std::string message;
  } cases[] = {
      {too_long, "too long path for logfile"},
      {missing, "unable to open log file [" + missing + "]: " + mrl_strerror(ENOENT)},
  };
  for (const Case &c : cases) {
    child_result r = run_child([&] {
      merlon_open_log(LOG_SINK_FILE, 3, c.log_path.c_str());
      return 0;
    });
    // The body returns 0 if opening comes back, so 255 shows that the process ended inside
    // merlon_open_log.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "log_sink_test [" + std::to_string(r.pid) + "]: " + c.message + "\n");
    EXPECT_FALSE(exists(c.log_path));
  }
}

TEST_F(Log, RotatesOnlyPastTheLimit)
{
  // The file must be larger than the limit, not equal to it: 1048576 bytes stay under a limit of 1
  // MB and 1048577 rotate. A limit of 0 turns rotation off, so even 3 MB stay in place.
  struct Case {
    int limit_mb;
    size_t initial;
    bool rotated;
  } cases[] = {
      {1, MB, false},
      {1, MB + 1, true},
      {2, MB + 1, false},
      {0, 3 * MB, false},
  };
  for (const Case &c : cases) {
    std::string initial(c.initial, 'i');
    write_file(path, initial);
    // An older rotation is already there, so the cases show both that a rotation replaces it and
    // that a run without rotation leaves it alone.
    write_file(path + ".old", "earlier rotation\n");
    child_result r = run_child([&] {
      CONFIG_LOG_FILE_SIZE = c.limit_mb;
      merlon_open_log(LOG_SINK_FILE, 3, path.c_str());
      merlon_log(LEVEL_WARNING, "line");
      merlon_close_log();
      return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = read_file(path), old = read_file(path + ".old");
    SCOPED_TRACE("limit " + std::to_string(c.limit_mb) + " MB, file of " + std::to_string(c.initial) + " bytes");
    if (c.rotated) {
      EXPECT_TRUE(same_text(old, initial));
      EXPECT_EQ(bodies(text, r.pid), std::vector<std::string>{"[WARN] line"});
    } else {
      EXPECT_EQ(old, "earlier rotation\n");
      // The initial text has no newline, so the new line starts directly at offset c.initial. The
      // prefix is compared first and then cut off, because parse_line would reject it.
      ASSERT_EQ(text.compare(0, c.initial, initial), 0);
      EXPECT_EQ(bodies(text.substr(c.initial), r.pid), std::vector<std::string>{"[WARN] line"});
    }
  }
}

TEST_F(Log, StandardStreamsFollowTheNewFileFromTheNextLineOn)
{
  std::string initial(MB + 1, 'i');
  write_file(path, initial);
  child_result r = run_child([&] {
    // Sends the child's own streams to the log file, so r.err stays empty and the later checks
    // read the files instead.
    redirect_std(path.c_str());
    merlon_open_log(LOG_SINK_FILE, 3, path.c_str());
    merlon_log(LEVEL_WARNING, "rotating");
    // The line before has renamed the file, but standard error still holds the descriptor opened
    // under the old name. This text therefore lands in the .old file.
    fprintf(stderr, "still old\n");
    merlon_log(LEVEL_WARNING, "next");
    // The log call just before has moved the streams to the new file, so this text follows the two
    // log lines there.
    fprintf(stderr, "now new\n");
    fflush(stderr);
    merlon_close_log();
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(same_text(read_file(path + ".old"), initial + "still old\n"));
  std::string text = read_file(path);
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[2], "now new");
  // The plain line has no log prefix and bodies would report it as bad, so it is taken off before
  // the log lines are parsed.
  lines.pop_back();
  std::string log_lines = lines[0] + "\n" + lines[1] + "\n";
  EXPECT_EQ(bodies(log_lines, r.pid), (std::vector<std::string>{"[WARN] rotating", "[WARN] next"}));
}

TEST_F(Log, FailedRenameTruncatesTheFileWithTwoLines)
{
  // A non-empty directory under the old name: neither removal nor rename works (also as root).
  std::string old = path + ".old";
  ASSERT_EQ(mkdir(old.c_str(), 0755), 0);
  write_file(old + "/keep", "x");
  write_file(path, std::string(MB + 1, 'i'));

  child_result r = run_child([&] {
    merlon_open_log(LOG_SINK_FILE, 3, path.c_str());
    merlon_log(LEVEL_WARNING, "cause");
    merlon_close_log();
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  std::vector<parsed_line> p(3);
  for (size_t i = 0; i < 3; i++)
    ASSERT_TRUE(parse_line(lines[i], &p[i])) << lines[i];
  // Renaming a file onto a directory fails with EISDIR, which is the reason this line must quote.
  EXPECT_EQ(p[0].body, "cannot rename log file \"" + path + "\" to \"" + old + "\": " + mrl_strerror(EISDIR));
  EXPECT_EQ(p[1].body, "Logfile \"" + path +
                           "\" size reached configured limit LogFileSize. Renaming the logfile to \"" + old +
                           "\" and starting a new logfile failed. The logfile was truncated and started from "
                           "beginning.");
  // Both explanations carry one stamp, as parts of a single event. The message that triggered the
  // rotation follows them in the truncated file.
  EXPECT_EQ(p[0].stamp, p[1].stamp);
  EXPECT_EQ(p[2].body, "[WARN] cause");
  EXPECT_EQ(read_file(old + "/keep"), "x");
}

TEST_F(Log, PathOfMaximumLengthDoesNotRotateOntoItself)
{
  std::string p = dir;
  // Adds directories of 201 characters, slash included, until at most 250 remain, so that the last
  // name stays below the usual limit of 255. At least 50 remain, because the loop only runs with
  // more than 250 left.
  while (2047 - p.size() > 250) {
    p += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  }
  // Fills the path to exactly 2047. With a directory of 40 characters, nine rounds reach 1849, and
  // then a slash, 193 letters and ".log" make up the missing 198.
  p += "/" + std::string(2047 - p.size() - 1 - 4, 'f') + ".log";
  ASSERT_EQ(p.size(), 2047u);
  std::string initial(MB + 1, 'i');
  write_file(p, initial);

  child_result r = run_child([&] {
    merlon_open_log(LOG_SINK_FILE, 3, p.c_str());
    merlon_log(LEVEL_WARNING, "fresh");
    merlon_close_log();
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // Appending ".old" would pass the maximum length, and cutting the result back would give the
  // log's own name. The old name instead replaces the last character with a tilde and is also 2047
  // long.
  std::string old = p.substr(0, 2046) + "~";
  EXPECT_TRUE(same_text(read_file(old), initial));
  EXPECT_EQ(bodies(read_file(p), r.pid), std::vector<std::string>{"[WARN] fresh"});
}

TEST_F(Log, TwoProcessesRotatingAtOnceLoseNoLine)
{
  // The main process and the worker both find the file past the limit with their first
  // line. Their lines add up to far less than the limit, so one rotation is right: the old
  // file must hold exactly what was there before, and the new one every line of both.
  // A spinning start makes their first lines meet; trials make a lost race show.
  constexpr int TRIALS = 10, LINES = 40;
  std::string initial(MB + 1, 'i');
  std::string earlier(4 * MB, 'e');
  std::string pad(900, 'p');
  // Ordinary memory is copied at fork, so the counter must lie in a shared mapping for the two
  // processes to see each other's increments.
  auto *started = static_cast<std::atomic<int> *>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(started, MAP_FAILED);

  std::vector<std::string> expected;
  for (const char *who : {"main", "worker"})
    for (int i = 0; i < LINES; i++)
      expected.push_back("[WARN] " + std::string(who) + " " + std::to_string(i) + " " + pad);
  std::sort(expected.begin(), expected.end());

  for (int trial = 0; trial < TRIALS; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    write_file(path, initial);
    write_file(path + ".old", earlier);  // its removal widens the window of a rotation
    // Resets the counter for each trial before the fork; a count left at 2 would let both
    // processes run without waiting.
    new (started) std::atomic<int>(0);

    child_result r = run_child([&] {
      merlon_open_log(LOG_SINK_FILE, 3, path.c_str());
      pid_t worker = fork();
      // Touching this much stack before the barrier keeps page faults from pulling the two first
      // lines apart. The volatile type keeps the otherwise unused array from being optimized away.
      volatile char stack[128 * 1024];  // page in what the first line will use
      memset(const_cast<char *>(stack), 0, sizeof(stack));
      // The first process to arrive counts 1 and spins; the second counts 2, skips the loop and
      // releases the first.
      if (++*started < 2) {
        while (started->load() < 2) {
        }
      }
      for (int i = 0; i < LINES; i++)
        merlon_log(LEVEL_WARNING, "%s %d %s", worker == 0 ? "worker" : "main", i, pad.c_str());
      // The worker leaves here, so that it neither closes the log nor runs the rest of the body a
      // second time.
      if (worker == 0)
        _exit(0);
      // Waiting for the worker ensures that its lines are in the file before the parent reads it.
      waitpid(worker, nullptr, 0);
      merlon_close_log();
      return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;

    ASSERT_TRUE(same_text(read_file(path + ".old"), initial));
    std::vector<std::string> seen;
    for (const std::string &line : lines_of(read_file(path))) {
      // The lines come from two processes, so bodies, which accepts a single process id, cannot be
      // used here.
      parsed_line p;
      ASSERT_TRUE(parse_line(line, &p)) << line.substr(0, 120);
      seen.push_back(p.body);
    }
    // The two processes may interleave in any order, so both lists are sorted. Comparing whole
    // lists then catches lost lines as well as doubled ones.
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen, expected);
  }
  munmap(started, sizeof(std::atomic<int>));
}

TEST_F(Log, RedirectStd)
{
  write_file(path, "kept\n");
  child_result r = run_child([&] {
    redirect_std(path.c_str());
    char c;
    // Standard input must be at its end at once: a read gives 0 bytes rather than blocking or
    // failing.
    CHILD_CHECK(read(STDIN_FILENO, &c, 1) == 0);
    printf("out\n");
    // Standard output is buffered and standard error is not, so without this flush "err" would
    // reach the file first.
    fflush(stdout);
    fprintf(stderr, "err\n");
    return 0;
  });
  // Standard error has been redirected into the log file, so a failed CHILD_CHECK leaves its
  // message there and not in r.err.
  EXPECT_EQ(r.status, 0) << read_file(path);
  EXPECT_EQ(read_file(path), "kept\nout\nerr\n");
  EXPECT_EQ(r.out + r.err, "");

  // No path: both streams go to the null device.
  r = run_child([&] {
    redirect_std(nullptr);
    printf("out\n");
    fprintf(stderr, "err\n");
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");

  std::string missing = dir + "/no/such.log";
  r = run_child([&] {
    redirect_std(missing.c_str());
    return 0;
  });
  EXPECT_EQ(r.status, 255);
  // The message arrives on the original standard error, since the redirection failed before
  // replacing it.
  EXPECT_EQ(r.err, "log_sink_test [" + std::to_string(r.pid) + "]: cannot open [" + missing +
                       "]: " + mrl_strerror(ENOENT) + "\n");
}

// ---------------------------------------------------------------- signal-safe path

TEST(LogLocalTime, MatchesTheLibraryForFixedOffsets)
{
  // This test runs in the test process itself, not in a child, so the zone has to be put back at
  // the end.
  std::string saved = getenv("TZ") != nullptr ? getenv("TZ") : "";
  // POSIX zone strings count westward, so "QQQ-05:30" is five and a half hours ahead of UTC and
  // "QQQ+03" three hours behind. None has a daylight-saving rule, so one recorded offset holds for
  // all times tested.
  for (const char *tz : {"UTC0", "QQQ-05:30", "QQQ+03"}) {
    setenv("TZ", tz, 1);
    tzset();
    merlon_open_log(LOG_SINK_NONE, LEVEL_WARNING, nullptr);  // records the offset, opens nothing

    std::vector<int64_t> times = {0, -1, 951782400, 951868799, 4107542400, 1704067199, 253402300799,
                                  -2208988800, 1709210096};
    // The step is 37 days plus 4:56:07, so the samples move through the time of day as well as the
    // calendar. Negative values check that times before the epoch round down to the right day.
    for (int64_t t = -3000000000LL; t < 13000000000LL; t += 3214567)
      times.push_back(t);
    for (int64_t t : times) {
      struct tm mine, lib;
      time_t tt = static_cast<time_t>(t);
      merlon_local_time(t, &mine);
      localtime_r(&tt, &lib);
      // Only these six fields are compared, so neither the weekday nor the day of the year is
      // checked.
      ASSERT_EQ(std::vector<int>({mine.tm_year, mine.tm_mon, mine.tm_mday, mine.tm_hour, mine.tm_min, mine.tm_sec}),
                std::vector<int>({lib.tm_year, lib.tm_mon, lib.tm_mday, lib.tm_hour, lib.tm_min, lib.tm_sec}))
          << "TZ " << tz << ", " << t << " seconds";
    }
  }
  if (saved.empty())
    unsetenv("TZ");
  else
    setenv("TZ", saved.c_str(), 1);
  tzset();
}

static void warn_from_handler(int)
{
  // The flag is raised just for this call, so that code interrupted by the signal goes back to the
  // ordinary path afterwards.
  log_in_signal_handler = 1;
  merlon_log(LEVEL_WARNING, "from %s %d", "handler", SIGUSR1);
  log_in_signal_handler = 0;
}

// Each line twice, by the ordinary path and by the signal-safe one.
static void write_both_ways()
{
  // LEVEL_NONE writes nothing on either path, so the six levels give ten lines, in pairs with the
  // ordinary one first. The formats cover a padded number and hexadecimal: 42 becomes "   42" and
  // 255 becomes "ff".
  for (int level : {LEVEL_CRITICAL, LEVEL_ERROR, LEVEL_WARNING, LEVEL_DEBUG, LEVEL_INFORMATION, LEVEL_NONE}) {
    merlon_log(level, "lvl %d %s %5u %lx", level, "txt", 42u, 255ul);
    log_in_signal_handler = 1;
    merlon_log(level, "lvl %d %s %5u %lx", level, "txt", 42u, 255ul);
    log_in_signal_handler = 0;
  }
}

TEST_F(Log, SignalSafeLinesHaveTheOrdinaryForm)
{
  // A zone away from UTC, so that the hand-made local time has an offset to get right.
  struct Case {
    int sink;
    bool from_stdout;
  } cases[] = {{LOG_SINK_FILE, false}, {LOG_SINK_CONSOLE, true}, {LOG_SINK_NONE, false}};
  for (const Case &c : cases) {
    unlink(path.c_str());
    child_result r = run_child([&] {
      // The zone must be set before the log is opened, because opening records the offset that the
      // signal-safe path uses.
      setenv("TZ", "QQQ-05:30", 1);
      tzset();
      merlon_open_log(c.sink, 4, path.c_str());
      write_both_ways();
      signal(SIGUSR1, warn_from_handler);
      // raise returns only after the handler has run, so its line is the last one in the sink.
      raise(SIGUSR1);
      // The log is closed with the flag set, so that closing is exercised on the signal-safe path
      // too.
      log_in_signal_handler = 1;
      merlon_close_log();
      log_in_signal_handler = 0;
      return 0;
    });
    SCOPED_TRACE("sink " + std::to_string(c.sink));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = c.sink == LOG_SINK_FILE ? read_file(path) : c.from_stdout ? r.out : r.err;
    std::vector<std::string> lines = lines_of(text);
    // Ten lines come from write_both_ways and one from the handler.
    ASSERT_EQ(lines.size(), 11u) << text;

    if (c.sink == LOG_SINK_NONE) {
      std::string p = "log_sink_test [" + std::to_string(r.pid) + "]: ";
      std::vector<std::string> expected;
      for (const char *tagged :
           {"ERROR: lvl 1", "Error: lvl 2", "Warning: lvl 3", "DEBUG: lvl 4", "lvl 127"}) {
        expected.push_back(p + tagged + " txt    42 ff");
        // The signal-safe line must equal the ordinary one before it, so each expected line is
        // listed twice.
        expected.push_back(expected.back());
      }
      expected.push_back(p + "Warning: from handler " + std::to_string(SIGUSR1));
      EXPECT_EQ(lines, expected);
      continue;
    }
    for (size_t i = 0; i + 1 < 10; i += 2) {
      parsed_line ordinary, safe;
      ASSERT_TRUE(parse_line(lines[i], &ordinary)) << lines[i];
      ASSERT_TRUE(parse_line(lines[i + 1], &safe)) << lines[i + 1];
      EXPECT_EQ(safe.pid, r.pid);
      EXPECT_EQ(safe.body, ordinary.body);
      // Compares the process id with its padding, which the parsed number no longer shows.
      EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find(':')), lines[i].substr(0, lines[i].find(':')));
      // The two lines are written one after the other, so their times may differ slightly but must
      // not run backwards. A wrong zone offset would show as a gap of hours.
      double gap = stamp_seconds(safe.stamp) - stamp_seconds(ordinary.stamp);
      EXPECT_TRUE(gap >= 0 && gap < 2) << ordinary.stamp << " then " << safe.stamp;
    }
    parsed_line last;
    ASSERT_TRUE(parse_line(lines[10], &last));
    EXPECT_EQ(last.body, "[WARN] from handler " + std::to_string(SIGUSR1));
  }
}

// ---------------------------------------------------------------- system log

class SystemLog : public Log {
protected:
  void SetUp() override
  {
    Log::SetUp();
    std::string why = syslog_listener_start();
    // Skipping here keeps the test body from running, but TearDown still runs, so the listener is
    // stopped even if it did not start.
    if (!why.empty())
      GTEST_SKIP() << "system-log tests skipped: " << why;
  }
  void TearDown() override
  {
    syslog_listener_stop();
    Log::TearDown();
  }
};

// The datagrams of process pid, split into priority, time stamp and text after the header.
struct datagram {
  // Facility and severity in one number, as sent between the angle brackets: LOG_DAEMON | LOG_CRIT
  // is 24 | 2, or 26.
  int priority;
  std::string stamp;  // "Mmm dd hh:mm:ss"
  std::string text;
};

static std::vector<datagram> datagrams_of(const std::vector<std::string> &all, pid_t pid)
{
  std::vector<datagram> out;
  // The process id in the identity separates the child's datagrams from those of other processes.
  // The leading space is the one after the time stamp.
  std::string ident = " Qorvane Monitor[" + std::to_string(pid) + "]: ";
  for (const std::string &d : all) {
    size_t at = d.find(ident);
    size_t close = d.find('>');
    // Exactly 15 characters of stamp must lie between '>' and the identity. In "<26>Jan  5
    // 09:30:05" followed by the identity, '>' is at 3 and the identity at 19. Missing matches are
    // tested first, so an empty datagram never reaches d[0].
    if (at == std::string::npos || d[0] != '<' || close == std::string::npos || close + 1 + 15 != at)
      continue;
    out.push_back({std::stoi(d.substr(1, close - 1)), d.substr(close + 1, 15), d.substr(at + ident.size())});
  }
  return out;
}

// "hh:mm:ss" of a system-log stamp as seconds of the day; -100000 when malformed.
static int day_seconds(const std::string &stamp)
{
  int h, m, s;
  char tail;
  // The time starts at offset 7 of "Jan  5 09:30:05" and gives 34205 seconds. A fourth conversion
  // would mean extra characters after the seconds, so exactly three are required.
  if (stamp.size() != 15 || sscanf(stamp.c_str() + 7, "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3)
    return -100000;
  return h * 3600 + m * 60 + s;
}

TEST_F(SystemLog, PrioritiesIdentityAndCutBothWays)
{
  std::string big(100000, 'b');
  child_result r = run_child([&] {
    merlon_open_log(LOG_SINK_SYSTEM, 4, nullptr);
    write_both_ways();
    merlon_log(LEVEL_WARNING, "%s", big.c_str());
    log_in_signal_handler = 1;
    merlon_log(LEVEL_WARNING, "%s", big.c_str());
    // The flag is still set, so the system log is closed by the signal-safe path.
    merlon_close_log();
    log_in_signal_handler = 0;
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // Other processes of the machine may log too: gather until all of the child's,
  // sent before it ended, are in.
  std::vector<std::string> all;
  wait_for(0, [&] {
    std::vector<std::string> more = syslog_listener_take(100, 12);
    all.insert(all.end(), more.begin(), more.end());
    return datagrams_of(all, r.pid).size() >= 12;
  });
  std::vector<datagram> got = datagrams_of(all, r.pid);
  // Ten datagrams come from write_both_ways and two from the long message, with the ordinary one
  // first in each pair. The checks below index by that order.
  ASSERT_EQ(got.size(), 12u);

  int expected_priority[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_DEBUG, LOG_INFO};
  for (size_t i = 0; i < 5; i++) {
    // Indexes 0 to 3 are levels 1 to 4 and index 4 is level 127; their datagrams are numbers 2 * i
    // and 2 * i + 1.
    int level = i < 4 ? static_cast<int>(i) + 1 : 127;
    std::string text = "lvl " + std::to_string(level) + " txt    42 ff";
    for (size_t k = 2 * i; k < 2 * i + 2; k++) {
      SCOPED_TRACE("datagram " + std::to_string(k));
      // The level travels in the priority, so the text is compared without a tag such as "[WARN]".
      EXPECT_EQ(got[k].priority, LOG_DAEMON | expected_priority[i]);
      EXPECT_EQ(got[k].text, text);
    }
    // The same local time in the same layout, "Jan  5 09:30:05".
    EXPECT_EQ(got[2 * i + 1].stamp.substr(0, 7), got[2 * i].stamp.substr(0, 7));
    int gap = (day_seconds(got[2 * i + 1].stamp) - day_seconds(got[2 * i].stamp) + 86400) % 86400;
    EXPECT_LT(gap, 2) << got[2 * i].stamp << " then " << got[2 * i + 1].stamp;
  }
  // Here both paths cut the message at 65535 bytes, unlike the file and console sinks, whose
  // ordinary path keeps it whole.
  for (size_t k : {10, 11}) {
    EXPECT_EQ(got[k].priority, LOG_DAEMON | LOG_WARNING);
    EXPECT_EQ(got[k].text.size(), 65535u);
    EXPECT_EQ(got[k].text, big.substr(0, 65535));
  }
}

// The system log gets the same escaped text, ordinary and signal-safe.
TEST_F(SystemLog, ControlCharactersAreEscaped)
{
  child_result r = run_child([&] {
    merlon_open_log(LOG_SINK_SYSTEM, 4, nullptr);
    merlon_log(LEVEL_WARNING, "id JN\n forged\x1b[2J end");
    log_in_signal_handler = 1;
    merlon_log(LEVEL_WARNING, "id JN\n forged\x1b[2J end");
    merlon_close_log();
    log_in_signal_handler = 0;
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> all;
  wait_for(0, [&] {
    std::vector<std::string> more = syslog_listener_take(100, 2);
    all.insert(all.end(), more.begin(), more.end());
    return datagrams_of(all, r.pid).size() >= 2;
  });
  std::vector<datagram> got = datagrams_of(all, r.pid);
  ASSERT_EQ(got.size(), 2u);
  // The newline must appear as a backslash and n, and the escape character as \x1b, within one
  // datagram for each call.
  for (const datagram &d : got)
    EXPECT_EQ(d.text, "id JN\\n forged\\x1b[2J end");
}
