// The native Alertmanager client, end to end: the built program on the real clock,
// polling every second, posts to a real Alertmanager (resolve_timeout 1m) that
// notifies a webhook receiver of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "alerts/alertmanager.h"
#include "checks/checks.h"
#include "reliability/reliability_util.h"
#include "support/alertmanager.h"

namespace {

using namespace reliability;

using alert = std::map<std::string, std::string>;

// The listed alert of jobnet, or an empty one.
alert of_jobnet(const std::vector<alert> &alerts, const std::string &jobnet)
{
  for (const alert &a : alerts)
    if (a.count("label.jobnet") && a.at("label.jobnet") == jobnet)
      return a;
  return {};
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
        dir, "global:\n  resolve_timeout: 1m\nroute:\n  receiver: test\n  group_by: [alertname, jobnet]\n"
             "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\nreceivers:\n  - name: test\n"
             "    webhook_configs:\n      - url: " + hook.url("/hook") + "\n        send_resolved: true\n");
    ASSERT_TRUE(am->start()) << am->log();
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
  // CAL1, schedule S1) have not started.
  static void not_started_db(const std::string &name, time_t m, const std::vector<std::string> &jobnets)
  {
    pg_create_db(name);
    std::string sql = EVERY_MINUTE_SQL;
    for (const std::string &j : jobnets)
      sql += "INSERT INTO qo_jobnet_control_table VALUES ('" + j + "', 'v1', 1, 'admin') ON CONFLICT DO NOTHING;\n"
             "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES ('" +
             j + "', 'S1', '" + digits(m, 12) + "', '0');\n";
    pg_psql(name, sql);
  }

  // Starts the built program number n on db with the Alertmanager client and no sender
  // script; the state file has it check the last ten minutes first.
  pid_t start(const std::string &db, int n, const std::string &more = "")
  {
    const std::string tag = dir + "/m" + std::to_string(n);
    write_file(tag + ".state", "version 1\nstart " + std::to_string(time(nullptr) - 600) + "\n", 0666);
    write_file(tag + ".conf", pg_config_lines(db) + account_line + "QoMonitorInterval=1\nDebugLevel=3\nLogType=file\n" +
                                  "QoLogFile=" + tag + ".log\nLogFileSize=0\nQoPidFile=" + tag + ".pid\nQoStateFile=" +
                                  tag + ".state\nQoStatusFile=" + tag + ".prom\nQoFollowUpTime=10\nQoName=jobs\n" +
                                  "QoAlertmanagerURL=" + am->url("/") + "\n" + more);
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

  static void stop(pid_t &pid, int sig = SIGTERM)
  {
    if (pid <= 0)
      return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }

  // Waits until the Alertmanager lists jobnet's alert (true) or timeout_sec passed.
  bool listed(const std::string &jobnet, int timeout_sec)
  {
    return wait_until([&] { return !of_jobnet(am->alerts(), jobnet).empty(); }, timeout_sec);
  }
  // The webhook's notifications that hold text.
  size_t notified(const std::string &text)
  {
    size_t n = 0;
    for (const std::string &b : hook.bodies())
      n += b.find(text) != std::string::npos;
    return n;
  }

  test_webhook hook;
  std::string dir, account_line;
  std::unique_ptr<test_alertmanager> am;
  std::vector<pid_t> programs;
};

// A run not started stays firing past resolve_timeout, with no "resolved"
// notification, and is resolved within seconds of its late start.
TEST_F(Alertmanager, AnOpenFindingStaysFiringAndIsResolvedWhenItsRunStarts)
{
  const time_t now = time(nullptr);
  const time_t m = now - now % 60 - 240;
  not_started_db("am_open", m, {"JN3"});
  start("am_open", 1);
  ASSERT_TRUE(listed("JN3", 31)) << log_of(1) << am->log();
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
  EXPECT_EQ(first.at("annotation.scheduled_at").substr(0, 16), [&] {
    struct tm tm;
    localtime_r(&m, &tm);
    char t[32];
    strftime(t, sizeof(t), "%Y-%m-%dT%H:%M", &tm);
    return std::string(t);
  }());
  ASSERT_TRUE(wait_until([&] { return notified("\"status\":\"firing\"") > 0; }, 30)) << am->log();

  // Past resolve_timeout it is still firing, each post having moved its end on.
  sleep(70);
  const alert later = of_jobnet(am->alerts(), "JN3");
  ASSERT_FALSE(later.empty()) << log_of(1);
  EXPECT_EQ(later.at("state"), "active");
  EXPECT_GT(later.at("endsAt"), first.at("endsAt"));
  EXPECT_EQ(later.at("startsAt"), first.at("startsAt"));
  EXPECT_EQ(notified("\"status\":\"resolved\""), 0U);

  pg_psql("am_open", "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(time(nullptr), 14) + "';\n");
  EXPECT_TRUE(wait_until([&] { return of_jobnet(am->alerts(), "JN3").empty(); }, 10)) << log_of(1);
  EXPECT_TRUE(wait_until([&] { return notified("\"status\":\"resolved\"") > 0; }, 30));
  const std::string status = read_file(dir + "/m1.prom");
  EXPECT_NE(status.find("qorv_monitor_alertmanager_failures_total{name=\"jobs\",alertmanager=\"" + am->url("") +
                        "\"} 0\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(log_of(1).find("[WARN]"), std::string::npos) << log_of(1);
}

// An Alertmanager restarted (its alerts are in memory only) lists the open finding
// again after the next cycle; the outage is logged once, and its end.
TEST_F(Alertmanager, ARestartedAlertmanagerListsTheOpenFindingAgain)
{
  const time_t now = time(nullptr);
  not_started_db("am_restart", now - now % 60 - 240, {"JN3"});
  start("am_restart", 1);
  ASSERT_TRUE(listed("JN3", 31)) << log_of(1);
  am->stop();
  sleep(4);
  ASSERT_TRUE(am->start()) << am->log();
  EXPECT_TRUE(listed("JN3", 10)) << log_of(1);
  sleep(2);
  const std::string text = log_of(1);
  EXPECT_EQ(count_of(text, "cannot post 1 alerts to Alertmanager " + am->url("")), 1) << text;
  EXPECT_EQ(count_of(text, "Alertmanager " + am->url("") + " takes posts again"), 1) << text;
  const std::string status = read_file(dir + "/m1.prom");
  EXPECT_EQ(status.find("qorv_monitor_alertmanager_failures_total{name=\"jobs\",alertmanager=\"" + am->url("") +
                        "\"} 0\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("qorv_monitor_alertmanager_up{name=\"jobs\",alertmanager=\"" + am->url("") + "\"} 1\n"),
            std::string::npos)
      << status;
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
  EXPECT_TRUE(wait_until([&] { return am->alerts().size() == 400; }, 60)) << am->alerts().size() << log_of(1);
  const std::string status = read_file(dir + "/m1.prom");
  EXPECT_NE(status.find("qorv_monitor_alertmanager_last_cycle_alerts{name=\"jobs\"} 400\n"), std::string::npos)
      << status;
}

// A group whose active monitor is killed: the standby takes over, keeps the finding
// the other raised firing and resolves it when the run starts.
TEST_F(Alertmanager, AfterAFailoverTheOpenFindingStaysFiringAndIsResolved)
{
  const time_t now = time(nullptr);
  not_started_db("am_group", now - now % 60 - 240, {"JN3"});
  pid_t active = start("am_group", 1, "QoHAGroup=jobs\n");
  ASSERT_TRUE(listed("JN3", 31)) << log_of(1);
  start("am_group", 2, "QoHAGroup=jobs\n");
  sleep(3);
  stop(active, SIGKILL);
  programs[0] = 0;
  ASSERT_TRUE(wait_until([&] { return log_of(2).find("findings of the last 10 minutes still open") != std::string::npos; },
                         30))
      << log_of(2);
  const std::string ends = of_jobnet(am->alerts(), "JN3")["endsAt"];
  sleep(3);
  const alert later = of_jobnet(am->alerts(), "JN3");
  ASSERT_FALSE(later.empty()) << log_of(2);
  EXPECT_GT(later.at("endsAt"), ends) << "the new active monitor posts it";
  EXPECT_NE(log_of(2).find("active in group: 1 findings"), std::string::npos) << log_of(2);

  pg_psql("am_group", "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(time(nullptr), 14) + "';\n");
  EXPECT_TRUE(wait_until([&] { return of_jobnet(am->alerts(), "JN3").empty(); }, 10)) << log_of(2);
  EXPECT_TRUE(wait_until([&] { return notified("\"status\":\"resolved\"") > 0; }, 30));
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
