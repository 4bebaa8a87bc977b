// Faults that used to stall the worker without a word: a server that falls silent
// behind a loopback proxy, and a sender script that hangs. The running worker
// gives each up within its limit, says so in the log, makes up no finding, and
// goes on cycling.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/idle.h"
#include "alerts/sender.h"
#include "reliability_util.h"
#include "support/tcp_proxy.h"

namespace {

using namespace reliability;

const std::string DB = "rel_stall";

// After EVERY_MINUTE_SQL: S1 starts JN1 and JN2 at every minute of 15 January 2024;
// JN2 was loaded for 10:59, JN1 was not. Every cycle at 10:00:30 raises NOT_LOADED only.
const char *const JOBS_SQL = R"sql(
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2');
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES
  ('JN2', 'S1', '202401151059', '0');
)sql";
const alert_args NOT_LOADED{"1", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:59", ""};

time_t fixed_wall() { return local_instant(2024, 1, 15, 10, 0, 30); }

class Stall : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    monitor_log_open();
    pg_create_db(DB);
    pg_psql(DB, std::string(EVERY_MINUTE_SQL) + JOBS_SQL);
    mrl_db_retry_wait = 1;
    proxy = new tcp_proxy(pg_cluster().host, pg_cluster().port);
  }

  static void TearDownTestSuite()
  {
    delete proxy;
    proxy = nullptr;
  }

  void SetUp() override
  {
    dir = make_temp_dir("reliability-stall");
    script = std::make_unique<recording_script>(dir);
    CONFIG_SENDER_SCRIPT = script->path.data();
    CONFIG_QOMONITOR_INTERVAL = 1;
    CONFIG_DB_TIMEOUT = 2;
    pg_use_db(DB);
    CONFIG_DBPORT = proxy->port();
  }

  void TearDown() override
  {
    if (worker > 0)
      stop_worker(worker);
    proxy->resume();
    CONFIG_SENDER_SCRIPT = nullptr;
    remove_tree(dir);
  }

  void start()
  {
    worker = start_worker([] { qo_cycle_clocks.wall = fixed_wall; });
    ASSERT_GT(worker, 0);
  }

  bool only_not_loaded() const
  {
    const std::vector<alert_args> runs = script->runs();
    return std::all_of(runs.begin(), runs.end(), [](const alert_args &a) { return a == NOT_LOADED; });
  }

  static inline tcp_proxy *proxy = nullptr;
  std::string dir;
  std::unique_ptr<recording_script> script;
  pid_t worker = 0;
};

TEST_F(Stall, ASilentServerIsGivenUpWithinDBTimeoutAndMakesUpNoFinding)
{
  start();
  ASSERT_TRUE(wait_until([&] { return script->runs().size() >= 2; }, 20)) << monitor_log_since(0);

  const size_t mark = monitor_log_mark();
  proxy->hold();
  const int64_t held = mrl_monotonic_ns();
  // A cycle begins within a second; its statement is given up after DBTimeout 2
  // and its grace of 2 seconds.
  const std::string given_up = "no answer from the server for 4 seconds (DBTimeout 2); the connection is closed";
  ASSERT_TRUE(wait_until([&] { return count_of(monitor_log_since(mark), given_up) == 1; }, 8))
      << monitor_log_since(mark);
  EXPECT_LT(static_cast<double>(mrl_monotonic_ns() - held) / 1e9, 7);
  ASSERT_TRUE(wait_until([&] { return count_of(monitor_log_since(mark), "within DBTimeout (2 seconds)") >= 1; }, 6))
      << monitor_log_since(mark);
  const size_t before = script->runs().size();
  proxy->resume();
  ASSERT_TRUE(wait_until([&] { return script->runs().size() >= before + 2; }, 20)) << monitor_log_since(mark);
  EXPECT_TRUE(running(worker));

  const std::string log = monitor_log_since(mark);
  EXPECT_GE(count_of(log, "[WARN] Database is down. Reconnecting in 1 seconds.\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database started. Reconnect successful.\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database retrying is succeed!\n"), 1) << log;
  // The statement that met the silence was repeated, not taken as "no run loaded".
  EXPECT_TRUE(only_not_loaded());
}

TEST_F(Stall, AHangingSenderIsEndedAndTheCyclesGoOn)
{
  CONFIG_SENDER_TIMEOUT = 1;
  qo_sender_kill_wait = 1;
  // The first run hangs; every later one records its alert.
  std::string hangs_once = dir + "/hangs-once.sh";
  write_file(hangs_once,
             "#!/bin/sh\nif mkdir '" + dir + "/hung' 2>/dev/null; then sleep 300; fi\nexec '" + script->path + "' \"$@\"\n",
             0755);
  CONFIG_SENDER_SCRIPT = hangs_once.data();
  const size_t mark = monitor_log_mark();
  start();
  CONFIG_SENDER_TIMEOUT = 60;
  qo_sender_kill_wait = 5;
  ASSERT_TRUE(wait_until([&] { return script->runs().size() >= 3; }, 20)) << monitor_log_since(mark);
  EXPECT_TRUE(running(worker));

  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[ERROR] In qo_sender() the sender script of alert 1 for jobnet_id 'JN1' on schedule_time "
                          "'202401151059' ran longer than QoSenderTimeout 1 seconds; it was ended after 1 seconds\n"),
            1)
      << log;
  EXPECT_TRUE(only_not_loaded());
}

}  // namespace
