#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/idle.h"
#include "alerts/sender.h"
#include "support/monitor_db.h"
#include "support/wait.h"

namespace {

// A sender script that records each of its arguments followed by a NUL byte, so
// that every argument, the empty one included, can be read back exactly.
class SenderTest : public MonitorDbTest {
protected:
  std::string dir;
  std::string script;

  void SetUp() override
  {
    MonitorDbTest::SetUp();
    dir = make_temp_dir("monitor-sender");
    write_script("exit 0");
    monitor_sql("INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
                "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1');"
                "INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v1', 1, 'admin');");
  }

  void TearDown() override
  {
    CONFIG_SENDER_SCRIPT = nullptr;
    CONFIG_SENDER_TIMEOUT = 60;
    qo_sender_kill_wait = 5;
    remove_tree(dir);
  }

  // The script runs head, records its arguments, then runs tail (its exit, say).
  void write_script(const std::string &tail, const std::string &head = "")
  {
    script = dir + "/record.sh";
    write_file(script,
               "#!/bin/sh\n" + head + "\nprintf '%s\\0' \"$@\" > \"" + dir + "/args.tmp\"\nmv \"" + dir +
                   "/args.tmp\" \"" + dir + "/args\"\n" + tail + "\n",
               0755);
    CONFIG_SENDER_SCRIPT = script.data();
  }

  bool recorded() const { return access((dir + "/args").c_str(), F_OK) == 0; }

  std::vector<std::string> recorded_args() const
  {
    std::vector<std::string> args;
    const std::string raw = read_file(dir + "/args");
    size_t from = 0;
    for (size_t nul = raw.find('\0'); nul != std::string::npos; nul = raw.find('\0', from)) {
      args.push_back(raw.substr(from, nul - from));
      from = nul + 1;
    }
    return args;
  }
};

using args_t = std::vector<std::string>;

// The live (not zombie) processes of process group pgid.
int live_in_group(int pgid)
{
  int n = 0;
  DIR *proc = opendir("/proc");
  while (const dirent *e = readdir(proc)) {
    if (atoi(e->d_name) <= 0)
      continue;
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    const size_t paren = stat.rfind(')');
    char state = 0;
    int ppid = 0, group = 0;
    if (paren != std::string::npos && sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &group) == 3 &&
        group == pgid && state != 'Z')
      n++;
  }
  closedir(proc);
  return n;
}

// The processes of group left once a SIGKILL sent to it has had the time of a wait
// to take effect (a killed process is not gone at once on a busy machine).
int ended_group(int pgid)
{
  int live = 0;
  wait_for(0, [&] { return (live = live_in_group(pgid)) == 0; });
  return live;
}

double seconds_since(int64_t start_ns) { return static_cast<double>(mrl_monotonic_ns() - start_ns) / 1e9; }

// A script head that records its process group and starts a child that takes no
// notice of SIGTERM, then hangs: only SIGKILL to the whole group ends everything.
std::string hanging_head(const std::string &dir)
{
  return "cut -d' ' -f5 /proc/$$/stat > '" + dir + "/pgid'\n(trap '' TERM; exec sleep 300) &\n";
}

const std::string TIMEOUT_LINE = "[ERROR] In qo_sender() the sender script of alert 1 for jobnet_id 'JN1' on "
                                 "schedule_time '202401151000' ran longer than QoSenderTimeout 1 seconds; it was "
                                 "ended after ";

TEST_F(SenderTest, NotLoadedAlertReachesTheLogAndTheScript)
{
  const size_t mark = monitor_log_mark();
  EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", ""), 0);
  EXPECT_EQ(recorded_args(), (args_t{"1", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", ""}));

  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "In qo_sender() id: 1, schedule_id: S1, jobnet_id: JN1\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1' can not be not loaded on schedule_time "
                          "'202401151000'. calendar_id: CAL1, schedule_id: S1, user_name: admin\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "In qo_sender() cmd: " + script +
                              " '1' 'CAL1' 'S1' 'JN1' 'admin' '2024/01/15 10:00' ''\n"),
            1)
      << log;
}

TEST_F(SenderTest, NotStartedAndLateAlertsKeepTheirTimesAsGiven)
{
  size_t mark = monitor_log_mark();
  EXPECT_EQ(qo_sender(2, "S1", "JN1", "202401151000", "0"), 0);
  EXPECT_EQ(recorded_args(), (args_t{"2", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", "0"}));
  EXPECT_EQ(count_of(monitor_log_since(mark),
                     "[QOMONITOR200002] In qo_sender() jobnet_id 'JN1' can not be not run on schedule time "
                     "'202401151000'. calendar_id: CAL1, schedule_id: S1, user_name: admin\n"),
            1);

  // A 14-digit scheduled time is cut to its field of 16 characters; the start time fits.
  mark = monitor_log_mark();
  EXPECT_EQ(qo_sender(3, "S1", "JN1", "20240115100030", "20240115100545"), 0);
  EXPECT_EQ(recorded_args(), (args_t{"3", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", "2024/01/15 10:05:45"}));
  EXPECT_EQ(count_of(monitor_log_since(mark), "[QOMONITOR200003] In qo_sender() jobnet_id 'JN1' start time "
                                              "'20240115100545' is late than schedule time '20240115100030'\n"),
            1);

  // Alert 4, a late load: the line of alerts 1 and 2, the start time of the loaded run.
  mark = monitor_log_mark();
  EXPECT_EQ(qo_sender(4, "S1", "JN1", "202401151000", "20240115100545"), 0);
  EXPECT_EQ(recorded_args(), (args_t{"4", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", "2024/01/15 10:05:45"}));
  EXPECT_EQ(count_of(monitor_log_since(mark), "[ERROR] [QOMONITOR200004] In qo_sender() jobnet_id 'JN1' was loaded late "
                                              "for schedule_time '202401151000'. calendar_id: CAL1, schedule_id: S1, "
                                              "user_name: admin\n"),
            1);
}

TEST_F(SenderTest, EveryArgumentArrivesWholeWhateverItHolds)
{
  const std::string hostile = "J'N 1;$HOME`touch " + dir + "/pwned`\\\"x\"'";
  const std::string owner = "o'w $(touch " + dir + "/pwned2) *";
  monitor_sql("INSERT INTO qo_jobnet_control_table VALUES (" + sql_literal(hostile) + ", 'v1', 1, " +
              sql_literal(owner) + ");");

  const size_t mark = monitor_log_mark();
  EXPECT_EQ(qo_sender(1, "", hostile.c_str(), "202401151000", ""), 0);
  EXPECT_EQ(recorded_args(), (args_t{"1", "", "", hostile, owner, "2024/01/15 10:00", ""}));
  EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/pwned2").c_str(), F_OK), 0);
  EXPECT_EQ(count_of(monitor_log_since(mark), "In qo_schedule_get_calendar_id()"), 0)
      << "no calendar lookup for an empty schedule id";

  // Display forms copy whatever characters the times hold.
  EXPECT_EQ(qo_sender(2, "S1", "JN1", "2024'1;5x0", "a b'c"), 0);
  EXPECT_EQ(recorded_args(), (args_t{"2", "CAL1", "S1", "JN1", "admin", "2024/'1/;5 x0", "a b'c"}));
}

TEST_F(SenderTest, ScriptTextKeepsItsOwnFixedArguments)
{
  const std::string with_options = script + " --fixed 'two words'";
  CONFIG_SENDER_SCRIPT = const_cast<char *>(with_options.c_str());
  EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", ""), 0);
  EXPECT_EQ(recorded_args(),
            (args_t{"--fixed", "two words", "1", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", ""}));
}

TEST_F(SenderTest, ScriptFailuresAreReported)
{
  const std::string missing = dir + "/no-such-script";
  struct failure_case {
    std::string command;  // the sender script setting
    std::string tail;     // what the recording script does after recording
    int ret;
    bool records;
  };
  const failure_case cases[] = {
      {script, "exit 3", 3, true},
      {"kill -9 $$; " + script, "exit 0", 9, false},  // the shell itself is killed: the whole status
      {missing, "exit 0", 127, false},                // the shell cannot find the script
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.command + " / " + c.tail);
    write_script(c.tail);
    unlink((dir + "/args").c_str());
    CONFIG_SENDER_SCRIPT = const_cast<char *>(c.command.c_str());
    const size_t mark = monitor_log_mark();
    EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", ""), -1);
    EXPECT_EQ(recorded(), c.records);
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, "In qo_sender() can not execute the command: " + c.command +
                                " '1' 'CAL1' 'S1' 'JN1' 'admin' '2024/01/15 10:00' '', ret: " + std::to_string(c.ret) +
                                "\n"),
              1)
        << log;
  }
}

TEST_F(SenderTest, WithoutAScriptOnlyTheLogLineIsWritten)
{
  for (const char *setting : {static_cast<const char *>(nullptr), ""}) {
    CONFIG_SENDER_SCRIPT = const_cast<char *>(setting);
    const size_t mark = monitor_log_mark();
    EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", ""), 0);
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, "[QOMONITOR200001] "), 1);
    EXPECT_EQ(count_of(log, "cmd:"), 0);
  }
  EXPECT_FALSE(recorded());
}

TEST_F(SenderTest, RefusedArgumentsLeaveNoTrace)
{
  const size_t mark = monitor_log_mark();
  EXPECT_EQ(qo_sender(0, "S1", "JN1", "202401151000", ""), -1);
  EXPECT_EQ(qo_sender(5, "S1", "JN1", "202401151000", ""), -1);
  EXPECT_EQ(qo_sender(-1, "S1", "JN1", "202401151000", ""), -1);
  EXPECT_EQ(qo_sender(1, nullptr, "JN1", "202401151000", ""), -1);
  EXPECT_EQ(qo_sender(1, "S1", nullptr, "202401151000", ""), -1);
  EXPECT_EQ(qo_sender(1, "S1", "JN1", nullptr, ""), -1);
  EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", nullptr), -1);
  EXPECT_EQ(monitor_log_since(mark), "");
  EXPECT_FALSE(recorded());
}

TEST_F(SenderTest, ArgumentsOfAnyLengthReachTheScriptWholeAndTheLogShowsACutPicture)
{
  // Quoted, this jobnet id alone would need about 12 000 characters of a command line.
  std::string jobnet;
  for (int i = 0; i < 1100; i++)
    jobnet += "a'; $(x)";
  monitor_sql("INSERT INTO qo_jobnet_control_table VALUES (" + sql_literal(jobnet) + ", 'v1', 1, 'admin');");
  const size_t mark = monitor_log_mark();
  EXPECT_EQ(qo_sender(1, "S1", jobnet.c_str(), "202401151000", ""), 0);
  EXPECT_EQ(recorded_args(), (args_t{"1", "CAL1", "S1", jobnet, "admin", "2024/01/15 10:00", ""}));

  // The log's picture of the call is cut after 4095 characters and says so.
  const std::string log = monitor_log_since(mark);
  const std::string head = "In qo_sender() cmd: " + script + " '1' 'CAL1' 'S1' 'a'\\''; $(x)";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  const size_t whole = script.size() + std::string(" '1' 'CAL1' 'S1' '").size() + jobnet.size() + 3 * 1100 +
                       std::string("' 'admin' '2024/01/15 10:00' ''").size();
  EXPECT_EQ(line.substr(std::string("In qo_sender() cmd: ").size() + 4095),
            "... (cut at 4095 of " + std::to_string(whole) + " characters; the script gets its arguments whole)");

  // A call whose picture fits shows it whole, without a note.
  const std::string fits(4095 - (script + " '1' 'CAL1' 'S1' '' 'admin' '2024/01/15 10:00' ''").size(), 'j');
  monitor_sql("INSERT INTO qo_jobnet_control_table VALUES ('" + fits + "', 'v1', 1, 'admin');");
  const size_t mark2 = monitor_log_mark();
  EXPECT_EQ(qo_sender(1, "S1", fits.c_str(), "202401151000", ""), 0);
  EXPECT_EQ(recorded_args(), (args_t{"1", "CAL1", "S1", fits, "admin", "2024/01/15 10:00", ""}));
  EXPECT_EQ(count_of(monitor_log_since(mark2), "In qo_sender() cmd: " + script + " '1' 'CAL1' 'S1' '" + fits +
                                                   "' 'admin' '2024/01/15 10:00' ''\n"),
            1);
}

TEST_F(SenderTest, SystemLogSinkRunsTheScriptInTheBackgroundThroughLogger)
{
  // A logger of our own comes first on the path and keeps what it is given.
  write_file(dir + "/logger", "#!/bin/sh\ncat > \"" + dir + "/logger.tmp\"\nmv \"" + dir + "/logger.tmp\" \"" + dir +
                                  "/logger.out\"\n",
             0755);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);

  // The script waits for the go file that the test makes only after qo_sender has
  // returned, writes to both streams, and fails.
  write_script("echo to-stdout; echo to-stderr >&2; exit 3",
               "i=0\nwhile [ ! -e \"" + dir + "/go\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
               "[ -e \"" + dir + "/go\" ] && : > \"" + dir + "/released\"");

  merlon_close_log();
  merlon_open_log(LOG_SINK_SYSTEM, LEVEL_DEBUG, nullptr);
  const int result = qo_sender(2, "S1", "JN1", "202401151000", "0");
  merlon_close_log();
  merlon_open_log(LOG_SINK_FILE, LEVEL_DEBUG, monitor_log_path.c_str());
  write_file(dir + "/go", "");
  EXPECT_EQ(result, 0) << "the shell ends at once; the script's failure is not seen";

  // Released, the script ends at once, and the logger with it.
  wait_for(0, [&] { return access((dir + "/logger.out").c_str(), F_OK) == 0; });
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(access((dir + "/released").c_str(), F_OK) == 0) << "the script ran on after qo_sender returned";
  EXPECT_EQ(recorded_args(), (args_t{"2", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", "0"}));
  const std::string piped = read_file(dir + "/logger.out");
  EXPECT_NE(piped.find("to-stdout\n"), std::string::npos) << piped;
  EXPECT_NE(piped.find("to-stderr\n"), std::string::npos) << piped;
}

// A background run that cannot even be started (no process can be made) is no
// silent success: qo_sender fails and the failure is counted.
TEST_F(SenderTest, ABackgroundScriptThatCannotBeStartedIsAFailure)
{
  const pid_t child = fork();
  if (child == 0) {
    // As an account without the right to exceed its process limit, with a limit of none.
    if (geteuid() == 0) {
      const passwd *pw = getpwnam("nobody");
      if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
        _exit(10);
    }
    const struct rlimit none {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
      _exit(11);
    merlon_close_log();
    merlon_open_log(LOG_SINK_SYSTEM, LEVEL_DEBUG, nullptr);
    const long before = qo_sender_counted().sender_failures;
    const int result = qo_sender(2, "S1", "JN1", "202401151000", "0");
    _exit(result == -1 && qo_sender_counted().sender_failures == before + 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(recorded());
}

}  // namespace

namespace {

TEST_F(SenderTest, AHangingScriptIsEndedWithItsWholeGroup)
{
  CONFIG_SENDER_TIMEOUT = 1;
  qo_sender_kill_wait = 1;
  write_script("sleep 300", hanging_head(dir));
  const size_t mark = monitor_log_mark();
  const int64_t began = mrl_monotonic_ns();
  EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", ""), -1);
  const double took = seconds_since(began);
  EXPECT_GE(took, 1.9);  // SIGTERM after a second, SIGKILL for the child a second later
  EXPECT_LT(took, 5);
  EXPECT_TRUE(recorded());

  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, TIMEOUT_LINE + "2 seconds\n"), 1) << log;
  EXPECT_EQ(count_of(log, "can not execute the command"), 0) << log;
  const int pgid = atoi(read_file(dir + "/pgid").c_str());
  ASSERT_GT(pgid, 1);
  EXPECT_EQ(ended_group(pgid), 0);
}

// The background run of LogType=system is ended too, by the next collection past its time.
TEST_F(SenderTest, AHangingBackgroundScriptIsEndedLater)
{
  write_file(dir + "/logger", "#!/bin/sh\ncat > /dev/null\n", 0755);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  CONFIG_SENDER_TIMEOUT = 1;
  qo_sender_kill_wait = 1;
  write_script("sleep 300", hanging_head(dir));

  merlon_close_log();
  merlon_open_log(LOG_SINK_SYSTEM, LEVEL_DEBUG, nullptr);
  const int64_t began = mrl_monotonic_ns();
  const int result = qo_sender(1, "S1", "JN1", "202401151000", "");
  const double returned_after = seconds_since(began);
  merlon_close_log();
  merlon_open_log(LOG_SINK_FILE, LEVEL_DEBUG, monitor_log_path.c_str());
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(result, 0);
  EXPECT_LT(returned_after, 1);

  ASSERT_TRUE(wait_for(0, [&] { return recorded(); }));  // the script's first line
  const int pgid = atoi(read_file(dir + "/pgid").c_str());
  ASSERT_GT(pgid, 1);
  const size_t mark = monitor_log_mark();
  qo_sender_reap();  // before its time: nothing happens
  EXPECT_GT(live_in_group(pgid), 0);
  // The test steps the collection past each of the dispatch's times, a tenth of a
  // second beyond it: QoSenderTimeout from the start, then the kill wait.
  const auto past = [](int seconds) { return std::chrono::seconds(seconds) + std::chrono::milliseconds(100); };
  std::this_thread::sleep_for(past(CONFIG_SENDER_TIMEOUT));
  qo_sender_reap();  // SIGTERM to the group
  EXPECT_EQ(count_of(monitor_log_since(mark), TIMEOUT_LINE), 1) << monitor_log_since(mark);
  std::this_thread::sleep_for(past(qo_sender_kill_wait));
  qo_sender_reap();  // SIGKILL to what is left
  EXPECT_EQ(ended_group(pgid), 0);
  EXPECT_EQ(count_of(monitor_log_since(mark), TIMEOUT_LINE), 1);
}

// More runs in the background than the stop has slots for: each one past the slots
// waits until one ends (here: is ended past QoSenderTimeout), so that the stop finds
// and ends every run started, none left running alone.
TEST_F(SenderTest, TheStopEndsEveryBackgroundRunHoweverManyWereStarted)
{
  write_file(dir + "/logger", "#!/bin/sh\ncat > /dev/null\n", 0755);
  const std::string pgids = dir + "/pgids";
  write_script("sleep 300", "cut -d' ' -f5 /proc/$$/stat >> '" + pgids + "'\n(trap '' TERM; exec sleep 300) &\n");
  constexpr int RUNS = QO_SENDER_SLOTS + 2;
  const pid_t child = fork();
  if (child == 0) {
    // The stop closes starts for good: it runs in a process of its own.
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    CONFIG_SENDER_TIMEOUT = 2;
    qo_sender_kill_wait = 1;
    merlon_close_log();
    merlon_open_log(LOG_SINK_SYSTEM, LEVEL_DEBUG, nullptr);
    int started = 0;
    for (int i = 0; i < RUNS; i++)
      started += qo_sender_known(1, "S1", "JN1", "202401151000", "", "CAL1", "admin") == 0;
    // Each run has begun (it names its group) before the stop.
    for (int i = 0; i < 1000 && count_of(read_file(pgids), "\n") < RUNS; i++)
      usleep(10000);
    qo_sender_end_running();
    _exit(started == RUNS ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run was not started";
  std::vector<int> groups;
  const std::string text = read_file(pgids);
  for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    groups.push_back(atoi(text.substr(from, nl - from).c_str()));
  EXPECT_EQ(groups.size(), static_cast<size_t>(RUNS));
  for (const int pgid : groups) {
    ASSERT_GT(pgid, 1);
    EXPECT_EQ(ended_group(pgid), 0) << "the run of group " << pgid << " outlived the stop";
  }
}

TEST_F(SenderTest, ScriptsThatEndInTimeAreNotTouched)
{
  const struct {
    int timeout;
    const char *tail;
  } cases[] = {{3, "sleep 1; exit 4"}, {0, "sleep 2"}};  // 0: no limit
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tail);
    CONFIG_SENDER_TIMEOUT = c.timeout;
    write_script(c.tail);
    const size_t mark = monitor_log_mark();
    EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", ""), c.timeout == 0 ? 0 : -1);
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, "QoSenderTimeout"), 0) << log;
    EXPECT_EQ(count_of(log, "', ret: 4\n"), c.timeout == 0 ? 0 : 1) << log;
  }
}

TEST_F(SenderTest, TheScriptInheritsNoDescriptorOfTheMonitor)
{
  const std::string stray_path = dir + "/stray";
  write_file(stray_path, "");
  const int stray = open(stray_path.c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_GT(stray, 2);
  write_script("", "ls -l /proc/$$/fd > '" + dir + "/fds'");
  EXPECT_EQ(qo_sender(1, "S1", "JN1", "202401151000", ""), 0);
  close(stray);
  const std::string fds = read_file(dir + "/fds");
  EXPECT_NE(fds.find(" 2 -> "), std::string::npos) << fds;
  EXPECT_EQ(fds.find(stray_path), std::string::npos) << fds;
}

}  // namespace
