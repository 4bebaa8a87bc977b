// The one-shot check (--once, --at) of the built program against the test cluster:
// the findings of one minute and window and no other, the summary line and exit
// status of each outcome, no sender run and no file written.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/tcp_proxy.h"

namespace {

const std::string DB = "once_jobs";
const std::string ZONE = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";

// S1 starts JN1 (never loaded) and JN2 (loaded) at every minute of 15 January 2024.
// JN3 did not start its runs of 09:58 and 09:59, JN4 started its run of 09:59.
const char *const JOBS_SQL = R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);
INSERT INTO qo_schedule_detail_table
  SELECT 'S1', 'v1', lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'CAL1'
  FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2');
INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v1', 1, 'admin');
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES
  ('JN2', 'S1', '202401151059', '0'), ('JN3', 'S1', '202401150958', '0'), ('JN3', 'S1', '202401150959', '0'),
  ('JN4', 'S1', '202401150959', '20240115095912');
)sql";


class Once : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    pg_create_db(DB);
    pg_psql(DB, JOBS_SQL);
    pg_create_db("once_no_days");
    pg_psql("once_no_days", "DROP TABLE qo_calendar_detail_table;");
  }

  void SetUp() override
  {
    dir = make_temp_dir("once");
    write_file(dir + "/sender", "#!/bin/sh\ntouch '" + dir + "/sent'\n", 0755);
  }
  void TearDown() override { remove_tree(dir); }

  // Every file a running monitor writes is named in dir; none may appear.
  std::string config(const std::string &db_lines) const
  {
    std::string text = db_lines + "QoPidFile=" + dir + "/monitor.pid\nQoLogFile=" + dir + "/monitor.log\n" +
                       "QoStateFile=" + dir + "/monitor.state\nQoStatusFile=" + dir + "/monitor.prom\n" +
                       "QoSenderScript=" + dir + "/sender\nDBTimeout=3\n";
    if (geteuid() == 0)
      text += "QoExecutionUser=nobody\n";
    return text;
  }

  run_result once(const std::vector<std::string> &args, const std::string &conf_text)
  {
    const std::string conf = dir + "/monitor.conf";
    write_file(conf, conf_text, 0644);
    std::vector<std::string> argv = {QORV_BINARY, "-c", conf};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 60, {ZONE});
  }

  // Nothing but the configuration (and what the test put there) in dir.
  void expect_nothing_written(const std::vector<std::string> &allowed = {}) const
  {
    for (const char *name : {"monitor.pid", "monitor.log", "monitor.state", "monitor.prom", "sent"}) {
      bool expected = false;
      for (const std::string &a : allowed)
        expected = expected || a == name;
      if (!expected) {
        EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << name << " was written";
      }
    }
  }

  std::string dir;
};

TEST_F(Once, FindingsOfThatMinuteAndWindowOnly)
{
  const run_result r = once({"--once", "--at", "2024-01-15 10:00"}, config(pg_config_lines(DB)));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out,
            "QORV CRITICAL - 2 findings at 2024/01/15 10:00 (load check of 2024/01/15 10:59, start window 2024/01/15 "
            "09:58:01 to 2024/01/15 09:59:00): 1 not loaded, 1 not started | findings=2 not_loaded=1 not_started=1\n"
            "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1' can not be not loaded on schedule_time '202401151059'. "
            "calendar_id: CAL1, schedule_id: S1, user_name: admin\n"
            "[QOMONITOR200002] In qo_sender() jobnet_id 'JN3' can not be not run on schedule time '202401150959'. "
            "calendar_id: CAL1, schedule_id: S1, user_name: \n");
  EXPECT_EQ(r.err, "");
  expect_nothing_written();

  // A day the calendar does not list, and no run in the window.
  const run_result quiet = once({"--at=2024-01-16 10:00", "--once"}, config(pg_config_lines(DB)));
  EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, "QORV OK - no findings at 2024/01/16 10:00 (load check of 2024/01/16 10:59, start window "
                       "2024/01/16 09:58:01 to 2024/01/16 09:59:00) | findings=0 not_loaded=0 not_started=0\n");
  expect_nothing_written();
}

TEST_F(Once, ACheckThatCannotCompleteIsUnknown)
{
  const std::string unreachable = "DBHost=127.0.0.1\nDBPort=" + std::to_string(free_loopback_port()) +
                                  "\nDBName=x\nDBUser=x\n";
  struct unknown_case {
    const char *why;
    std::vector<std::string> args;
    std::string conf;
    std::string summary;  // the start of the only line on standard output
  };
  const unknown_case cases[] = {
      {"database unreachable", {"--once"}, config(unreachable), "QORV UNKNOWN - database unreachable: "},
      {"a failed statement", {"--once"}, config(pg_config_lines("once_no_days")),
       "QORV UNKNOWN - the load check failed: type \"qo_calendar_detail_table\" does not exist\n"},
      {"a bad configuration", {"--once"}, config(pg_config_lines(DB)) + "DBPort=x\n",
       "QORV UNKNOWN - the configuration file cannot be used (see the message above)\n"},
      {"a date that does not exist", {"--at", "2024-02-30 10:00"}, config(pg_config_lines(DB)),
       "QORV UNKNOWN - --at wants a local time as YYYY-MM-DD HH:MM, not \"2024-02-30 10:00\"\n"},
      {"an hour the spring change skips", {"--at", "2024-03-31 02:30"}, config(pg_config_lines(DB)),
       "QORV UNKNOWN - --at wants a local time as YYYY-MM-DD HH:MM, not \"2024-03-31 02:30\"\n"},
      {"another layout", {"--at", "15.01.2024 10:00"}, config(pg_config_lines(DB)),
       "QORV UNKNOWN - --at wants a local time as YYYY-MM-DD HH:MM, not \"15.01.2024 10:00\"\n"},
      {"no time", {"--at", "2024-01-15"}, config(pg_config_lines(DB)),
       "QORV UNKNOWN - --at wants a local time as YYYY-MM-DD HH:MM, not \"2024-01-15\"\n"},
  };
  for (const unknown_case &c : cases) {
    SCOPED_TRACE(c.why);
    const run_result r = once(c.args, c.conf);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.summary, 0), 0U) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    expect_nothing_written();
  }
}

// A session dropped or silent right after its login, during its set-up: UNKNOWN
// within DBTimeout and a margin, not a wait for ever.
TEST_F(Once, ASessionLostDuringItsSetUpIsUnknown)
{
  const pg_cluster_info &c = pg_cluster();
  tcp_proxy proxy(c.host, c.port);
  const std::string lines = "DBHost=127.0.0.1\nDBPort=" + std::to_string(proxy.port()) + "\nDBName=" + DB +
                            "\nDBUser=" + c.user + "\nDBPassword=" + c.password + "\n";
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent after the login" : "closed after the login");
    proxy.after_login(silent);
    const auto began = std::chrono::steady_clock::now();
    // DBTimeout 3 (config): the statement's wait is about twice that.
    const run_result r = once({"--once", "--at", "2024-01-15 10:00"}, config(lines));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("QORV UNKNOWN - database unreachable: the session was lost during its set-up: ", 0), 0U)
        << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_LT(took, 3 * 2 + 10);
    expect_nothing_written();
  }
}

TEST_F(Once, RunsBesideARunningMonitor)
{
  // A running monitor holds its pid file locked; the check neither needs nor touches it.
  const std::string pid_file = dir + "/monitor.pid";
  write_file(pid_file, "4242");
  const int fd = open(pid_file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  const run_result r = once({"--once", "--at", "2024-01-15 10:00"}, config(pg_config_lines(DB)));
  close(fd);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(read_file(pid_file), "4242");
  expect_nothing_written({"monitor.pid"});
}

}  // namespace
