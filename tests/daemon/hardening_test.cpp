// The built program against what people other than its operator can do: a jobnet id
// made to forge log lines, another account's IPC key on the configuration file, links
// planted in place of its files, and the secrets the environment and the
// configuration hold.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "alerts/sender.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/wait.h"

namespace {

const std::string DB = "hardening_jobs";
constexpr char ACCOUNT[] = "nobody";
// A jobnet id that, written as it is, would end its line and begin a forged one, clear
// a terminal and split the performance data of --once.
const std::string HOSTILE_ID = "JN\n 1:20260101:000000.000 [ERROR] forged\r\x1b[2J|x";
const std::string SHOWN_ID = "JN\\n 1:20260101:000000.000 [ERROR] forged\\r\\x1b[2J|x";

bool as_root()
{
  return geteuid() == 0;
}

// The program's interval in these tests (QoMonitorInterval): every cycle raises alert
// 2 for both ids and runs the sender; a stop waits at most the kill wait for it.
constexpr int INTERVAL = 1;

size_t count_of(const std::string &text, const std::string &part)
{
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

// The texts of a file of NUL-ended texts.
std::vector<std::string> texts_of(const std::string &data)
{
  std::vector<std::string> out;
  for (size_t at = 0; at < data.size();) {
    const size_t end = data.find('\0', at);
    if (end == std::string::npos)
      break;
    out.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class Hardening : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    pg_cluster();
    pg_create_db(DB);
    // Runs due around now that never start, one of them with the hostile id: every
    // cycle's start window holds one of each.
    pg_psql(DB, "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time)"
                " SELECT id, 'SC_H', to_char(now() + n * interval '1 minute', 'YYYYMMDDHH24MI')"
                " FROM generate_series(-4, 3) n, (VALUES ('JN_PLAIN'), (E'" +
                    std::string("JN\\n 1:20260101:000000.000 [ERROR] forged\\r\\x1b[2J|x") + "')) AS ids(id);");
  }

  void SetUp() override
  {
    dir = make_temp_dir("hardening");
    if (as_root()) {
      const passwd *pw = getpwnam(ACCOUNT);
      ASSERT_NE(pw, nullptr) << "the tests run the monitor as " << ACCOUNT;
      ASSERT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    // The sender records its arguments (each ended by NUL) and its environment.
    write_file(dir + "/sender", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + dir + "/args'\nenv > '" + dir + "/env.next'\nmv '" + dir + "/env.next' '" + dir + "/env'\n",
               0755);
  }

  void TearDown() override
  {
    if (main_pid > 0)
      stop();
    remove_tree(dir);
  }

  std::string write_config(const std::string &extra)
  {
    const std::string conf = dir + "/monitor.conf";
    write_file(conf,
               pg_config_lines(DB) + "QoMonitorInterval=" + std::to_string(INTERVAL) + "\nLogFileSize=0\nQoPidFile=" + dir +
                   "/monitor.pid\nQoLogFile=" + dir + "/monitor.log\nQoSenderScript=" + dir +
                   "/sender\nQoExecutionUser=" + ACCOUNT + "\n" + extra,
               0644);
    return conf;
  }

  // Starts the program in the foreground with PGPASSWORD and a marker in its
  // environment; its standard streams go to out and err in dir.
  void launch(const std::string &extra)
  {
    const std::string conf = write_config(extra);
    const std::string out = dir + "/out", err = dir + "/err";
    main_pid = fork();
    if (main_pid == 0) {
      setenv("PGPASSWORD", "secret-from-the-environment", 1);
      setenv("QORV_TEST_MARK", "kept", 1);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      execl(QORV_BINARY, QORV_BINARY, "-c", conf.c_str(), "-f", static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(main_pid, 0);
  }

  // The exit status of the program, -1 when it is still running after it is configured to end (expected_sec).
  int wait_exit(double expected_sec)
  {
    int status = 0;
    if (!wait_for_exit(main_pid, expected_sec, &status))
      return -1;
    main_pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void stop()
  {
    kill(main_pid, SIGTERM);
    if (wait_exit(qo_sender_kill_wait) == -1) {
      kill(main_pid, SIGKILL);
      wait_exit(0);
    }
  }

  // The first cycle's alerts and sender runs.
  bool first_cycle_sent(bool with_env) const
  {
    return wait_for(INTERVAL, [&] { return sent_hostile() && (!with_env || access((dir + "/env").c_str(), F_OK) == 0); });
  }

  // The arguments of the sender's runs, seven a run.
  std::vector<std::string> sent() const { return texts_of(read_file(dir + "/args")); }
  bool sent_hostile() const
  {
    for (const std::string &arg : sent()) {
      if (arg == HOSTILE_ID)
        return true;
    }
    return false;
  }

  std::string dir;
  pid_t main_pid = 0;
};

// Each log line must be one of the program's own: the lines of the file and the
// console, and the output of --once, show the hostile id escaped and never begin a
// forged line; the sender gets it exactly as stored, and the rest of the environment
// without the database password, whether the cycle or the outbox's delivery calls it.
TEST_F(Hardening, AHostileJobnetIdForgesNoLineAndReachesTheSenderExactly)
{
  // The third run delivers through the outbox, whose calls are made apart from the cycle's.
  const std::string outbox = "QoSenderRetryTime=60\nQoStateFile=" + dir + "/monitor.state\n";
  for (const auto &[sink, extra] : {std::pair<std::string, std::string>{"file", ""}, {"console", ""}, {"file", outbox}}) {
    SCOPED_TRACE(sink + " " + extra);
    unlink((dir + "/args").c_str());
    unlink((dir + "/env").c_str());
    launch("LogType=" + sink + "\n" + extra);
    ASSERT_TRUE(first_cycle_sent(true)) << read_file(dir + "/err");
    stop();
    const std::string text = read_file(dir + (sink == "file" ? "/monitor.log" : "/out"));
    EXPECT_EQ(count_of(text, "\n 1:20260101"), 0u) << text;
    EXPECT_EQ(count_of(text, "\x1b"), 0u);
    EXPECT_EQ(count_of(text, "\r"), 0u);
    EXPECT_GE(count_of(text, "[ERROR] [QOMONITOR200002] In qo_sender() jobnet_id '" + SHOWN_ID + "' can not be not run"),
              1u)
        << text;
    const std::string env = read_file(dir + "/env");
    EXPECT_EQ(count_of(env, "PGPASSWORD"), 0u) << env;
    EXPECT_EQ(count_of(env, "\nQORV_TEST_MARK=kept\n"), 1u) << env;
  }

  // -t shows the settings and the group with their control characters escaped.
  const run_result check = run_program({QORV_BINARY, "-c", write_config("QoHAGroup=g\x1b[2J\x07\n"), "-t"}, 60);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(count_of(check.out + check.err, "\x1b"), 0u);
  EXPECT_EQ(count_of(check.out, "\nQoHAGroup=g\\x1b[2J\\x07\n"), 1u) << check.out;
  EXPECT_EQ(count_of(check.out, "\nMonitor group 'g\\x1b[2J\\x07': no monitor holds the group's lock"), 1u) << check.out;

  const run_result once = run_program({QORV_BINARY, "-c", write_config(""), "--once"}, 60);
  EXPECT_EQ(once.status, 2) << once.out << once.err;
  // The summary, then one line a finding: the hostile one escaped, its "|" too.
  size_t lines = 0;
  for (size_t at = 0; at < once.out.size(); at = once.out.find('\n', at) + 1) {
    const std::string line = once.out.substr(at, once.out.find('\n', at) - at);
    EXPECT_TRUE(line.rfind("QORV CRITICAL - ", 0) == 0 || line.rfind("[QOMONITOR200002] In qo_sender() jobnet_id '", 0) == 0)
        << line;
    EXPECT_EQ(count_of(line, "|"), lines == 0 ? 1u : 0u) << line;
    lines++;
  }
  EXPECT_EQ(lines, 3u) << once.out;
  EXPECT_EQ(count_of(once.out, "jobnet_id 'JN\\n 1:20260101:000000.000 [ERROR] forged\\r\\x1b[2J\\x7cx'"), 1u)
      << once.out;
}

// The log's former semaphore key, taken first by another account, does not stop a
// start; the monitor runs and alerts.
TEST_F(Hardening, AnotherAccountsKeyOnTheConfigurationStopsNoStart)
{
  if (!as_root())
    GTEST_SKIP() << "needs root: the key is taken by an account other than the monitor's";
  const std::string conf = write_config("LogType=file\n");
  const key_t key = ftok(conf.c_str(), 'z');
  ASSERT_NE(key, -1);
  const int set = semget(key, 10, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(set, -1) << strerror(errno);
  launch("LogType=file\n");
  EXPECT_TRUE(first_cycle_sent(false)) << read_file(dir + "/err") << read_file(dir + "/monitor.log");
  stop();
  EXPECT_EQ(read_file(dir + "/err"), "");
  semctl(set, 0, IPC_RMID);
}

// A symbolic link in place of the pid file or the log stops the start with a clear
// error, and the file it points at is left as it is; one in place of the state file
// is moved aside, the file it points at untouched.
TEST_F(Hardening, APlantedLinkIsNeverFollowed)
{
  const std::string target = dir + "/target";
  struct Case {
    std::string link;
    std::string error;  // empty: the monitor runs
  } cases[] = {
      {dir + "/monitor.pid", "cannot open PID file [" + dir + "/monitor.pid]: it is a symbolic link, which is not followed"},
      {dir + "/monitor.log", "unable to open log file [" + dir + "/monitor.log]: it is a symbolic link, which is not followed"},
      {dir + "/monitor.state", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link);
    write_file(target, "keep\n", 0666);
    ASSERT_EQ(symlink(target.c_str(), c.link.c_str()), 0);
    launch("LogType=file\nQoStateFile=" + dir + "/monitor.state\n");
    if (!c.error.empty()) {
      EXPECT_EQ(wait_exit(0), 255) << read_file(dir + "/err");  // refused at once
      EXPECT_EQ(count_of(read_file(dir + "/err"), c.error), 1u) << read_file(dir + "/err");
    } else {
      // The first cycle reads the state file.
      EXPECT_TRUE(wait_for(INTERVAL, [&] { return count_of(read_file(dir + "/monitor.log"), "is a symbolic link, which is not followed") == 1; }))
          << read_file(dir + "/monitor.log");
      EXPECT_TRUE(first_cycle_sent(false));
      stop();
    }
    EXPECT_EQ(read_file(target), "keep\n");
    unlink(c.link.c_str());
    unlink((dir + "/monitor.log").c_str());
    unlink((dir + "/monitor.pid").c_str());
  }
}

// Once the configuration is read the processes are not dumpable (no core file, no
// tracing by other processes of the account) unless QoCoreDump=1 asks for core files.
// A configuration line that cannot be read is not shown when it holds the password.
TEST_F(Hardening, SecretsStayInTheProcessUnlessCoreFilesAreAskedFor)
{
  for (const bool cores : {false, true}) {
    SCOPED_TRACE(cores ? "QoCoreDump=1" : "default");
    launch(std::string("LogType=file\n") + (cores ? "QoCoreDump=1\n" : ""));
    ASSERT_TRUE(first_cycle_sent(true)) << read_file(dir + "/err");
    // Another process of the monitor's account may read its environment only while
    // it is dumpable.
    const std::string environ_path = "/proc/" + std::to_string(main_pid) + "/environ";
    const pid_t reader = fork();
    if (reader == 0) {
      if (as_root()) {
        const passwd *pw = getpwnam(ACCOUNT);
        if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
          _exit(2);
      }
      _exit(open(environ_path.c_str(), O_RDONLY) != -1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, cores ? 0 : 1);
    stop();
    unlink((dir + "/args").c_str());
  }

  const std::string conf = dir + "/bad.conf";
  write_file(conf, pg_config_lines(DB) + "DBPassword: not-to-be-shown\n", 0644);
  const run_result r = run_program({QORV_BINARY, "-c", conf, "-t"}, 60);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(count_of(r.err, "invalid entry [DBPassword *****] (not following \"parameter=value\" notation)"), 1u)
      << r.err;
  EXPECT_EQ(count_of(r.out + r.err, "not-to-be-shown"), 0u) << r.out << r.err;
}

}  // namespace
