// The built program under a service manager's eyes: readiness, status line and
// watchdog pings on a notification socket the test binds, the status file of a
// running monitor, and a run under the restrictions of the shipped unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "alerts/sender.h"
#include "support/account.h"
#include "support/notify_listener.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/wait.h"

namespace {

using strings = std::vector<std::string>;
using steady = std::chrono::steady_clock;

constexpr char ACCOUNT[] = "nobody";
constexpr char DB[] = "service_small";
// The watchdog period the tests announce: pings must come at least every 3 seconds.
constexpr int WATCHDOG_SECONDS = 6;
// The program's interval in these tests (QoMonitorInterval).
constexpr int INTERVAL = 1;

bool as_root()
{
  return geteuid() == 0;
}

// The parent of pid, 0 when pid is gone.
pid_t parent_of(pid_t pid)
{
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close_paren = stat.rfind(')');
  int ppid = 0;
  char state = 0;
  if (close_paren == std::string::npos || sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2)
    return 0;
  return ppid;
}

// The first process whose parent is pid, 0 when there is none.
pid_t child_of(pid_t pid)
{
  pid_t found = 0;
  DIR *d = opendir("/proc");
  while (const dirent *e = readdir(d)) {
    const pid_t candidate = atoi(e->d_name);
    if (candidate > 0 && parent_of(candidate) == pid) {
      found = candidate;
      break;
    }
  }
  closedir(d);
  return found;
}

// A line of /proc/<pid>/status without its name, such as "1" for "NoNewPrivs:\t1".
std::string status_value(pid_t pid, const std::string &name)
{
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":\t");
  return at == std::string::npos ? "" : status.substr(at + name.size() + 3, status.find('\n', at + 1) - at - name.size() - 3);
}

bool starts_with(const std::string &text, const std::string &head)
{
  return text.rfind(head, 0) == 0;
}

// The value of a sample line "name value" in an exposition text; -1 when absent.
double sample(const std::string &text, const std::string &name)
{
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

class Service : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    pg_cluster();
    pg_create_db(DB);
    // Runs due around now that never start: every cycle has one finding (alert 2).
    pg_psql(DB, "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time)"
                " SELECT 'JN_SV', 'SC_SV', to_char(now() + n * interval '1 minute', 'YYYYMMDDHH24MI')"
                " FROM generate_series(-4, 2) n;");
  }

  void SetUp() override
  {
    dir = make_temp_dir("service");
    rw = dir + "/rw";
    mkdir(rw.c_str(), 0755);
    if (as_root()) {
      const passwd *pw = getpwnam(ACCOUNT);
      ASSERT_NE(pw, nullptr) << "the tests run the monitor as " << ACCOUNT;
      ASSERT_EQ(chown(rw.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    // The sender records the environment it was given.
    write_file(dir + "/sender", "#!/bin/sh\nenv > \"" + rw + "/sender.env\"\n", 0755);
    conf = dir + "/monitor.conf";
    write_file(conf,
               pg_config_lines(DB) + "QoMonitorInterval=" + std::to_string(INTERVAL) + "\nLogType=file\nQoLogFile=" + rw +
                   "/monitor.log\nLogFileSize=0\nQoPidFile=" + rw + "/monitor.pid\nQoStatusFile=" + rw +
                   "/monitor.prom\nQoSenderScript=" + dir + "/sender\nQoExecutionUser=" + ACCOUNT + "\n",
               0644);
  }

  // The main process's orderly stop ends its worker too; whatever is left after
  // it (a worker whose main process is gone) is killed.
  void TearDown() override
  {
    if (main_pid > 0) {
      if (worker == 0)
        worker = child_of(main_pid);
      kill(main_pid, SIGTERM);
      if (!wait_for_exit(main_pid, qo_sender_kill_wait)) {
        kill(main_pid, SIGKILL);
        waitpid(main_pid, nullptr, 0);
      }
    }
    if (worker > 0 && parent_of(worker) != 0) {
      kill(worker, SIGKILL);
      kill(worker, SIGCONT);
    }
    remove_tree(dir);
  }

  // Starts argv (the program and its arguments, or a wrapper) with extra environment.
  void launch(const strings &argv, const strings &env)
  {
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    main_pid = fork();
    if (main_pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      for (const std::string &v : env)
        putenv(strdup(v.c_str()));
      std::vector<char *> args;
      for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }

  // Messages until done says enough, which the program is configured to send within
  // expected_sec (a wait_for); the worker is the sender of the first READY=1.
  std::vector<notify_message> collect(notify_listener &socket, double expected_sec,
                                      const std::function<bool(const std::vector<notify_message> &)> &done)
  {
    std::vector<notify_message> got;
    wait_for(expected_sec, [&] {
      notify_message m;
      if (socket.next(&m, 200))
        got.push_back(m);
      return done(got);
    });
    return got;
  }

  std::string diagnostics() const
  {
    return "stdout: " + read_file(dir + "/stdout") + "\nstderr: " + read_file(dir + "/stderr") +
           "\nlog: " + read_file(rw + "/monitor.log");
  }

  std::string dir, rw, conf;
  pid_t main_pid = 0;
  pid_t worker = 0;
};

int count_of(const std::vector<notify_message> &messages, const std::string &text)
{
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const notify_message &m) { return m.text == text; }));
}

TEST_F(Service, TheWorkerReportsReadinessStatusAndWatchdogPings)
{
  notify_listener socket(dir + "/notify");
  launch({QORV_BINARY, "-f", "-c", conf},
         {"NOTIFY_SOCKET=" + socket.name(), "WATCHDOG_USEC=" + std::to_string(WATCHDOG_SECONDS * 1000000)});

  // Four pings, the three after the first at most half a period apart, and the
  // first cycle's sender run among them.
  std::vector<steady::time_point> pings;
  std::vector<notify_message> got;
  wait_for(3 * WATCHDOG_SECONDS / 2.0, [&] {
    notify_message m;
    if (socket.next(&m, 200)) {
      got.push_back(m);
      if (m.text == "WATCHDOG=1")
        pings.push_back(steady::now());
    }
    return pings.size() >= 4 && access((rw + "/sender.env").c_str(), F_OK) == 0;
  });
  ASSERT_GE(pings.size(), 4u) << diagnostics();
  ASSERT_FALSE(got.empty());

  // Everything comes from the worker, a child of the main process.
  worker = got.front().pid;
  EXPECT_EQ(parent_of(worker), main_pid) << diagnostics();
  for (const notify_message &m : got)
    EXPECT_EQ(m.pid, worker) << m.text;

  // The status line before the first cycle, then READY=1, then the cycles'.
  EXPECT_EQ(got[0].text, "STATUS=No cycle completed yet; database not connected yet");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].text, "READY=1");
  EXPECT_EQ(count_of(got, "READY=1"), 1);
  int cycles = 0;
  for (const notify_message &m : got) {
    if (!starts_with(m.text, "STATUS=Last cycle ended "))
      continue;
    cycles++;
    // "STATUS=Last cycle ended 2024-01-15 10:00:31 after 0.0 s with 1 finding; database reachable"
    const std::string rest = m.text.substr(strlen("STATUS=Last cycle ended ") + strlen("2024-01-15 10:00:31"));
    EXPECT_TRUE(starts_with(rest, " after ")) << m.text;
    EXPECT_NE(rest.find(" s with 1 finding; database reachable"), std::string::npos) << m.text;
  }
  EXPECT_GE(cycles, 1);

  // At least every half period, with room for a slow machine: never a whole period.
  for (size_t i = 1; i < pings.size(); i++)
    EXPECT_LT(pings[i] - pings[i - 1], std::chrono::seconds(WATCHDOG_SECONDS)) << "between ping " << i - 1 << " and " << i;

  // The running monitor keeps its status file; the sender scripts inherit nothing
  // of the service manager's.
  const std::string prom = read_file(rw + "/monitor.prom");
  EXPECT_GE(sample(prom, "qorv_monitor_cycles_total{name=\"monitor\"}"), 1) << prom;
  EXPECT_EQ(sample(prom, "qorv_monitor_database_up{name=\"monitor\"}"), 1) << prom;
  const std::string env = read_file(rw + "/sender.env");
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  for (const char *name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="})
    EXPECT_EQ(env.find(name), std::string::npos) << name;

  // A worker that is stopped sends no more pings: none in a whole period, a span
  // rather than a wait.
  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  notify_message m;
  while (socket.next(&m, 300)) {
  }
  std::vector<notify_message> after;
  for (const auto span_end = steady::now() + std::chrono::seconds(WATCHDOG_SECONDS); steady::now() < span_end;) {
    if (socket.next(&m, 200))
      after.push_back(m);
  }
  EXPECT_EQ(count_of(after, "WATCHDOG=1"), 0);
}

TEST_F(Service, AnAbstractSocketNameIsUsedToo)
{
  notify_listener socket("@qorv-service-test-" + std::to_string(getpid()));
  launch({QORV_BINARY, "-f", "-c", conf}, {"NOTIFY_SOCKET=" + socket.name()});
  // Ready by the first cycle.
  const auto got = collect(socket, INTERVAL, [](const auto &messages) { return count_of(messages, "READY=1") == 1; });
  EXPECT_EQ(count_of(got, "READY=1"), 1) << diagnostics();
  // No watchdog was asked for.
  EXPECT_EQ(count_of(got, "WATCHDOG=1"), 0);
}

// The restrictions of the unit that a test can set up without a service manager:
// the file system read-only but for the monitor's own directory, no home
// directories, no new privileges, no capabilities but those in caps; the
// program starts as the account or, with the two capabilities of a switch, as
// root and switches itself.
class Restricted : public Service {
protected:
  void run_restricted(bool as_account, const std::string &cap_bounding)
  {
    const std::string unit = read_file(QORV_SOURCE_DIR "/dist/qorv_monitor.service.in");
    for (const char *line : {"\nProtectSystem=strict\n", "\nProtectHome=yes\n", "\nNoNewPrivileges=yes\n",
                             "\nCapabilityBoundingSet=\n", "\nUser=merlon\n", "\nType=notify\n"})
      ASSERT_NE(unit.find(line), std::string::npos) << "the unit no longer says " << line;

    const passwd *pw = getpwnam(ACCOUNT);
    ASSERT_NE(pw, nullptr);
    const std::string account = as_account ? " --reuid=" + std::to_string(pw->pw_uid) + " --regid=" +
                                                 std::to_string(pw->pw_gid) + " --clear-groups"
                                           : "";
    const std::string bounding = as_account ? "-all" : "-all,+setuid,+setgid";
    const std::string sandbox = dir + "/sandbox.sh";
    write_file(sandbox,
               "#!/bin/sh\nset -e\n"
               "mount --bind \"$RW\" \"$RW\"\n"
               "for d in /home /root /run/user; do if [ -d \"$d\" ]; then mount -t tmpfs -o ro,mode=0755 none \"$d\"; fi; done\n"
               "mount -o remount,bind,ro /\n"
               "exec setpriv" + account + " --no-new-privs --bounding-set=" + bounding +
                   " --inh-caps=-all -- \"$@\"\n",
               0755);
    notify_listener socket(dir + "/notify");
    // It runs a copy in the test's directory: the account reaches it, and the
    // sandbox hides /home and /root, where the checkout may lie.
    const std::string binary = copy_for_account(QORV_BINARY, dir);
    launch({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", sandbox, binary, "-f", "-c",
            conf},
           {"RW=" + rw, "NOTIFY_SOCKET=" + socket.name(),
            "WATCHDOG_USEC=" + std::to_string(WATCHDOG_SECONDS * 1000000)});

    // Two pings, half a period apart, and the first cycle's finding and sender run.
    const auto got = collect(socket, WATCHDOG_SECONDS, [&](const auto &messages) {
      return count_of(messages, "WATCHDOG=1") >= 2 &&
             std::any_of(messages.begin(), messages.end(), [](const notify_message &m) {
               return m.text.find("with 1 finding; database reachable") != std::string::npos;
             }) &&
             access((rw + "/sender.env").c_str(), F_OK) == 0;
    });
    ASSERT_EQ(count_of(got, "READY=1"), 1) << diagnostics();
    EXPECT_GE(count_of(got, "WATCHDOG=1"), 2) << diagnostics();
    EXPECT_EQ(access((rw + "/sender.env").c_str(), F_OK), 0) << "the sender did not run\n" << diagnostics();
    worker = got.front().pid;
    for (pid_t pid : {main_pid, worker}) {
      EXPECT_EQ(status_value(pid, "NoNewPrivs"), "1");
      EXPECT_EQ(status_value(pid, "CapBnd"), cap_bounding);
      const std::string uid = std::to_string(pw->pw_uid);
      EXPECT_EQ(status_value(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    }

    const std::string prom = read_file(rw + "/monitor.prom");
    EXPECT_GE(sample(prom, "qorv_monitor_cycles_total{name=\"monitor\"}"), 1) << prom;
    EXPECT_GE(sample(prom, "qorv_monitor_alerts_total{name=\"monitor\",code=\"QOMONITOR200002\"}"), 1) << prom;
    EXPECT_EQ(sample(prom, "qorv_monitor_sender_failures_total{name=\"monitor\"}"), 0) << prom;
    // Nothing but alerts among the errors, nothing on standard error.
    const std::string log = read_file(rw + "/monitor.log");
    for (size_t at = log.find("[ERROR] "); at != std::string::npos; at = log.find("[ERROR] ", at + 1))
      EXPECT_TRUE(starts_with(log.substr(at), "[ERROR] [QOMONITOR200002]")) << log.substr(at, 200);
    EXPECT_EQ(log.find("[WARN] "), std::string::npos) << log;
    EXPECT_EQ(read_file(dir + "/stderr"), "");

    // It stops in order, as the service manager stops it, waiting for nothing configured.
    ASSERT_EQ(kill(main_pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_for_exit(main_pid, 0, &status)) << "it did not stop\n" << diagnostics();
    main_pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

TEST_F(Restricted, AsTheAccountOfTheUnit)
{
  if (!as_root())
    GTEST_SKIP() << "setting up the restrictions needs root";
  run_restricted(true, "0000000000000000");
}

// The root start of the README: the monitor keeps the two capabilities it needs
// to switch accounts, and switches to QoExecutionUser itself.
TEST_F(Restricted, AsRootThatSwitchesToTheAccount)
{
  if (!as_root())
    GTEST_SKIP() << "setting up the restrictions needs root";
  run_restricted(false, "00000000000000c0");
}

}  // namespace
