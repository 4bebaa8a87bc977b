// The follow-up of raised findings, end to end: the built program against a real
// server on the real clock, polling every second. A run that raised alert 2 and
// starts late raises alert 3 once, across a restart from the state file too; a
// jobnet that raised alert 1 and is loaded late raises alert 4 once; with
// QoFollowUpTime=0 nothing of this happens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "reliability_util.h"
#include "support/wait.h"

namespace {

using namespace reliability;

// Local time of t as the sender's arguments show it: "2024/01/15 10:00[:30]".
std::string shown(time_t t, bool seconds)
{
  struct tm tm;
  localtime_r(&t, &tm);
  char text[24];
  strftime(text, sizeof(text), seconds ? "%Y/%m/%d %H:%M:%S" : "%Y/%m/%d %H:%M", &tm);
  return text;
}

// The runs of alert id, in order.
std::vector<alert_args> of_alert(const std::vector<alert_args> &runs, const std::string &id)
{
  std::vector<alert_args> out;
  for (const alert_args &a : runs)
    if (!a.empty() && a[0] == id)
      out.push_back(a);
  return out;
}

// The jobnets of the runs, in order.
std::vector<std::string> jobnets(const std::vector<alert_args> &runs)
{
  std::vector<std::string> out;
  for (const alert_args &a : runs)
    out.push_back(a.size() > 3 ? a[3] : "?");
  return out;
}

class FollowUp : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir = make_temp_dir("reliability-followup");
    script = std::make_unique<recording_script>(dir);
    account_line = program_account_line(dir);
    log = dir + "/program.log";
    state = dir + "/monitor.state";
  }

  void TearDown() override
  {
    stop();
    remove_tree(dir);
  }

  // Starts the built program on db with QoFollowUpTime minutes and further lines.
  void start(const std::string &db, int follow_up_minutes, const std::string &more = "")
  {
    const std::string conf = dir + "/monitor.conf";
    write_file(conf, pg_config_lines(db) + account_line + "QoMonitorInterval=" + std::to_string(INTERVAL) + "\nDebugLevel=4\nLogType=file\n" +
                         "QoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir + "/monitor.pid\n" +
                         "QoSenderScript=" + script->path + "\nQoStateFile=" + state + "\nQoStatusFile=" + dir +
                         "/monitor.prom\nQoFollowUpTime=" + std::to_string(follow_up_minutes) + "\n" + more);
    program = fork();
    if (program == 0) {
      exec_program(conf);
    }
    ASSERT_GT(program, 0);
  }

  void stop()
  {
    if (program <= 0)
      return;
    kill(program, SIGTERM);
    int status;
    waitpid(program, &status, 0);
    program = 0;
  }

  // Waits until the program has raised count alerts of id: the cycle that finds
  // them, the one after when the change came in the middle of one, the sender's
  // run (and the outbox's delivery, where it is on) and a cycle to spare.
  bool raised(const std::string &id, size_t count)
  {
    return wait_for(4 * INTERVAL, [&] { return of_alert(script->runs(), id).size() >= count; });
  }

  // A few more cycles, for what should not come. Short on purpose: what it shows
  // is an absence, and a slower program only makes it cover fewer cycles.
  void more_cycles() { sleep(3 * INTERVAL); }

  static constexpr int INTERVAL = 1;  // QoMonitorInterval, seconds

  std::string dir, account_line, log, state;
  std::unique_ptr<recording_script> script;
  pid_t program = 0;
};

// Runs scheduled at minute m of jobnets that show calendar CAL1 and owner admin:
// JN3, JN5 and JN6 not started, JN4 started within its grace. The state file says
// that the start check was done up to ten minutes ago, so the first cycle looks at m.
std::string late_start_db(const std::string &name, time_t m)
{
  pg_create_db(name);
  pg_psql(name, std::string(EVERY_MINUTE_SQL) +
                    "INSERT INTO qo_jobnet_control_table VALUES ('JN3', 'v1', 1, 'admin'), ('JN4', 'v1', 1, 'admin'),"
                    " ('JN5', 'v1', 1, 'admin'), ('JN6', 'v1', 1, 'admin');\n"
                    "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES"
                    " ('JN3', 'S1', '" + digits(m, 12) + "', '0'), ('JN4', 'S1', '" + digits(m, 12) + "', '" +
                    digits(m + 30, 14) + "'), ('JN5', 'S1', '" + digits(m, 12) + "', '0'), ('JN6', 'S1', '" +
                    digits(m, 12) + "', '0');\n");
  return name;
}

std::string start_state(time_t now)
{
  return "version 1\nstart " + std::to_string(now - 600) + "\n";
}

TEST_F(FollowUp, ALateStartRaisesAlertThreeOnceAcrossARestart)
{
  const time_t now = time(nullptr);
  const time_t m = now - now % 60 - 240;
  const std::string db = late_start_db("rel_followup_start", m);
  write_file(state, start_state(now), 0666);

  start(db, 5);
  ASSERT_TRUE(raised("2", 3)) << read_file(log);
  // JN3 starts two minutes late while the monitor runs.
  pg_psql(db, "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(m + 120, 14) +
                  "' WHERE jobnet_id = 'JN3';\n");
  ASSERT_TRUE(raised("3", 1)) << read_file(log);
  more_cycles();
  stop();
  EXPECT_NE(read_file(state).find("\nfinding 2 "), std::string::npos) << read_file(state);

  // JN6 starts while the monitor is stopped; the restart still closes it.
  pg_psql(db, "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(m + 180, 14) +
                  "' WHERE jobnet_id = 'JN6';\n");
  start(db, 5);
  ASSERT_TRUE(raised("3", 2)) << read_file(log);
  more_cycles();
  const std::string status = read_file(dir + "/monitor.prom");
  stop();

  const std::vector<alert_args> runs = script->runs();
  // Alert 2 once for each run not started in its grace (the state file keeps the
  // restart from raising them again), never for JN4; alert 3 once for each late start.
  EXPECT_EQ(jobnets(of_alert(runs, "2")), (std::vector<std::string>{"JN3", "JN5", "JN6"})) << read_file(log);
  const std::vector<alert_args> late = of_alert(runs, "3");
  ASSERT_EQ(jobnets(late), (std::vector<std::string>{"JN3", "JN6"})) << read_file(log);
  EXPECT_EQ(late[0], (alert_args{"3", "CAL1", "S1", "JN3", "admin", shown(m, false), shown(m + 120, true)}));
  EXPECT_EQ(late[1], (alert_args{"3", "CAL1", "S1", "JN6", "admin", shown(m, false), shown(m + 180, true)}));
  EXPECT_EQ(runs.size(), 5U) << "no other alert";
  const std::string text = read_file(log);
  EXPECT_EQ(count_of(text, "[ERROR] [QOMONITOR200003] In qo_sender() jobnet_id 'JN3' start time '" + digits(m + 120, 14) +
                               "' is late than schedule time '" + digits(m, 12) + "'\n"),
            1)
      << text;
  EXPECT_NE(text.find("state file " + state + ": 2 findings followed"), std::string::npos) << text;
  // The second run closed one and follows JN5 still.
  // The status file names the monitor after its configuration file (monitor.conf).
  EXPECT_NE(status.find("\nqorv_monitor_findings_closed_total{name=\"monitor\",code=\"QOMONITOR200003\"} 1\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\nqorv_monitor_followed_findings{name=\"monitor\"} 1\n"), std::string::npos) << status;
  const std::string followed = read_file(state);
  EXPECT_EQ(followed.find("version 2\n"), followed.find('\n') + 1) << followed;
  EXPECT_NE(followed.find(" JN5 " + digits(m, 12) + " 0 CAL1 admin\n"), std::string::npos) << followed;
  EXPECT_EQ(followed.find(" JN6 "), std::string::npos) << followed;
}

TEST_F(FollowUp, WithoutAFollowUpTimeALateStartRaisesNothing)
{
  const time_t now = time(nullptr);
  const time_t m = now - now % 60 - 240;
  const std::string db = late_start_db("rel_followup_none", m);
  write_file(state, start_state(now), 0666);

  start(db, 0);
  ASSERT_TRUE(raised("2", 3)) << read_file(log);
  pg_psql(db, "UPDATE qo_run_jobnet_summary_table SET start_time = '" + digits(m + 120, 14) + "';\n");
  more_cycles();
  stop();
  EXPECT_EQ(script->runs().size(), 3U) << read_file(log);
  EXPECT_EQ(access((state + ".followup").c_str(), F_OK), -1) << "no follow-up file";
}

// With the outbox on (QoSenderRetryTime), alert 4 goes the way of every alert:
// through the outbox and its delivery.
TEST_F(FollowUp, ALateLoadRaisesAlertFourOnceForItsMinuteOnlyThroughTheOutbox)
{
  const std::string db = "rel_followup_load";
  pg_create_db(db);
  pg_psql(db, std::string(EVERY_MINUTE_SQL) + "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');\n" +
                  "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");
  unlink(state.c_str());

  start(db, 5, "QoSenderRetryTime=60\n");
  ASSERT_TRUE(raised("1", 1)) << read_file(log);
  const std::string minute = script->runs()[0][5];  // "2024/01/15 10:59"
  const std::string minute_digits = minute.substr(0, 4) + minute.substr(5, 2) + minute.substr(8, 2) +
                                    minute.substr(11, 2) + minute.substr(14, 2);
  pg_psql(db, "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time) VALUES ('JN1', 'S1', '" +
                  minute_digits + "');\n");
  ASSERT_TRUE(raised("4", 1)) << read_file(log);
  more_cycles();
  stop();

  const std::vector<alert_args> loaded = of_alert(script->runs(), "4");
  ASSERT_EQ(loaded.size(), 1U) << read_file(log);
  EXPECT_EQ(loaded[0], (alert_args{"4", "CAL1", "S1", "JN1", "admin", minute, ""}));
  const std::string text = read_file(log);
  EXPECT_EQ(count_of(text, "[ERROR] [QOMONITOR200004] In qo_sender() jobnet_id 'JN1' was loaded late for schedule_time '" +
                               minute_digits + "'. calendar_id: CAL1, schedule_id: S1, user_name: admin\n"),
            1)
      << text;
}

}  // namespace
