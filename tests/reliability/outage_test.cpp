// Database outages under a running monitor: the server down or the login refused at
// the worker's start, and the built program itself riding out a server restart with
// its full ten-second waits. The worker runs in a child process with one-second
// waits. A restart under a running worker is counted minute by minute in
// faults_test; a missing table or column is the cycle's (tests/daemon/cycle_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "db/db.h"
#include "reliability_util.h"
#include "support/wait.h"

namespace {

using namespace reliability;

const std::string DB = "rel_outage";
const std::string ROLE = "qorv_rel_monitor";
const std::string ROLE_PASSWORD = "Rm4Tq8Zx2w";

// After EVERY_MINUTE_SQL: S1 starts JN1 and JN2 at every minute of 15 January 2024.
// JN2 was loaded for 10:59, JN1 was not; a run of JN1 due at 09:59 has not started.
const char *const JOBS_SQL = R"sql(
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2');
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES
  ('JN2', 'S1', '202401151059', '0'), ('JN1', 'S1', '202401150959', '0');
)sql";

// The two alerts every cycle at 10:00:30 raises, and nothing else.
const alert_args NOT_LOADED{"1", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:59", ""};
const alert_args NOT_STARTED{"2", "CAL1", "S1", "JN1", "admin", "2024/01/15 09:59", "0"};

time_t fixed_wall() { return local_instant(2024, 1, 15, 10, 0, 30); }

bool only_expected(const std::vector<alert_args> &runs)
{
  return std::all_of(runs.begin(), runs.end(), [](const alert_args &a) { return a == NOT_LOADED || a == NOT_STARTED; });
}

class Outage : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    cluster_set_up(DB, std::string(EVERY_MINUTE_SQL) + JOBS_SQL);
    pg_psql("postgres", "DROP ROLE IF EXISTS " + ROLE + ";\nCREATE ROLE " + ROLE + " LOGIN PASSWORD '" +
                            ROLE_PASSWORD + "';\n");
    pg_psql(DB, "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + ROLE + ";\n");
  }

  void SetUp() override
  {
    dir = make_temp_dir("reliability-outage");
    script = std::make_unique<recording_script>(dir);
    CONFIG_SENDER_SCRIPT = script->path.data();
    CONFIG_QOMONITOR_INTERVAL = 1;
    CONFIG_LOAD_SHIFT_TIME = 0;
    CONFIG_RUN_SHIFT_TIME = 0;
    pg_use_db(DB);
  }

  void TearDown() override
  {
    if (worker > 0)
      stop_worker(worker);
    CONFIG_SENDER_SCRIPT = nullptr;
    remove_tree(dir);
  }

  // The worker on the fixed clock, with the connection settings as they are now.
  void start()
  {
    worker = start_worker([] { qo_cycle_clocks.wall = fixed_wall; });
    ASSERT_GT(worker, 0);
  }

  size_t alerts() const { return script->runs().size(); }

  std::string dir;
  std::unique_ptr<recording_script> script;
  pid_t worker = 0;
};

TEST_F(Outage, WorkerWaitsAtItsStartUntilTheDatabaseLetsItIn)
{
  const std::string wrong_then_right = "Wp6Nc3Hy7k";  // not yet the role's password
  struct start_case {
    const char *why;
    std::function<void()> block, unblock;
    std::function<void()> login;
  };
  const start_case cases[] = {
      {"server down", pg_server_stop, pg_server_start, [] {}},
      {"password refused, then changed on the server",
       [] {},
       [&] { pg_psql("postgres", "ALTER ROLE " + ROLE + " PASSWORD '" + wrong_then_right + "';"); },
       [&] {
         CONFIG_DBUSER = mrl_strdup(CONFIG_DBUSER, ROLE.c_str());
         CONFIG_DBPASSWORD = mrl_strdup(CONFIG_DBPASSWORD, wrong_then_right.c_str());
       }},
  };
  for (const start_case &c : cases) {
    SCOPED_TRACE(c.why);
    script->clear();
    pg_use_db(DB);
    c.login();
    c.block();
    const size_t mark = monitor_log_mark();
    start();
    ASSERT_TRUE(wait_for(2 * mrl_db_retry_wait,
                         [&] { return count_of(monitor_log_since(mark), "Reconnecting in 1 seconds.") >= 2; }))
        << monitor_log_since(mark);
    EXPECT_TRUE(running(worker));
    EXPECT_EQ(count_of(monitor_log_since(mark), "In qo_schedule_load_span()"), 0) << "cycling before the database is there";
    EXPECT_EQ(alerts(), 0u);

    c.unblock();
    // The next attempt gets in; each cycle raises two alerts.
    ASSERT_TRUE(wait_for(mrl_db_retry_wait + 2 * CONFIG_QOMONITOR_INTERVAL, [&] { return alerts() >= 4; }))
        << monitor_log_since(mark);
    stop_worker(worker);
    worker = 0;
    pg_psql("postgres", "ALTER ROLE " + ROLE + " PASSWORD '" + ROLE_PASSWORD + "';");

    const std::string log = monitor_log_since(mark);
    const int failures = count_of(log, "[ERROR] [M3001] connection to database 'rel_outage' failed: [0] ");
    EXPECT_GE(failures, 2) << log;
    EXPECT_EQ(count_of(log, "[DEBUG] PostgreSQL Server version: 0\n"), failures) << log;
    EXPECT_EQ(count_of(log, "[WARN] Database is down. Reconnecting in 1 seconds.\n"), failures) << log;
    EXPECT_EQ(count_of(log, "[INFO] Database started. Reconnect successful.\n"), 1) << log;
    EXPECT_EQ(count_of(log, "In qo_schedule_load_span()"), 1) << log;
    EXPECT_TRUE(only_expected(script->runs()));
    for (const std::string &password : {wrong_then_right, ROLE_PASSWORD, pg_cluster().password})
      EXPECT_EQ(log.find(password), std::string::npos) << "the log shows a password";
  }
}

// ---------------------------------------------------------------- the program itself

TEST_F(Outage, ProgramRidesOutAServerRestart)
{
  // The program waits the full ten seconds between connection attempts.
  const std::string db = "rel_outage_now";
  pg_create_db(db);
  pg_psql(db, std::string(EVERY_MINUTE_SQL) + "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');\n" +
                  "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");

  const int interval = 1, retry_wait = 10;  // the program's wait between connection attempts
  const std::string account_line = program_account_line(dir);
  const std::string log = dir + "/program.log";
  const std::string conf = dir + "/monitor.conf";
  write_file(conf, pg_config_lines(db) + account_line + "QoMonitorInterval=" + std::to_string(interval) + "\nDebugLevel=3\nLogType=file\n" +
                       "QoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir + "/monitor.pid\n" +
                       "QoSenderScript=" + script->path + "\n");

  fflush(stdout);
  const pid_t program = fork();
  if (program == 0) {
    exec_program(conf);
  }
  auto not_loaded = [&] {
    size_t n = 0;
    for (const alert_args &a : script->runs())
      n += a.size() == 7 && a[0] == "1" && a[1] == "CAL1" && a[2] == "S1" && a[3] == "JN1" && a[4] == "admin" &&
           a[6].empty();
    return n;
  };
  ASSERT_TRUE(wait_for(2 * interval, [&] { return not_loaded() >= 2; })) << read_file(log);

  pg_server_stop();
  // The length of the outage, not a wait: two intervals, so that a cycle may meet
  // the server down.
  sleep(2 * interval);
  const size_t before = not_loaded();
  pg_server_start();
  const bool resumed = wait_for(retry_wait + 2 * interval, [&] { return not_loaded() >= before + 2; });
  const bool still_running = running(program);
  kill(program, SIGTERM);
  int status = -1;
  // The stop tells the worker to end and waits for nothing configured.
  const bool ended = wait_for_exit(program, 0, &status);
  if (!ended) {
    kill(program, SIGKILL);
    waitpid(program, &status, 0);
  }

  const std::string text = read_file(log);
  EXPECT_TRUE(resumed) << text;
  EXPECT_TRUE(still_running);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(count_of(text, "[ERROR] [M3005] query failed: [0] "), 1) << text;
  EXPECT_EQ(count_of(text, "[INFO] Database retrying is succeed!\n"), 1) << text;
  // Whether a cycle met the server while it was down decides whether the worker waited.
  EXPECT_EQ(count_of(text, "[WARN] Database is down. Reconnecting in 10 seconds.\n"),
            count_of(text, "[ERROR] [M3001] connection to database 'rel_outage_now' failed"))
      << text;
  EXPECT_EQ(count_of(text, "[INFO] Database started. Reconnect successful.\n"),
            count_of(text, "Reconnecting in 10 seconds.") > 0 ? 1 : 0)
      << text;
  EXPECT_EQ(count_of(text, "Qorvane monitor stopped."), 1) << text;
}

}  // namespace
