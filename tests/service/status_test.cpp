// The status file: its format (checked by promtool), its counters as real cycles,
// alerts, sender failures and connection attempts happen, and its atomic replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alerts/sender.h"
#include "daemon/cycle.h"
#include "db/db.h"
#include "service/status.h"
#include "support/monitor_db.h"
#include "support/run.h"
#include "version.h"

namespace {

constexpr int64_t NS = 1000000000;

// The samples of an exposition text: "name{labels}" -> value; HELP and TYPE lines skipped.
std::map<std::string, double> samples_of(const std::string &text)
{
  std::map<std::string, double> samples;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

std::string found_promtool()
{
  for (const char *path : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
    if (access(path, X_OK) == 0)
      return path;
  return "";
}

// Every entry of dir but "." and "..".
std::vector<std::string> entries_of(const std::string &dir)
{
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(d);
  return names;
}

// Cycles on clocks the test drives: each cycle's work takes a quarter of a second.
int64_t fake_mono = 0;
time_t wall_jump = 0;  // seconds the wall clock has jumped ahead
int64_t fake_monotonic_ns() { return fake_mono; }
void fake_sleep_until_ns(int64_t when) { fake_mono = std::max(fake_mono, when); }
time_t fake_wall()
{
  const time_t now = local_instant(2024, 1, 15, 10, 0, 30) + wall_jump + static_cast<time_t>(fake_mono / NS);
  fake_mono += NS / 4;
  return now;
}

// The status module reports from its start to the end of the process, so one file
// serves every test of this program.
class StatusTest : public MonitorDbTest {
protected:
  static std::string dir;
  static std::string path;

  static void SetUpTestSuite()
  {
    dir = make_temp_dir("status");
    path = dir + "/qorv_monitor.prom";
    mrl_db_set_reachability_hook(qo_status_db_reachable);  // as the worker does
    qo_status_start(path.c_str());
  }

  std::map<std::string, double> now() const { return samples_of(read_file(path)); }
};
std::string StatusTest::dir;
std::string StatusTest::path;

TEST_F(StatusTest, TheFilePassesPromtoolAndItsCountersMoveWithTheCycles)
{
  const std::string promtool = found_promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool (Debian package prometheus) is needed";
  ASSERT_EQ(mode_t(0644), [&] {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }()) << "the collector reads it as another account";

  const auto before = now();
  EXPECT_EQ(before.at(std::string("qorv_monitor_build_info{version=\"") + QORV_VERSION + "\",revision=\"" +
                      QORV_REVISION + "\"}"),
            1);
  EXPECT_EQ(before.at("qorv_monitor_database_up"), 1) << "the fixture connected";

  // Two cycles, each with one alert 1 whose sender script fails.
  monitor_sql(R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);
INSERT INTO qo_schedule_detail_table
  SELECT 'S1', 'v1', lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'CAL1'
  FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');
)sql");
  CONFIG_SENDER_SCRIPT = const_cast<char *>("exit 3;");
  const qo_cycle_clock saved = qo_cycle_clocks;
  qo_cycle_clocks = {fake_monotonic_ns, fake_sleep_until_ns, fake_wall};
  fake_mono = 0;
  wall_jump = 0;
  qo_monitor_cycles(2);  // 10:00:30 and 10:01:30: alerts for 10:59 and 11:00
  CONFIG_SENDER_SCRIPT = nullptr;
  // A cycle whose load check fails leaves its minute waiting.
  monitor_sql("ALTER TABLE qo_calendar_detail_table RENAME TO hidden_days;");
  qo_monitor_cycles(1);  // 10:02:30: 11:01 fails
  monitor_sql("ALTER TABLE hidden_days RENAME TO qo_calendar_detail_table;");
  EXPECT_EQ(now().at("qorv_monitor_coverage_pending_seconds"), 60);
  // The clock jumps two hours: what lies beyond the catch-up time is given up, 61
  // look-ahead minutes (11:01 to 12:01) and 60 minutes of start windows.
  wall_jump = 2 * 3600;
  qo_monitor_cycles(1);  // 12:03:30
  qo_cycle_clocks = saved;
  // What the cycles do not raise here comes through the calls that raise it.
  qo_sender_known(2, "S1", "JN1", "202401151000", "0", "C1", "alice");
  CONFIG_SENDER_SCRIPT = const_cast<char *>("sleep 30;");
  CONFIG_SENDER_TIMEOUT = 1;
  const int kill_wait = qo_sender_kill_wait;
  qo_sender_kill_wait = 1;
  qo_sender_known(1, "S1", "JN1", "202401151000", "", "C1", "alice");  // ended after 1 s: a timeout
  qo_sender_kill_wait = kill_wait;
  CONFIG_SENDER_TIMEOUT = 0;
  CONFIG_SENDER_SCRIPT = nullptr;
  qo_status_cycle_done(local_instant(2024, 1, 15, 10, 2, 0), 0.5, 0);

  const auto after = now();
  auto moved = [&](const std::string &name) { return after.at(name) - before.at(name); };
  EXPECT_EQ(moved("qorv_monitor_cycles_total"), 5);
  EXPECT_EQ(moved("qorv_monitor_alerts_total{code=\"QOMONITOR200001\"}"), 2 + 61 + 1);
  EXPECT_EQ(moved("qorv_monitor_alerts_total{code=\"QOMONITOR200002\"}"), 1);
  EXPECT_EQ(moved("qorv_monitor_alerts_total{code=\"QOMONITOR200003\"}"), 0);
  EXPECT_EQ(moved("qorv_monitor_sender_failures_total"), 2);
  EXPECT_EQ(moved("qorv_monitor_sender_timeouts_total"), 1);
  EXPECT_EQ(moved("qorv_monitor_check_failures_total{check=\"start\"}"), 0);
  EXPECT_EQ(moved("qorv_monitor_check_failures_total{check=\"load\"}"), 1);
  EXPECT_EQ(after.at("qorv_monitor_coverage_pending_seconds"), 0);
  EXPECT_EQ(after.at("qorv_monitor_coverage_given_up_seconds_total"), (61 + 60) * 60);
  EXPECT_EQ(after.at("qorv_monitor_last_cycle_end_timestamp_seconds"), local_instant(2024, 1, 15, 10, 2, 0));
  EXPECT_EQ(after.at("qorv_monitor_last_cycle_duration_seconds"), 0.5);
  EXPECT_EQ(after.at("qorv_monitor_last_cycle_findings"), 0);

  // promtool reads the file from standard input and lints it.
  const run_result r = run_program({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, path}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err << read_file(path);
  EXPECT_EQ(r.out + r.err, "") << read_file(path);
}

TEST_F(StatusTest, ACycleRecordsItsEndDurationAndFindings)
{
  monitor_sql("INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES"
              " ('JA', 'S1', '202401150959', '0'), ('JB', 'S1', '202401150959', '0');");
  const qo_cycle_clock saved = qo_cycle_clocks;
  qo_cycle_clocks = {fake_monotonic_ns, fake_sleep_until_ns, fake_wall};
  fake_mono = 0;
  wall_jump = 0;
  qo_monitor_cycles(1);
  qo_cycle_clocks = saved;

  const auto after = now();
  // Begun at 10:00:30, the cycle's work took a quarter of a second.
  EXPECT_EQ(after.at("qorv_monitor_last_cycle_end_timestamp_seconds"), local_instant(2024, 1, 15, 10, 0, 30));
  EXPECT_EQ(after.at("qorv_monitor_last_cycle_duration_seconds"), 0.25);
  EXPECT_EQ(after.at("qorv_monitor_last_cycle_findings"), 2);
}

TEST_F(StatusTest, ReachabilityIsWrittenAsSoonAsItChanges)
{
  const int port = CONFIG_DBPORT;
  mrl_db_close();
  CONFIG_DBPORT = 1;  // nothing listens there
  EXPECT_EQ(DBconnect(2), MRL_DB_DOWN);
  EXPECT_EQ(now().at("qorv_monitor_database_up"), 0);

  CONFIG_DBPORT = port;
  mrl_db_close();
  EXPECT_EQ(DBconnect(2), MRL_DB_OK);
  EXPECT_EQ(now().at("qorv_monitor_database_up"), 1);
}

// A standby's role is written as soon as it changes, with its lag: +Inf while the
// standby has not said how far it has replayed, which promtool accepts.
TEST_F(StatusTest, AStandbysRoleAndLagAreWrittenAsSoonAsTheRoleChanges)
{
  EXPECT_EQ(now().at("qorv_monitor_database_standby"), 0);
  EXPECT_EQ(now().at("qorv_monitor_standby_lag_seconds"), 0);
  qo_status_standby(1, std::numeric_limits<double>::infinity());
  EXPECT_EQ(now().at("qorv_monitor_database_standby"), 1);
  EXPECT_TRUE(std::isinf(now().at("qorv_monitor_standby_lag_seconds")));
  const std::string promtool = found_promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool (Debian package prometheus) is needed";
  const run_result r = run_program({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, path}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  qo_status_standby(0, 0);
  qo_status_standby(1, 95);
  EXPECT_EQ(now().at("qorv_monitor_standby_lag_seconds"), 95);
  qo_status_standby(0, 0);
  EXPECT_EQ(now().at("qorv_monitor_database_standby"), 0);
  EXPECT_EQ(now().at("qorv_monitor_standby_lag_seconds"), 0);
}

TEST_F(StatusTest, AFileThatCannotBeWrittenIsReportedOnceAndWrittenAgainLater)
{
  // The directory goes away: the next two renewals fail, and one warning says so.
  const std::string moved = dir + ".away";
  ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
  const size_t mark = monitor_log_mark();
  qo_status_cycle_done(time(nullptr), 0.1, 0);
  qo_status_cycle_done(time(nullptr), 0.1, 0);
  ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
  qo_status_cycle_done(time(nullptr), 0.1, 0);

  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[WARN] cannot write the status file [" + path + "]: [2] No such file or directory\n"), 1)
      << log;
  EXPECT_EQ(count_of(log, "[WARN] the status file [" + path + "] is written again\n"), 1) << log;
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"qorv_monitor.prom"}) << "temporary files left behind";
}

TEST_F(StatusTest, AReaderNeverSeesAHalfWrittenFile)
{
  std::atomic<bool> writing{true};
  int reads = 0;
  int partial = 0;
  std::string bad;
  std::thread reader([&] {
    while (writing.load()) {
      const std::string text = read_file(path);
      reads++;
      // A whole file begins with the first family and ends with the last sample.
      if (text.empty() || text.rfind("# HELP qorv_monitor_build_info ", 0) != 0 ||
          text.find("\nqorv_monitor_database_up ") == std::string::npos || text.back() != '\n') {
        partial++;
        bad = text;
      }
    }
  });
  for (int i = 0; i < 1000; i++)
    qo_status_cycle_done(time(nullptr), i * 0.001, i);
  writing = false;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0) << bad;
  EXPECT_EQ(now().at("qorv_monitor_last_cycle_findings"), 999);
  EXPECT_EQ(entries_of(dir).size(), 1u);
}

// The shipped rules for failing sender scripts (failed or timed out, each seen on
// its own monitor), for a group whose monitors are all standby and for a standby
// database that stays behind: each fires while it holds, not before and not after.
TEST(StatusRules, TheShippedRulesFireOnFailingSendersAndAGroupWithoutAnActiveMonitor)
{
  const std::string promtool = found_promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool (Debian package prometheus) is needed";
  const std::string rules = QORV_SOURCE_DIR "/dist/qorv_monitor.rules.yml";
  const std::string dir = make_temp_dir("status-rules-senders");
  write_file(dir + "/rules_test.yml", R"yml(rule_files:
  - )yml" + rules + R"yml(
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'qorv_monitor_sender_failures_total{instance="h1",name="jobs-a"}'
        values: '0x5 1x30'
      - series: 'qorv_monitor_sender_timeouts_total{instance="h1",name="jobs-a"}'
        values: '0x35'
      - series: 'qorv_monitor_sender_failures_total{instance="h2",name="jobs-b"}'
        values: '0x35'
      - series: 'qorv_monitor_sender_timeouts_total{instance="h2",name="jobs-b"}'
        values: '0x10 2x25'
    alert_rule_test:
      - eval_time: 5m
        alertname: QorvMonitorSenderFailing
        exp_alerts: []
      - eval_time: 7m
        alertname: QorvMonitorSenderFailing
        exp_alerts:
          - exp_labels: {severity: warning, instance: h1, name: jobs-a}
            exp_annotations:
              summary: "qorv_monitor jobs-a on h1: sender scripts failed in the last 15 minutes; alerts may not have reached anyone"
      - eval_time: 12m
        alertname: QorvMonitorSenderFailing
        exp_alerts:
          - exp_labels: {severity: warning, instance: h1, name: jobs-a}
            exp_annotations:
              summary: "qorv_monitor jobs-a on h1: sender scripts failed in the last 15 minutes; alerts may not have reached anyone"
          - exp_labels: {severity: warning, instance: h2, name: jobs-b}
            exp_annotations:
              summary: "qorv_monitor jobs-b on h2: sender scripts failed in the last 15 minutes; alerts may not have reached anyone"
      - eval_time: 30m
        alertname: QorvMonitorSenderFailing
        exp_alerts: []
  - interval: 1m
    input_series:
      - series: 'qorv_monitor_group_active{instance="h1",name="jobs-a",group="jobs"}'
        values: '1x5 0x25'
      - series: 'qorv_monitor_group_active{instance="h2",name="jobs-b",group="jobs"}'
        values: '0x15 1x15'
      - series: 'qorv_monitor_group_active{instance="h3",name="other",group="other"}'
        values: '1x30'
    alert_rule_test:
      - eval_time: 10m
        alertname: QorvMonitorGroupWithoutActive
        exp_alerts: []
      - eval_time: 12m
        alertname: QorvMonitorGroupWithoutActive
        exp_alerts:
          - exp_labels: {severity: critical, group: jobs}
            exp_annotations:
              summary: "no monitor of group jobs is active: the job system is not checked"
      - eval_time: 17m
        alertname: QorvMonitorGroupWithoutActive
        exp_alerts: []
  - interval: 1m
    input_series:
      - series: 'qorv_monitor_standby_lag_seconds{instance="h1",name="jobs-a"}'
        values: '60x3 900x8 30x10'
      - series: 'qorv_monitor_standby_lag_seconds{instance="h2",name="jobs-b"}'
        values: '0x20'
    alert_rule_test:
      - eval_time: 7m
        alertname: QorvMonitorStandbyBehind
        exp_alerts: []
      - eval_time: 9m
        alertname: QorvMonitorStandbyBehind
        exp_alerts:
          - exp_labels: {severity: warning, instance: h1, name: jobs-a}
            exp_annotations:
              summary: "qorv_monitor jobs-a on h1 reads a standby more than 10 minutes behind its primary: alerts come that late"
      - eval_time: 13m
        alertname: QorvMonitorStandbyBehind
        exp_alerts: []
)yml");
  run_result r = run_program({promtool, "check", "rules", rules}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run_program({promtool, "test", "rules", dir + "/rules_test.yml"}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  remove_tree(dir);
}

// Two monitors (QoName jobs-a and jobs-b) write their status files into one textfile
// directory: each file passes promtool, every sample carries its monitor's name, and
// the two files have no series in common.
TEST_F(StatusTest, TwoMonitorsInOneDirectoryHaveNoSeriesInCommon)
{
  const std::string promtool = found_promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool (Debian package prometheus) is needed";
  const std::string shared = make_temp_dir("status-shared");
  qo_status_group("g one", 1);  // a family with a label of its own
  struct Monitor {
    const char *name;
    std::string label;
  } monitors[] = {{"jobs-a", "name=\"jobs-a\""}, {"jobs \"b\"", "name=\"jobs \\\"b\\\"\""}};
  std::map<std::string, std::string> owner;  // series -> the monitor whose file holds it
  for (const Monitor &m : monitors) {
    CONFIG_QO_NAME = const_cast<char *>(m.name);
    const std::string file = shared + "/" + m.name + ".prom";
    qo_status_start(file.c_str());
    const std::string text = read_file(file);
    const run_result r = run_program({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file}, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err << text;
    EXPECT_EQ(r.out + r.err, "") << text;
    const auto samples = samples_of(text);
    EXPECT_GE(samples.size(), 15u) << text;
    for (const auto &[series, value] : samples) {
      const size_t brace = series.find('{');
      EXPECT_NE(brace, std::string::npos) << series;
      if (brace != std::string::npos) {
        EXPECT_EQ(series.compare(brace + 1, m.label.size(), m.label), 0) << series;
      }
      EXPECT_TRUE(owner.emplace(series, m.name).second) << series << " is in the files of both monitors";
    }
  }
  EXPECT_EQ(samples_of(read_file(shared + "/jobs-a.prom")).count("qorv_monitor_group_active{name=\"jobs-a\",group=\"g one\"}"),
            1u);
  CONFIG_QO_NAME = nullptr;
  qo_status_group("", 0);
  qo_status_start(path.c_str());
  remove_tree(shared);
}

// The shipped alerting rules, fed a monitor whose cycles stop after five minutes
// and whose database goes away after five, a group whose lock another role holds
// for four minutes, and an outbox holding an alert from the fifth minute on: each
// alert fires, and not before (nor after).
TEST(StatusRules, TheShippedRulesFireOnAStaleMonitorAnUnreachableDatabaseAndAForeignGroupLock)
{
  const std::string promtool = found_promtool();
  ASSERT_FALSE(promtool.empty()) << "promtool (Debian package prometheus) is needed";
  const std::string rules = QORV_SOURCE_DIR "/dist/qorv_monitor.rules.yml";
  const std::string dir = make_temp_dir("status-rules");
  write_file(dir + "/rules_test.yml", R"yml(rule_files:
  - )yml" + rules + R"yml(
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'qorv_monitor_last_cycle_end_timestamp_seconds{instance="db1",name="jobs-a"}'
        values: '0+60x5 300x10'
      - series: 'qorv_monitor_last_cycle_end_timestamp_seconds{instance="db1",name="jobs-b"}'
        values: '0+60x15'
      - series: 'qorv_monitor_database_up{instance="db1",name="jobs-a"}'
        values: '1x5 0x10'
      - series: 'qorv_monitor_outbox_oldest_age_seconds{instance="db1",name="jobs-a"}'
        values: '0x4 0+60x12'
      - series: 'qorv_monitor_group_lock_foreign{instance="db1",name="jobs-a",group="jobs"}'
        values: '0x5 1x3 0x5'
    alert_rule_test:
      - eval_time: 10m
        alertname: QorvMonitorStale
        exp_alerts: []
      - eval_time: 12m
        alertname: QorvMonitorStale
        exp_alerts:
          - exp_labels: {severity: critical, instance: db1, name: jobs-a}
            exp_annotations:
              summary: "qorv_monitor jobs-a on db1 has completed no cycle for 5 minutes"
      - eval_time: 7m
        alertname: QorvMonitorDatabaseUnreachable
        exp_alerts: []
      - eval_time: 8m
        alertname: QorvMonitorDatabaseUnreachable
        exp_alerts:
          - exp_labels: {severity: critical, instance: db1, name: jobs-a}
            exp_annotations:
              summary: "qorv_monitor jobs-a on db1 cannot reach the job database"
      - eval_time: 15m
        alertname: QorvMonitorOutboxStuck
        exp_alerts: []
      - eval_time: 16m
        alertname: QorvMonitorOutboxStuck
        exp_alerts:
          - exp_labels: {severity: critical, instance: db1, name: jobs-a}
            exp_annotations:
              summary: "qorv_monitor jobs-a on db1 has alerts waiting more than 10 minutes for delivery"
      - eval_time: 5m
        alertname: QorvMonitorGroupLockHeldByOtherRole
        exp_alerts: []
      - eval_time: 6m
        alertname: QorvMonitorGroupLockHeldByOtherRole
        exp_alerts:
          - exp_labels: {severity: critical, instance: db1, name: jobs-a, group: jobs}
            exp_annotations:
              summary: "qorv_monitor jobs-a on db1: a session of another database role holds the lock of group jobs"
      - eval_time: 11m
        alertname: QorvMonitorGroupLockHeldByOtherRole
        exp_alerts: []
)yml");
  run_result r = run_program({promtool, "check", "rules", rules}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run_program({promtool, "test", "rules", dir + "/rules_test.yml"}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  remove_tree(dir);
}

}  // namespace
