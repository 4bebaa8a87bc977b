// Real faults under a running worker, with every finding due in the test's minutes
// counted: none lost, none twice, none false. The worker runs in a child process on a
// wall clock that goes sixty times as fast as the real one (one poll a second is one
// minute), so minutes of outage take seconds; the faults themselves are real: the
// server stopped and restarted, a server that falls silent behind a loopback proxy,
// a grant revoked, a table locked, a sender that takes its time or hangs. The
// statement-level waits are the database layer's (tests/db/timeout_test), the end of
// a hanging script's group the dispatch's (tests/alerts/sender_test). The built
// program restarts from its state file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/idle.h"
#include "db/db.h"
#include "alerts/sender.h"
#include "reliability_util.h"
#include "support/tcp_proxy.h"

namespace {

using namespace reliability;

const std::string DB = "rel_faults";
const std::string ROLE = "qorv_rel_faults";
const std::string ROLE_PASSWORD = "Fk7Pw2Xq9m";

class Faults : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    cluster_set_up(DB, std::string(EVERY_MINUTE_SQL) + FAULTS_SQL);
    pg_psql("postgres", "DROP ROLE IF EXISTS " + ROLE + ";\nCREATE ROLE " + ROLE + " LOGIN PASSWORD '" +
                            ROLE_PASSWORD + "';\n");
    pg_psql(DB, "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + ROLE + ";\n");
  }

  void SetUp() override
  {
    dir = make_temp_dir("reliability-faults");
    script = std::make_unique<recording_script>(dir);
    CONFIG_SENDER_SCRIPT = script->path.data();
    fast_worker_settings(2);
    qo_sender_kill_wait = 1;
    pg_use_db(DB);
    CONFIG_DBUSER = mrl_strdup(CONFIG_DBUSER, ROLE.c_str());
    CONFIG_DBPASSWORD = mrl_strdup(CONFIG_DBPASSWORD, ROLE_PASSWORD.c_str());
  }

  void TearDown() override
  {
    if (worker > 0)
      stop_worker(worker);
    CONFIG_SENDER_SCRIPT = nullptr;
    remove_tree(dir);
  }

  // The worker on the fast clock.
  void start()
  {
    clock_start_ns = mrl_monotonic_ns();
    worker = start_worker([] { qo_cycle_clocks.wall = fast_wall; });
    ASSERT_GT(worker, 0);
  }

  // Waits until the worker has alerted more than minutes minutes of JN1, which it is
  // configured to do in the cycles of new_minutes minutes and extra_sec seconds more.
  bool alerted_beyond(size_t minutes, int new_minutes, double extra_sec = 0)
  {
    return wait_for(worker_cycles(new_minutes) + extra_sec, [&] { return tally(script->runs()).count("1 JN1") > minutes; });
  }

  // Stops the worker and checks what it alerted: every minute from the first once,
  // at least through minutes, and nothing false.
  void expect_every_minute_once(size_t minutes, const std::string &log)
  {
    stop_worker(worker);
    worker = 0;
    const tally t(script->runs());
    EXPECT_EQ(t.gaps("1 JN1", "2024/01/15 10:59"), "") << log;
    EXPECT_EQ(t.gaps("2 JN3", "2024/01/15 09:59"), "") << log;
    EXPECT_GE(t.count("1 JN1"), minutes) << log;
    EXPECT_EQ(t.other, 0) << "false alerts\n" << log;
  }

  std::string dir;
  std::unique_ptr<recording_script> script;
  pid_t worker = 0;
};

TEST_F(Faults, TheServerStoppedAcrossDueMinutes)
{
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(alerted_beyond(2, 3)) << monitor_log_since(mark);
  pg_server_stop();
  sleep(4);  // the length of the outage: four minutes of the worker's clock
  pg_server_start();
  const size_t before = tally(script->runs()).count("1 JN1");
  // The next connection attempt, a retry wait away, then six minutes.
  ASSERT_TRUE(alerted_beyond(before + 5, 6, mrl_db_retry_wait)) << monitor_log_since(mark);
  const std::string log = monitor_log_since(mark);
  EXPECT_GE(count_of(log, "[ERROR] [M3005] query failed: [0] "), 1) << log;
  EXPECT_GE(count_of(log, "[ERROR] [M3001] connection to database 'rel_faults' failed: [0] "), 1) << log;
  EXPECT_GE(count_of(log, "[WARN] Database is down. Reconnecting in 1 seconds.\n"), 1) << log;
  EXPECT_GE(count_of(log, "[INFO] Database started. Reconnect successful.\n"), 1) << log;
  EXPECT_GE(count_of(log, "[INFO] Database retrying is succeed!\n"), 1) << log;
  EXPECT_TRUE(running(worker));
  // A statement that met the outage was repeated, not taken as "no run loaded":
  // the loaded JN2 raises nothing (no false alert), and no minute of JN1 is lost.
  expect_every_minute_once(before + 6, log);
}

TEST_F(Faults, AGrantRevokedAndGivenBack)
{
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(alerted_beyond(2, 3)) << monitor_log_since(mark);
  pg_psql(DB, "REVOKE SELECT ON qo_calendar_detail_table FROM " + ROLE + ";");
  // At least one such line a cycle.
  ASSERT_TRUE(wait_for(worker_cycles(6), [&] { return count_of(monitor_log_since(mark), "permission denied") >= 6; }));
  pg_psql(DB, "GRANT SELECT ON qo_calendar_detail_table TO " + ROLE + ";");
  const size_t before = tally(script->runs()).count("1 JN1");
  ASSERT_TRUE(alerted_beyond(before + 4, 5)) << monitor_log_since(mark);
  const std::string log = monitor_log_since(mark);
  EXPECT_GE(count_of(log, "failed: permission denied for table qo_calendar_detail_table; checked again at the next cycle"), 3)
      << log;
  expect_every_minute_once(before + 5, log);
}

TEST_F(Faults, ASlowSenderMakesACycleOverrun)
{
  // The first alert takes four seconds, four minutes of the worker's clock.
  const int slow = 4;
  script->first_run_does("sleep " + std::to_string(slow));
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(alerted_beyond(8, 9, slow)) << monitor_log_since(mark);
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "longer than QoMonitorInterval 1"), 1) << log;
  expect_every_minute_once(9, log);
}

// Seconds from mark in the log to the first line that holds text, by the log's own
// time stamps; -1 when there is none.
double seconds_to(const std::string &log, const std::string &text, double since)
{
  const size_t at = log.find(text);
  if (at == std::string::npos)
    return -1;
  const size_t line = log.rfind('\n', at) + 1;
  // " 1234:20240115:100030.123 [..." : the time of day after the second colon.
  const size_t colon = log.find(':', log.find(':', line) + 1);
  const double hh = std::stod(log.substr(colon + 1, 2)), mm = std::stod(log.substr(colon + 3, 2));
  const double ss = std::stod(log.substr(colon + 5, 6));
  return hh * 3600 + mm * 60 + ss - since;
}

// The wall-clock time of day now, in the log's terms.
double time_of_day()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec + ts.tv_nsec / 1e9;
}

TEST_F(Faults, ATableLockedByTheJobSystem)
{
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(alerted_beyond(2, 3)) << monitor_log_since(mark);
  // Another session holds the schedule-jobnet table for six seconds.
  const double locked_at = time_of_day();
  const pid_t locker = fork();
  if (locker == 0) {
    pg_psql(DB, "BEGIN; LOCK TABLE qo_schedule_jobnet_table IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(6); COMMIT;");
    _exit(0);
  }
  int status;
  waitpid(locker, &status, 0);
  const size_t before = tally(script->runs()).count("1 JN1");
  ASSERT_TRUE(alerted_beyond(before + 4, 5)) << monitor_log_since(mark);
  const std::string log = monitor_log_since(mark);
  // Noticed within DBTimeout (2 s) and a margin: the statement is cancelled and its check is pending.
  const double noticed = seconds_to(log, "canceling statement due to statement timeout", locked_at);
  EXPECT_GE(noticed, 0) << log;
  EXPECT_LE(noticed, 2 + 2) << log;
  EXPECT_GE(count_of(log, "failed: canceling statement due to statement timeout; checked again at the next cycle"), 1)
      << log;
  expect_every_minute_once(before + 5, log);
}

TEST_F(Faults, AServerThatStopsAnswering)
{
  tcp_proxy proxy(pg_cluster().host, pg_cluster().port);
  CONFIG_DBPORT = proxy.port();
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(alerted_beyond(2, 3)) << monitor_log_since(mark);
  const double silent_at = time_of_day();
  proxy.hold();
  sleep(8);  // the statement in flight and the connection attempts after it get no answer
  proxy.resume();
  const size_t before = tally(script->runs()).count("1 JN1");
  // An attempt in flight at the resume may still be given up after its answer wait
  // (twice DBTimeout), and the next one comes a retry wait later.
  ASSERT_TRUE(alerted_beyond(before + 4, 5, 2 * CONFIG_DB_TIMEOUT + mrl_db_retry_wait)) << monitor_log_since(mark);
  const std::string log = monitor_log_since(mark);
  // The client gives up after DBTimeout and a little more (4 s at DBTimeout 2), with a line.
  const double noticed = seconds_to(log, "[M3005] query failed: [0] no answer from the server", silent_at);
  EXPECT_GE(noticed, 0) << log;
  EXPECT_LE(noticed, 4 + 2) << log;
  EXPECT_GE(count_of(log, "no answer from the server for 4 seconds (DBTimeout 2); the connection is closed"), 1) << log;
  // The connection attempts meet the silence too, each given up after DBTimeout.
  EXPECT_GE(count_of(log, "no answer from the server within DBTimeout (2 seconds)"), 1) << log;
  EXPECT_GE(count_of(log, "[WARN] Database is down. Reconnecting in 1 seconds.\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database started. Reconnect successful.\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database retrying is succeed!\n"), 1) << log;
  EXPECT_TRUE(running(worker));
  // The statement that met the silence was repeated, not taken as "no run loaded".
  expect_every_minute_once(before + 5, log);
}

TEST_F(Faults, ASenderThatHangs)
{
  // The first alert's script hangs until it is ended; QoSenderTimeout is 2 seconds.
  CONFIG_SENDER_TIMEOUT = 2;
  script->first_run_does("exec sleep 600");
  const size_t mark = monitor_log_mark();
  start();
  // The hanging run is ended after QoSenderTimeout and the kill wait.
  ASSERT_TRUE(alerted_beyond(8, 9, CONFIG_SENDER_TIMEOUT + qo_sender_kill_wait)) << monitor_log_since(mark);
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[ERROR] In qo_sender() the sender script of alert 1 for jobnet_id 'JN1' on schedule_time "
                          "'202401151059' ran longer than QoSenderTimeout 2 seconds; it was ended after "),
            1)
      << log;
  EXPECT_TRUE(running(worker));
  // The hanging run was the first alert, 10:59 for JN1: it is lost to the sender, not to the log.
  EXPECT_EQ(count_of(log, "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1' can not be not loaded on schedule_time "
                          "'202401151059'"),
            1)
      << log;
  stop_worker(worker);
  worker = 0;
  const tally t(script->runs());
  EXPECT_EQ(t.gaps("1 JN1", "2024/01/15 11:00"), "") << log;
  EXPECT_EQ(t.gaps("2 JN3", "2024/01/15 09:59"), "") << log;
  EXPECT_EQ(t.other, 0) << log;
}

// ---------------------------------------------------------------- the program itself

TEST_F(Faults, TheProgramCatchesUpFromItsStateFileAndSetsADamagedOneAside)
{
  const std::string db = "rel_faults_now";
  pg_create_db(db);
  pg_psql(db, std::string(EVERY_MINUTE_SQL) + "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');\n" +
                  "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");
  const std::string account_line = program_account_line(dir);
  const std::string log = dir + "/program.log";
  const std::string state = dir + "/monitor.state";
  const std::string conf = dir + "/monitor.conf";
  // The look-ahead is the load span (60) less one minute; the default QoCatchUpTime of 60.
  write_file(conf, pg_config_lines(db) + account_line + "QoMonitorInterval=60\nDebugLevel=3\nLogType=file\n" +
                       "QoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir + "/monitor.pid\n" +
                       "QoSenderScript=" + script->path + "\nQoStateFile=" + state + "\n");

  // A state file of a monitor that checked its last minute five minutes ago, written
  // by hand in the file's documented form, brings the minutes since and the current one.
  const time_t now = time(nullptr);
  const time_t ahead = now + 59 * 60 - now % 60 - 5 * 60;
  const time_t window_end = now - 60 - 5 * 60;
  const std::string written = "version 1\nload " + std::to_string(ahead) + "\nstart " + std::to_string(window_end) + "\n";
  auto catch_up = [&](const std::string &content) {
    unlink(state.c_str());
    write_file(state + ".next", content, 0666);
    // The program finds the state file as it starts: it is put in place just before.
    const pid_t program = fork();
    if (program == 0) {
      // A group of its own: the worker's stop writes the state file after the main
      // process has ended, and the next start waits for it (first_cycle_then_stop).
      setpgid(0, 0);
      rename((state + ".next").c_str(), state.c_str());
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(QORV_BINARY, QORV_BINARY, "-f", "-c", conf.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    setpgid(program, program);
    return program;
  };
  // The program writes its state file at the end of its first cycle, which it runs
  // as it starts; its stop waits for nothing configured.
  auto first_cycle_then_stop = [&](pid_t program) {
    const bool cycled = wait_for(0, [&] { return read_file(state).find("# qorv_monitor state") == 0; });
    kill(program, SIGTERM);
    const bool stopped = wait_for_exit(program, 0);
    if (!stopped) {
      kill(program, SIGKILL);
      waitpid(program, nullptr, 0);
    }
    EXPECT_TRUE(stopped) << "the program did not stop";
    // The main process ends without waiting for its worker, which writes the state
    // file once more as it stops (its process group is the program's).
    EXPECT_TRUE(wait_for(0, [&] { return kill(-program, 0) == -1; })) << "the worker outlived the stop";
    return cycled;
  };
  const size_t before = script->runs().size();
  ASSERT_TRUE(first_cycle_then_stop(catch_up(written))) << read_file(log);
  const std::vector<alert_args> all = script->runs();
  const std::vector<alert_args> runs(all.begin() + static_cast<long>(before), all.end());
  // Four missed minutes and the current one; six when the minute turns meanwhile.
  EXPECT_GE(runs.size(), 5U);
  EXPECT_LE(runs.size(), 6U);
  std::vector<std::string> minutes;
  for (const alert_args &a : runs)
    minutes.push_back(a[5]);
  EXPECT_TRUE(std::is_sorted(minutes.begin(), minutes.end()));
  EXPECT_EQ(std::adjacent_find(minutes.begin(), minutes.end()), minutes.end()) << "a minute alerted twice";
  EXPECT_NE(read_file(log).find("[INFO] state file " + state + ": load check done up to "), std::string::npos);

  // A damaged file is set aside, the start goes on from now: one minute.
  const size_t mark = script->runs().size();
  ASSERT_TRUE(first_cycle_then_stop(catch_up("version 1\nload yesterday\n"))) << read_file(log);
  EXPECT_EQ(script->runs().size() - mark, 1U);
  const std::string text = read_file(log);
  const size_t aside = text.find("[WARN] state file " + state + " cannot be parsed; moved to " + state + ".bad-");
  ASSERT_NE(aside, std::string::npos) << text;
  const size_t name = text.find(state + ".bad-", aside + 20);
  EXPECT_EQ(read_file(text.substr(name, text.find(',', name) - name)), "version 1\nload yesterday\n");
}

}  // namespace
