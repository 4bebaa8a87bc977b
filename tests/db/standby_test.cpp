// The built program reading a streaming standby of the job database, on the real
// clock, while a loader writes on the primary just in time: with the standby's
// replay 90 seconds late, and with its replay paused for three minutes, it raises
// every finding the primary owes, once each, and none that the primary does not
// owe; the configuration check tells a primary from a standby.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "checks/checks.h"
#include "reliability/reliability_util.h"
#include "support/notify_listener.h"
#include "support/wait.h"

namespace {

using namespace reliability;

constexpr int INTERVAL = 5;  // QoMonitorInterval of the program while replay is late
constexpr int BEAT = 20;     // the loader commits at least this often (seconds)
// The standby's wal_receiver_timeout in the cases of a quiet primary: a standby that
// has replayed all it received holds its primary's data up to that long ago.
constexpr int RECEIVER_TIMEOUT = 10;

// Local time of t in the job tables' digit form, cut to len digits.
std::string digits(time_t t, size_t len)
{
  struct tm tm;
  localtime_r(&t, &tm);
  char text[16];
  strftime(text, sizeof(text), "%Y%m%d%H%M%S", &tm);
  return std::string(text, len);
}

// Local minute of t as the sender's arguments show it: "2024/01/15 10:00".
std::string shown(time_t t)
{
  struct tm tm;
  localtime_r(&t, &tm);
  char text[24];
  strftime(text, sizeof(text), "%Y/%m/%d %H:%M", &tm);
  return text;
}

// Sleeps until the wall clock reaches t.
void sleep_until(time_t t)
{
  while (time(nullptr) < t)
    usleep(100000);
}

size_t count_in(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    n++;
  return n;
}

// The value of metric name (with or without labels) in the status file's text; -1 when absent.
double sample(const std::string &prom, const std::string &name)
{
  for (const std::string &head : {"\n" + name + " ", "\n" + name + "{"}) {
    size_t at = prom.find(head);
    if (at == std::string::npos)
      continue;
    at = prom.find(' ', at + 1);
    return at == std::string::npos ? -1 : atof(prom.c_str() + at + 1);
  }
  return -1;
}

// The runs of minute m: JN2 and JN3 loaded, not started.
std::string load_runs_sql(time_t m)
{
  return "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time) VALUES ('JN2', 'S1', '" +
         digits(m, 12) + "'), ('JN3', 'S1', '" + digits(m, 12) + "');\n";
}

// JN2's run of minute m starts 20 seconds after it.
std::string start_run_sql(time_t m)
{
  return "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(m + 20, 14) +
         "' WHERE jobnet_id = 'JN2' AND scheduled_time = '" + digits(m, 12) + "';\n";
}

// The job system's loader on the primary, from minute first on: the runs of minute m
// are written 40 seconds before it, JN2's starts 20 seconds after it, and a heartbeat
// commits at least every BEAT seconds.
class loader {
public:
  loader(const std::string &db, time_t first) : db_(db), next_load_(first), next_start_(first)
  {
    thread_ = std::thread([this] { run(); });
  }
  ~loader()
  {
    stop_ = true;
    thread_.join();
  }

private:
  void run()
  {
    time_t last_beat = 0;
    while (!stop_) {
      const time_t now = time(nullptr);
      std::string sql;
      if (now >= next_load_ - 40) {
        sql += load_runs_sql(next_load_);
        next_load_ += 60;
      }
      if (now >= next_start_ + 20) {
        sql += start_run_sql(next_start_);
        next_start_ += 60;
      }
      if (now - last_beat >= BEAT) {
        sql += "INSERT INTO beat VALUES (now());\n";
        last_beat = now;
      }
      if (!sql.empty())
        pg_psql(db_, sql);
      usleep(200000);
    }
  }

  std::string db_;
  time_t next_load_, next_start_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class Standby : public ::testing::Test {
protected:
  void SetUp() override
  {
    pg_standby();
    dir = make_temp_dir("db-standby");
    script = std::make_unique<recording_script>(dir);
    account_line = program_account_line(dir);
    log = dir + "/program.log";
  }

  void TearDown() override
  {
    stop_program(program);
    pg_standby_psql("postgres", "SELECT pg_wal_replay_resume();\n");
    set_apply_delay(0);
    pg_standby_psql("postgres", "ALTER SYSTEM RESET wal_receiver_timeout;\nSELECT pg_reload_conf();\n");
    pg_psql("postgres", "ALTER SYSTEM RESET autovacuum;\nSELECT pg_reload_conf();\n");
    remove_tree(dir);
  }

  static void set_apply_delay(int seconds)
  {
    pg_standby_psql("postgres", "ALTER SYSTEM SET recovery_min_apply_delay = '" + std::to_string(seconds) +
                                    "s';\nSELECT pg_reload_conf();\n");
  }

  // No commit on the primary but the test's own: no analyze of new tables (autovacuum) meanwhile.
  static void keep_primary_quiet()
  {
    pg_psql("postgres", "ALTER SYSTEM SET autovacuum = off;\nSELECT pg_reload_conf();\n");
  }

  // The standby's wal_receiver_timeout, in force for new sessions once this returns.
  static void set_receiver_timeout(int seconds)
  {
    const std::string value = std::to_string(seconds) + "s";
    pg_standby_psql("postgres", "ALTER SYSTEM SET wal_receiver_timeout = '" + value + "';\nSELECT pg_reload_conf();\n");
    // A reload is taken within moments.
    ASSERT_TRUE(wait_for(1, [&] { return pg_standby_psql("postgres", "SHOW wal_receiver_timeout;\n") == value + "\n"; }));
  }

  // The connection lines of the standby's database db for the role standby_reader,
  // which may read db's tables and nothing more; waits until the standby has it.
  static std::string reader_lines(const std::string &db)
  {
    pg_psql(db, "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'standby_reader') THEN"
                " CREATE ROLE standby_reader LOGIN PASSWORD 'reader pw'; END IF; END $$;\n"
                "GRANT SELECT ON ALL TABLES IN SCHEMA public TO standby_reader;\n");
    // Replayed at once (no apply delay here).
    EXPECT_TRUE(wait_for(1, [&] {
      return pg_standby_psql(db, "SELECT count(*) FROM pg_roles WHERE rolname = 'standby_reader'"
                                 " AND has_table_privilege(oid, 'beat', 'select');\n") == "1\n";
    }));
    return std::regex_replace(
        std::regex_replace(pg_standby_config_lines(db), std::regex("DBUser=[^\n]*"), "DBUser=standby_reader"),
        std::regex("DBPassword=[^\n]*"), "DBPassword=reader pw");
  }

  // Database db on the primary with the schedules: S1 starts JN1 (never loaded), JN2
  // (loaded and started in time) and JN3 (loaded, never started) at every minute of
  // the days around today; the load span is one minute, so that the load check of a
  // minute is made at that minute. JN5, which a case runs once, has an owner too.
  // Waits until the standby has it.
  static void create_job_db(const std::string &db)
  {
    pg_create_db(db);
    pg_psql(db, std::string(EVERY_MINUTE_SQL) +
                    "INSERT INTO qo_jobnet_control_table VALUES ('JN3', 'v1', 1, 'admin'), ('JN5', 'v1', 1, 'admin');\n"
                    "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2'),"
                    " ('S1', 'v1', 'JN3');\n"
                    "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n"
                    "INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', '1');\n"
                    "CREATE TABLE beat (at timestamptz);\n");
    // The standby replays at once here (no apply delay yet).
    ASSERT_TRUE(wait_for(1, [&] {
      return pg_standby_psql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "';\n") == "1\n";
    }));
    // The table beat comes last: once it is there, all of it is.
    ASSERT_TRUE(wait_for(1, [&] { return pg_standby_psql(db, "SELECT count(*) FROM pg_class WHERE relname = 'beat';\n") == "1\n"; }));
  }

  // The minute x whose runs and the five before it are written at once, 10 seconds
  // before x (JN2's started 20 seconds after their minute); the loader takes over from
  // the next minute.
  static time_t write_first_runs(const std::string &db)
  {
    const time_t x = qo_minute_of(time(nullptr)) + 60;
    sleep_until(x - 10);
    std::string sql;
    for (time_t m = x - 300; m <= x; m += 60)
      sql += load_runs_sql(m) + start_run_sql(m);
    pg_psql(db, sql);
    return x;
  }

  std::string config(const std::string &lines, const std::string &more, int interval = INTERVAL) const
  {
    const std::string conf = dir + "/monitor.conf";
    write_file(conf, lines + account_line + "QoMonitorInterval=" + std::to_string(interval) +
                         "\nDebugLevel=3\nLogType=file\nQoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir +
                         "/monitor.pid\nQoSenderScript=" + script->path + "\nQoStatusFile=" + dir + "/monitor.prom\n" +
                         more);
    return conf;
  }

  // Starts the built program on database db of the standby, polling every interval
  // seconds; connecting with lines instead when given.
  void start(const std::string &db, int interval, const std::string &more = "", const std::string &lines = "")
  {
    program = start_program(config(lines.empty() ? pg_standby_config_lines(db) : lines, more, interval));
    ASSERT_GT(program, 0);
  }

  // The cycles the program has completed, from its status file.
  double cycles() const { return sample(read_file(dir + "/monitor.prom"), "qorv_monitor_cycles_total"); }

  // Waits until minute m of key ("1 JN1", "2 JN3") was alerted. The limit is what
  // the test checks (how late a finding may come from a standby), so it takes no
  // margin beyond the one the caller counted in.
  bool alerted(const std::string &key, time_t m, int timeout_sec)
  {
    return wait_within(timeout_sec, [&] { return tally(script->runs()).minutes[key].count(shown(m)) > 0; });
  }

  // Every alert of the run is a true finding, and each minute from the first owed on
  // (load check x, start check x - 1) was alerted exactly once.
  void expect_exact(time_t x)
  {
    const std::vector<alert_args> runs = script->runs();
    const tally t(runs);
    std::string all;
    for (const alert_args &a : runs) {
      for (const std::string &field : a)
        all += field + "|";
      all += "\n";
    }
    EXPECT_EQ(t.other, 0) << all << read_file(log);
    EXPECT_EQ(t.gaps("1 JN1", shown(x)), "") << all;
    EXPECT_EQ(t.gaps("2 JN3", shown(x - 60)), "") << all;
  }

  std::string dir, account_line, log;
  std::unique_ptr<recording_script> script;
  pid_t program = 0;
};

// -t on the primary says so; on a standby whose replay is paused it says how far it
// is behind and that replay is paused, and that a group's lock is that server's
// alone; with the primary down, that the standby has no connection to it.
TEST_F(Standby, TheConfigurationCheckTellsAPrimaryFromAStandby)
{
  const std::string db = "standby_check";
  create_job_db(db);
  run_result r = run_program({QORV_BINARY, "-t", "-c", config(pg_config_lines(db), "")}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nDatabase server: primary\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Database server: standby"), std::string::npos) << r.out;

  // A role with no right beyond its tables, for the standby's check below.
  const std::string reader = reader_lines(db);
  pg_standby_psql("postgres", "SELECT pg_wal_replay_pause();\n");
  pg_psql(db, "INSERT INTO beat VALUES (now() - interval '5 minutes');\n");
  // The commit is received at once, and waits.
  ASSERT_TRUE(wait_for(1, [] {
    return pg_standby_psql("postgres", "SELECT pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn();\n") == "t\n";
  }));
  r = run_program({QORV_BINARY, "-t", "-c", config(pg_standby_config_lines(db), "QoHAGroup=night\n")}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nDatabase server: standby, [0-9]+ seconds behind its primary "
                                                  "\\(replayed up to [-0-9]+ [:0-9]+\\); replay is paused\n")))
      << r.out;
  EXPECT_NE(r.out.find("\nMonitor group 'night': the database server is a standby: the group's lock is that server's "
                       "alone, so every monitor of the group must connect to this same server\n"),
            std::string::npos)
      << r.out;

  // A role without any right beyond its tables reads the same.
  r = run_program({QORV_BINARY, "-t", "-c", config(reader, "")}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nDatabase server: standby, [0-9]+ seconds behind its primary "
                                                  "\\([^)]*\\); replay is paused\n")))
      << r.out;

  // With the primary down the standby has no connection to it, and says so.
  pg_standby_psql("postgres", "SELECT pg_wal_replay_resume();\n");
  pg_server_stop();
  // The receiver ends as the primary closes its connection.
  ASSERT_TRUE(wait_for(1, [] { return pg_standby_psql("postgres", "SELECT count(*) FROM pg_stat_wal_receiver;\n") == "0\n"; }));
  r = run_program({QORV_BINARY, "-t", "-c", config(pg_standby_config_lines(db), "")}, 60);
  pg_server_start();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nDatabase server: standby, [0-9]+ seconds behind its primary "
                                                  "\\([^)]*\\); replay is not paused; no connection to the primary\n")))
      << r.out;
  // The standby tries again every wal_retrieve_retry_interval (5 seconds).
  ASSERT_TRUE(wait_for(5, [] { return pg_standby_psql("postgres", "SELECT count(*) FROM pg_stat_wal_receiver;\n") == "1\n"; }));
}

// A primary that commits nothing, read by a role without any grant beyond its
// tables: the standby has replayed all it received and nothing comes in, so it holds
// the primary's data up to wal_receiver_timeout ago at least. -t says so, and the
// loader's silence (nothing loaded) is alerted no later than that timeout and two
// polls after the primary would alert it (then, caught up, the standby is read as the
// primary is, each poll checking its current minute again).
TEST_F(Standby, AQuietPrimaryIsReadAsCaughtUpWithoutAnyGrant)
{
  const std::string db = "standby_quiet";
  keep_primary_quiet();
  create_job_db(db);
  set_receiver_timeout(RECEIVER_TIMEOUT);
  const std::string reader = reader_lines(db);
  const time_t last_commit = time(nullptr);

  start(db, INTERVAL, "", reader);
  const time_t m = qo_minute_of(time(nullptr)) + 60;
  sleep_until(m);
  // Two polls: the second sees that nothing came in since the first.
  EXPECT_TRUE(wait_for(RECEIVER_TIMEOUT + 1 + 2 * INTERVAL, [&] { return tally(script->runs()).minutes["1 JN1"].count(shown(m)) > 0; }))
      << read_file(log);
  stop_program(program);

  // The last commit is longer ago than the timeout (by the wait above, else here):
  // -t, which asks twice, tells the standby is no further behind than the timeout.
  sleep_until(last_commit + RECEIVER_TIMEOUT + 5);
  run_result r = run_program({QORV_BINARY, "-t", "-c", config(reader, "")}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::smatch lag;
  ASSERT_TRUE(std::regex_search(r.out, lag, std::regex("\nDatabase server: standby, ([0-9]+) seconds behind its "
                                                       "primary \\([^)]*\\); replay is not paused\n")))
      << r.out;
  EXPECT_LE(std::stoi(lag[1]), RECEIVER_TIMEOUT + 2) << r.out;
}

// With an apply delay and the grant (the superuser has it), the standby that has
// replayed all it received holds its idle primary up to its last report; a commit
// after an idle spell, received and waiting for the delay, does not take the lag
// back to the commit before it: the lag stays within the delay, the receiver's
// timeout and two polls.
TEST_F(Standby, AfterAnIdleSpellACommitWaitingForTheApplyDelayDoesNotTakeTheLagBack)
{
  constexpr int DELAY = 20;      // recovery_min_apply_delay
  constexpr int IDLE = 60;       // the primary's idle spell after the delay
  constexpr int POLL = 2;        // QoMonitorInterval
  const std::string db = "standby_idle";
  keep_primary_quiet();
  create_job_db(db);
  set_receiver_timeout(RECEIVER_TIMEOUT);
  set_apply_delay(DELAY);
  start(db, POLL);
  pg_psql(db, "INSERT INTO beat VALUES (now());\n");
  const time_t t0 = time(nullptr);
  const std::string prom = dir + "/monitor.prom";
  // The largest lag the status file shows from..to.
  const auto largest_lag = [&](time_t from, time_t to) {
    sleep_until(from);
    double most = -1;
    while (time(nullptr) < to) {
      most = std::max(most, sample(read_file(prom), "qorv_monitor_standby_lag_seconds"));
      usleep(200000);
    }
    return most;
  };
  // A poll after the apply, and the one after it, which sees nothing new; a margin
  // for slow polls (the bound it holds is well below the idle spell).
  const int settle = DELAY + 2 * POLL + 1;
  const double most = DELAY + RECEIVER_TIMEOUT + 2 * POLL + 10;
  EXPECT_LE(largest_lag(t0 + settle, t0 + DELAY + IDLE), RECEIVER_TIMEOUT + POLL + 10) << read_file(prom);
  pg_psql(db, "INSERT INTO beat VALUES (now());\n");
  const time_t t1 = time(nullptr);
  const double after = largest_lag(t1, t1 + settle);
  EXPECT_GE(after, 0) << read_file(prom);
  EXPECT_LE(after, most) << read_file(log);
  stop_program(program);
  EXPECT_EQ(count_in(read_file(log), "behind its primary, more than"), 0u) << read_file(log);
}

// A monitor of a group started on a standby warns that the group's lock is that
// server's alone, once.
TEST_F(Standby, AGroupOnAStandbyIsWarnedAtTheStart)
{
  const std::string db = "standby_group";
  create_job_db(db);
  start(db, 1, "QoHAGroup=night\n");
  const std::string warning = "Monitor group 'night': the database server is a standby: the group's lock is that "
                              "server's alone, so every monitor of the group must connect to this same server";
  // The warning comes with the first cycle; three more show it is not repeated.
  EXPECT_TRUE(wait_for(1, [&] { return count_in(read_file(log), warning) > 0; })) << read_file(log);
  const double seen = cycles();
  EXPECT_TRUE(wait_for(3, [&] { return cycles() >= seen + 3; })) << read_file(dir + "/monitor.prom");
  stop_program(program);
  EXPECT_EQ(count_in(read_file(log), warning), 1u) << read_file(log);
}

// The standby applies each commit 90 seconds late; the loader writes each run 40
// seconds before its minute. Read at the minute, the standby would show no run: the
// program waits until the standby has replayed the minute, and then raises exactly the
// primary's findings (JN1 not loaded, JN3 not started), each once, nothing of JN2.
TEST_F(Standby, ReplayNinetySecondsLateRaisesEveryTrueFindingOnceAndNoFalseOne)
{
  const std::string db = "standby_late";
  create_job_db(db);
  set_apply_delay(90);
  const time_t x = write_first_runs(db);
  loader load(db, x + 60);
  sleep_until(x + 20);
  start(db, INTERVAL);
  // The findings come at most the lag (the delay and a heartbeat's period), an
  // interval and a margin after the primary owes them: the start check of minute m
  // after m + 60 seconds, the load check at m.
  const int bound = 90 + BEAT + INTERVAL + 30;
  EXPECT_TRUE(alerted("1 JN1", x + 120, static_cast<int>(x + 120 + bound - time(nullptr))));
  EXPECT_TRUE(alerted("2 JN3", x + 60, static_cast<int>(x + 120 + bound - time(nullptr))));
  // Two more polls, so that a finding raised twice would show.
  sleep(2 * INTERVAL);
  stop_program(program);
  expect_exact(x);
  EXPECT_TRUE(std::regex_search(read_file(dir + "/monitor.prom"), std::regex("\nqorv_monitor_database_standby\\{[^}]*\\} 1\n")));
}

// Replay is paused for three minutes while the loader goes on: the program raises
// nothing for the minutes the standby has not replayed, says once that it is behind
// because replay is paused, and after the resume raises the findings of those
// minutes, each once, and says that it has caught up. A run of a paused minute that
// started after its deadline but before the resume is alerted as not started, once,
// as the primary's poll at its deadline would have; the follow-up is off here, so no
// alert 3 closes it. The program polls every minute here: a caught-up standby is
// read as the primary is, and below a minute a poll checks its current minute again,
// as on the primary.
TEST_F(Standby, ReplayPausedForThreeMinutesDelaysTheFindingsAndSaysWhy)
{
  const std::string db = "standby_paused";
  create_job_db(db);
  const time_t x = write_first_runs(db);
  loader load(db, x + 60);
  sleep_until(x + 20);
  // The service manager's status line, through a socket of the test's own.
  notify_listener manager("@qorv-standby-" + std::to_string(getpid()));
  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  start(db, 60, "QoStandbyMaxLag=60\n");
  unsetenv("NOTIFY_SOCKET");
  sleep_until(x + 60);
  pg_standby_psql("postgres", "SELECT pg_wal_replay_pause();\n");
  // JN5's run of x + 120 is loaded in time and starts at x + 210, after its deadline
  // (x + 180: QoRunShiftTime 0) and after the poll at about x + 200 that checks it on
  // the primary.
  const time_t late = x + 120;
  pg_psql(db, "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time) VALUES ('JN5', 'S1', '" +
                  digits(late, 12) + "');\n");
  sleep_until(late + 90);
  pg_psql(db, "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(late + 90, 14) +
                  "' WHERE jobnet_id = 'JN5';\n");
  sleep_until(x + 240);
  std::vector<alert_args> before_resume = script->runs();
  const std::string log_before = read_file(log);
  const std::string prom_before = read_file(dir + "/monitor.prom");
  pg_standby_psql("postgres", "SELECT pg_wal_replay_resume();\n");
  // The poll at x + 260 checks what the pause held back.
  EXPECT_TRUE(alerted("1 JN1", x + 240, static_cast<int>(x + 260 + 60 - time(nullptr))));
  EXPECT_TRUE(alerted("2 JN3", x + 180, 30));
  EXPECT_TRUE(alerted("2 JN5", late, 30));
  EXPECT_TRUE(wait_for(60, [&] { return count_in(read_file(log), "has caught up") > 0; }));
  stop_program(program);
  // At the poll of x + 200 the standby held its primary up to about x + 60: the
  // minutes after it (the look-ahead minutes to x + 180, the start windows to x + 140)
  // were pending, and the status line showed the lag.
  EXPECT_GE(sample(prom_before, "qorv_monitor_coverage_pending_seconds"), 4 * 60) << prom_before;
  EXPECT_GE(sample(prom_before, "qorv_monitor_standby_lag_seconds"), 120) << prom_before;
  std::string lines;
  for (notify_message m; manager.next(&m, 0);)
    lines += m.text + "\n";
  EXPECT_TRUE(std::regex_search(lines, std::regex("; database is a standby, lag (1[2-9][0-9]|[2-9][0-9][0-9]) s")))
      << lines;
  expect_exact(x);
  const tally t(script->runs());
  EXPECT_EQ(t.count("2 JN5"), 1u);
  EXPECT_EQ(t.gaps("2 JN5", shown(late)), "");
  // Nothing of the minutes past the pause came before the resume.
  const tally paused(before_resume);
  for (const char *key : {"1 JN1", "2 JN3", "2 JN5"}) {
    if (paused.minutes.count(key) != 0) {
      EXPECT_EQ(paused.minutes.at(key).count(shown(x + 120)), 0u) << key;
    }
  }
  EXPECT_EQ(count_in(log_before, "behind its primary, more than QoStandbyMaxLag 60 seconds, replay is paused: the minutes "
                                 "it has not replayed yet are checked once it has"),
            1u)
      << log_before;
  EXPECT_EQ(count_in(read_file(log), "database server (a standby) has caught up"), 1u) << read_file(log);
}

}  // namespace
