#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/misc.h"
#include "checks/coverage.h"
#include "checks/qoschedule.h"
#include "checks/window.h"
#include "alerts/outbox.h"
#include "alerts/record.h"
#include "daemon/cycle.h"
#include "daemon/worker.h"
#include "support/monitor_db.h"

namespace {

constexpr int64_t NS = 1000000000;

// Schedule S1 (in force) starts JN1 at every minute of the days its calendar lists.
const char *const every_minute_sql = R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);
INSERT INTO qo_schedule_detail_table
  SELECT 'S1', 'v1', lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'CAL1'
  FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115), ('CAL1', 'c1', 20240116), ('CAL1', 'c1', 20240331);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');
INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v1', 1, 'admin');
)sql";

// The alerts in log, in order, as "<id> <jobnet id> <scheduled time>"; a line
// that does not read as an alert is kept whole, so that it fails the comparison.
std::vector<std::string> alerts_in(const std::string &log)
{
  const std::string head = "[QOMONITOR20000";
  std::vector<std::string> found;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const char id = line[head.size()];
    const std::string jobnet_key = "jobnet_id '";
    const std::string time_key = id == '1' ? "' can not be not loaded on schedule_time '"
                                           : "' can not be not run on schedule time '";
    const size_t jobnet = line.find(jobnet_key);
    const size_t jobnet_end = line.find(time_key);
    if (jobnet == std::string::npos || jobnet_end == std::string::npos) {
      found.push_back(line);
      continue;
    }
    const size_t time = jobnet_end + time_key.size();
    found.push_back(std::string(1, id) + " " + line.substr(jobnet + jobnet_key.size(), jobnet_end - jobnet -
                                                                                         jobnet_key.size()) +
                    " " + line.substr(time, line.find('\'', time) - time));
  }
  return found;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
  std::sort(v.begin(), v.end());
  return v;
}

using CycleTest = MonitorDbTest;
using strings = std::vector<std::string>;

TEST_F(CycleTest, LoadCheckLooksAtTheLookAheadMinute)
{
  monitor_sql(every_minute_sql);
  struct ahead_case {
    int span, shift;
    time_t now;
    const char *date, *time;
    const char *why;
  };
  const ahead_case cases[] = {
      {60, 0, local_instant(2024, 1, 15, 10, 0, 30), "20240115", "1059", "seconds are dropped"},
      {60, 0, local_instant(2024, 1, 15, 23, 30, 10), "20240116", "0029", "rolls over to the next day"},
      {60, 100, local_instant(2024, 1, 15, 10, 0, 30), "20240115", "0919", "shift beyond the span looks back"},
      {60, 60, local_instant(2024, 1, 15, 10, 0, 30), "20240115", "0959", "shift equal to the span"},
      {1, 0, local_instant(2024, 1, 15, 10, 0, 30), "20240115", "1000", "span 1 looks at the current minute"},
      {1439, 0, local_instant(2024, 1, 15, 0, 0, 0), "20240115", "2358", "the longest span"},
      {60, 0, local_instant(2024, 3, 31, 1, 30, 0), "20240331", "0329", "59 minutes on, across the clock change"},
  };
  for (const ahead_case &c : cases) {
    SCOPED_TRACE(c.why);
    CONFIG_SPAN_TIME = c.span;
    CONFIG_LOAD_SHIFT_TIME = c.shift;
    qo_coverage_open();  // each case is a first cycle
    const size_t mark = monitor_log_mark();
    process_monitor(c.now);
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, std::string("In process_monitor() schedule_id: S1, jobnet_id: JN1, date: ") + c.date +
                                ", time: " + c.time + "\n"),
              1)
        << log;
    EXPECT_EQ(alerts_in(log), strings{std::string("1 JN1 ") + c.date + c.time});
  }
}

// The window of a cycle at fixed instants, as the cycle and --once both take it.
TEST_F(CycleTest, TheWindowOfAnInstantIsTheLookAheadMinuteAndTheStartWindow)
{
  struct window_case {
    int span, load_shift, run_shift;
    time_t now;
    time_t minute, window_end;
    const char *why;
  };
  const window_case cases[] = {
      {60, 0, 0, local_instant(2024, 1, 15, 10, 0, 30), local_instant(2024, 1, 15, 10, 59, 0),
       local_instant(2024, 1, 15, 9, 59, 30), "seconds dropped from the minute, kept in the window"},
      {60, 100, 5, local_instant(2024, 1, 15, 10, 0, 0), local_instant(2024, 1, 15, 9, 19, 0),
       local_instant(2024, 1, 15, 9, 54, 0), "shifts beyond the span look back"},
      {1, 0, 0, local_instant(2024, 1, 15, 23, 59, 59), local_instant(2024, 1, 15, 23, 59, 0),
       local_instant(2024, 1, 15, 23, 58, 59), "span 1 looks at the current minute"},
      {60, 0, 0, local_instant(2024, 3, 31, 1, 30, 0), local_instant(2024, 3, 31, 3, 29, 0),
       local_instant(2024, 3, 31, 1, 29, 0), "59 minutes on, across the clock change"},
  };
  const int saved[] = {CONFIG_SPAN_TIME, CONFIG_LOAD_SHIFT_TIME, CONFIG_RUN_SHIFT_TIME};
  for (const window_case &c : cases) {
    SCOPED_TRACE(c.why);
    CONFIG_SPAN_TIME = c.span;
    CONFIG_LOAD_SHIFT_TIME = c.load_shift;
    CONFIG_RUN_SHIFT_TIME = c.run_shift;
    const qo_cycle_window w = qo_window_at(c.now);
    EXPECT_EQ(w.load_minute, c.minute);
    EXPECT_EQ(w.start_last, c.window_end);
    EXPECT_EQ(w.start_first, c.window_end - 59);
  }
  CONFIG_SPAN_TIME = saved[0];
  CONFIG_LOAD_SHIFT_TIME = saved[1];
  CONFIG_RUN_SHIFT_TIME = saved[2];
}

TEST_F(CycleTest, OnlyALoadedRunOfRunTypeZeroForThatMinuteSilencesTheLoadAlert)
{
  monitor_sql(every_minute_sql);
  monitor_sql("INSERT INTO qo_schedule_control_table VALUES ('S2', 'v1', 1), ('S3', 'v1', 0);"
              "INSERT INTO qo_schedule_detail_table VALUES ('S2', 'v1', '1059', 'CAL1'), ('S3', 'v1', '1059', 'CAL1');"
              "INSERT INTO qo_schedule_jobnet_table VALUES ('S2', 'v1', 'JN1'), ('S3', 'v1', 'JN3'),"
              " ('S1', 'v1', 'JN''Q'), ('S1', 'v1', 'JN4');"
              "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time, run_type) VALUES"
              " ('JN''Q', '202401151059', 0), ('JN4', '202401151059', 1), ('JN4', '202401151058', 0);");
  const size_t mark = monitor_log_mark();
  process_monitor(local_instant(2024, 1, 15, 10, 0, 30));
  // JN1 is due by two schedule rows and each raises its own alert; JN3's schedule
  // is not in force; JN'Q was loaded; JN4 has a run of another type and one for another minute.
  EXPECT_EQ(sorted(alerts_in(monitor_log_since(mark))),
            (strings{"1 JN1 202401151059", "1 JN1 202401151059", "1 JN4 202401151059"}));
}

TEST_F(CycleTest, StartCheckLooksAtTheMinuteBehindTheGrace)
{
  // Run shift 0 at 12:05:30: the window runs from 12:03:31 to 12:04:30.
  monitor_sql(R"sql(
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time, run_type, start_pending_flag) VALUES
  ('JA', 'S1', '202401151204', '0', 0, 0),
  ('JB', 'S1', '20240115120331', '0', 0, 0),
  ('JC', 'S1', '20240115120430', '0', 0, 0),
  ('JD', 'S1', '20240115120330', '0', 0, 0),
  ('JE', 'S1', '20240115120431', '0', 0, 0),
  ('JF', 'S1', '202401151204', '20240115120500', 0, 0),
  ('JG', NULL, '202401151204', NULL, 0, 0),
  ('JH', 'S1', NULL, '0', 0, 0),
  ('JI', 'S1', '202401151204', '0', 1, 0),
  ('JJ', 'S1', '202401151204', '0', 0, 1),
  ('JK', 'S1', '202401151204', 'garbage', 0, 0),
  ('JL', 'S1', '202401150904', '20240115', 0, 0),
  ('JM', 'S1', '202401151202', '0', 0, 0);
)sql");
  size_t mark = monitor_log_mark();
  process_monitor(local_instant(2024, 1, 15, 12, 5, 30));
  // JG: a NULL start time reads as not started; JK: an unreadable one too.
  EXPECT_EQ(sorted(alerts_in(monitor_log_since(mark))),
            (strings{"2 JA 202401151204", "2 JB 20240115120331", "2 JC 20240115120430", "2 JG 202401151204",
                     "2 JK 202401151204"}));

  // Two grace minutes move the window two minutes back.
  CONFIG_RUN_SHIFT_TIME = 2;
  mark = monitor_log_mark();
  process_monitor(local_instant(2024, 1, 15, 12, 5, 30));
  EXPECT_EQ(alerts_in(monitor_log_since(mark)), strings{"2 JM 202401151202"});
}

TEST_F(CycleTest, NullColumnsOfTheScheduleListNeverLoseAnAlert)
{
  monitor_sql(every_minute_sql);
  monitor_sql("INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', NULL), (NULL, 'v1', 'JN5'), ('S1', NULL, 'JN6');");
  const size_t mark = monitor_log_mark();
  process_monitor(local_instant(2024, 1, 15, 10, 0, 30));
  EXPECT_EQ(sorted(alerts_in(monitor_log_since(mark))), (strings{"1  202401151059", "1 JN1 202401151059"}));
}

// Renames a table for the length of a scope, so that statements on it fail.
// Renames a job table or column for the life of the guard: the statements that read it fail.
struct renamed {
  std::string back;
  renamed(const std::string &away, std::string undo) : back(std::move(undo)) { monitor_sql(away); }
  ~renamed() { monitor_sql(back); }
};

renamed hidden_table(const std::string &name)
{
  return renamed("ALTER TABLE " + name + " RENAME TO hidden_" + name + ";",
                 "ALTER TABLE hidden_" + name + " RENAME TO " + name + ";");
}

TEST_F(CycleTest, AFailedCheckRaisesNoAlertAndDoesNotStopTheCycle)
{
  monitor_sql(every_minute_sql);
  monitor_sql("INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time) VALUES ('JN1', '202401151004');");
  const time_t now = local_instant(2024, 1, 15, 10, 5, 30);
  struct broken_case {
    std::string what;
    std::function<renamed()> breaks;
    strings alerts;  // what the check that still works raises
    int failed;      // checks that failed
  };
  const broken_case cases[] = {
      // Without the run table neither check can tell loaded from not loaded, nor started from not.
      {"qo_run_jobnet_summary_table", [] { return hidden_table("qo_run_jobnet_summary_table"); }, {}, 2},
      {"qo_schedule_jobnet_table", [] { return hidden_table("qo_schedule_jobnet_table"); }, {"2 JN1 202401151004"}, 1},
      {"qo_calendar_detail_table", [] { return hidden_table("qo_calendar_detail_table"); }, {"2 JN1 202401151004"}, 1},
      // The start check cannot read the run list's flag; the load check goes on.
      {"a column of the run list",
       [] {
         return renamed("ALTER TABLE qo_run_jobnet_summary_table RENAME COLUMN start_pending_flag TO gone;",
                        "ALTER TABLE qo_run_jobnet_summary_table RENAME COLUMN gone TO start_pending_flag;");
       },
       {"1 JN1 202401151104"}, 1},
  };
  for (const broken_case &c : cases) {
    SCOPED_TRACE(c.what);
    const renamed broken = c.breaks();
    const size_t mark = monitor_log_mark();
    process_monitor(now);
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(alerts_in(log), c.alerts);
    EXPECT_EQ(count_of(log, "; checked again at the next cycle\n"), c.failed) << log;
    // A statement the server refuses is a failed check on a sound connection.
    EXPECT_EQ(count_of(log, "Reconnecting"), 0) << log;
  }
  // Without its table the load span is the default of 60 minutes, said once.
  {
    const renamed no_parameters = hidden_table("qo_parameter_table");
    const size_t mark = monitor_log_mark();
    EXPECT_EQ(qo_schedule_load_span(), 60);
    EXPECT_EQ(count_of(monitor_log_since(mark), "relation \"qo_parameter_table\" does not exist"), 1)
        << monitor_log_since(mark);
  }
  // Back in place, both checks find what they should.
  const size_t mark = monitor_log_mark();
  process_monitor(now);
  EXPECT_EQ(alerts_in(monitor_log_since(mark)), (strings{"1 JN1 202401151104", "2 JN1 202401151004"}));
}

// Clocks driven by the test: a cycle's work takes the time the test gives it, and
// a wait moves the monotonic clock to its deadline at once.
struct fake_clocks {
  int64_t mono = 0;
  time_t wall_at_zero = 0;          // the wall clock when mono is 0
  std::vector<int64_t> work_ns;     // how long each cycle's work takes
  std::vector<time_t> cycle_nows;   // the "now" each cycle was given
};
fake_clocks fake;

int64_t fake_monotonic_ns() { return fake.mono; }

void fake_sleep_until_ns(int64_t when)
{
  fake.mono = std::max(fake.mono, when);
}

// The cycle reads the wall clock as it begins; its work then takes its time.
time_t fake_wall()
{
  const time_t now = fake.wall_at_zero + static_cast<time_t>(fake.mono / NS);
  const size_t k = fake.cycle_nows.size();
  fake.cycle_nows.push_back(now);
  fake.mono += k < fake.work_ns.size() ? fake.work_ns[k] : 0;
  return now;
}

class CadenceTest : public CycleTest {
protected:
  qo_cycle_clock saved{};
  void SetUp() override
  {
    CycleTest::SetUp();
    saved = qo_cycle_clocks;
    qo_cycle_clocks = {fake_monotonic_ns, fake_sleep_until_ns, fake_wall};
    fake = fake_clocks();
    fake.mono = 5 * NS;
    fake.wall_at_zero = local_instant(2024, 1, 15, 10, 0, 25);
  }
  void TearDown() override { qo_cycle_clocks = saved; }
};

TEST_F(CadenceTest, EveryLookAheadMinuteIsCheckedExactlyOnce)
{
  monitor_sql(every_minute_sql);
  // Work that takes from a fraction of a second up to 58 seconds, varying from cycle to cycle.
  for (int k = 0; k < 70; k++)
    fake.work_ns.push_back((k * 37 % 59) * NS + 300000000);

  const size_t mark = monitor_log_mark();
  qo_monitor_cycles(70);
  const std::string log = monitor_log_since(mark);

  strings expected;
  for (int k = 0; k < 70; k++) {
    const time_t minute = local_instant(2024, 1, 15, 10, 59, 0) + k * 60;
    struct tm tm;
    localtime_r(&minute, &tm);
    char text[32];
    strftime(text, sizeof(text), "1 JN1 %Y%m%d%H%M", &tm);
    expected.push_back(text);
  }
  EXPECT_EQ(alerts_in(log), expected);
  EXPECT_EQ(count_of(log, "longer than QoMonitorInterval"), 0);
}

TEST_F(CadenceTest, AnOverrunStartsTheNextCycleAtOnceWithAWarning)
{
  fake.work_ns = {1 * NS, 150 * NS, 2 * NS, 60 * NS + 500000000, 1 * NS, 1 * NS};
  const time_t t0 = fake.wall_at_zero + 5;
  const size_t mark = monitor_log_mark();
  qo_monitor_cycles(6);
  // Cycle 1 begins at 60 and ends at 210; cycle 2 begins then and the count starts
  // again from it; cycle 3 overruns by half a second, so cycle 4 begins at once.
  EXPECT_EQ(fake.cycle_nows, (std::vector<time_t>{t0, t0 + 60, t0 + 210, t0 + 270, t0 + 330, t0 + 390}));
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "monitor cycle took 150 seconds, longer than QoMonitorInterval 60\n"), 1) << log;
  EXPECT_EQ(count_of(log, "monitor cycle took 61 seconds, longer than QoMonitorInterval 60\n"), 1) << log;
  EXPECT_EQ(count_of(log, "longer than QoMonitorInterval"), 2) << log;
}

TEST_F(CadenceTest, ShortIntervalsRaiseTheSameAlertAgain)
{
  monitor_sql(every_minute_sql);
  CONFIG_QOMONITOR_INTERVAL = 20;
  const size_t mark = monitor_log_mark();
  qo_monitor_cycles(3);  // at 10:00:30, 10:00:50 and 10:01:10
  EXPECT_EQ(alerts_in(monitor_log_since(mark)),
            (strings{"1 JN1 202401151059", "1 JN1 202401151059", "1 JN1 202401151100"}));
}

// Runs of JN3 that never start, one at every minute from 08:00 to 15:59 of 15 January 2024.
const char *const never_started_sql = R"sql(
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)
  SELECT 'JN3', 'S1', to_char(timestamp '2024-01-15 08:00' + m * interval '1 minute', 'YYYYMMDDHH24MI'), '0'
  FROM generate_series(0, 479) m;
)sql";

// The minutes of alerts of kind id ('1' or '2') in log, in order ("202401151059").
strings minutes_of(const std::string &log, char id)
{
  strings out;
  for (const std::string &alert : alerts_in(log))
    if (alert[0] == id)
      out.push_back(alert.substr(alert.rfind(' ') + 1, 12));
  return out;
}

// Every minute from first to last once, in order (YYYYMMDDHHMM texts).
strings every_minute(time_t first, time_t last)
{
  strings out;
  for (time_t t = first; t <= last; t += 60) {
    struct tm tm;
    localtime_r(&t, &tm);
    char text[16];
    strftime(text, sizeof(text), "%Y%m%d%H%M", &tm);
    out.push_back(text);
  }
  return out;
}

class CoverageTest : public CadenceTest {
protected:
  void SetUp() override
  {
    CadenceTest::SetUp();
    monitor_sql(every_minute_sql);
    monitor_sql(never_started_sql);
  }
};

TEST_F(CoverageTest, AnOverrunIsCaughtUpAndEveryMinuteAlertedOnce)
{
  // Cycle 1 takes two and a half minutes, cycle 3 a second more than its turn.
  fake.work_ns = {1 * NS, 150 * NS, 2 * NS, 60 * NS + 500000000, 1 * NS, 1 * NS, 1 * NS};
  const size_t mark = monitor_log_mark();
  qo_monitor_cycles(7);
  const std::string log = monitor_log_since(mark);
  // The cycles run at 10:00:30, 10:01:30, 10:04:00, 10:05:00, 10:06:00.5, 10:07:00.5, 10:08:00.5.
  EXPECT_EQ(minutes_of(log, '1'), every_minute(local_instant(2024, 1, 15, 10, 59, 0), local_instant(2024, 1, 15, 11, 7, 0)));
  EXPECT_EQ(minutes_of(log, '2'), every_minute(local_instant(2024, 1, 15, 9, 59, 0), local_instant(2024, 1, 15, 10, 7, 0)));
  EXPECT_EQ(count_of(log, "given up"), 0) << log;
}

TEST_F(CoverageTest, AFailedCheckIsDoneAgainOnceTheDatabaseAllowsIt)
{
  const size_t mark = monitor_log_mark();
  qo_monitor_cycles(2);
  {
    // Three cycles without the calendar days: the load check fails, the start check does not.
    const renamed hidden = hidden_table("qo_calendar_detail_table");
    qo_monitor_cycles(3);
  }
  qo_monitor_cycles(2);
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(minutes_of(log, '1'), every_minute(local_instant(2024, 1, 15, 10, 59, 0), local_instant(2024, 1, 15, 11, 5, 0)));
  EXPECT_EQ(minutes_of(log, '2'), every_minute(local_instant(2024, 1, 15, 9, 59, 0), local_instant(2024, 1, 15, 10, 5, 0)));
  // Each failure names the minutes that wait, and why.
  for (const char *pending : {"11:01 to 2024/01/15 11:01 (1 minutes)", "11:01 to 2024/01/15 11:02 (2 minutes)",
                              "11:01 to 2024/01/15 11:03 (3 minutes)"})
    EXPECT_EQ(count_of(log, std::string("[WARN] load check of 2024/01/15 ") + pending +
                                " failed: type \"qo_calendar_detail_table\" does not exist; checked again at the next cycle\n"),
              1)
        << log;
}

TEST_F(CoverageTest, ARestartWhoseFirstCycleFailsItsChecksQueuesNoAlertTwice)
{
  const std::string dir = make_temp_dir("coverage-restart");
  const std::string path = dir + "/state";
  CONFIG_STATE_FILE = const_cast<char *>(path.c_str());
  CONFIG_SENDER_SCRIPT = const_cast<char *>("/bin/true");
  qo_record_open(0, 0);
  qo_outbox_enable(true);  // alerts are queued; no delivery thread takes them
  const time_t at = local_instant(2024, 1, 15, 10, 0, 30);
  process_monitor(at);
  const long queued = qo_outbox_waiting();
  ASSERT_GE(queued, 2);
  // A restart within the same minute, whose first cycle cannot check: the alerts of
  // the record stay known until the checks have run, and the same minute checked
  // again then raises them without queuing them a second time.
  ASSERT_EQ(qo_record_open(0, at + 10), 0);
  EXPECT_EQ(qo_outbox_waiting(), queued);
  {
    const renamed hidden = hidden_table("qo_run_jobnet_summary_table");
    process_monitor(at + 15);
  }
  const size_t mark = monitor_log_mark();
  process_monitor(at + 20);
  EXPECT_GE(count_of(monitor_log_since(mark), "[QOMONITOR20000"), 2) << monitor_log_since(mark);
  EXPECT_EQ(qo_outbox_waiting(), queued) << monitor_log_since(mark);
  qo_outbox_enable(false);
  qo_outbox_reset();
  CONFIG_SENDER_SCRIPT = nullptr;
  CONFIG_STATE_FILE = nullptr;
  remove_tree(dir);
}

TEST_F(CoverageTest, WhatIsOlderThanTheCatchUpTimeIsGivenUpWithAWarning)
{
  struct jump_case {
    int catch_up;
    strings load;       // the load minutes alerted by the cycle after the jump
    const char *warning;  // the one warning of that cycle, or "" for none
  };
  const jump_case cases[] = {
      {60, every_minute(local_instant(2024, 1, 15, 13, 1, 0), local_instant(2024, 1, 15, 14, 1, 0)),
       "[WARN] look-ahead minutes 2024/01/15 11:00 to 2024/01/15 13:00 (121 minutes) given up: older than "
       "QoCatchUpTime 60\n"},
      {0, {"202401151401"}, ""},
  };
  for (const jump_case &c : cases) {
    SCOPED_TRACE(c.catch_up);
    CONFIG_CATCH_UP_TIME = c.catch_up;
    qo_coverage_open();
    fake = fake_clocks();
    fake.mono = 5 * NS;
    fake.wall_at_zero = local_instant(2024, 1, 15, 10, 0, 25);
    qo_monitor_cycles(1);  // 10:00:30: 10:59 and the window ending at 09:59:30
    fake.wall_at_zero += 3 * 3600 + 60;  // the wall clock jumps three hours ahead
    const size_t mark = monitor_log_mark();
    qo_monitor_cycles(1);  // 13:02:30
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(minutes_of(log, '1'), c.load);
    EXPECT_EQ(count_of(log, "given up"), *c.warning != '\0' ? 2 : 0) << log;
    if (*c.warning != '\0') {
      EXPECT_EQ(count_of(log, c.warning), 1) << log;
      EXPECT_EQ(count_of(log, "[WARN] start windows 2024/01/15 09:59:31 to 2024/01/15 12:00:30 (121 minutes) given "
                              "up: older than QoCatchUpTime 60\n"),
                1)
          << log;
      EXPECT_EQ(minutes_of(log, '2'), every_minute(local_instant(2024, 1, 15, 12, 1, 0), local_instant(2024, 1, 15, 13, 1, 0)));
    }
  }
}

TEST_F(CoverageTest, AClockSetBackChecksTheCurrentMinuteOnly)
{
  qo_monitor_cycles(2);  // 10:59 and 11:00
  fake.wall_at_zero -= 3600;
  const size_t mark = monitor_log_mark();
  qo_monitor_cycles(2);  // 10:02:30 and 10:03:30 of the clock set back
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(minutes_of(log, '1'), (strings{"202401151001", "202401151002"}));
  EXPECT_EQ(minutes_of(log, '2'), (strings{"202401150901", "202401150902"}));
  EXPECT_EQ(count_of(log, "given up"), 0) << log;
}

TEST_F(CoverageTest, TheStateFileCarriesCoverageAcrossARestart)
{
  const std::string dir = make_temp_dir("coverage-state");
  const std::string path = dir + "/state";
  CONFIG_STATE_FILE = const_cast<char *>(path.c_str());
  EXPECT_EQ(qo_record_open(0, 0), -1) << "no file yet: the checks start from now";
  qo_monitor_cycles(2);  // 10:00:30 and 10:01:30
  const std::string written = read_file(path);
  EXPECT_NE(written.find("\nversion 2\nload " + std::to_string(local_instant(2024, 1, 15, 11, 0, 0)) +
                       " 2024/01/15 11:00:00\nstart " + std::to_string(local_instant(2024, 1, 15, 10, 0, 30)) +
                       " 2024/01/15 10:00:30\n"),
            std::string::npos)
      << written;

  // The monitor stops for ten minutes and starts again with its file.
  fake.wall_at_zero += 600;
  ASSERT_EQ(qo_record_open(0, fake.wall_at_zero), 0);
  size_t mark = monitor_log_mark();
  qo_monitor_cycles(1);  // 10:12:30
  std::string log = monitor_log_since(mark);
  EXPECT_EQ(minutes_of(log, '1'), every_minute(local_instant(2024, 1, 15, 11, 1, 0), local_instant(2024, 1, 15, 11, 11, 0)));
  EXPECT_EQ(minutes_of(log, '2'), every_minute(local_instant(2024, 1, 15, 10, 1, 0), local_instant(2024, 1, 15, 10, 11, 0)));

  // A damaged file is reported and kept aside; the checks start from now.
  for (const char *damaged : {"garbage\n", "version 2\nload 1705312740\n", "version 1\nload 12x\n", "version 3\n", ""}) {
    SCOPED_TRACE(damaged);
    write_file(path, damaged);
    mark = monitor_log_mark();
    EXPECT_EQ(qo_record_open(0, 0), -1);
    log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, "[WARN] state file " + path + " cannot be parsed; moved to " + path + ".bad-"), 1) << log;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    std::string aside = log.substr(log.find(path + ".bad-"));
    aside = aside.substr(0, aside.find(','));
    EXPECT_EQ(read_file(aside), damaged);
    unlink(aside.c_str());
  }
  fake.wall_at_zero += 600;
  mark = monitor_log_mark();
  qo_monitor_cycles(1);
  EXPECT_EQ(minutes_of(monitor_log_since(mark), '1').size(), 1U) << "after a damaged file only the current minute";
  CONFIG_STATE_FILE = nullptr;
  remove_tree(dir);
}

void ignore_signal(int) {}

TEST(CycleWait, ASignalDoesNotShortenTheWait)
{
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the sleep is interrupted
  sigaction(SIGALRM, &action, &old);
  const int64_t deadline = qo_cycle_clocks.monotonic_ns() + 400000000;
  ualarm(100000, 0);
  qo_cycle_clocks.sleep_until_ns(deadline);
  EXPECT_GE(qo_cycle_clocks.monotonic_ns(), deadline);
  sigaction(SIGALRM, &old, nullptr);
}

// The worker entry in a child process: it connects on its own, reads the load span
// from the database and runs its first cycle, then ends at the first wait.
[[noreturn]] void end_at_first_wait(int64_t) { _exit(7); }
time_t fixed_wall() { return local_instant(2024, 1, 15, 10, 0, 30); }

TEST_F(CycleTest, WorkerStartsConnectsReadsTheSpanAndRunsCycles)
{
  monitor_sql(every_minute_sql);
  monitor_sql("INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', '5');");
  const size_t mark = monitor_log_mark();
  EXPECT_EXIT(
      {
        qo_cycle_clocks.wall = fixed_wall;
        qo_cycle_clocks.sleep_until_ns = end_at_first_wait;
        worker_args *args = static_cast<worker_args *>(mrl_malloc(nullptr, sizeof(worker_args)));
        args->worker_num = 0;
        args->args = nullptr;
        monitor_thread(args);
      },
      ::testing::ExitedWithCode(7), "");
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "qorv_monitor #0 started [monitor]\n"), 1) << log;
  EXPECT_EQ(alerts_in(log), strings{"1 JN1 202401151004"}) << "span 5 looks 4 minutes ahead";
}

}  // namespace
