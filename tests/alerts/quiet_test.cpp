// Quiet windows: the lines of the file, the window arithmetic on local wall-clock
// minutes (past midnight, weekly days, the clock changes), the file read again when it
// changes, and the findings of cycles on a test clock held back by a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "alerts/quiet.h"
#include "checks/checks.h"
#include "support/monitor_db.h"

namespace {

const char *const BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";

void use_zone(const char *tz)
{
  setenv("TZ", tz, 1);
  tzset();
}

TEST(QuietFile, LinesAreReadAndBadOnesNamedByTheirNumber)
{
  const qo_quiet_file f = qo_quiet_parse(
      "# planned work\n"
      "\n"
      "from=2024-01-15T10:00 until=2024-01-15T12:30 jobnet=PAY* reason=DB upgrade  (ticket 42) jobnet=x\n"
      "   weekly=Sun,sat from=22:00 until=02:00\r\n"
      "from=2024-01-15T10:00\n"
      "from=2024-02-30T10:00 until=2024-03-01T00:00\n"
      "from=2024-01-15T10:00 until=2024-01-15T10:00\n"
      "weekly=Sun,Foo from=22:00 until=02:00\n"
      "weekly=Mon from=24:00 until=02:00\n"
      "from=2024-01-15T10:00 until=2024-01-15T11:00 jobnet=\n"
      "from=2024-01-15T10:00 until=2024-01-15T11:00 owner=me\n"
      "from=2024-01-15T10:00 from=2024-01-15T10:30 until=2024-01-15T11:00\n"
      "from=2024-01-15 10:00 until=2024-01-15T11:00\n");
  ASSERT_EQ(f.windows.size(), 2u);
  EXPECT_EQ(f.windows[0].line, 3);
  EXPECT_FALSE(f.windows[0].weekly);
  EXPECT_EQ(f.windows[0].from, qo_quiet_wall_minute(2024, 1, 15, 10, 0));
  EXPECT_EQ(f.windows[0].until, qo_quiet_wall_minute(2024, 1, 15, 12, 30));
  EXPECT_EQ(f.windows[0].jobnet, "PAY*");
  EXPECT_EQ(f.windows[0].reason, "DB upgrade  (ticket 42) jobnet=x");  // the rest of the line
  EXPECT_EQ(f.windows[1].line, 4);
  EXPECT_TRUE(f.windows[1].weekly);
  EXPECT_EQ(f.windows[1].days, (1 << 5) | (1 << 6));
  EXPECT_EQ(f.windows[1].from, 22 * 60);
  EXPECT_EQ(f.windows[1].until, 2 * 60);
  std::vector<int> bad;
  for (const qo_quiet_bad_line &b : f.bad_lines) {
    bad.push_back(b.line);
    EXPECT_FALSE(b.why.empty());
  }
  EXPECT_EQ(bad, (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13}));

  // A byte order mark before line 1 is skipped, and the line keeps its number.
  const qo_quiet_file marked = qo_quiet_parse("\xEF\xBB\xBFweekly=Mon from=10:00 until=11:00\n");
  EXPECT_TRUE(marked.bad_lines.empty());
  ASSERT_EQ(marked.windows.size(), 1u);
  EXPECT_EQ(marked.windows[0].line, 1);
}

// The windows of the table below, and the wall minutes they hold. 15 January 2024 is a Monday.
const char *const WINDOWS =
    "from=2024-01-15T10:00 until=2024-01-15T10:03 jobnet=JN_A*\n"   // line 1
    "weekly=Sun from=22:00 until=02:00 reason=backup\n"              // line 2: Sunday night into Monday
    "weekly=Wed from=06:00 until=06:00\n"                            // line 3: 24 hours
    "weekly=Fri from=09:00 until=09:30 jobnet=J?9\n";                // line 4

TEST(QuietFile, AWindowHoldsItsMinutesPastMidnightAndOnItsWeekdaysOnly)
{
  const qo_quiet_file f = qo_quiet_parse(WINDOWS);
  ASSERT_EQ(f.windows.size(), 4u);
  struct {
    int month, day, hour, minute;
    const char *jobnet;
    int line;  // of the window that holds it; 0: none
  } const cases[] = {
      {1, 15, 10, 0, "JN_A1", 1},  {1, 15, 10, 2, "JN_A", 1},  {1, 15, 10, 3, "JN_A1", 0},
      {1, 15, 9, 59, "JN_A1", 0},  {1, 15, 10, 1, "JN_B1", 0}, {1, 14, 21, 59, "X", 0},
      {1, 14, 22, 0, "X", 2},      {1, 14, 23, 59, "X", 2},    {1, 15, 0, 0, "X", 2},
      {1, 15, 1, 59, "X", 2},      {1, 15, 2, 0, "X", 0},      {1, 14, 1, 0, "X", 0},  // Sunday early: Saturday has none
      {1, 15, 22, 0, "X", 0},      {1, 21, 23, 0, "X", 2},     {1, 22, 1, 0, "X", 2},  // the next week
      {1, 17, 5, 59, "X", 0},      {1, 17, 6, 0, "X", 3},      {1, 18, 5, 59, "X", 3},
      {1, 18, 6, 0, "X", 0},       {1, 19, 9, 10, "JX9", 4},   {1, 19, 9, 10, "JX10", 0},
      {1, 19, 9, 30, "JX9", 0},    {1, 26, 9, 0, "JA9", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.month) + "/" + std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute) + " " + c.jobnet);
    const qo_quiet_window *w =
        qo_quiet_match(f.windows, qo_quiet_wall_minute(2024, c.month, c.day, c.hour, c.minute), c.jobnet);
    EXPECT_EQ(w == nullptr ? 0 : w->line, c.line);
  }
}

TEST(QuietFile, TheStretchesInForceAndToComeAreInTheOrderOfTheirStart)
{
  const qo_quiet_file f = qo_quiet_parse(WINDOWS);
  std::vector<qo_quiet_stretch> now, to_come;
  // Monday 01:00: the Sunday night's stretch is in force; the one-off, Wednesday, Friday and next Sunday come.
  qo_quiet_stretches(f.windows, qo_quiet_wall_minute(2024, 1, 15, 1, 0), 3, now, to_come);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(qo_quiet_shown(now[0].from), "2024-01-14 22:00");
  EXPECT_EQ(qo_quiet_shown(now[0].until), "2024-01-15 02:00");
  ASSERT_EQ(to_come.size(), 3u);
  EXPECT_EQ(to_come[0].window->line, 1);
  EXPECT_EQ(qo_quiet_shown(to_come[1].from), "2024-01-17 06:00");
  EXPECT_EQ(qo_quiet_shown(to_come[1].until), "2024-01-18 06:00");
  EXPECT_EQ(qo_quiet_shown(to_come[2].from), "2024-01-19 09:00");
  // Past the one-off's end it is neither.
  now.clear();
  to_come.clear();
  qo_quiet_stretches(f.windows, qo_quiet_wall_minute(2024, 1, 15, 10, 3), 10, now, to_come);
  EXPECT_TRUE(now.empty());
  EXPECT_EQ(to_come.size(), 3u);
  EXPECT_EQ(qo_quiet_shown(to_come[2].from), "2024-01-21 22:00");
}

// A test directory with a quiet file named by QoQuietFile, the log of the program open.
class QuietReload : public ::testing::Test {
protected:
  void SetUp() override
  {
    monitor_log_open();
    use_zone(BERLIN);
    dir_ = make_temp_dir("quiet");
    path_ = dir_ + "/quiet";
    CONFIG_QUIET_FILE = strdup(path_.c_str());
    qo_quiet_reset();
  }
  void TearDown() override
  {
    free(CONFIG_QUIET_FILE);
    CONFIG_QUIET_FILE = nullptr;
    qo_quiet_reset();
    remove_tree(dir_);
  }
  // Writes text in place (the same inode) with modification time mtime seconds and nsec nanoseconds.
  void write_in_place(const std::string &text, time_t mtime, long nsec = 0)
  {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const struct timespec times[2] = {{mtime, nsec}, {mtime, nsec}};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
  }
  std::string dir_, path_;
};

TEST_F(QuietReload, AChangedFileIsReadAtTheNextCycleAndABadLineWarnedOncePerChange)
{
  const time_t at = local_instant(2024, 1, 15, 10, 30, 0);
  size_t mark = monitor_log_mark();
  qo_quiet_cycle(at);
  EXPECT_EQ(count_of(monitor_log_since(mark), "[WARN] cannot read the quiet file [" + path_ + "]"), 1);
  EXPECT_EQ(qo_quiet_counted().in_force_until, 0);

  write_in_place("from=2024-01-15T10:00 until=2024-01-15T11:00\n", 1700000000);
  mark = monitor_log_mark();
  qo_quiet_cycle(at);
  qo_quiet_cycle(at);
  std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[INFO] quiet file [" + path_ + "] read: 1 window\n"), 1) << log;
  EXPECT_EQ(qo_quiet_shown(qo_quiet_counted().in_force_until), "2024-01-15 11:00");

  // An edit in place of the same size: only the modification time tells.
  const std::string edited = "from=2024-01-15T10:00 until=2024-01-15T10:30\n";
  write_in_place(edited, 1700000000);
  mark = monitor_log_mark();
  qo_quiet_cycle(at);
  EXPECT_EQ(monitor_log_since(mark), "") << "same size and time: not read again";
  EXPECT_EQ(qo_quiet_shown(qo_quiet_counted().in_force_until), "2024-01-15 11:00");
  write_in_place(edited, 1700000060);
  qo_quiet_cycle(at);
  EXPECT_EQ(count_of(monitor_log_since(mark), "read: 1 window\n"), 1);
  EXPECT_EQ(qo_quiet_counted().in_force_until, 0) << "10:30 is past the edited window";

  // Line 2 cannot be read: one warning for the change, however many cycles follow.
  write_in_place(edited + "from=x\n", 1700000090);
  mark = monitor_log_mark();
  qo_quiet_cycle(at);
  qo_quiet_cycle(at);
  log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[WARN] quiet file [" + path_ + "], line 2: "), 1) << log;
  EXPECT_EQ(count_of(log, "read: 1 window\n"), 1) << log;

  // Gone: the windows read last stay, said once.
  write_in_place("weekly=Mon from=10:00 until=12:00\n", 1700000120);
  qo_quiet_cycle(at);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  mark = monitor_log_mark();
  qo_quiet_cycle(at);
  qo_quiet_cycle(at + 60);
  log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "the quiet windows read last stay in force"), 1) << log;
  EXPECT_EQ(qo_quiet_shown(qo_quiet_counted().in_force_until), "2024-01-15 12:00");
}

// The rest of a file being written, appended by the read hook while the file is read.
std::string written_meanwhile;
void write_the_rest(const char *path)
{
  if (written_meanwhile.empty())
    return;
  const int fd = open(path, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, written_meanwhile.data(), written_meanwhile.size()),
            static_cast<ssize_t>(written_meanwhile.size()));
  close(fd);
  written_meanwhile.clear();
}

TEST_F(QuietReload, AnEditWithinTheSameSecondIsSeenAndAFileWrittenWhileItIsReadWaitsForTheNextCycle)
{
  const time_t at = local_instant(2024, 1, 15, 10, 30, 0);
  write_in_place("from=2024-01-15T10:00 until=2024-01-15T11:00\n", 1700000000, 100);
  qo_quiet_cycle(at);
  EXPECT_EQ(qo_quiet_shown(qo_quiet_counted().in_force_until), "2024-01-15 11:00");
  // The same size, the same second: the nanoseconds of the modification time tell.
  write_in_place("from=2024-01-15T10:00 until=2024-01-15T10:45\n", 1700000000, 200);
  qo_quiet_cycle(at);
  EXPECT_EQ(qo_quiet_shown(qo_quiet_counted().in_force_until), "2024-01-15 10:45");

  // Caught half-written: the first half of the line is there when the monitor reads
  // it, the rest comes while it reads. That read is not seen: no warning for the half
  // line, the windows read last hold, and the next cycle reads the whole file.
  const std::string whole = "from=2024-01-15T10:00 until=2024-01-15T12:00\n";
  write_in_place(whole.substr(0, 30), 1700000100);
  written_meanwhile = whole.substr(30);
  qo_quiet_set_read_hook(write_the_rest);
  size_t mark = monitor_log_mark();
  qo_quiet_cycle(at);
  qo_quiet_set_read_hook(nullptr);
  EXPECT_EQ(count_of(monitor_log_since(mark), "[WARN]"), 0) << monitor_log_since(mark);
  EXPECT_EQ(qo_quiet_shown(qo_quiet_counted().in_force_until), "2024-01-15 10:45");
  mark = monitor_log_mark();
  qo_quiet_cycle(at);
  EXPECT_EQ(count_of(monitor_log_since(mark), "read: 1 window\n"), 1) << monitor_log_since(mark);
  EXPECT_EQ(qo_quiet_shown(qo_quiet_counted().in_force_until), "2024-01-15 12:00");

  // The check (-t) reads such a file again at once.
  write_in_place(whole.substr(0, 30), 1700000200);
  written_meanwhile = whole.substr(30);
  qo_quiet_set_read_hook(write_the_rest);
  char *listing = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&listing, &size);
  const int problems = qo_quiet_report(out, at);
  fclose(out);
  qo_quiet_set_read_hook(nullptr);
  EXPECT_EQ(problems, 0);
  EXPECT_NE(std::string(listing).find("# In force now: line 1, 2024-01-15 10:00 to 2024-01-15 12:00, every jobnet\n"),
            std::string::npos)
      << listing;
  free(listing);
}

// Quiet are alerts 1 and 2 of a matching jobnet by their scheduled time text; the
// closing alerts 3 and 4 of findings raised before the window always go out.
TEST_F(QuietReload, OnlyAlertsOneAndTwoOfAMatchingJobnetInTheWindowAreQuiet)
{
  write_in_place("from=2024-01-15T10:00 until=2024-01-15T11:00 jobnet=PAY*\n", 1700000000);
  qo_quiet_cycle(local_instant(2024, 1, 15, 9, 0, 0));
  auto finding = [](int alert, const char *jobnet, const char *scheduled) {
    qo_finding f;
    f.alert = alert;
    f.jobnet_id = jobnet;
    f.schedule_id = "S1";
    f.scheduled_time = scheduled;
    f.start_time = alert == 2 ? "0" : "";
    return f;
  };
  std::vector<qo_finding> findings = {
      finding(1, "PAY1", "202401151000"),   finding(2, "PAY1", "20240115105959"), finding(2, "PAY1", "202401151100"),
      finding(1, "OTHER", "202401151000"), finding(3, "PAY1", "202401151030"),   finding(4, "PAY1", "202401151030"),
  };
  const qo_quiet_counts before = qo_quiet_counted();
  const size_t mark = monitor_log_mark();
  qo_quiet_filter(findings);
  std::vector<std::string> kept;
  for (const qo_finding &f : findings)
    kept.push_back(std::to_string(f.alert) + " " + f.jobnet_id + " " + f.scheduled_time);
  EXPECT_EQ(kept, (std::vector<std::string>{"2 PAY1 202401151100", "1 OTHER 202401151000", "3 PAY1 202401151030",
                                            "4 PAY1 202401151030"}));
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[INFO] quiet (window of line 1): [QOMONITOR200001] In qo_sender() jobnet_id 'PAY1' can not "
                          "be not loaded on schedule_time '202401151000'. calendar_id: , schedule_id: S1, user_name: \n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "[INFO] quiet (window of line 1): [QOMONITOR200002] In qo_sender() jobnet_id 'PAY1' can not "
                          "be not run on schedule time '20240115105959'."),
            1)
      << log;
  EXPECT_EQ(count_of(log, "[INFO] quiet"), 2) << log;
  EXPECT_EQ(qo_quiet_counted().quiet[0] - before.quiet[0], 1);
  EXPECT_EQ(qo_quiet_counted().quiet[1] - before.quiet[1], 1);
}

// The window in force follows the local wall clock at the clock changes: the autumn's
// repeated hour is held in both of its passes, the spring's skipped hour is no time.
TEST_F(QuietReload, AWindowInForceFollowsTheWallClockAtTheClockChanges)
{
  write_in_place("from=2024-10-27T02:00 until=2024-10-27T03:00\n"
                 "weekly=Sun from=01:30 until=02:30 jobnet=SPRING\n",
                 1700000000);
  const time_t autumn_utc_0030 = 1729989000;  // 2024-10-27 00:30 UTC: 02:30 CEST, the first pass
  struct {
    time_t at;
    const char *until;  // "" when none is in force
  } const cases[] = {
      {autumn_utc_0030 - 3660, ""},                     // 01:29 CEST
      {autumn_utc_0030, "2024-10-27 03:00"},            // 02:30 CEST
      {autumn_utc_0030 + 3600, "2024-10-27 03:00"},     // 02:30 CET, the second pass
      {autumn_utc_0030 + 5400, ""},                     // 03:00 CET
      {1711845000, "2024-03-31 02:30"},                 // 2024-03-31 00:30 UTC: 01:30 CET
      {1711846740, "2024-03-31 02:30"},                 // 01:59 CET
      {1711846800, ""},                                 // 03:00 CEST: 02:00 to 02:29 never came
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.at);
    qo_quiet_cycle(c.at);
    const long until = qo_quiet_counted().in_force_until;
    EXPECT_EQ(until == 0 ? std::string() : qo_quiet_shown(until), c.until);
  }
}

// A window over a clock change, cycles through it on the test clock, and the alerts
// each case expects quiet and raised, as "alert jobnet scheduled-time".
struct quiet_cycles_case {
  const char *name;
  const char *window;  // line 1 of the quiet file
  const char *reason;  // its reason= as written
  const char *sql;     // the job tables
  int month, day, hour, minute;  // the first cycle's local time in 2024, 30 seconds past
  std::vector<std::string> quiet, raised;
};

// Through the autumn's repeated hour: the window holds the jobnet due at 02:30 in both
// passes (one quiet line, as the finding is raised once), and the one due at 03:30 is raised.
const quiet_cycles_case AUTUMN = {
    "Autumn",
    "weekly=Sun from=02:00 until=03:00 jobnet=JN* reason=the year's change of clock",
    "the year's change of clock",
    "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
    "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '0230', 'CAL1'), ('S1', 'v1', '0330', 'CAL1');"
    "INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);"
    "INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20241027);"
    "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');"
    "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)"
    " VALUES ('JN2', 'S1', '202410270245', '0'), ('OTHER', 'S1', '202410270250', '0');",
    // From 01:50 CEST for three hours: both passes of 02:00 to 02:59, and 03:00 to 03:49.
    10, 27, 1, 50,
    {"1 JN1 202410270230", "2 JN2 202410270245"},
    {"1 JN1 202410270330", "2 OTHER 202410270250"},
};

// Over the spring's skipped hour: the window from 01:30 until 03:30 holds the wall
// minutes on both sides of the gap, 01:45 and 03:15 (an hour less in real time), and
// what lies before and after it is raised.
const quiet_cycles_case SPRING = {
    "Spring",
    "weekly=Sun from=01:30 until=03:30 jobnet=JN* reason=spring forward",
    "spring forward",
    "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
    "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '0125', 'CAL1'), ('S1', 'v1', '0145', 'CAL1'),"
    " ('S1', 'v1', '0315', 'CAL1'), ('S1', 'v1', '0345', 'CAL1');"
    "INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);"
    "INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240331);"
    "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');"
    "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)"
    " VALUES ('JN2', 'S1', '202403310320', '0'), ('OTHER', 'S1', '202403310325', '0');",
    // From 01:20 CET for three hours: 01:20 to 01:59, then 03:00 to 05:19 CEST.
    3, 31, 1, 20,
    {"1 JN1 202403310145", "1 JN1 202403310315", "2 JN2 202403310320"},
    {"1 JN1 202403310125", "1 JN1 202403310345", "2 OTHER 202403310325"},
};

class QuietCycles : public MonitorDbTest, public ::testing::WithParamInterface<quiet_cycles_case> {
protected:
  void SetUp() override
  {
    MonitorDbTest::SetUp();
    dir_ = make_temp_dir("quiet-cycles");
    CONFIG_QUIET_FILE = strdup((dir_ + "/quiet").c_str());
    qo_quiet_reset();
    CONFIG_SPAN_TIME = 1;  // the load check looks at the current minute, the start check at the one before
  }
  void TearDown() override
  {
    free(CONFIG_QUIET_FILE);
    CONFIG_QUIET_FILE = nullptr;
    qo_quiet_reset();
    remove_tree(dir_);
  }
  // The alert line's text of "alert jobnet scheduled-time".
  static std::string alert_text(const std::string &alert)
  {
    const size_t blank = alert.find(' '), second = alert.rfind(' ');
    const std::string jobnet = alert.substr(blank + 1, second - blank - 1), scheduled = alert.substr(second + 1);
    if (alert[0] == '1')
      return "[QOMONITOR200001] In qo_sender() jobnet_id '" + jobnet + "' can not be not loaded on schedule_time '" +
             scheduled + "'.";
    return "[QOMONITOR200002] In qo_sender() jobnet_id '" + jobnet + "' can not be not run on schedule time '" +
           scheduled + "'.";
  }
  std::string dir_;
};

TEST_P(QuietCycles, AWindowOverAClockChangeHoldsItsWallMinutesAndWhatIsOutsideIsRaised)
{
  const quiet_cycles_case &c = GetParam();
  write_file(CONFIG_QUIET_FILE, std::string(c.window) + "\n");
  monitor_sql(c.sql);
  const qo_quiet_counts before = qo_quiet_counted();
  const size_t mark = monitor_log_mark();
  monitor_cycles_from(local_instant(2024, c.month, c.day, c.hour, c.minute, 30), 180);
  const std::string log = monitor_log_since(mark);
  long quiet_loads = 0;
  for (const std::string &alert : c.quiet) {
    EXPECT_EQ(count_of(log, "[INFO] quiet (window of line 1: " + std::string(c.reason) + "): " + alert_text(alert)), 1)
        << alert << "\n" << log;
    quiet_loads += alert[0] == '1' ? 1 : 0;
  }
  for (const std::string &alert : c.raised)
    EXPECT_EQ(count_of(log, "[ERROR] " + alert_text(alert)), 1) << alert << "\n" << log;
  EXPECT_EQ(count_of(log, "[QOMONITOR20000"), static_cast<int>(c.quiet.size() + c.raised.size())) << log;
  const qo_quiet_counts after = qo_quiet_counted();
  EXPECT_EQ(after.quiet[0] - before.quiet[0], quiet_loads);
  EXPECT_EQ(after.quiet[1] - before.quiet[1], static_cast<long>(c.quiet.size()) - quiet_loads);
}

INSTANTIATE_TEST_SUITE_P(ClockChanges, QuietCycles, ::testing::Values(AUTUMN, SPRING),
                         [](const ::testing::TestParamInfo<quiet_cycles_case> &param) { return std::string(param.param.name); });

}  // namespace
