// The native Alertmanager client, end to end: the built program on the real clock,
// polling every second, posts to a real Alertmanager (resolve_timeout 1m) that
// notifies a webhook receiver of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "alerts/alertmanager.h"
#include "alerts/quiet.h"
#include "checks/checks.h"
#include "checks/timestamp.h"
#include "reliability/reliability_util.h"
#include "support/alertmanager.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"

namespace {

using namespace reliability;

using alert = std::map<std::string, std::string>;

constexpr int INTERVAL = 1;            // QoMonitorInterval of every program here, seconds
constexpr int DB_TIMEOUT = 30;         // their DBTimeout
constexpr int FOLLOW_UP_MINUTES = 30;  // their QoFollowUpTime
constexpr int RESOLVE_TIMEOUT = 60;    // the Alertmanager's resolve_timeout
constexpr int GROUP_WAIT = 1;          // its group_wait and group_interval
// How far ahead of its post an open alert ends.
constexpr time_t HORIZON = 3 * INTERVAL + 2 * DB_TIMEOUT + 300;

// The listed alert of jobnet, or an empty one.
alert of_jobnet(const std::vector<alert> &alerts, const std::string &jobnet)
{
  for (const alert &a : alerts)
    if (a.count("label.jobnet") && a.at("label.jobnet") == jobnet)
      return a;
  return {};
}

// An RFC 3339 instant in UTC as Alertmanager shows it; 0 when it is none.
time_t utc_instant(const std::string &text)
{
  struct tm tm {};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr)
    return 0;
  return timegm(&tm);
}

// Local minute t as a quiet window writes it: "2026-12-18T12:05".
std::string window_minute(time_t t)
{
  std::string text = qo_quiet_shown(qo_quiet_wall_minute_of(t));
  text[10] = 'T';
  return text;
}

// The SQL of jobnet j of schedule s (owner admin, calendar CAL1), due at minute t of
// the day only; never loaded.
std::string due_once_sql(const std::string &j, const std::string &s, time_t t)
{
  return "INSERT INTO qo_schedule_control_table VALUES ('" + s + "', 'v1', 1);\n"
         "INSERT INTO qo_schedule_detail_table VALUES ('" + s + "', 'v1', '" + digits(t, 12).substr(8, 4) +
         "', 'CAL1');\nINSERT INTO qo_schedule_jobnet_table VALUES ('" + s + "', 'v1', '" + j + "');\n"
         "INSERT INTO qo_jobnet_control_table VALUES ('" + j + "', 'v1', 1, 'admin') ON CONFLICT DO NOTHING;\n";
}

// The look-ahead minute of a cycle at now (the job tables' load span of 60 minutes).
time_t look_ahead_minute(time_t now)
{
  return qo_minute_of(now + 59 * 60);
}

// A state file whose start check was done up to ten minutes ago (and, with load, the
// load check up to load): the first cycle checks again from there.
std::string state_from(time_t now, time_t load = 0)
{
  return "version 1\n" + (load != 0 ? "load " + std::to_string(load) + "\n" : std::string()) + "start " +
         std::to_string(now - 600) + "\n";
}

class Alertmanager : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (access(ALERTMANAGER_PROGRAM, X_OK) != 0)
      GTEST_SKIP() << "no " << ALERTMANAGER_PROGRAM << " (Debian package prometheus-alertmanager)";
    dir = make_temp_dir("alerts-alertmanager");
    account_line = program_account_line(dir);
    am = std::make_unique<test_alertmanager>(
        dir, "global:\n  resolve_timeout: " + std::to_string(RESOLVE_TIMEOUT) + "s\nroute:\n  receiver: test\n"
             "  group_by: [alertname, jobnet]\n  group_wait: " + std::to_string(GROUP_WAIT) + "s\n  group_interval: " +
             std::to_string(GROUP_WAIT) + "s\n  repeat_interval: 1h\nreceivers:\n  - name: test\n"
             "    webhook_configs:\n      - url: " + hook.url("/hook") + "\n        send_resolved: true\n");
    ASSERT_TRUE(am->start()) << am->log();
    url = am->url("");
  }

  void TearDown() override
  {
    for (pid_t &p : programs)
      stop(p);
    am.reset();
    if (!dir.empty())
      remove_tree(dir);
  }

  // A database whose runs scheduled at minute m of jobnets (owner admin, calendar
  // CAL1, schedule S1) have not started; more adds to it.
  static void not_started_db(const std::string &name, time_t m, const std::vector<std::string> &jobnets,
                             const std::string &more = "")
  {
    pg_create_db(name);
    std::string sql = EVERY_MINUTE_SQL;
    for (const std::string &j : jobnets)
      sql += "INSERT INTO qo_jobnet_control_table VALUES ('" + j + "', 'v1', 1, 'admin') ON CONFLICT DO NOTHING;\n"
             "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES ('" +
             j + "', 'S1', '" + digits(m, 12) + "', '0');\n";
    pg_psql(name, sql + more);
  }

  // Starts the built program number n on db with the Alertmanager client at url and
  // no sender script; state is its state file (none when empty).
  pid_t start(const std::string &db, int n, const std::string &more = "",
              const std::string &state = state_from(time(nullptr)))
  {
    const std::string tag = dir + "/m" + std::to_string(n);
    if (state.empty())
      unlink((tag + ".state").c_str());
    else
      write_file(tag + ".state", state, 0666);
    write_file(tag + ".conf", pg_config_lines(db) + account_line + "QoMonitorInterval=" + std::to_string(INTERVAL) +
                                  "\nDBTimeout=" + std::to_string(DB_TIMEOUT) + "\nDebugLevel=3\nLogType=file\n" +
                                  "QoLogFile=" + tag + ".log\nLogFileSize=0\nQoPidFile=" + tag + ".pid\nQoStateFile=" +
                                  tag + ".state\nQoStatusFile=" + tag + ".prom\nQoFollowUpTime=" +
                                  std::to_string(FOLLOW_UP_MINUTES) + "\nQoName=jobs\nQoAlertmanagerURL=" + url + "/\n" +
                                  more);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(QORV_BINARY, QORV_BINARY, "-f", "-c", (tag + ".conf").c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    programs.push_back(pid);
    return pid;
  }
  std::string log_of(int n) { return read_file(dir + "/m" + std::to_string(n) + ".log"); }
  bool logged(int n, const std::string &text) { return log_of(n).find(text) != std::string::npos; }

  // The value of a series of program n's status file (as written there, labels
  // included); -1 when it is not there.
  double metric(int n, const std::string &series)
  {
    const std::string text = "\n" + read_file(dir + "/m" + std::to_string(n) + ".prom");
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : atof(text.c_str() + at + series.size() + 2);
  }
  std::string am_series(const std::string &name) const
  {
    return "qorv_monitor_alertmanager_" + name + "{name=\"jobs\",alertmanager=\"" + url + "\"}";
  }

  static void stop(pid_t &pid, int sig = SIGTERM)
  {
    if (pid <= 0)
      return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }

  // Whether the Alertmanager lists jobnet's alert within an interval and 30 s.
  bool listed(const std::string &jobnet)
  {
    return wait_for(INTERVAL + 30, [&] { return !of_jobnet(am->alerts(), jobnet).empty(); });
  }
  // Whether it no longer lists it within an interval.
  bool gone(const std::string &jobnet, double expected_sec = INTERVAL)
  {
    return wait_for(expected_sec, [&] { return of_jobnet(am->alerts(), jobnet).empty(); });
  }
  // The webhook's notifications that hold text, of jobnet's group when one is named.
  size_t notified(const std::string &text, const std::string &jobnet = "")
  {
    size_t n = 0;
    for (const std::string &b : hook.bodies())
      n += b.find(text) != std::string::npos &&
           (jobnet.empty() || b.find("\"jobnet\":\"" + jobnet + "\"") != std::string::npos);
    return n;
  }
  // Waits for jobnet's "resolved" notification: Alertmanager sends it after its group_wait.
  bool resolved(const std::string &jobnet)
  {
    return wait_for(INTERVAL + GROUP_WAIT, [&] { return notified("\"status\":\"resolved\"", jobnet) > 0; });
  }
  void start_run(const std::string &db, const std::string &jobnet)
  {
    pg_psql(db, "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(time(nullptr), 14) +
                    "' WHERE jobnet_id = '" + jobnet + "';\n");
  }

  test_webhook hook;
  std::string dir, account_line, url;
  std::unique_ptr<test_alertmanager> am;
  std::vector<pid_t> programs;
};

// A run not started stays firing past resolve_timeout, with no "resolved"
// notification: every cycle posts it again, with an end never further than the
// horizon ahead and about that far; it is resolved within an interval of its late start.
TEST_F(Alertmanager, AnOpenFindingStaysFiringAndIsResolvedWhenItsRunStarts)
{
  const time_t now = time(nullptr);
  const time_t m = now - now % 60 - 240;
  not_started_db("am_open", m, {"JN3"});
  start("am_open", 1);
  ASSERT_TRUE(listed("JN3")) << log_of(1) << am->log();
  const alert first = of_jobnet(am->alerts(), "JN3");
  std::string names;
  for (const auto &[k, v] : first)
    if (k.rfind("label.", 0) == 0)
      names += k.substr(6) + ",";
  EXPECT_EQ(names, "alertname,calendar,code,jobnet,monitor,schedule,scheduled_time,severity,user,");
  EXPECT_EQ(first.at("label.alertname"), "QorvJobnetNotStarted");
  EXPECT_EQ(first.at("label.code"), "QOMONITOR200002");
  EXPECT_EQ(first.at("label.calendar"), "CAL1");
  EXPECT_EQ(first.at("label.schedule"), "S1");
  EXPECT_EQ(first.at("label.user"), "admin");
  EXPECT_EQ(first.at("label.scheduled_time"), digits(m, 12));
  EXPECT_EQ(first.at("label.monitor"), "jobs");
  EXPECT_EQ(first.at("label.severity"), "error");
  EXPECT_NE(first.at("annotation.description").find("[QOMONITOR200002]"), std::string::npos);
  EXPECT_EQ(first.at("annotation.scheduled_at").substr(0, 16), window_minute(m));
  ASSERT_TRUE(wait_for(INTERVAL + GROUP_WAIT, [&] { return notified("\"status\":\"firing\"") > 0; })) << am->log();

  // Looked at every 10 s until resolve_timeout has passed: the test watches this
  // long on purpose, since what it shows is that nothing ends the alert meanwhile.
  // Each look finds its end moved on by the posts since the last one, and at most
  // the horizon ahead, and no further behind it than a post can be late.
  std::string ends = first.at("endsAt");
  for (int looked = 0; looked * 10 < RESOLVE_TIMEOUT + 10; looked++) {
    sleep(10);
    const time_t at = time(nullptr);
    const alert now_listed = of_jobnet(am->alerts(), "JN3");
    ASSERT_FALSE(now_listed.empty()) << log_of(1);
    EXPECT_EQ(now_listed.at("state"), "active");
    EXPECT_GT(now_listed.at("endsAt"), ends) << "each post moves its end on";
    ends = now_listed.at("endsAt");
    EXPECT_LE(utc_instant(ends), at + HORIZON) << ends;
    EXPECT_GT(utc_instant(ends), at + HORIZON - wait_bound(INTERVAL)) << ends;
    EXPECT_EQ(now_listed.at("startsAt"), first.at("startsAt"));
  }
  EXPECT_EQ(notified("\"status\":\"resolved\""), 0U);

  start_run("am_open", "JN3");
  EXPECT_TRUE(gone("JN3")) << log_of(1);
  EXPECT_TRUE(resolved("JN3"));
  EXPECT_EQ(metric(1, am_series("failures_total")), 0) << read_file(dir + "/m1.prom");
  EXPECT_EQ(log_of(1).find("[WARN]"), std::string::npos) << log_of(1);
}

// An Alertmanager restarted (its alerts are in memory only) lists the open finding
// again after the next cycle; the outage is logged once, and its end.
TEST_F(Alertmanager, ARestartedAlertmanagerListsTheOpenFindingAgain)
{
  const time_t now = time(nullptr);
  not_started_db("am_restart", now - now % 60 - 240, {"JN3"});
  start("am_restart", 1);
  ASSERT_TRUE(listed("JN3")) << log_of(1);
  am->stop();
  ASSERT_TRUE(wait_for(INTERVAL, [&] { return logged(1, "cannot post 1 alerts to Alertmanager " + url); })) << log_of(1);
  ASSERT_TRUE(am->start()) << am->log();
  EXPECT_TRUE(wait_for(INTERVAL, [&] { return !of_jobnet(am->alerts(), "JN3").empty(); })) << log_of(1);
  EXPECT_TRUE(wait_for(INTERVAL, [&] { return logged(1, "Alertmanager " + url + " takes posts again"); })) << log_of(1);
  const std::string text = log_of(1);
  EXPECT_EQ(count_of(text, "cannot post 1 alerts to Alertmanager " + url), 1) << text;
  EXPECT_EQ(count_of(text, "Alertmanager " + url + " takes posts again"), 1) << text;
  EXPECT_TRUE(wait_for(INTERVAL, [&] { return metric(1, am_series("up")) == 1; })) << read_file(dir + "/m1.prom");
  EXPECT_GT(metric(1, am_series("failures_total")), 0) << read_file(dir + "/m1.prom");
}

// An end that an Alertmanager did not take is posted to it again: the finding closes
// while the way to the Alertmanager is silent, and once it speaks again the alert is
// resolved, not left firing to its end.
TEST_F(Alertmanager, AnEndNotTakenIsPostedAgainWhenTheAlertmanagerAnswers)
{
  constexpr int AM_TIMEOUT = 1;  // QoAlertmanagerTimeout: each post to the silent way fails after it
  const time_t now = time(nullptr);
  not_started_db("am_end", now - now % 60 - 240, {"JN3"});
  tcp_proxy way("127.0.0.1", am->port);
  url = "http://127.0.0.1:" + std::to_string(way.port());
  start("am_end", 1, "QoAlertmanagerTimeout=" + std::to_string(AM_TIMEOUT) + "\n");
  ASSERT_TRUE(listed("JN3")) << log_of(1);

  way.hold();
  ASSERT_TRUE(wait_for(INTERVAL + AM_TIMEOUT, [&] { return logged(1, "cannot post 1 alerts to Alertmanager " + url); }))
      << log_of(1);
  start_run("am_end", "JN3");
  // The cycle that raises alert 3 posted the end first, in vain.
  ASSERT_TRUE(wait_for(INTERVAL + AM_TIMEOUT, [&] { return logged(1, "[QOMONITOR200003]"); })) << log_of(1);
  EXPECT_FALSE(of_jobnet(am->alerts(), "JN3").empty()) << "not ended while the way is silent";
  // What the silent way kept of the posts before is dropped: only new posts pass.
  way.cut();
  way.resume();
  EXPECT_TRUE(gone("JN3", INTERVAL + AM_TIMEOUT)) << log_of(1);
  EXPECT_TRUE(resolved("JN3"));
  EXPECT_TRUE(wait_for(INTERVAL, [&] { return logged(1, "Alertmanager " + url + " takes posts again"); })) << log_of(1);
  EXPECT_EQ(notified("\"status\":\"resolved\"", "JN3"), 1U);
}

// With a sender script that the cycle waits for (2 s a call), the cycle's findings
// are posted before the script runs: every call finds them all listed already.
TEST_F(Alertmanager, TheFindingsOfACycleAreListedBeforeItsScriptCalls)
{
  constexpr int SCRIPT_SEC = 2;
  const std::vector<std::string> jobnets = {"JS1", "JS2", "JS3", "JS4", "JS5"};
  const time_t now = time(nullptr);
  not_started_db("am_script", now - now % 60 - 240, jobnets);
  const std::string calls = dir + "/calls";
  write_file(calls, "", 0666);
  write_file(dir + "/listing.sh",
             "#!/bin/sh\nlisted=$(/usr/bin/curl -s '" + am->url("/api/v2/alerts") +
                 "' | grep -o QorvJobnetNotStarted | wc -l)\necho \"$1 $4 $listed\" >> '" + calls + "'\nsleep " +
                 std::to_string(SCRIPT_SEC) + "\n",
             0755);
  start("am_script", 1, "QoSenderScript=" + dir + "/listing.sh\n");
  ASSERT_TRUE(wait_for(jobnets.size() * SCRIPT_SEC + INTERVAL,
                       [&] { return count_of(read_file(calls), "\n") == static_cast<int>(jobnets.size()); }))
      << read_file(calls) << log_of(1);
  std::string expected;
  for (const std::string &j : jobnets)
    expected += "2 " + j + " 5\n";
  EXPECT_EQ(read_file(calls), expected) << log_of(1);
}

// 400 findings of one minute are all listed within a minute, each an alert of its own.
TEST_F(Alertmanager, FourHundredFindingsOfOneMinuteAreAllListed)
{
  const time_t now = time(nullptr);
  std::vector<std::string> jobnets;
  for (int i = 0; i < 400; i++)
    jobnets.push_back("JS" + std::to_string(1000 + i));
  not_started_db("am_storm", now - now % 60 - 240, jobnets);
  start("am_storm", 1);
  EXPECT_TRUE(wait_for(60, [&] { return am->alerts().size() == 400; })) << am->alerts().size() << log_of(1);
  EXPECT_TRUE(wait_for(INTERVAL, [&] {
    return metric(1, "qorv_monitor_alertmanager_last_cycle_alerts{name=\"jobs\"}") == 400;
  })) << read_file(dir + "/m1.prom");
}

// A group whose active monitor is killed: the standby takes over the findings the
// other raised (a run not started, a jobnet not loaded) without alerting them again
// and keeps them firing, no "resolved" meanwhile; it resolves each when it closes,
// with its alert 3 or 4. What a quiet window holds it takes silently not, nor a
// jobnet due before the coverage either monitor recorded, which none checked.
TEST_F(Alertmanager, AfterAFailoverTheOpenFindingsStayFiringAndAreResolved)
{
  const time_t now = time(nullptr);
  const time_t m = now - now % 60 - 240;
  const time_t ahead = look_ahead_minute(now);
  not_started_db("am_group", m, {"JN3", "JN5"},
                 due_once_sql("JN1", "S2", ahead - 300) + due_once_sql("JN7", "S3", ahead - 1200) +
                     "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");
  write_file(dir + "/quiet", "from=" + window_minute(m) + " until=" + window_minute(m + 60) +
                                 " jobnet=JN5 reason=planned work\n", 0644);
  const std::string group = "QoHAGroup=jobs\nQoQuietFile=" + dir + "/quiet\n";
  // Both have checked the load up to ten minutes before the look-ahead minute.
  const std::string state = state_from(now, ahead - 600);
  pid_t active = start("am_group", 1, group, state);
  ASSERT_TRUE(listed("JN3")) << log_of(1);
  ASSERT_TRUE(listed("JN1")) << log_of(1);
  const alert not_loaded = of_jobnet(am->alerts(), "JN1");
  EXPECT_EQ(not_loaded.at("label.alertname"), "QorvJobnetNotLoaded");
  EXPECT_EQ(not_loaded.at("label.scheduled_time"), digits(ahead - 300, 12));
  EXPECT_EQ(count_of(log_of(1), "quiet (window of line 1: planned work): "), 1) << log_of(1);

  recording_script script(dir);
  start("am_group", 2, group + "QoSenderScript=" + script.path + "\n", state);
  ASSERT_TRUE(wait_for(INTERVAL, [&] { return logged(2, "this monitor is now standby"); })) << log_of(2);
  const std::string ends = of_jobnet(am->alerts(), "JN3")["endsAt"];
  stop(active, SIGKILL);
  programs[0] = 0;
  ASSERT_TRUE(wait_for(INTERVAL, [&] { return logged(2, "findings of the last 30 minutes still open"); })) << log_of(2);
  EXPECT_NE(log_of(2).find("active in group: 2 findings"), std::string::npos) << log_of(2);
  EXPECT_TRUE(wait_for(INTERVAL, [&] { return of_jobnet(am->alerts(), "JN3")["endsAt"] > ends; }))
      << "the new active monitor posts it";
  const std::vector<alert> listed_now = am->alerts();
  EXPECT_EQ(listed_now.size(), 2U);
  EXPECT_TRUE(of_jobnet(listed_now, "JN5").empty()) << "quiet";
  EXPECT_TRUE(of_jobnet(listed_now, "JN7").empty()) << "checked by no monitor";
  EXPECT_EQ(notified("\"status\":\"resolved\""), 0U) << "nothing resolved by the failover";

  pg_psql("am_group", "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time) VALUES "
                      "('JN1', 'S2', '" + digits(ahead - 300, 12) + "');\n");
  EXPECT_TRUE(gone("JN1")) << log_of(2);
  EXPECT_TRUE(resolved("JN1"));
  start_run("am_group", "JN3");
  start_run("am_group", "JN5");
  EXPECT_TRUE(gone("JN3")) << log_of(2);
  EXPECT_TRUE(resolved("JN3"));
  EXPECT_TRUE(wait_for(INTERVAL, [&] { return script.runs().size() >= 2; })) << log_of(2);
  const std::vector<alert_args> runs = script.runs();
  ASSERT_EQ(runs.size(), 2U) << log_of(2);
  EXPECT_EQ(runs[0], (alert_args{"4", "CAL1", "S2", "JN1", "admin", qo_shown_time(ahead - 300, false), ""}));
  EXPECT_EQ(runs[1][0] + " " + runs[1][3], "3 JN3");
  EXPECT_EQ(notified("\"status\":\"resolved\"", "JN1"), 1U);
  EXPECT_EQ(notified("\"status\":\"resolved\"", "JN3"), 1U);
  const std::string text = log_of(2);
  EXPECT_EQ(text.find("quiet (window"), std::string::npos) << "the other monitor logged it";
  EXPECT_EQ(metric(2, "qorv_monitor_quiet_findings_total{name=\"jobs\",code=\"QOMONITOR200002\"}"), 0)
      << read_file(dir + "/m2.prom");
}

// A group's first monitor, started with nothing recorded, takes over nothing: a
// jobnet due 20 minutes before its look-ahead minute and never loaded, which no
// monitor checked, is not posted though the follow-up reaches back that far.
TEST_F(Alertmanager, AFreshGroupStartPostsNoFindingThatNoMonitorRaised)
{
  const time_t now = time(nullptr);
  pg_create_db("am_fresh");
  pg_psql("am_fresh", std::string(EVERY_MINUTE_SQL) + due_once_sql("JN7", "S3", look_ahead_minute(now) - 1200) +
                          "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");
  start("am_fresh", 1, "QoHAGroup=jobs\n", "");
  ASSERT_TRUE(wait_for(3 * INTERVAL, [&] { return metric(1, am_series("posts_total")) >= 3; }))
      << read_file(dir + "/m1.prom") << log_of(1);
  EXPECT_TRUE(am->alerts().empty()) << am->alerts().size();
  EXPECT_EQ(log_of(1).find("active in group:"), std::string::npos) << log_of(1);
}

// A client that can post nothing but empty lists (no QoFollowUpTime) is warned of at
// the start, and a token file that cannot be read once while it stays so.
TEST_F(Alertmanager, AClientWithoutFollowUpAndAnUnreadableTokenAreWarnedOfOnce)
{
  pg_create_db("am_warn");
  start("am_warn", 1, "QoFollowUpTime=0\nQoAlertmanagerTokenFile=" + dir + "/no-token\n");
  ASSERT_TRUE(wait_for(3 * INTERVAL, [&] { return metric(1, am_series("posts_total")) >= 3; }))
      << read_file(dir + "/m1.prom") << log_of(1);
  const std::string text = log_of(1);
  EXPECT_EQ(count_of(text, "[WARN] QoAlertmanagerURL needs QoFollowUpTime above 0: without it no finding is followed, "
                           "and Alertmanager is told of none\n"),
            1)
      << text;
  EXPECT_EQ(count_of(text, "[WARN] cannot read QoAlertmanagerTokenFile '" + dir + "/no-token': "), 1) << text;
}

TEST(AlertmanagerExample, TheShippedConfigurationPassesAmtool)
{
  if (access("/usr/bin/amtool", X_OK) != 0)
    GTEST_SKIP() << "no amtool (Debian package prometheus-alertmanager)";
  const run_result r =
      run_program({"/usr/bin/amtool", "check-config", std::string(QORV_SOURCE_DIR) + "/dist/alertmanager.example.yml"}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

// The shipped rule: an Alertmanager that took no post for 10 minutes alerts, not
// before; a standby of a group, which posts nothing, does not.
TEST(AlertmanagerRule, FiresForAnAlertmanagerWithoutAPostForTenMinutes)
{
  if (access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "no promtool (Debian package prometheus)";
  const std::string dir = make_temp_dir("alerts-am-rule");
  write_file(dir + "/rules_test.yml", "rule_files:\n  - " QORV_SOURCE_DIR "/dist/qorv_monitor.rules.yml\n" R"yml(
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'qorv_monitor_alertmanager_last_success_timestamp_seconds{instance="h1",name="jobs",alertmanager="http://am1:9093"}'
        values: '0+60x5 300x15'
      - series: 'qorv_monitor_alertmanager_last_success_timestamp_seconds{instance="h1",name="jobs",alertmanager="http://am2:9093"}'
        values: '0+60x20'
      - series: 'qorv_monitor_alertmanager_last_success_timestamp_seconds{instance="h2",name="jobs",alertmanager="http://am1:9093"}'
        values: '0x20'
      - series: 'qorv_monitor_group_active{instance="h2",name="jobs",group="jobs"}'
        values: '0x20'
    alert_rule_test:
      - eval_time: 15m
        alertname: QorvMonitorAlertmanagerUnreachable
        exp_alerts: []
      - eval_time: 16m
        alertname: QorvMonitorAlertmanagerUnreachable
        exp_alerts:
          - exp_labels: {severity: critical, instance: h1, name: jobs, alertmanager: "http://am1:9093"}
            exp_annotations:
              summary: "qorv_monitor jobs on h1 has posted nothing to Alertmanager http://am1:9093 for 10 minutes"
)yml");
  const run_result r = run_program({"/usr/bin/promtool", "test", "rules", dir + "/rules_test.yml"}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  remove_tree(dir);
}

// The body of alert 1 with texts that are not valid UTF-8, quotes and control
// characters, and empty fields: valid JSON whose labels are those of the finding,
// the empty ones left out.
TEST(AlertmanagerBody, AlertOneWithHostileAndEmptyTextsIsValidJsonWithItsLabels)
{
  CONFIG_QO_NAME = const_cast<char *>("jobs");
  const time_t minute = 1797602700;  // a whole minute
  const qo_finding f{1, minute, "", "JN \"a\"\t\xfc\xe6\x9d\xb1", digits(minute, 12), "", "", "J\xc3\xbcrgen"};
  const std::string body = qo_am_body({qo_am_alert{&f, minute - 60, minute + 600, nullptr}}, 0, 1);
  const std::string dir = make_temp_dir("alerts-am-body");
  write_file(dir + "/body.json", body);
  const run_result r = run_program(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "a, = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "for k in sorted(a['labels']): print(k + '=' + a['labels'][k])\n"
       "print('startsAt=' + a['startsAt']); print('endsAt=' + a['endsAt'])\n",
       dir + "/body.json"},
      30, {"PYTHONIOENCODING=utf-8"});
  remove_tree(dir);
  ASSERT_EQ(r.status, 0) << r.err << body;
  EXPECT_EQ(r.out, "alertname=QorvJobnetNotLoaded\ncode=QOMONITOR200001\njobnet=JN \"a\"\t\xef\xbf\xbd\xe6\x9d\xb1\n"
                   "monitor=jobs\nscheduled_time=" + digits(minute, 12) + "\nseverity=error\nuser=J\xc3\xbcrgen\n"
                   "startsAt=2026-12-18T14:04:00Z\nendsAt=2026-12-18T14:15:00Z\n");
}

// The configuration check (-t) of the client: an https Alertmanager is reached with
// the CA of QoAlertmanagerCAFile and not without it (its certificate is verified);
// the bearer token of QoAlertmanagerTokenFile is sent and shown nowhere; the client
// without QoFollowUpTime is a problem.
TEST(AlertmanagerCheck, ReachesEachAlertmanagerVerifiedWithItsTokenAndNeedsAFollowUpTime)
{
  if (access(ALERTMANAGER_PROGRAM, X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
    GTEST_SKIP() << "no " << ALERTMANAGER_PROGRAM << " or openssl";
  const std::string dir = make_temp_dir("alerts-am-check");
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    const run_result r = run_program(args, 120);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  openssl({"req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout",
           dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj", "/CN=test-ca"});
  write_file(dir + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
  openssl({"req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout",
           dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/server.ext"});
  chmod((dir + "/ca.crt").c_str(), 0644);
  write_file(dir + "/web.yml", "tls_server_config:\n  cert_file: " + dir + "/server.crt\n  key_file: " + dir +
                                   "/server.key\n");
  test_alertmanager am(dir);
  am.scheme = "https";
  am.extra_args = {"--web.config.file=" + dir + "/web.yml"};
  ASSERT_TRUE(am.start()) << am.log();
  test_webhook plain;
  write_file(dir + "/token", "tok-s3cret\n", 0644);

  const std::string db = "am_check";
  pg_create_db(db);
  const std::string base = pg_config_lines(db) + reliability::program_account_line(dir) + "QoPidFile=" + dir +
                           "/monitor.pid\nQoLogFile=" + dir + "/monitor.log\n";
  auto check = [&](const std::string &more) {
    write_file(dir + "/check.conf", base + more);
    return run_program({QORV_BINARY, "-t", "-c", dir + "/check.conf"}, 120);
  };

  const run_result verified = check("QoFollowUpTime=10\nQoAlertmanagerCAFile=" + dir + "/ca.crt\nQoAlertmanagerTokenFile=" +
                                    dir + "/token\nQoAlertmanagerURL=" + am.url("") + ", " + plain.url("/") + "\n");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Alertmanager " + am.url("") + ": reached, version "), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("Alertmanager " + plain.url("") + ": reached"), std::string::npos) << verified.out;
  ASSERT_EQ(plain.requests().size(), 1U);
  EXPECT_EQ(plain.first().request_line, "GET /api/v2/status HTTP/1.1");
  EXPECT_EQ(plain.first().headers["authorization"], "Bearer tok-s3cret");
  EXPECT_EQ((verified.out + verified.err).find("tok-s3cret"), std::string::npos);

  const run_result unverified = check("QoFollowUpTime=10\nQoAlertmanagerURL=" + am.url("/") + "\n");
  EXPECT_EQ(unverified.status, 1) << unverified.out;
  EXPECT_NE(unverified.err.find("Alertmanager " + am.url("") + " is not reached: "), std::string::npos)
      << unverified.err;

  const run_result unfollowed = check("QoAlertmanagerCAFile=" + dir + "/ca.crt\nQoAlertmanagerURL=" + am.url("") + "\n");
  EXPECT_EQ(unfollowed.status, 1) << unfollowed.out;
  EXPECT_NE(unfollowed.err.find("QoAlertmanagerURL needs QoFollowUpTime above 0"), std::string::npos) << unfollowed.err;
  EXPECT_NE(unfollowed.out.find("Alertmanager " + am.url("") + ": reached"), std::string::npos) << unfollowed.out;
  am.stop();
  remove_tree(dir);
}
