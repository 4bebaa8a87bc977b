// The follow-up's arithmetic on clocks the test drives: when a followed finding is
// dropped, a wall clock that jumps, the time a stopped monitor was away, and the
// record's round trip of awkward ids, the follow-up file of earlier versions, the
// statements bounded by count and by bytes, the cap on warnings.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <string>

#include "alerts/record.h"
#include "checks/checks.h"
#include "checks/followup.h"
#include "daemon/cycle.h"
#include "support/monitor_db.h"

namespace {

constexpr int64_t NS = 1000000000;

int64_t fake_mono = 0;
int64_t fake_monotonic_ns() { return fake_mono; }

class FollowUpTest : public MonitorDbTest {
protected:
  qo_cycle_clock saved{};
  std::string dir;

  void SetUp() override
  {
    MonitorDbTest::SetUp();
    saved = qo_cycle_clocks;
    qo_cycle_clocks.monotonic_ns = fake_monotonic_ns;
    CONFIG_FOLLOW_UP_TIME = 3;
    dir = make_temp_dir("followup");
    qo_followup_reset();
  }
  void TearDown() override
  {
    qo_cycle_clocks = saved;
    CONFIG_FOLLOW_UP_TIME = 0;
    CONFIG_STATE_FILE = nullptr;
    qo_followup_reset();
    remove_tree(dir);
  }

  // One cycle at monotonic second mono and wall-clock time wall; the log it wrote.
  static std::string cycle(int64_t mono, time_t wall)
  {
    fake_mono = mono;
    const size_t mark = monitor_log_mark();
    process_monitor(wall);
    return monitor_log_since(mark);
  }

  static void add_run(const std::string &jobnet)
  {
    monitor_sql("INSERT INTO qo_jobnet_control_table VALUES (" + sql_literal(jobnet) +
                ", 'v1', 1, 'admin');\n"
                "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time) VALUES (" +
                sql_literal(jobnet) + ", 'S1', '202401151000');\n");
  }

  static void starts(const std::string &jobnet, const std::string &at)
  {
    monitor_sql("UPDATE qo_run_jobnet_summary_table SET start_time = '" + at + "' WHERE jobnet_id = " +
                sql_literal(jobnet) + ";\n");
  }
};

const std::string LATE_JN3 = "[QOMONITOR200003] In qo_sender() jobnet_id 'JN3' start time '20240115100400' is late "
                             "than schedule time '202401151000'";

TEST_F(FollowUpTest, AFindingIsDroppedAfterTheFollowUpTimeOfTheSteadyClockWhateverTheWallClockDoes)
{
  add_run("JN3");
  add_run("JN5");
  const qo_followup_counts before = qo_followup_counted();
  const time_t at = local_instant(2024, 1, 15, 10, 1, 30);
  std::string log = cycle(0, at);
  ASSERT_EQ(count_of(log, "[QOMONITOR200002]"), 2) << log;
  EXPECT_EQ(qo_followup_open_findings(), 2U);

  // The wall clock jumps two hours ahead, then back before the raise: the follow-up
  // counts on the steady clock.
  log = cycle(60 * NS, at + 7200);
  EXPECT_EQ(count_of(log, "dropped"), 0) << log;
  starts("JN3", "20240115100400");
  log = cycle(120 * NS, at - 3600);
  EXPECT_EQ(count_of(log, LATE_JN3), 1) << log;
  EXPECT_EQ(qo_followup_open_findings(), 1U);

  log = cycle(180 * NS - 1, at + 60);
  EXPECT_EQ(count_of(log, "dropped"), 0) << log;
  log = cycle(180 * NS, at + 90);
  EXPECT_EQ(count_of(log, "[DEBUG] follow-up of alert 2 for jobnet_id 'JN5' on schedule_time '202401151000' dropped: "
                          "still open after QoFollowUpTime 3 minutes\n"),
            1)
      << log;
  EXPECT_EQ(qo_followup_open_findings(), 0U);
  // Dropped is dropped: a start now closes nothing, and alert 3 came once.
  starts("JN5", "20240115101000");
  log = cycle(240 * NS, at + 150);
  EXPECT_EQ(count_of(log, "[QOMONITOR20000"), 0) << log;

  const qo_followup_counts &after = qo_followup_counted();
  EXPECT_EQ(after.followed - before.followed, 2);
  EXPECT_EQ(after.closed[0] - before.closed[0], 1);
  EXPECT_EQ(after.closed[1] - before.closed[1], 0);
  EXPECT_EQ(after.dropped - before.dropped, 1);
}

TEST_F(FollowUpTest, TheRecordCarriesWhatIsFollowedAndTheTimeAwayCounts)
{
  // Quotes, a blank, a percent sign, a dash, a backslash and UTF-8 in the id:
  // written to the record, read back, compared by the server as they were.
  const std::string jobnet = "J \"N\"%2D-'\\\xc3\xa9";
  add_run(jobnet);
  add_run("JN5");
  const std::string state = dir + "/monitor.state";
  CONFIG_STATE_FILE = const_cast<char *>(state.c_str());
  const time_t at = local_instant(2024, 1, 15, 10, 1, 30);
  std::string log = cycle(1000 * NS, at);
  ASSERT_EQ(count_of(log, "[QOMONITOR200002]"), 2) << log;
  cycle(1060 * NS, at + 60);  // saved followed for 60 seconds
  EXPECT_EQ(access((state + ".followup").c_str(), F_OK), -1) << "one record, no follow-up file";

  // A restart 60 seconds after the last save, on a steady clock of its own: both
  // findings have been followed for 120 seconds.
  starts(jobnet, "20240115100400");
  ASSERT_EQ(qo_record_open(50 * NS, at + 120), 0);
  EXPECT_EQ(qo_followup_open_findings(), 2U);
  log = cycle(51 * NS, at + 121);
  EXPECT_EQ(count_of(log, "[QOMONITOR200003] In qo_sender() jobnet_id '" + jobnet + "' start time '20240115100400'"), 1)
      << log;
  log = cycle(110 * NS - 1, at + 180);
  EXPECT_EQ(qo_followup_open_findings(), 1U) << log;
  log = cycle(110 * NS, at + 181);
  EXPECT_EQ(count_of(log, "jobnet_id 'JN5' on schedule_time '202401151000' dropped"), 1) << log;

  // The follow-up file of earlier versions beside a state file of version 1 is taken
  // once and moved aside after the first record; a wall clock set back while stopped
  // adds no time away.
  write_file(state, "version 1\n");
  write_file(state + ".followup", "version 1\nsaved " + std::to_string(at + 600) + "\nfinding 1 100 " +
                                      std::to_string(at) + " S1 JN9 202401151000 - CAL1 -\n");
  qo_record_open(0, at + 300);
  EXPECT_EQ(qo_followup_open_findings(), 1U);
  cycle(80 * NS - 1, at + 300);
  EXPECT_EQ(qo_followup_open_findings(), 1U);
  EXPECT_EQ(access((state + ".followup").c_str(), F_OK), -1);
  EXPECT_EQ(access((state + ".followup.upgraded").c_str(), F_OK), 0);
  EXPECT_NE(read_file(state).find("\nfinding 1 "), std::string::npos) << read_file(state);
  cycle(80 * NS, at + 301);
  EXPECT_EQ(qo_followup_open_findings(), 0U);

  // A follow-up file in another form is moved aside, and nothing is followed.
  write_file(state, "version 1\n");
  write_file(state + ".followup", "version 2\nsaved 1\n");
  const size_t mark = monitor_log_mark();
  qo_record_open(0, at);
  EXPECT_EQ(qo_followup_open_findings(), 0U);
  EXPECT_EQ(count_of(monitor_log_since(mark), "[WARN] follow-up file " + state + ".followup cannot be parsed; moved to " +
                                                  state + ".followup.bad-"),
            1);
  EXPECT_EQ(access((state + ".followup").c_str(), F_OK), -1);
  // So is a symbolic link, which is not followed.
  write_file(dir + "/elsewhere", "version 1\nsaved 1\n");
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (state + ".followup").c_str()), 0);
  const size_t link_mark = monitor_log_mark();
  EXPECT_EQ(qo_followup_read_old(0, at), -1);
  EXPECT_EQ(count_of(monitor_log_since(link_mark), "follow-up file " + state + ".followup is a symbolic link, which is "
                                                       "not followed; moved to "),
            1);
}

TEST_F(FollowUpTest, ManyFollowedFindingsAreAskedInStatementsOfBoundedSizeAndKeptWithinTheLimit)
{
  // More findings than one statement takes, the last of them started: each answer
  // comes back to its own finding across the statements.
  const size_t count = QO_FOLLOWUP_STATEMENT_FINDINGS + 5;
  std::vector<qo_finding> raised;
  for (size_t i = 0; i < count; i++)
    raised.push_back(qo_finding{2, 0, "S1", "JN" + std::to_string(i), "202401151000", "", "CAL1", "admin"});
  qo_followup_add(raised, 0);
  add_run("JN" + std::to_string(count - 1));
  add_run("JN3");
  starts("JN" + std::to_string(count - 1), "20240115100400");
  starts("JN3", "20240115100500");
  std::vector<qo_finding> closing;
  const long statements = qo_followup_counted().statements;
  ASSERT_EQ(qo_followup_check(closing), 0);
  EXPECT_EQ(qo_followup_counted().statements - statements, 2);
  ASSERT_EQ(closing.size(), 2U);
  EXPECT_EQ(closing[0].jobnet_id, "JN3");
  EXPECT_EQ(closing[0].start_time, "20240115100500");
  EXPECT_EQ(closing[1].jobnet_id, "JN" + std::to_string(count - 1));
  EXPECT_EQ(closing[1].start_time, "20240115100400");

  // Beyond the limit the oldest go, counted in one line.
  const long before = qo_followup_counted().dropped_full;
  std::vector<qo_finding> more;
  for (long i = 0; i < QO_FOLLOWED_LIMIT; i++)
    more.push_back(qo_finding{1, 0, "S1", "JX" + std::to_string(i), "202401151000", "", "CAL1", "admin"});
  const size_t mark = monitor_log_mark();
  qo_followup_add(more, 0);
  EXPECT_EQ(qo_followup_open_findings(), static_cast<size_t>(QO_FOLLOWED_LIMIT));
  EXPECT_EQ(qo_followup_counted().dropped_full - before, static_cast<long>(count));
  EXPECT_EQ(count_of(monitor_log_since(mark), "[WARN] follow-up of " + std::to_string(count) +
                                                  " findings dropped, oldest first: at most 20000 findings are followed"),
            1);
}

TEST_F(FollowUpTest, FollowedFindingsWithLongIdsAreAskedInStatementsOfBoundedBytes)
{
  // Two ids of 60 % of a statement each and a short one: the first goes alone, the
  // other two together; the short one's answer comes back to it.
  const std::string long_id(QO_FOLLOWUP_STATEMENT_BYTES * 6 / 10, 'x');
  std::vector<qo_finding> raised;
  for (const std::string &jobnet : {long_id + "1", long_id + "2", std::string("JN3")})
    raised.push_back(qo_finding{2, 0, "S1", jobnet, "202401151000", "", "CAL1", "admin"});
  qo_followup_add(raised, 0);
  add_run("JN3");
  starts("JN3", "20240115100500");
  std::vector<qo_finding> closing;
  const long statements = qo_followup_counted().statements;
  ASSERT_EQ(qo_followup_check(closing), 0);
  EXPECT_EQ(qo_followup_counted().statements - statements, 2);
  ASSERT_EQ(closing.size(), 1U);
  EXPECT_EQ(closing[0].jobnet_id, "JN3");
}

TEST_F(FollowUpTest, UnreadableStartTimesOfFollowedRunsAreWarnedAboutWithinTheChecksCap)
{
  // 25 followed runs whose start times cannot be read: 20 warnings and one line for the rest.
  std::vector<qo_finding> raised;
  for (int i = 0; i < 25; i++) {
    const std::string jobnet = "JN" + std::to_string(i);
    raised.push_back(qo_finding{2, 0, "S1", jobnet, "202401151000", "", "CAL1", "admin"});
    add_run(jobnet);
    starts(jobnet, "2024X" + std::to_string(i));
  }
  qo_followup_add(raised, 0);
  std::vector<qo_finding> closing;
  const size_t mark = monitor_log_mark();
  ASSERT_EQ(qo_followup_check(closing), 0);
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[WARN] In qo_str2timestamp() unknown the time format: 2024X"), 20) << log;
  EXPECT_EQ(count_of(log, "[WARN] In qo_str2timestamp() 5 more times that cannot be read were not shown\n"), 1) << log;
  EXPECT_EQ(closing.size(), 0U);
}

TEST_F(FollowUpTest, ALateLoadOfRunTypeZeroClosesItsMinuteOnly)
{
  // S1 starts JN1 at 10:59 and 11:00 (look-ahead minutes of 10:00 and 10:01).
  monitor_sql(R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);
INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1059', 'CAL1'), ('S1', 'v1', '1100', 'CAL1');
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');
INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v1', 1, 'admin');
)sql");
  const time_t at = local_instant(2024, 1, 15, 10, 0, 20);
  std::string log = cycle(0, at);
  log += cycle(60 * NS, at + 60);
  ASSERT_EQ(count_of(log, "[QOMONITOR200001]"), 2) << log;
  // A run of another run type loads nothing; one of run type 0 for 11:00 closes that minute.
  monitor_sql("INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, run_type) VALUES"
              " ('JN1', 'S1', '202401151059', 1), ('JN1', 'S1', '202401151100', 0);\n");
  log = cycle(90 * NS, at + 90);
  EXPECT_EQ(count_of(log, "[QOMONITOR200004] In qo_sender() jobnet_id 'JN1' was loaded late for schedule_time "
                          "'202401151100'. calendar_id: CAL1, schedule_id: S1, user_name: admin\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "[QOMONITOR200004]"), 1) << log;
  EXPECT_EQ(qo_followup_open_findings(), 1U);
}

}  // namespace
