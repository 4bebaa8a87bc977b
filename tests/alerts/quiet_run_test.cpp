// Quiet windows in the built program against a real server at the default interval:
// a window over some minutes of a pattern of jobnets, a planned stop caught up in
// silence, a window and a bad line added to the file of a running monitor, and the
// follow-up: a quiet finding is never followed, a finding raised before a window is
// closed in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "reliability/reliability_util.h"
#include "support/notify_listener.h"
#include "support/wait.h"

using namespace reliability;

namespace {

// Instant t in local time as the quiet file writes it ("2024-01-15T10:00"), as the
// sender script gets it ("2024/01/15 10:00") and as the alert line shows it ("202401151000").
std::string file_time(time_t t)
{
  struct tm tm;
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M", &tm);
  return text;
}
std::string shown_time(time_t t)
{
  std::string text = file_time(t);
  text[4] = text[7] = '/';
  text[10] = ' ';
  return text;
}
std::string digits_time(time_t t)
{
  std::string text = file_time(t);
  for (const char c : {'-', 'T', ':'})
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
  return text;
}

class QuietRun : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // S1 starts PAY1, PAY2 and OTHER every minute of yesterday, today and tomorrow;
    // none is ever loaded.
    cluster_set_up(DB, std::string(EVERY_MINUTE_SQL) +
                           "INSERT INTO qo_jobnet_control_table VALUES ('PAY1', 'v1', 1, 'pay'), ('PAY2', 'v1', 1, 'pay'),"
                           " ('OTHER', 'v1', 1, 'ops');"
                           "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'PAY1'), ('S1', 'v1', 'PAY2'),"
                           " ('S1', 'v1', 'OTHER');"
                           "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";");
  }

  void SetUp() override
  {
    dir = make_temp_dir("quiet-run");
    script = std::make_unique<recording_script>(dir);
    log = dir + "/program.log";
    state = dir + "/monitor.state";
    quiet = dir + "/quiet";
    status = dir + "/monitor.prom";
    conf = dir + "/monitor.conf";
    write_file(quiet, "# nothing planned\n");
    // The default interval; the look-ahead is the load span (60) less one minute.
    write_file(conf, pg_config_lines(DB) + program_account_line(dir) + "DebugLevel=3\nLogType=file\nQoLogFile=" + log +
                         "\nLogFileSize=0\nQoPidFile=" + dir + "/monitor.pid\nQoSenderScript=" + script->path +
                         "\nQoStateFile=" + state + "\nQoStatusFile=" + status + "\nQoQuietFile=" + quiet + "\n");
  }

  void TearDown() override
  {
    if (program > 0)
      stop();
    remove_tree(dir);
    // The runs a test added; the schedule stays for the next.
    pg_psql(DB, "DELETE FROM qo_run_jobnet_summary_table;");
  }

  // Starts the program in the foreground; with state, that state file is put in
  // place just before, so that the program finds it as it starts.
  void start(const std::string &state_text = "", const std::string &notify_socket = "")
  {
    unlink(state.c_str());
    unlink(status.c_str());
    if (!state_text.empty())
      write_file(state + ".next", state_text, 0666);
    fflush(nullptr);
    program = fork();
    if (program == 0) {
      if (!state_text.empty())
        rename((state + ".next").c_str(), state.c_str());
      if (!notify_socket.empty())
        setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
      exec_program(conf);
    }
  }

  // Waits for the end of cycle n: the state file the program writes in it, and the
  // status file it writes after it. The first cycle begins as the program starts and
  // takes its statements, each bounded by DBTimeout; each later one comes an interval
  // after the one before.
  void cycle(int n)
  {
    ASSERT_TRUE(wait_for(DB_TIMEOUT + (n - 1) * INTERVAL,
                         [&] {
                           return read_file(state).find("# qorv_monitor state") == 0 &&
                                  read_file(status).find("qorv_monitor_cycles_total{name=\"monitor\"} " +
                                                         std::to_string(n) + "\n") != std::string::npos;
                         }))
        << read_file(log);
  }
  void first_cycle() { cycle(1); }

  void stop()
  {
    kill(program, SIGTERM);
    int st;
    waitpid(program, &st, 0);
    program = 0;
  }

  // The minutes alerted to the sender script for jobnet (alert 1, or alert), as shown.
  std::set<std::string> sent(const std::string &jobnet, const char *alert = "1") const
  {
    std::set<std::string> minutes;
    for (const alert_args &a : script->runs())
      if (a.size() == 7 && a[0] == alert && a[3] == jobnet)
        minutes.insert(a[5]);
    return minutes;
  }

  // The quiet line of alert 1 for jobnet at minute t, up to the alert's schedule_time.
  static std::string quiet_line(const std::string &window, const std::string &jobnet, time_t t)
  {
    return "[INFO] quiet (" + window + "): [QOMONITOR200001] In qo_sender() jobnet_id '" + jobnet +
           "' can not be not loaded on schedule_time '" + digits_time(t) + "'.";
  }

  // A state file of a monitor whose load check last completed for the look-ahead
  // minute last_ahead, in the file's documented form.
  static std::string state_checked_up_to(time_t last_ahead)
  {
    return "version 1\nload " + std::to_string(last_ahead) + "\nstart " + std::to_string(last_ahead - 59 * 60) + "\n";
  }

  static constexpr const char *DB = "quiet_run";
  static constexpr int INTERVAL = 60;    // QoMonitorInterval, the default
  static constexpr int DB_TIMEOUT = 30;  // DBTimeout, the default
  std::unique_ptr<recording_script> script;
  std::string dir, log, state, quiet, status, conf;
  pid_t program = 0;
};

TEST_F(QuietRun, AWindowHoldsItsMinutesForItsJobnetsOnly)
{
  // Five look-ahead minutes m[1] to m[5] to catch up at the first cycle (four missed
  // and the current one; a sixth when the minute turns meanwhile). The window holds
  // m[2] to m[4] for PAY*.
  const time_t now = time(nullptr);
  time_t m[6];
  m[0] = now + 59 * 60 - now % 60 - 5 * 60;
  for (int k = 1; k <= 5; k++)
    m[k] = m[0] + k * 60;
  write_file(quiet, "# the payroll's loader is stopped\n\nfrom=" + file_time(m[2]) + " until=" + file_time(m[5]) +
                        " jobnet=PAY* reason=payroll upgrade, change 4711\n");
  start(state_checked_up_to(m[0]));
  first_cycle();
  stop();

  const std::string text = read_file(log);
  for (const char *jobnet : {"PAY1", "PAY2"}) {
    SCOPED_TRACE(jobnet);
    const std::set<std::string> minutes = sent(jobnet);
    for (int k = 1; k <= 5; k++) {
      const bool held = k >= 2 && k <= 4;
      EXPECT_EQ(minutes.count(shown_time(m[k])), held ? 0u : 1u) << shown_time(m[k]) << "\n" << text;
      EXPECT_EQ(count_of(text, quiet_line("window of line 3: payroll upgrade, change 4711", jobnet, m[k])), held ? 1 : 0)
          << text;
      EXPECT_EQ(count_of(text, "[ERROR] [QOMONITOR200001] In qo_sender() jobnet_id '" + std::string(jobnet) +
                                   "' can not be not loaded on schedule_time '" + digits_time(m[k]) + "'"),
                held ? 0 : 1);
    }
  }
  const std::set<std::string> other = sent("OTHER");
  for (int k = 1; k <= 5; k++)
    EXPECT_EQ(other.count(shown_time(m[k])), 1u) << shown_time(m[k]);
  EXPECT_EQ(count_of(text, "[INFO] quiet ("), 6) << text;
  const std::string metrics = read_file(status);
  EXPECT_NE(metrics.find("qorv_monitor_quiet_findings_total{name=\"monitor\",code=\"QOMONITOR200001\"} 6\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("qorv_monitor_quiet_window_active{name=\"monitor\"} 0\n"), std::string::npos) << metrics;
}

TEST_F(QuietRun, APlannedStopCoveredByAWindowCatchesUpInSilence)
{
  start();
  first_cycle();
  stop();
  // The stop lasts three minutes: the state file as the program left it, each
  // instant three minutes earlier. While it is stopped, a window for every jobnet
  // is written from the stop's first minute until its end plus the load span (and
  // ten minutes more, for a minute that turns meanwhile): alert 1 of a minute is
  // raised a load span before it is due. A run of PAY1 in the stop never started.
  std::string left = read_file(state);
  const size_t at = left.find("\nload ") + 6;
  const time_t last = static_cast<time_t>(std::stoll(left.substr(at)));
  const time_t stopped = last - 59 * 60 - 180, not_started = stopped + 60;
  pg_psql(DB, "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)"
              " VALUES ('PAY1', 'S1', '" + digits_time(not_started) + "', '0');");
  script->clear();
  const size_t mark = read_file(log).size();
  write_file(quiet, "from=" + file_time(stopped) + " until=" + file_time(last + 600) + " reason=planned stop\n");
  start(state_checked_up_to(last - 180));
  first_cycle();
  stop();

  const std::string text = read_file(log).substr(mark);
  EXPECT_TRUE(script->runs().empty()) << text;
  for (const char *jobnet : {"PAY1", "PAY2", "OTHER"})
    for (time_t t = last - 120; t <= last; t += 60)
      EXPECT_EQ(count_of(text, quiet_line("window of line 1: planned stop", jobnet, t)), 1) << jobnet << " " << t << "\n"
                                                                                          << text;
  EXPECT_EQ(count_of(text, "[INFO] quiet (window of line 1: planned stop): [QOMONITOR200002] In qo_sender() jobnet_id "
                           "'PAY1' can not be not run on schedule time '" + digits_time(not_started) + "'."),
            1)
      << text;
  EXPECT_EQ(text.find("[ERROR] [QOMONITOR"), std::string::npos) << text;
}

TEST_F(QuietRun, AWindowAndABadLineAddedToARunningMonitorHoldFromItsNextCycle)
{
  notify_listener manager("@qorv-quiet-run-" + std::to_string(getpid()));
  start("", manager.name());
  first_cycle();
  const size_t raised = sent("PAY1").size();
  EXPECT_GE(raised, 1u);
  // A window for PAY* from now on, in force now and over every look-ahead minute to
  // come; line 3 is no window.
  const time_t now = time(nullptr);
  write_file(quiet, "# added while running\nfrom=" + file_time(now - 60) + " until=" + file_time(now + 7200) +
                        " jobnet=PAY* reason=loader maintenance\nfrom=" + file_time(now) + " until=tomorrow\n");
  // The next cycle comes QoMonitorInterval after the first.
  ASSERT_TRUE(wait_for(INTERVAL,
                       [&] {
                         return count_of(read_file(log), "[INFO] quiet (window of line 2: loader maintenance)") >= 2 &&
                                sent("OTHER").size() > raised &&
                                read_file(status).find("qorv_monitor_quiet_window_active{name=\"monitor\"} 1\n") !=
                                    std::string::npos;
                       }))
      << read_file(log);
  stop();

  const std::string text = read_file(log);
  EXPECT_EQ(count_of(text, "[WARN] quiet file [" + quiet + "], line 3: "), 1) << text;
  EXPECT_EQ(sent("PAY1").size(), raised) << "PAY1 was sent after the window came";
  EXPECT_EQ(sent("PAY2").size(), raised);
  EXPECT_EQ(count_of(text, "[INFO] quiet ("), 2) << text;
  // The service manager's status line names the window's end from the cycle that found it in force.
  std::string until = file_time(now + 7200), in_force;
  until[10] = ' ';
  for (notify_message m; manager.next(&m, 0);)
    if (m.text.find("; quiet window in force until ") != std::string::npos)
      in_force = m.text;
  EXPECT_NE(in_force.find("; quiet window in force until " + until), std::string::npos) << in_force;
}

TEST_F(QuietRun, AQuietFindingIsNotFollowedAndAFindingRaisedBeforeAWindowIsClosedInIt)
{
  write_file(conf, read_file(conf) + "QoFollowUpTime=10\n");
  // Five look-ahead minutes m[1] to m[5] caught up at the first cycle, as above. PAY2
  // is quiet from m[1] on; PAY1 is raised and followed.
  const time_t now = time(nullptr);
  time_t m[6];
  m[0] = now + 59 * 60 - now % 60 - 5 * 60;
  for (int k = 1; k <= 5; k++)
    m[k] = m[0] + k * 60;
  write_file(quiet, "from=" + file_time(m[1]) + " until=" + file_time(now + 7200) + " jobnet=PAY2 reason=moved\n");
  start(state_checked_up_to(m[0]));
  first_cycle();
  const std::string followed = read_file(state);
  for (int k = 1; k <= 5; k++)
    EXPECT_EQ(count_of(followed, " S1 PAY1 " + digits_time(m[k]) + " "), 1) << followed;
  EXPECT_EQ(count_of(followed, " PAY2 "), 0) << "a quiet finding is not followed\n" << followed;

  // A window for PAY* in force from now on and over those minutes; then both jobnets
  // are loaded for them. PAY1's findings were raised before the window: their
  // closes go out in it. PAY2's were quiet: nothing closes them.
  write_file(quiet, "from=" + file_time(now - 60) + " until=" + file_time(now + 7200) +
                        " jobnet=PAY* reason=loader maintenance\n");
  std::string runs;
  for (int k = 1; k <= 5; k++)
    for (const char *jobnet : {"PAY1", "PAY2"})
      runs += std::string(runs.empty() ? "" : ", ") + "('" + jobnet + "', 'S1', '" + digits_time(m[k]) + "', '0')";
  pg_psql(DB, "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES " +
                  runs + ";");
  cycle(2);
  const std::string metrics = read_file(status);
  stop();

  const std::string text = read_file(log);
  std::set<std::string> closed;
  for (int k = 1; k <= 5; k++) {
    closed.insert(shown_time(m[k]));
    EXPECT_EQ(count_of(text, "[ERROR] [QOMONITOR200004] In qo_sender() jobnet_id 'PAY1' was loaded late for "
                             "schedule_time '" + digits_time(m[k]) + "'."),
              1)
        << text;
  }
  EXPECT_EQ(sent("PAY1", "4"), closed) << text;
  EXPECT_TRUE(sent("PAY2", "4").empty()) << text;
  EXPECT_EQ(count_of(text, "[QOMONITOR200004] In qo_sender() jobnet_id 'PAY2'"), 0) << text;
  EXPECT_NE(metrics.find("qorv_monitor_quiet_window_active{name=\"monitor\"} 1\n"), std::string::npos)
      << "the window was in force at the cycle that closed them\n" << metrics;
  EXPECT_EQ(count_of(read_file(state), " PAY1 "), 0) << read_file(state);
}

}  // namespace
