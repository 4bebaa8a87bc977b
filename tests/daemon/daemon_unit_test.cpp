// Pid file, worker start, signal handlers and crash report, each run in a forked
// child of the test so that process-wide state, locks and exits stay there.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/misc.h"
#include "common/str.h"
#include "daemon/daemon.h"
#include "daemon/daemon_test_util.h"
#include "log/log.h"
#include "settings/settings.h"
#include "daemon/worker.h"
#include "support/run.h"
#include "support/wait.h"
#include "version.h"

// Outside the anonymous namespace, so the backtrace can name it.
__attribute__((noinline)) void crash_here()
{
  // A small non-null address in the unmapped first page: the store faults there, and the crash
  // report must show the same 8 as refaddr and in cr2. volatile keeps the compiler from working
  // out the address or dropping the store.
  volatile uintptr_t address = 8;
  *reinterpret_cast<volatile int *>(address) = 1;
}

namespace {

// What a forked child left behind: how it ended and everything it wrote to its two output streams,
// filled in once it is gone.
struct child_outcome {
  int status = -1;  // exit status, 128 + signal number, -1 when it had to be killed
  std::string out;
  std::string err;
};

// Waits for pid at most limit_sec; kills it when it is still there.
int wait_with_deadline(pid_t pid, int limit_sec)
{
  int status = 0;
  // A child that calls _exit(7) yields 7, one killed by SIGSEGV yields 128 + 11 = 139. Neither can
  // be mistaken for the -1 of a timeout.
  if (exit_within(pid, limit_sec, &status))
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // SIGKILL cannot be caught or blocked, so the waitpid that follows does not hang; it also reaps
  // the child, leaving no zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Runs body in a forked child with standard output and error in files of dir. The
// limit guards against a hang of code that ends by itself; it is no timing.
child_outcome run_child(const std::string &dir, const std::function<void()> &body, int timeout_sec = 20)
{
  // Numbers the output files, so that several children of one test do not overwrite each other in
  // the same dir. It is raised before the fork, so parent and child work out the same names, out.1
  // and err.1 for the first call.
  static int serial = 0;
  serial++;
  const std::string out = dir + "/out." + std::to_string(serial);
  const std::string err = dir + "/err." + std::to_string(serial);

  // The child inherits a copy of any buffered output. Without flushing here, its own fflush would
  // write the parent's pending text into the child's files.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    close(o);
    close(e);
    // Log messages and the objdump hint carry this name, and the tests below match it literally.
    progname = "daemon_unit_test";
    body();
    // _exit neither flushes stdio nor runs atexit hooks, so the buffers are written by hand. A
    // body that returns counts as status 0; one that wants its exit hooks to run must call exit
    // itself.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  child_outcome r;
  // The files are read only after the child has ended, when its output is complete.
  r.status = wait_with_deadline(pid, timeout_sec);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
  // Splits at newlines and keeps empty lines: "a\n\nb\n" gives "a", "" and "b". A final newline
  // adds no extra entry, and empty text gives no lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; start then moves past the end and stops the
    // loop.
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The message of a console or file log line: what follows the level tag.
std::string message_of(const std::string &line, const std::string &tag)
{
  // Cuts at the first occurrence of tag. A line without the tag gives an empty string, which then
  // fails the comparison with any non-empty expected message.
  size_t at = line.find(tag);
  return at == std::string::npos ? std::string() : line.substr(at + tag.size());
}

// Whether the process has a descriptor on path, and whether that one is close-on-exec.
int cloexec_of_descriptor_on(const std::string &path)
{
  DIR *d = opendir("/proc/self/fd");
  // -1 when no descriptor leads to path, 0 when one does without the close-on-exec flag, 1 when
  // the flag is set.
  int result = -1;
  while (dirent *e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not terminate its result, so one byte of the buffer is held back for the
    // terminator set below.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    // The entries "." and ".." are not links; readlink fails on them and they are skipped.
    if (n <= 0)
      continue;
    target[n] = '\0';
    // A plain text comparison: path has to be spelled as the kernel reports it, absolute and with
    // symbolic links resolved.
    if (path == target)
      result = (fcntl(atoi(e->d_name), F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0;
  }
  closedir(d);
  return result;
}

// Gives each test its own directory for pid files, logs and the output files of run_child, and
// removes it afterwards.
class DaemonUnit : public ::testing::Test {
protected:
  void SetUp() override { dir = make_temp_dir("daemon-unit"); }
  void TearDown() override { remove_tree(dir); }
  std::string dir;
};

TEST_F(DaemonUnit, SignalNames)
{
  // Linux numbers written out instead of macros, so the table also pins the numbering. The
  // "unknown" rows include real signals, such as 1 (SIGHUP), 9 (SIGKILL) and 17 (SIGCHLD), for
  // which no name is expected.
  const struct {
    int sig;
    const char *name;
  } cases[] = {{2, "SIGINT"},   {3, "SIGQUIT"},  {4, "SIGILL"},   {7, "SIGBUS"},   {8, "SIGFPE"},
               {10, "SIGUSR1"}, {11, "SIGSEGV"}, {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"},
               {1, "unknown"},  {9, "unknown"},  {17, "unknown"}, {19, "unknown"}, {64, "unknown"}};
  for (const auto &c : cases)
    EXPECT_STREQ(get_signal_name(c.sig), c.name) << c.sig;
}

// Three processes take turns on one pid file: the first holds it, the second must be refused while
// the first lives, and the third must get it once the first has been killed.
TEST_F(DaemonUnit, PidFileIsLockedRefusesASecondInstanceAndOutlivesAKill)
{
  const std::string path = dir + "/monitor.pid";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);

  pid_t holder = fork();
  if (holder == 0) {
    // Fixes the umask, so that the mode 0664 expected below does not depend on the one the test
    // was started with.
    umask(002);
    if (create_pid_file(path.c_str()) != 0)
      _exit(1);
    // Turns the result -1, 0 or 1 into the character '0', '1' or '2'; the parent expects '2', an
    // open descriptor with close-on-exec set. The byte also tells the parent that the pid file is
    // ready.
    char verdict = static_cast<char>('0' + cloexec_of_descriptor_on(path) + 1);
    (void)!write(ready[1], &verdict, 1);
    // The lock belongs to the process and ends with it, so the holder has to stay alive until it
    // is killed.
    for (;;)
      pause();
  }
  // With the parent's copy of the write end closed, a holder that exits early causes end of file:
  // poll still returns 1, and read returns 0 instead of blocking.
  close(ready[1]);
  // Whatever fails below, the holder does not outlive the test.
  struct reap_holder {
    pid_t pid;
    ~reap_holder()
    {
      // After a failed fork pid is -1, and kill(-1) would signal every process this user may
      // signal; 0 would mean the test's own process group.
      if (pid > 0 && kill(pid, SIGKILL) == 0)
        waitpid(pid, nullptr, 0);
    }
  } guard{holder};
  pollfd p = {ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char verdict = 0;
  ASSERT_EQ(read(ready[0], &verdict, 1), 1) << "the first instance could not create its pid file";
  close(ready[0]);
  EXPECT_EQ(verdict, '2') << "the pid file's descriptor is not close-on-exec";

  EXPECT_EQ(read_file(path), std::to_string(holder));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // The query has to come from a process other than the holder: F_GETLK does not report the
  // caller's own locks, and closing any descriptor on the file would drop them.
  EXPECT_EQ(write_lock_holder(path), holder);

  // Exits with 7 on the expected refusal, a value distinct from success and from a death by
  // signal. The lock is not inherited through fork, so the child competes for it like an unrelated
  // process.
  child_outcome second = run_child(dir, [&] { _exit(create_pid_file(path.c_str()) == -1 ? 7 : 0); });
  EXPECT_EQ(second.status, 7);
  EXPECT_NE(second.err.find("Is this process already running? Could not lock PID file [" + path + "]: ["),
            std::string::npos)
      << second.err;
  // The refused attempt must not have emptied or rewritten the first instance's file.
  EXPECT_EQ(read_file(path), std::to_string(holder));

  // Killed, the first instance leaves its file behind, but not its lock.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The holder is already reaped and its id may be reused, so the guard must not signal it again.
  guard.pid = 0;
  write_file(path, "4194303999");  // longer than any real id: the new one must replace it whole
  EXPECT_EQ(write_lock_holder(path), 0);

  // run_child does not hand out the child's id, so the child sends it through a pipe. The few
  // bytes fit into the pipe's buffer, and the parent can read them after the child has ended.
  pid_t third = 0;
  int ok[2];
  ASSERT_EQ(pipe(ok), 0);
  child_outcome next = run_child(dir, [&] {
    int rc = create_pid_file(path.c_str());
    pid_t self = getpid();
    (void)!write(ok[1], &self, sizeof(self));
    _exit(rc == 0 ? 0 : 1);
  });
  // Closed before the read, so that a child that died without writing gives end of file instead of
  // a hang.
  close(ok[1]);
  ASSERT_EQ(read(ok[0], &third, sizeof(third)), static_cast<ssize_t>(sizeof(third)));
  close(ok[0]);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(read_file(path), std::to_string(third));
}

TEST_F(DaemonUnit, PidFileThatCannotBeOpenedOrCreated)
{
  // The first path exists but is a directory, so the failure is reported as one of opening; the
  // second lacks its parent directory, so it is reported as one of creating.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir, "cannot open PID file [" + dir + "]: [21] Is a directory"},
      {dir + "/missing/monitor.pid", "cannot create PID file [" + dir + "/missing/monitor.pid]: [2] No such file or directory"},
  };
  for (const auto &c : cases) {
    child_outcome r = run_child(dir, [&] { _exit(create_pid_file(c.path.c_str()) == -1 ? 7 : 0); });
    EXPECT_EQ(r.status, 7) << c.path;
    EXPECT_NE(r.err.find("daemon_unit_test [" ), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(DaemonUnit, OnlyTheMainProcessRemovesThePidFileAtExit)
{
  const std::string path = dir + "/monitor.pid";
  child_outcome r = run_child(dir, [&] {
    CONFIG_PID_FILE = strdup(path.c_str());
    if (create_pid_file(CONFIG_PID_FILE) != 0)
      _exit(1);
    // Registered before the fork, so both processes run daemon_stop on exit. parent_pid is also
    // set before it, so the worker sees an id there that is not its own.
    atexit(daemon_stop);
    parent_pid = static_cast<int>(getpid());
    pid_t worker = fork();
    if (worker == 0)
      exit(0);  // the inherited exit hook runs here too
    int status;
    // The worker's exit hook has run by the time this returns; only then does the access check
    // show whether it left the file alone. Exit code 2 means the file was gone too early.
    waitpid(worker, &status, 0);
    if (access(path.c_str(), F_OK) != 0)
      _exit(2);
    // exit, not _exit, because the hook has to run for the file to disappear.
    exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the main process left its pid file";
}

// A worker whose own child ends must go on: the main process's child-end handler
// would end it.
void worker_with_a_child(void *args)
{
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  int status;
  // A signal handler can interrupt the wait, which must then be repeated or the child would stay
  // unreaped.
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  // Give a stray child-end signal time to arrive.
  usleep(100000);
  (void)args;
}

TEST_F(DaemonUnit, WorkerSurvivesItsOwnChildren)
{
  child_outcome r = run_child(dir, [] {
    parent_pid = static_cast<int>(getpid());
    install_signal_handlers();
    signal(SIGCHLD, SIG_DFL);  // this process only plays the main process's part of the fork
    int worker = mrl_thread_start(worker_with_a_child, nullptr);
    int status;
    while (waitpid(worker, &status, 0) == -1 && errno == EINTR) {
    }
    // Passes the worker's end on: 0 for a normal return, 100 plus the number for a signal. A
    // worker killed by SIGSEGV gives 111, while 139 would mean that this process itself had died
    // of it.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  });
  EXPECT_EQ(r.status, 0) << "the worker ended with its child: " << r.err;
}

// Without a worker (no process can be made) the main process stops in order.
TEST_F(DaemonUnit, FailedWorkerForkStopsInOrder)
{
  const passwd *nobody = getpwnam("nobody");
  if (geteuid() == 0 && nobody == nullptr)
    GTEST_SKIP() << "no account to drop to: root ignores the process limit";
  // The 0 is only a placeholder: the ids are used only when running as root, and root without the
  // account has already skipped the test.
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : 0;
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : 0;

  child_outcome r = run_child(dir, [&] {
    // The group goes first, since after setuid the process no longer has the right to change it.
    // The output files are already open and stay writable.
    if (geteuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0))
      _exit(3);
    // No new process for this account from here on; the exit hook gives the
    // limit back so that the leak checker of a sanitizer build can still run.
    static struct rlimit limit;
    getrlimit(RLIMIT_NPROC, &limit);
    // Only the soft limit drops to 0. An unprivileged process may raise it again up to the hard
    // limit, but could not undo a lowered hard limit.
    struct rlimit none = {0, limit.rlim_max};
    setrlimit(RLIMIT_NPROC, &none);
    atexit([] { setrlimit(RLIMIT_NPROC, &limit); });
    QOV_TASK_FLAG_FOREGROUND = 1;
    CONFIG_LOG_TYPE_STR = strdup("console");
    CONFIG_LOG_LEVEL = LEVEL_DEBUG;
    parent_pid = static_cast<int>(getpid());
    install_signal_handlers();
    MAIN_MERLON_ENTRY();
  });
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string banner = std::string("Starting Qorvane Server. Qorvane ") + QORV_VERSION + " (revision " +
                             QORV_REVISION + ").\nPress Ctrl+C to exit.\n\n";
  // Has to stop the test on a mismatch: with output shorter than the banner, the substr below
  // would throw.
  ASSERT_EQ(r.out.substr(0, banner.size()), banner);
  const std::vector<std::string> lines = lines_of(r.out.substr(banner.size()));
  // Tag and message of each log line, in order. With no worker forked there is nothing to wait
  // for, hence the error 10 (ECHILD) before the orderly stop.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"[INFO] ", std::string("Starting Qorvane monitor. Qorvane ") + QORV_VERSION + " (revision " + QORV_REVISION + ")."},
      {"[ERROR] ", "failed to wait on child processes: [10] No child processes"},
      {"[DEBUG] ", "mrl_on_exit() called"},
      {"[INFO] ", std::string("Qorvane monitor stopped. Qorvane ") + QORV_VERSION + " (revision " + QORV_REVISION + ")."},
  };
  ASSERT_EQ(lines.size(), expected.size()) << r.out;
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_EQ(message_of(lines[i], expected[i].first), expected[i].second) << lines[i];

  const std::vector<std::string> errors = lines_of(r.err);
  ASSERT_EQ(errors.size(), 2u) << r.err;
  EXPECT_NE(errors[0].find("failed to fork: [11] Resource temporarily unavailable"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("ERROR [file:"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("worker.cpp,line:"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("] Something impossible has just happened."), std::string::npos) << errors[1];
}

TEST_F(DaemonUnit, HandlersWithoutSignalRecordOrContext)
{
  child_outcome r = run_child(dir, [] {
    merlon_open_log(LOG_SINK_CONSOLE, LEVEL_DEBUG, nullptr);
    // Set up for direct calls: the handlers run as ordinary functions with null pointers, and
    // ERANGE is a marker that the first one has to leave in errno.
    parent_pid = -1;
    errno = ERANGE;
    child_signal_handler(SIGPIPE, nullptr, nullptr);
    // The interrupted code finds its errno and the ordinary log mode again.
    if (errno != ERANGE || log_in_signal_handler != 0)
      _exit(3);
    print_fatal_info(SIGSEGV, nullptr, nullptr);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  // Guards the fixed indexes below. The backtrace and memory map vary in length, so the later
  // parts are searched for in the whole output.
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_EQ(message_of(lines[0], "[DEBUG] "), "received [signal:13(SIGPIPE)] with NULL siginfo");
  EXPECT_EQ(message_of(lines[1], "[DEBUG] "), "received [signal:13(SIGPIPE)] with NULL context");
  EXPECT_EQ(message_of(lines[2], "[DEBUG] "), "Got signal [signal:13(SIGPIPE),sender_pid:-1]. Ignoring ...");
  // No context, no registers; the rest of the report stands.
  EXPECT_EQ(message_of(lines[3], "[CRIT] "), "====== Fatal information: ======");
  EXPECT_EQ(message_of(lines[4], "[CRIT] "), "=== Backtrace: ===");
  EXPECT_EQ(r.out.find("Program counter"), std::string::npos);
  EXPECT_NE(r.out.find("=== Memory map: ==="), std::string::npos);
}


// A real fault, in a worker and in the main process (whose pid file then goes).
TEST_F(DaemonUnit, CrashReportOfARealFault)
{
  for (bool main_process : {false, true}) {
    SCOPED_TRACE(main_process ? "main process" : "worker");
    const std::string pid_path = dir + "/crash.pid";
    child_outcome r = run_child(dir, [&] {
      merlon_open_log(LOG_SINK_CONSOLE, LEVEL_DEBUG, nullptr);
      if (main_process) {
        CONFIG_PID_FILE = strdup(pid_path.c_str());
        if (create_pid_file(CONFIG_PID_FILE) != 0)
          _exit(1);
        atexit(daemon_stop);
        parent_pid = static_cast<int>(getpid());
      } else {
        // Naming the test process as the parent makes this child a worker in its own eyes; in the
        // other case it names itself.
        parent_pid = static_cast<int>(getppid());
      }
      install_signal_handlers();
      crash_here();
      _exit(2);
    });
    // 255 shows that the handler ended the process by an exit; an unhandled fault would give 128 +
    // 11 = 139.
    EXPECT_EQ(r.status, 255) << r.err;
    if (main_process) {
      EXPECT_NE(access(pid_path.c_str(), F_OK), 0) << "the crashed main process left its pid file";
    }

    std::vector<std::string> report;
    for (const std::string &line : lines_of(r.out)) {
      ASSERT_NE(line.find(" [CRIT] "), std::string::npos) << line;
      report.push_back(message_of(line, "[CRIT] "));
    }
    // From here i walks the report once, front to back. The 4 opening lines, 23 registers and the
    // backtrace heading make 28 lines that are read without a further size check.
    ASSERT_GT(report.size(), 40u) << r.out;
    size_t i = 0;
    EXPECT_EQ(report[i++], "Got signal [signal:11(SIGSEGV),reason:1,refaddr:0x8]. Crashing ...");
    EXPECT_EQ(report[i++], "====== Fatal information: ======");
    const std::string pc = report[i++];
    ASSERT_EQ(pc.rfind("Program counter: 0x", 0), 0u) << pc;
    EXPECT_EQ(report[i++], "=== Registers: ===");
    // The order of the general registers in the x86-64 Linux signal context, from r8 to cr2.
    const char *names[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14", "r15",    "rdi", "rsi", "rbp", "rbx",
                           "rdx", "rax", "rcx", "rsp", "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
    for (const char *name : names) {
      const std::string &line = report[i++];
      char head[16];
      // The name padded to 7 plus " = " makes 10 characters, the length compared below; "oldmask"
      // just fills the field.
      snprintf(head, sizeof(head), "%-7s = ", name);
      ASSERT_EQ(line.substr(0, 10), head) << line;
      unsigned long hex = 0, plain = 0;
      long with_sign = 0;
      ASSERT_EQ(sscanf(line.c_str() + 10, "%16lx = %20lu = %20ld", &hex, &plain, &with_sign), 3) << line;
      // Fixed columns: 10 for the name, 16 hex digits and two decimals of 20, with 3 for each
      // separator, 72 in all. Both the largest unsigned and the smallest signed 64-bit value take
      // 20 characters.
      EXPECT_EQ(line.size(), 10u + 16 + 3 + 20 + 3 + 20) << line;
      EXPECT_EQ(hex, plain) << line;
      // One register printed three ways: all bits set would read as 18446744073709551615 and as
      // -1.
      EXPECT_EQ(static_cast<long>(plain), with_sign) << line;
      if (std::string(name) == "cr2") {
        EXPECT_EQ(hex, 8u) << line;
      }
      if (std::string(name) == "rip") {
        EXPECT_EQ(hex, strtoul(pc.c_str() + strlen("Program counter: "), nullptr, 16)) << line;
      }
    }
    EXPECT_EQ(report[i++], "=== Backtrace: ===");
    // Frames are numbered downwards to 0, so the first line gives the count: "5: ..." means 6
    // frames. atoi stops at the colon, and i stays put because the loop reads this line again.
    int frames = atoi(report[i].c_str()) + 1;
    ASSERT_GT(frames, 2) << report[i];
    bool found_crash_frame = false;
    for (int n = frames - 1; n >= 0; n--) {
      const std::string &line = report[i++];
      ASSERT_EQ(line.rfind(std::to_string(n) + ": ", 0), 0u) << line;
      found_crash_frame = found_crash_frame || line.find("crash_here") != std::string::npos;
    }
    EXPECT_TRUE(found_crash_frame) << "no frame names the faulting function";
    EXPECT_EQ(report[i++], "=== Memory map: ===");
    bool found_stack = false;
    // Stops at the closing bar or at the end of the report. Without a bar, no lines remain and the
    // check for 4 after the loop fails.
    for (; i < report.size() && report[i] != "================================"; i++) {
      EXPECT_EQ(report[i].find('\n'), std::string::npos);
      found_stack = found_stack || report[i].find("[stack]") != std::string::npos;
    }
    EXPECT_TRUE(found_stack);
    ASSERT_EQ(report.size() - i, 4u);
    EXPECT_EQ(report[i + 1], "Please consider attaching a disassembly listing to your bug report.");
    EXPECT_EQ(report[i + 2], "This listing can be produced with, e.g., objdump -DSswx daemon_unit_test.");
    EXPECT_EQ(report[i + 3], "================================");
  }
}

// A worker busy logging and allocating, stopped at random moments: every stop
// must end it at once with status 255 and its own last line.
void busy_worker(void *)
{
  // Seeded with the process id, so that workers differ in their block sizes and numbers.
  std::minstd_rand rng(static_cast<unsigned>(getpid()));
  for (unsigned long n = 0;; n++) {
    char *text = mrl_dsprintf(nullptr, "busy line %lu with some text to format %d", n, static_cast<int>(rng() % 1000));
    merlon_log(LEVEL_DEBUG, "%s", text);
    // Blocks of 16 to 4111 bytes keep the allocator busy, so a stop signal can land in the middle
    // of an allocation as well as in a log write.
    void *block = mrl_malloc(nullptr, 16 + rng() % 4096);
    free(text);
    free(block);
    if (n % 64 == 0)
      merlon_errlog(3005, 0, "busy", "select 1");
  }
}

TEST_F(DaemonUnit, BusyWorkerStopsOnEveryStopSignal)
{
  const std::string log = dir + "/stress.log";
  const std::string conf = dir + "/stress.conf";
  write_file(conf, "");
  // The signals alternate, 75 runs each. The whole child gets 3 seconds per run, 450 in all, which
  // covers the 2-second limit on each worker plus a delay below 20 ms.
  constexpr int RUNS = 150;

  child_outcome r = run_child(
      dir,
      [&] {
        CONFIG_FILE = strdup(conf.c_str());
        merlon_open_log(LOG_SINK_FILE, LEVEL_DEBUG, log.c_str());
        parent_pid = static_cast<int>(getpid());
        install_signal_handlers();
        signal(SIGCHLD, SIG_DFL);  // this process collects the workers itself
        // A fixed seed repeats the same sequence of delays in every test run.
        std::minstd_rand rng(12345);
        for (int run = 0; run < RUNS; run++) {
          int sig = run % 2 == 0 ? SIGTERM : SIGINT;
          int worker = mrl_thread_start(busy_worker, nullptr);
          usleep(static_cast<useconds_t>(rng() % 20000));
          kill(worker, sig);
          // At once, in the middle of its busy loop: a limit, short on purpose.
          int status = wait_with_deadline(worker, 2);
          std::string text = read_file(log);
          // Leaves out the final newline, so that rfind finds the one before the last line: in
          // "a\nb\n" end is 3 and last becomes "b\n". With a single line rfind gives npos, and
          // npos + 1 is 0, the start of the text.
          size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
          std::string last = text.substr(text.rfind('\n', end - 1) + 1);
          char expected[256];
          // The expected text ends with a newline and last keeps its own, so a last line cut short
          // does not match.
          snprintf(expected, sizeof(expected),
                   " [DEBUG] Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,reason:0]. Exiting ...\n", sig,
                   get_signal_name(sig), parent_pid, static_cast<int>(getuid()));
          const std::string prefix = std::to_string(worker) + ":";
          // The worker's id and colon must begin within the first 7 characters. A missing prefix
          // gives npos, which is greater than 6 and fails too.
          if (status != 255 || last.find(expected) == std::string::npos || last.find(prefix) > 6) {
            fprintf(stderr, "run %d: worker %d ended with %d, last line: %s", run, worker, status, last.c_str());
            merlon_close_log();
            _exit(1);
          }
          // Emptied after each run, so that the next check cannot match a line of an earlier
          // worker.
          if (truncate(log.c_str(), 0) != 0) {
            fprintf(stderr, "run %d: cannot empty the log: %s\n", run, strerror(errno));
            merlon_close_log();
            _exit(1);
          }
        }
        merlon_close_log();
        _exit(0);
      },
      RUNS * 3);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
