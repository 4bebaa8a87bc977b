// The built program against the test cluster: foreground and detached starts, the
// pid file, the account switch, the log sinks, and how both processes take signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "alerts/sender.h"
#include "daemon/daemon_test_util.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/syslog_listener.h"
#include "support/wait.h"
#include "version.h"

namespace {

const std::string START_LINE = std::string("Starting Qorvane monitor. Qorvane ") + QORV_VERSION + " (revision " +
                               QORV_REVISION + ").";
const std::string STOP_LINE = std::string("Qorvane monitor stopped. Qorvane ") + QORV_VERSION + " (revision " +
                              QORV_REVISION + ").";
const std::string WORKER_LINE = "qorv_monitor #0 started [monitor]";

constexpr char ACCOUNT[] = "nobody";

bool as_root()
{
  return geteuid() == 0;
}

// ---------------------------------------------------------------- processes

// The program's interval in these tests (QoMonitorInterval), and the wait of a stop
// for a sender script that ignores SIGTERM before it is killed.
constexpr int INTERVAL = 1;
const int KILL_WAIT = qo_sender_kill_wait;

using waiter = bool (*)(double, const std::function<bool()> &);

std::vector<pid_t> reaped;

constexpr int REAPED_BY_MAIN = -3;

// How pid ended, waited for by wait (wait_for on what the program is configured to
// take, wait_within for a limit that must stay short) for sec: its exit status (128
// + signal number when a signal ended it); with main_may_reap, REAPED_BY_MAIN when
// it was a worker that ended before its main process, which collected it (its
// child-end line has the status); -1 when it is still there. Orphans of the
// monitor come to this process (it is their subreaper), so a detached main process
// and a worker that outlived its main process can be waited for too.
int end_of(pid_t pid, waiter wait, double sec, bool main_may_reap)
{
  int result = -1;
  wait(sec, [&] {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid)
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else if (main_may_reap && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
      result = REAPED_BY_MAIN;
    return result != -1;
  });
  if (result != -1)
    reaped.push_back(pid);
  return result;
}

// The exit status of pid once it has ended, -1 when it has not as it is configured to (expected_sec).
int wait_exit(pid_t pid, double expected_sec)
{
  return end_of(pid, wait_for, expected_sec, false);
}

// How the worker ended (see end_of), -1 when it has not as it is configured to.
int wait_worker_end(pid_t worker, double expected_sec)
{
  return end_of(worker, wait_for, expected_sec, true);
}

// The first process whose parent is pid, 0 when there is none.
pid_t child_of(pid_t pid)
{
  pid_t found = 0;
  DIR *d = opendir("/proc");
  while (dirent *e = readdir(d)) {
    const pid_t candidate = atoi(e->d_name);
    if (candidate <= 0)
      continue;
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
      continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      found = candidate;
      break;
    }
  }
  closedir(d);
  return found;
}

bool alive(pid_t pid)
{
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && stat[close_paren + 2] != 'Z';
}

// A line of /proc/<pid>/status, such as "Uid:\t0\t0\t0\t0" (real, effective, saved
// and file-system user ids).
std::string status_line(pid_t pid, const std::string &name)
{
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

std::string four_times(const std::string &name, long id)
{
  const std::string i = std::to_string(id);
  return name + ":\t" + i + "\t" + i + "\t" + i + "\t" + i;
}

// The supplementary groups the kernel shows after initgroups for the account.
std::string groups_line_of(const passwd *pw)
{
  gid_t groups[256];
  int count = 256;
  getgrouplist(pw->pw_name, pw->pw_gid, groups, &count);
  std::sort(groups, groups + count);
  std::string line = "Groups:\t";
  for (int i = 0; i < count; i++)
    line += std::to_string(groups[i]) + " ";
  return line;
}

// ---------------------------------------------------------------- log lines

struct log_line {
  long pid;
  std::string tag;  // "WARN", "DEBUG", ...; empty for an untagged line
  std::string text;
};

bool all_digits(const std::string &text)
{
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld " with an optional level tag; false for any other text.
bool parse_log_line(const std::string &line, log_line *out)
{
  size_t at = line.find_first_not_of(' ');
  const size_t colon = line.find(':', at);
  if (at == std::string::npos || colon == std::string::npos || !all_digits(line.substr(at, colon - at)))
    return false;
  const std::string stamp = line.substr(colon, 21);  // ":YYYYMMDD:HHMMSS.mmm "
  if (stamp.size() != 21 || stamp[0] != ':' || !all_digits(stamp.substr(1, 8)) || stamp[9] != ':' ||
      !all_digits(stamp.substr(10, 6)) || stamp[16] != '.' || !all_digits(stamp.substr(17, 3)) || stamp[20] != ' ')
    return false;
  out->pid = std::stol(line.substr(at, colon - at));
  out->tag.clear();
  at = colon + 21;
  for (const char *tag : {"CRIT", "ERROR", "WARN", "DEBUG", "INFO"}) {
    const std::string marked = std::string("[") + tag + "] ";
    if (line.compare(at, marked.size(), marked) == 0) {
      out->tag = tag;
      at += marked.size();
      break;
    }
  }
  out->text = line.substr(at);
  return true;
}

std::vector<log_line> parse_log(const std::string &text)
{
  std::vector<log_line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      break;  // a line still being written
    log_line l;
    if (parse_log_line(text.substr(start, end - start), &l))
      lines.push_back(l);
    start = end + 1;
  }
  return lines;
}

// The messages of standard-error lines "qorv_monitor [pid]: message", all of one
// process; a line of any other form is kept whole behind "?".
std::vector<std::string> stderr_messages(const std::string &err)
{
  std::vector<std::string> messages;
  std::string first_head;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos)
      end = err.size();
    const std::string line = err.substr(start, end - start);
    const size_t close = line.find("]: ");
    const std::string head = close == std::string::npos ? "" : line.substr(0, close + 3);
    if (first_head.empty())
      first_head = head;
    const bool ours = head.rfind("qorv_monitor [", 0) == 0 && all_digits(head.substr(14, head.size() - 17)) &&
                      head == first_head;
    messages.push_back(ours ? line.substr(head.size()) : "?" + line);
    start = end + 1;
  }
  return messages;
}

// Index of the first line of pid with tag and text at or after from, -1 when none.
int find_line(const std::vector<log_line> &lines, long pid, const std::string &tag, const std::string &text,
              int from = 0)
{
  for (int i = from; i < static_cast<int>(lines.size()); i++) {
    if (lines[i].pid == pid && lines[i].tag == tag && lines[i].text == text)
      return i;
  }
  return -1;
}

int count_lines(const std::vector<log_line> &lines, long pid, const std::string &tag, const std::string &text)
{
  int n = 0;
  for (const log_line &l : lines)
    n += l.pid == pid && l.tag == tag && l.text == text ? 1 : 0;
  return n;
}

// The lines of one process only.
std::vector<log_line> lines_of(const std::vector<log_line> &lines, long pid)
{
  std::vector<log_line> own;
  for (const log_line &l : lines) {
    if (l.pid == pid)
      own.push_back(l);
  }
  return own;
}

// The last lines, for a failure message.
std::string dump(const std::vector<log_line> &lines)
{
  std::string out;
  for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); i++)
    out += std::to_string(lines[i].pid) + " [" + lines[i].tag + "] " + lines[i].text + "\n";
  return out;
}

std::string term_line(int sig, const char *name, long sender_pid, long sender_uid)
{
  return "Got signal [signal:" + std::to_string(sig) + "(" + name + "),sender_pid:" + std::to_string(sender_pid) +
         ",sender_uid:" + std::to_string(sender_uid) + ",reason:0]. Exiting ...";
}

const char *strsignal_name(int sig)
{
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "other";
}

std::string child_died_line(long worker, int code)
{
  return "One child process died (PID:" + std::to_string(worker) + ",exitcode/signal:" + std::to_string(code) +
         "). Exiting ...";
}

// ---------------------------------------------------------------- the fixture

// One run of the program: its own directory (writable by the account it switches
// to), configuration, log, pid file and captured standard streams.
class DaemonProcess : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    pg_cluster();
    pg_create_db("daemon_small");
    pg_create_db("daemon_busy");
    // Many schedule rows make every cycle a long run of statements and debug lines.
    pg_psql("daemon_busy", "INSERT INTO qo_schedule_jobnet_table (schedule_id, update_date, jobnet_id)"
                           " SELECT 'SC' || n, '20240101000000', 'JN' || n FROM generate_series(1, 3000) n;");
    // The server runs on; orphans of the monitor come to this process from here on.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const passwd *pw = getpwnam(ACCOUNT);
    account_uid = !as_root() ? static_cast<long>(getuid()) : pw != nullptr ? static_cast<long>(pw->pw_uid) : -1;
    account_gid = !as_root() ? static_cast<long>(getgid()) : pw != nullptr ? static_cast<long>(pw->pw_gid) : -1;
  }

  void SetUp() override
  {
    dir = make_temp_dir("daemon");
    if (as_root()) {
      const passwd *pw = getpwnam(ACCOUNT);
      ASSERT_NE(pw, nullptr) << "the tests run the monitor as " << ACCOUNT;
      ASSERT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    pid_path = dir + "/monitor.pid";
    log_path = dir + "/monitor.log";
    settings = {{"QoPidFile", pid_path},     {"QoMonitorInterval", std::to_string(INTERVAL)}, {"DebugLevel", "4"},
                {"LogType", "file"},         {"QoLogFile", log_path},    {"QoExecutionUser", ACCOUNT},
                {"LogFileSize", "0"}};
  }

  void TearDown() override
  {
    // Whatever a failed test left running; an id this process reaped may belong
    // to somebody else by now.
    for (pid_t pid : started) {
      if (std::find(reaped.begin(), reaped.end(), pid) == reaped.end() && alive(pid)) {
        kill(pid, SIGKILL);
        wait_exit(pid, 0);
      }
    }
    remove_tree(dir);
  }

  std::string write_config(const std::string &db = "daemon_small")
  {
    std::string text = pg_config_lines(db);
    for (const auto &[key, value] : settings) {
      if (value)
        text += key + "=" + *value + "\n";
    }
    const std::string path = dir + "/monitor.conf";
    write_file(path, text, 0644);
    return path;
  }

  // Starts the program without waiting; its standard streams go to files.
  pid_t launch(bool foreground, const std::string &db = "daemon_small")
  {
    const std::string conf = write_config(db);
    serial++;
    out_path = dir + "/stdout." + std::to_string(serial);
    err_path = dir + "/stderr." + std::to_string(serial);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char *argv[] = {QORV_BINARY, "-c", conf.c_str(), foreground ? "-f" : nullptr, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execv(argv[0], const_cast<char *const *>(argv));
      _exit(127);
    }
    close(out);
    close(err);
    close(in);
    started.push_back(pid);
    return pid;
  }

  // A running monitor in the foreground: its main process and its worker, once the
  // worker has logged its start; the main process starts it at once.
  void start_foreground(pid_t *main_pid, pid_t *worker, const std::string &db = "daemon_small")
  {
    *main_pid = launch(true, db);
    *worker = 0;
    ASSERT_TRUE(wait_for(0, [&] { return (*worker = child_of(*main_pid)) != 0 || !alive(*main_pid); }) &&
                *worker != 0)
        << read_file(err_path);
    started.push_back(*worker);
    ASSERT_TRUE(wait_for(0, [&] { return find_line(log(), *worker, "INFO", WORKER_LINE) != -1; }))
        << read_file(log_path) << read_file(err_path);
  }

  std::vector<log_line> log() const { return parse_log(read_file(log_path)); }

  std::string dir, pid_path, log_path, out_path, err_path;
  std::map<std::string, std::optional<std::string>> settings;
  std::vector<pid_t> started;
  int serial = 0;
  static long account_uid;  // the user and group ids the monitor runs as
  static long account_gid;
};

long DaemonProcess::account_uid = -1;
long DaemonProcess::account_gid = -1;

// Lines every orderly stop of the main process ends with.
void expect_orderly_stop(const std::vector<log_line> &lines, pid_t main_pid)
{
  const std::vector<log_line> own = lines_of(lines, main_pid);
  ASSERT_GE(own.size(), 2u) << dump(lines);
  EXPECT_EQ(own[own.size() - 2].text, "mrl_on_exit() called") << dump(lines);
  EXPECT_EQ(own.back().tag, "INFO");
  EXPECT_EQ(own.back().text, STOP_LINE);
  EXPECT_EQ(count_lines(lines, main_pid, "INFO", STOP_LINE), 1) << dump(lines);
}

// ---------------------------------------------------------------- tests

TEST_F(DaemonProcess, ForegroundConsoleRunStopsOnSigterm)
{
  settings["LogType"] = "console";
  // Started by an ordinary user, the monitor ignores the account it names.
  if (!as_root())
    settings["QoExecutionUser"] = "qorv-no-such-account";
  // Runs that are due and have not started, around now: each cycle raises alert 2.
  pg_psql("daemon_small", "DELETE FROM qo_run_jobnet_summary_table;"
                          "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time)"
                          " SELECT 'JN_FG', 'SC_FG', to_char(now() + n * interval '1 minute', 'YYYYMMDDHH24MI')"
                          " FROM generate_series(-4, 2) n;");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);

  const pid_t main_pid = launch(true);
  auto console = [&] { return parse_log(read_file(out_path)); };
  auto alerts = [&] {
    int n = 0;
    for (const log_line &l : console())
      n += l.tag == "ERROR" && l.text.rfind("[QOMONITOR200002] In qo_sender() jobnet_id 'JN_FG'", 0) == 0 ? 1 : 0;
    return n;
  };
  // Each cycle raises it once.
  ASSERT_TRUE(wait_for(2 * INTERVAL, [&] { return alerts() >= 2; })) << read_file(out_path) << read_file(err_path);
  const pid_t worker = child_of(main_pid);
  ASSERT_NE(worker, 0);
  started.push_back(worker);

  const std::string out = read_file(out_path);
  EXPECT_EQ(out.rfind(std::string("Starting Qorvane Server. Qorvane ") + QORV_VERSION + " (revision " + QORV_REVISION +
                          ").\nPress Ctrl+C to exit.\n\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(find_line(console(), main_pid, "INFO", START_LINE), 0) << out;
  EXPECT_EQ(read_file(pid_path), std::to_string(main_pid));
  EXPECT_EQ(write_lock_holder(pid_path), main_pid);
  // The foreground keeps its directory; the account is switched only when started by root.
  char main_cwd[4096] = "";
  EXPECT_GT(readlink(("/proc/" + std::to_string(main_pid) + "/cwd").c_str(), main_cwd, sizeof(main_cwd) - 1), 0);
  EXPECT_STREQ(main_cwd, cwd);
  for (pid_t pid : {main_pid, worker}) {
    EXPECT_EQ(status_line(pid, "Uid"), four_times("Uid", account_uid)) << pid;
    EXPECT_EQ(status_line(pid, "Gid"), four_times("Gid", account_gid)) << pid;
    if (as_root()) {
      EXPECT_EQ(status_line(pid, "Groups"), groups_line_of(getpwnam(ACCOUNT))) << pid;
    }
  }
  EXPECT_EQ(access(log_path.c_str(), F_OK), -1) << "the console run created the log file";

  // No sender script runs: the stop waits for nothing configured.
  ASSERT_EQ(kill(main_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(main_pid, 0), 0);
  EXPECT_EQ(wait_exit(worker, 0), 255);
  EXPECT_EQ(access(pid_path.c_str(), F_OK), -1) << "the pid file is still there";

  const std::vector<log_line> lines = console();
  const int got = find_line(lines, main_pid, "WARN", term_line(15, "SIGTERM", getpid(), getuid()));
  EXPECT_NE(got, -1) << dump(lines);
  EXPECT_NE(find_line(lines, worker, "DEBUG", term_line(15, "SIGTERM", main_pid, account_uid)), -1) << dump(lines);
  expect_orderly_stop(lines, main_pid);
  EXPECT_EQ(read_file(err_path), "");
}

TEST_F(DaemonProcess, DetachedStartSecondStartAndStalePidFile)
{
  // Log level 0 opens no sink: the start line goes to standard error, which the
  // detached process has pointed at the log file.
  settings["DebugLevel"] = "0";
  // The start leaves at once, and its detached main process writes the files at once.
  const pid_t launcher = launch(false);
  ASSERT_EQ(wait_exit(launcher, 0), 0) << read_file(err_path);
  ASSERT_TRUE(wait_for(0, [&] { return read_file(pid_path).size() > 0 && read_file(log_path).size() > 0; }))
      << read_file(err_path);

  const std::string pid_text = read_file(pid_path);
  ASSERT_TRUE(all_digits(pid_text)) << "pid file: '" << pid_text << "'";
  const pid_t main_pid = std::stoi(pid_text);
  started.push_back(main_pid);
  EXPECT_NE(main_pid, launcher);
  EXPECT_TRUE(alive(main_pid));
  EXPECT_EQ(write_lock_holder(pid_path), main_pid);
  EXPECT_NE(getsid(main_pid), getsid(0)) << "no new session";
  EXPECT_NE(getsid(main_pid), main_pid) << "the main process leads its session and could get a terminal";
  char main_cwd[4096] = "";
  EXPECT_GT(readlink(("/proc/" + std::to_string(main_pid) + "/cwd").c_str(), main_cwd, sizeof(main_cwd) - 1), 0);
  EXPECT_STREQ(main_cwd, "/");
  ASSERT_TRUE(wait_for(0, [&] { return child_of(main_pid) != 0; }));
  const pid_t worker = child_of(main_pid);
  ASSERT_NE(worker, 0);
  started.push_back(worker);
  EXPECT_NE(read_file(log_path).find("qorv_monitor [" + std::to_string(main_pid) + "]: " + START_LINE + "\n"),
            std::string::npos)
      << read_file(log_path);
  EXPECT_EQ(read_file(out_path) + read_file(err_path), "");

  // A second start with the same pid file is refused and leaves the file alone.
  const run_result second = run_program({QORV_BINARY, "-c", dir + "/monitor.conf", "-f"}, 20);
  EXPECT_EQ(second.status, 255);
  const std::vector<std::string> refusal = stderr_messages(second.err);
  ASSERT_EQ(refusal.size(), 1u) << second.err;
  EXPECT_EQ(refusal[0].rfind("Is this process already running? Could not lock PID file [" + pid_path + "]: [", 0), 0u)
      << second.err;
  EXPECT_EQ(read_file(pid_path), pid_text);
  EXPECT_EQ(write_lock_holder(pid_path), main_pid);

  // Killed outright, the instance leaves its file but not its lock, and its worker
  // ends with it: the next start (detached with LogType console, which then logs
  // to the file) takes the file over.
  kill(main_pid, SIGKILL);
  EXPECT_EQ(wait_exit(main_pid, 0), 128 + SIGKILL);
  EXPECT_EQ(wait_exit(worker, 0), 255);
  EXPECT_EQ(read_file(pid_path), pid_text);
  EXPECT_EQ(write_lock_holder(pid_path), 0);

  settings["DebugLevel"] = "4";
  settings["LogType"] = "console";
  const pid_t next_launcher = launch(false);
  ASSERT_EQ(wait_exit(next_launcher, 0), 0) << read_file(err_path);
  ASSERT_TRUE(wait_for(0, [&] { return read_file(pid_path) != pid_text && read_file(pid_path).size() > 0; }));
  const pid_t next_main = std::stoi(read_file(pid_path));
  started.push_back(next_main);
  EXPECT_EQ(write_lock_holder(pid_path), next_main);
  ASSERT_TRUE(wait_for(0, [&] { return find_line(log(), next_main, "INFO", START_LINE) != -1; }))
      << read_file(log_path);

  ASSERT_EQ(kill(next_main, SIGTERM), 0);
  EXPECT_EQ(wait_exit(next_main, 0), 0);
  EXPECT_EQ(access(pid_path.c_str(), F_OK), -1);
  expect_orderly_stop(log(), next_main);
}

// Two starts at the same instant with the same pid file, many times: in every round
// exactly one runs, and the other is refused without touching the file.
TEST_F(DaemonProcess, TwoStartsAtTheSameInstantNeverBothRun)
{
  constexpr int ROUNDS = 30;
  const std::string conf = write_config();
  const char *argv[] = {QORV_BINARY, "-c", conf.c_str(), "-f", nullptr};
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t pids[2];
    std::string errs[2];
    for (int i = 0; i < 2; i++) {
      errs[i] = dir + "/race." + std::to_string(i);
      const int err = open(errs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      pids[i] = fork();
      if (pids[i] == 0) {
        dup2(in, STDIN_FILENO);
        dup2(err, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) == -1 && errno == EINTR) {
        }
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
      }
      close(err);
      close(in);
      started.push_back(pids[i]);
    }
    close(gate[0]);
    close(gate[1]);  // both read the end of the pipe at once and start

    // The refused start ends at once.
    int first = -1;
    int status = -1;
    ASSERT_TRUE(wait_for(
        0, [&] {
          for (int i = 0; i < 2 && first == -1; i++) {
            int st;
            if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
              first = i;
              status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
              reaped.push_back(pids[i]);
            }
          }
          return first != -1;
        }))
        << "neither start was refused: " << read_file(errs[0]) << read_file(errs[1]);
    const pid_t runner = pids[1 - first];
    EXPECT_EQ(status, 255);
    const std::vector<std::string> refusal = stderr_messages(read_file(errs[first]));
    ASSERT_EQ(refusal.size(), 1u) << read_file(errs[first]);
    EXPECT_EQ(refusal[0].rfind("Is this process already running? Could not lock PID file [" + pid_path + "]: [", 0), 0u);
    ASSERT_TRUE(wait_for(0, [&] { return read_file(pid_path) == std::to_string(runner); })) << read_file(pid_path);
    EXPECT_EQ(write_lock_holder(pid_path), runner);
    ASSERT_TRUE(alive(runner));

    const pid_t worker = child_of(runner);
    ASSERT_EQ(kill(runner, SIGTERM), 0);
    ASSERT_EQ(wait_exit(runner, 0), 0);
    if (worker != 0) {
      started.push_back(worker);
      EXPECT_NE(wait_worker_end(worker, 0), -1);
    }
    ASSERT_EQ(access(pid_path.c_str(), F_OK), -1);
  }
}

// However the main process ends, its worker ends with it at once.
// A stop while the worker waits for a sender script, or while the outbox's delivery
// does: the script's whole process group is ended with the worker, one that ignores
// SIGTERM by SIGKILL, with a line that says so; nothing of it is left running alone.
TEST_F(DaemonProcess, AStopEndsTheSenderScriptTheWorkerWaitsFor)
{
  // The script records its shell's id and that of a child, ignores SIGTERM and waits.
  const std::string script = dir + "/sender.sh";
  write_file(script,
             "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho \"$$ $!\" > '" + dir + "/sender.pids.next'\n"
             "mv '" + dir + "/sender.pids.next' '" + dir + "/sender.pids'\nwait\nwait\n",
             0755);
  settings["QoSenderScript"] = script;
  settings["QoSenderTimeout"] = "600";
  pg_psql("daemon_small", "DELETE FROM qo_run_jobnet_summary_table;"
                          "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time)"
                          " SELECT 'JN_STOP', 'SC_STOP', to_char(now() + n * interval '1 minute', 'YYYYMMDDHH24MI')"
                          " FROM generate_series(-4, 2) n;");
  for (const bool outbox : {false, true}) {
    SCOPED_TRACE(outbox ? "through the outbox" : "called by the cycle");
    if (outbox) {
      settings["QoSenderRetryTime"] = "600";
      settings["QoSenderParallel"] = "1";
      settings["QoStateFile"] = dir + "/monitor.state";
    }
    unlink((dir + "/sender.pids").c_str());
    pid_t main_pid = 0, worker = 0;
    start_foreground(&main_pid, &worker);
    if (HasFatalFailure())
      return;
    // The first cycle raises alert 2 and runs the script (the outbox's delivery at once).
    std::string pids;
    ASSERT_TRUE(wait_for(INTERVAL, [&] { return !(pids = read_file(dir + "/sender.pids")).empty(); })) << read_file(log_path);
    long shell = 0, child = 0;
    ASSERT_EQ(sscanf(pids.c_str(), "%ld %ld", &shell, &child), 2) << pids;

    ASSERT_EQ(kill(main_pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(main_pid, KILL_WAIT), 0);
    // SIGKILL follows SIGTERM after the kill wait.
    EXPECT_NE(wait_worker_end(worker, KILL_WAIT), -1);
    for (const long pid : {shell, child}) {
      EXPECT_TRUE(wait_for(0, [&] {
        waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);  // an orphan comes to this process
        return !alive(static_cast<pid_t>(pid));
      })) << "the sender script's process " << pid << " is still running";
    }
    const std::vector<log_line> lines = log();
    int said = 0;
    for (const log_line &l : lines_of(lines, worker)) {
      if (outbox)
        said += l.tag == "WARN" && l.text == "In qo_sender() the worker stops while 1 sender script of the outbox is "
                                             "running; their process groups are ended";
      else
        said += l.tag == "WARN" &&
                l.text.rfind("In qo_sender() the worker stops while the sender script of alert 2 for jobnet_id "
                             "'JN_STOP' on schedule_time '",
                             0) == 0 &&
                l.text.find("' is still running; its process group ") != std::string::npos;
    }
    EXPECT_EQ(said, 1) << dump(lines);
    expect_orderly_stop(lines, main_pid);
  }
}

TEST_F(DaemonProcess, TheWorkerEndsWithItsMainProcess)
{
  const struct {
    const char *name;
    int sig;
  } cases[] = {{"SIGKILL", SIGKILL}, {"SIGHUP in the foreground", SIGHUP}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_path.c_str());
    pid_t main_pid = 0, worker = 0;
    start_foreground(&main_pid, &worker);
    if (HasFatalFailure())
      return;
    ASSERT_EQ(kill(main_pid, c.sig), 0);
    EXPECT_EQ(wait_exit(main_pid, 0), 128 + c.sig);
    // At once, by the signal its parent's end brings: a limit of two seconds, well
    // below the bound of any wait, so that a worker that noticed only later fails.
    EXPECT_EQ(end_of(worker, wait_within, 2, true), 255);
    // Its last line is the SIGTERM that the end of its parent brought.
    const std::vector<log_line> own = lines_of(log(), worker);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back().text, term_line(15, "SIGTERM", main_pid, account_uid)) << dump(own);
  }
}

// How the monitor ends on signals that stop it: each case is a fresh instance.
TEST_F(DaemonProcess, StopSignals)
{
  const long me = getpid();
  const long my_uid = getuid();
  struct stop_case {
    const char *name;
    bool to_worker;
    std::vector<int> signals;
    int worker_status;  // as wait_worker_end gives it
    // Checks the lines of the main process (m) and of the worker (w).
    std::function<void(const std::vector<log_line> &, pid_t m, pid_t w)> check;
  };
  const stop_case cases[] = {
      {"SIGTERM to the worker", true, {SIGTERM}, REAPED_BY_MAIN,
       [&](const std::vector<log_line> &lines, pid_t m, pid_t w) {
         EXPECT_NE(find_line(lines, w, "WARN", term_line(15, "SIGTERM", me, my_uid)), -1) << dump(lines);
         EXPECT_NE(find_line(lines, m, "CRIT", child_died_line(w, 255)), -1) << dump(lines);
       }},
      {"SIGKILL to the worker", true, {SIGKILL}, REAPED_BY_MAIN,
       [&](const std::vector<log_line> &lines, pid_t m, pid_t w) {
         EXPECT_NE(find_line(lines, m, "CRIT", child_died_line(w, 9)), -1) << dump(lines);
       }},
      {"SIGSTOP to the worker", true, {SIGSTOP}, 255,
       [&](const std::vector<log_line> &lines, pid_t m, pid_t w) {
         EXPECT_NE(find_line(lines, m, "CRIT", child_died_line(w, 19)), -1) << dump(lines);
         // Stopped, it still takes the main process's SIGTERM once it runs again.
         EXPECT_NE(find_line(lines, w, "DEBUG", term_line(15, "SIGTERM", m, account_uid)), -1) << dump(lines);
       }},
      {"SIGSEGV to the worker", true, {SIGSEGV}, REAPED_BY_MAIN,
       [&](const std::vector<log_line> &lines, pid_t m, pid_t w) {
         const std::vector<log_line> own = lines_of(lines, w);
         int at = -1;
         for (int i = 0; i < static_cast<int>(own.size()) && at == -1; i++) {
           if (own[i].tag == "CRIT" && own[i].text.rfind("Got signal [signal:11(SIGSEGV),reason:0,refaddr:0x", 0) == 0)
             at = i;
         }
         ASSERT_NE(at, -1) << dump(lines);
         ASSERT_GT(own.size() - at, 40u) << dump(own);
         const char *in_order[] = {"====== Fatal information: ======", "=== Registers: ===", "=== Backtrace: ===",
                                   "=== Memory map: ==="};
         int from = at;
         for (const char *text : in_order) {
           from = find_line(own, w, "CRIT", text, from);
           EXPECT_NE(from, -1) << text << "\n" << dump(own);
         }
         EXPECT_NE(own[at + 2].text.rfind("Program counter: 0x", 0), std::string::npos);
         EXPECT_EQ(own[own.size() - 2].text,
                   "This listing can be produced with, e.g., objdump -DSswx qorv_monitor.");
         EXPECT_EQ(own.back().text, "================================");
         EXPECT_NE(find_line(lines, m, "CRIT", child_died_line(w, 255)), -1) << dump(lines);
       }},
      {"SIGTERM to the main process, then SIGTERM and SIGINT during the stop", false, {SIGTERM, SIGTERM, SIGINT}, 255,
       [&](const std::vector<log_line> &lines, pid_t m, pid_t w) {
         // One of them begins the stop (the first to be delivered), the others change nothing.
         std::vector<log_line> got;
         for (const log_line &l : lines_of(lines, m)) {
           if (l.text.rfind("Got signal", 0) == 0)
             got.push_back(l);
         }
         ASSERT_EQ(got.size(), 1u) << dump(lines);
         EXPECT_EQ(got[0].tag, "WARN");
         EXPECT_TRUE(got[0].text == term_line(15, "SIGTERM", me, my_uid) || got[0].text == term_line(2, "SIGINT", me, my_uid))
             << got[0].text;
         EXPECT_NE(find_line(lines, w, "DEBUG", term_line(15, "SIGTERM", m, account_uid)), -1) << dump(lines);
         EXPECT_EQ(find_line(lines, m, "CRIT", child_died_line(w, 255)), -1) << dump(lines);
       }},
      {"SIGINT to the main process", false, {SIGINT}, 255,
       [&](const std::vector<log_line> &lines, pid_t m, pid_t) {
         EXPECT_NE(find_line(lines, m, "WARN", term_line(2, "SIGINT", me, my_uid)), -1) << dump(lines);
       }},
  };

  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_path.c_str());
    pid_t main_pid = 0, worker = 0;
    start_foreground(&main_pid, &worker);
    if (HasFatalFailure())
      return;
    for (int sig : c.signals)
      kill(c.to_worker ? worker : main_pid, sig);
    // No sender script runs: the stop waits for nothing configured.
    EXPECT_EQ(wait_exit(main_pid, 0), 0);
    EXPECT_EQ(wait_worker_end(worker, 0), c.worker_status);
    EXPECT_EQ(access(pid_path.c_str(), F_OK), -1) << "the pid file is still there";
    const std::vector<log_line> lines = log();
    c.check(lines, main_pid, worker);
    expect_orderly_stop(lines, main_pid);
  }
}

TEST_F(DaemonProcess, SignalsThatDoNotStop)
{
  pid_t main_pid = 0, worker = 0;
  start_foreground(&main_pid, &worker);
  const long me = getpid();
  // Each signal's line comes at once.
  auto logged = [&](pid_t pid, const std::string &tag, const std::string &text) {
    return wait_for(0, [&] { return find_line(log(), pid, tag, text) != -1; });
  };

  const std::string pipe_line = "Got signal [signal:13(SIGPIPE),sender_pid:" + std::to_string(me) + "]. Ignoring ...";
  for (pid_t pid : {main_pid, worker}) {
    kill(pid, SIGPIPE);
    EXPECT_TRUE(logged(pid, "DEBUG", pipe_line)) << pid << "\n" << dump(log());
    kill(pid, SIGALRM);
  }

  union sigval nine {};
  nine.sival_int = 9;
  ASSERT_EQ(sigqueue(main_pid, SIGUSR1, nine), 0);
  const std::string usr1 = "Got signal [signal:10(SIGUSR1),sender_pid:" + std::to_string(me) +
                           ",sender_uid:" + std::to_string(getuid()) + ",value_int:";
  EXPECT_TRUE(logged(main_pid, "DEBUG", usr1 + "9].")) << dump(log());
  EXPECT_TRUE(logged(main_pid, "DEBUG", "the signal is redirected to the configuration syncer")) << dump(log());
  EXPECT_TRUE(logged(worker, "DEBUG",
                     "Got signal [signal:10(SIGUSR1),sender_pid:" + std::to_string(main_pid) +
                         ",sender_uid:" + std::to_string(account_uid) + ",value_int:9]."))
      << dump(log());

  // A plain kill carries value 0: a line, and nothing handed on.
  ASSERT_EQ(kill(main_pid, SIGUSR1), 0);
  EXPECT_TRUE(logged(main_pid, "DEBUG", usr1 + "0].")) << dump(log());

  // Both processes are still the same two, running.
  EXPECT_TRUE(alive(main_pid));
  EXPECT_TRUE(alive(worker));
  EXPECT_EQ(child_of(main_pid), worker);
  std::vector<log_line> lines = log();
  EXPECT_EQ(count_lines(lines, main_pid, "DEBUG", "the signal is redirected to the configuration syncer"), 1);
  for (const log_line &l : lines) {
    EXPECT_EQ(l.text.find("signal:14"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("Exiting"), std::string::npos) << l.text;
  }

  kill(main_pid, SIGTERM);
  EXPECT_EQ(wait_exit(main_pid, 0), 0);
  EXPECT_EQ(wait_exit(worker, 0), 255);
}

TEST_F(DaemonProcess, RootRefusesAMissingAccount)
{
  if (!as_root())
    GTEST_SKIP() << "only a start by root switches accounts";
  const std::string long_name(1500, 'q');
  const struct {
    std::optional<std::string> setting;
    std::string account;  // the name in the message
  } cases[] = {
      {std::nullopt, "merlon"},
      {"qorv-no-such-account", "qorv-no-such-account"},
      {"", ""},
      {long_name, long_name.substr(0, 1023)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.account.substr(0, 40));
    if (getpwnam(c.account.c_str()) != nullptr)
      continue;  // an account of that name exists on this machine
    settings["QoExecutionUser"] = c.setting;
    write_config();
    const run_result r = run_program({QORV_BINARY, "-c", dir + "/monitor.conf", "-f"}, 20);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(stderr_messages(r.err),
              (std::vector<std::string>{"user " + c.account + " does not exist", "cannot run as root!"}))
        << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(access(pid_path.c_str(), F_OK), -1);
  }
}

TEST_F(DaemonProcess, SystemLogSink)
{
  const std::string why = syslog_listener_start();
  if (!why.empty())
    GTEST_SKIP() << why;
  struct stop_listener {
    ~stop_listener() { syslog_listener_stop(); }
  } listener;
  const struct {
    const char *log_type;
    bool with_file;
  } cases[] = {{"system", true}, {"file", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.log_type);
    settings["LogType"] = c.log_type;
    settings["QoLogFile"] = c.with_file ? std::optional<std::string>(log_path) : std::nullopt;
    syslog_listener_take(0);
    const pid_t main_pid = launch(true);
    std::string received;
    const std::string start = "Qorvane Monitor[" + std::to_string(main_pid) + "]: " + START_LINE;
    const std::string stop = "Qorvane Monitor[" + std::to_string(main_pid) + "]: " + STOP_LINE;
    // The lines of the start and the stop come at once.
    auto got = [&](const std::string &what) {
      return wait_for(0, [&] {
        for (const std::string &d : syslog_listener_take(0))
          received += d + "\n";
        return received.find(what) != std::string::npos;
      });
    };
    EXPECT_TRUE(got(start)) << received << read_file(err_path);
    EXPECT_TRUE(got(WORKER_LINE)) << received << read_file(err_path);
    const pid_t worker = child_of(main_pid);
    ASSERT_NE(worker, 0);
    started.push_back(worker);
    kill(main_pid, SIGTERM);
    EXPECT_EQ(wait_exit(main_pid, 0), 0);
    EXPECT_EQ(wait_exit(worker, 0), 255);
    EXPECT_TRUE(got(stop)) << received;
    EXPECT_EQ(access(log_path.c_str(), F_OK), -1) << "the log file was written";
    EXPECT_EQ(read_file(out_path), "Starting Qorvane Server. Qorvane " + std::string(QORV_VERSION) + " (revision " +
                                       QORV_REVISION + ").\nPress Ctrl+C to exit.\n\n");
  }
}

// Stop signals at random moments while the worker runs long cycles of statements
// with debug lines: every run ends at once, with the right statuses and last lines.
TEST_F(DaemonProcess, StopSignalsAtRandomMomentsOfBusyCycles)
{
  constexpr int RUNS = 12;
  std::minstd_rand rng(static_cast<unsigned>(time(nullptr)));
  for (int run = 0; run < RUNS; run++) {
    const bool to_worker = run % 2 == 1;
    const int sig = run % 4 < 2 ? SIGTERM : SIGINT;
    SCOPED_TRACE("run " + std::to_string(run) + (to_worker ? ": worker " : ": main process ") + strsignal(sig));
    unlink(log_path.c_str());
    pid_t main_pid = 0, worker = 0;
    start_foreground(&main_pid, &worker, "daemon_busy");
    if (HasFatalFailure())
      return;
    usleep(static_cast<useconds_t>(rng() % 1500000));
    kill(to_worker ? worker : main_pid, sig);
    // Short on purpose, a limit rather than a wait: a stop takes effect at once,
    // whatever moment of the busy cycle it meets.
    const int main_status = end_of(main_pid, wait_within, 3, false);
    const int worker_status = end_of(worker, wait_within, 3, true);
    ASSERT_EQ(main_status, 0) << dump(log());
    ASSERT_EQ(worker_status, to_worker ? REAPED_BY_MAIN : 255) << dump(log());
    EXPECT_EQ(access(pid_path.c_str(), F_OK), -1);

    const std::vector<log_line> lines = log();
    expect_orderly_stop(lines, main_pid);
    const std::vector<log_line> own = lines_of(lines, worker);
    ASSERT_FALSE(own.empty());
    // The main process passes any stop on to the worker as SIGTERM.
    if (to_worker) {
      EXPECT_EQ(own.back().text, term_line(sig, strsignal_name(sig), getpid(), getuid())) << dump(own);
      EXPECT_NE(find_line(lines, main_pid, "CRIT", child_died_line(worker, 255)), -1) << dump(lines);
    } else {
      EXPECT_EQ(own.back().text, term_line(15, "SIGTERM", main_pid, account_uid)) << dump(own);
      EXPECT_NE(find_line(lines, main_pid, "WARN", term_line(sig, strsignal_name(sig), getpid(), getuid())), -1)
          << dump(lines);
    }
  }
}

}  // namespace
