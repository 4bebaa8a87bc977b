// daemon: the daemon start (account, detaching, pid file), the signal handlers and the crash report.
#include "daemon/daemon.h"

// The check that the working directory could be changed to "/" must stay in
// release builds, with the platform's own assertion message.
#undef NDEBUG
#include <cassert>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <sys/prctl.h>
#include <string>
#include <unistd.h>

#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "settings/settings.h"
#include "alerts/sender.h"
#include "daemon/worker.h"
#include "alerts/delivery.h"
#include "alerts/outbox.h"
#include "alerts/record.h"

int parent_pid = -1;

static int pid_file_fd = -1;

// Set once in the main process by the first signal that begins the orderly stop.
static volatile sig_atomic_t exit_started = 0;

static constexpr int BACKTRACE_FRAMES = 60;

/******************************************************************************
 * Start                                                                      *
 ******************************************************************************/

// Root drops its rights to the account before anything is written.
static void switch_account(int allow_root)
{
  if (allow_root != 0)
    return;
  const char *failed = nullptr;
  const int switched = daemon_switch_account(&failed);
  // The switch made the process not dumpable; core files asked for are allowed again.
  if (switched == 0 && CONFIG_CORE_DUMP != 0)
    prctl(PR_SET_DUMPABLE, 1);
  if (switched >= 0)
    return;
  if (failed == nullptr) {
    mrl_error("user %s does not exist", daemon_account_name());
    mrl_error("cannot run as root!");
  } else {
    mrl_error("cannot %s to %s: %s", failed, daemon_account_name(), strerror_from_system());
  }
  exit(255);
}

const char *daemon_account_name()
{
  // At most the first 1023 characters of the setting.
  static char user[1024];
  mrl_snprintf(user, sizeof(user), "%s",
               CONFIG_QO_EXECUTION_USER != nullptr ? CONFIG_QO_EXECUTION_USER : QO_DEFAULT_EXECUTION_USER);
  return user;
}

int daemon_switch_account(const char **failed)
{
  *failed = nullptr;
  if (getuid() != 0 && getgid() != 0)
    return DAEMON_ACCOUNT_KEPT;
  const struct passwd *pwd = getpwnam(daemon_account_name());
  if (pwd == nullptr)
    return -1;
  return daemon_become_user(pwd, failed) == 0 ? 0 : -1;
}

int daemon_become_user(const struct passwd *pw, const char **failed)
{
  // Taken before the calls below, which may reuse the account database's buffers.
  const std::string home = pw->pw_dir != nullptr && *pw->pw_dir != '\0' ? pw->pw_dir : "/";
  const char *step = nullptr;
  if (setgid(pw->pw_gid) == -1)
    step = "setgid";
  else if (initgroups(pw->pw_name, pw->pw_gid) == -1)
    step = "initgroups";
  else if (setuid(pw->pw_uid) == -1)
    step = "setuid";
  else if (setegid(pw->pw_gid) == -1 || seteuid(pw->pw_uid) == -1)
    step = "setegid or seteuid";
  if (step == nullptr) {
    // The client library looks in ~/.postgresql and ~/.pgpass: the account's own
    // home, not that of the account that started the program.
    setenv("HOME", home.c_str(), 1);
    return 0;
  }
  if (failed != nullptr)
    *failed = step;
  return -1;
}

// One step of the detaching: the calling process ends with status 0, the new one goes on.
static void fork_and_leave()
{
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == -1) {
    mrl_error("cannot fork: %s", strerror_from_system());
    exit(255);
  }
  if (pid != 0)
    exit(0);
}

static void detach()
{
  fork_and_leave();
  setsid();
  signal(SIGHUP, SIG_IGN);
  fork_and_leave();

  int rc = chdir("/");
  assert(0 == rc);

  if (CONFIG_LOG_FILE != nullptr && CONFIG_LOG_FILE[0] != '\0' && CONFIG_LOG_TYPE_STR != nullptr &&
      strcmp(CONFIG_LOG_TYPE_STR, "file") == 0)
    redirect_std(CONFIG_LOG_FILE);
}

void daemon_start(int allow_root)
{
  switch_account(allow_root);
  umask(002);
  if (QOV_TASK_FLAG_FOREGROUND == 0)
    detach();
  if (create_pid_file(CONFIG_PID_FILE) == -1)
    exit(255);
  atexit(daemon_stop);
  parent_pid = static_cast<int>(getpid());
  install_signal_handlers();
  MAIN_MERLON_ENTRY();
}

/******************************************************************************
 * Pid file                                                                   *
 ******************************************************************************/

// An advisory lock of the given type over the whole file, without waiting.
static int lock_whole_file(int fd, short type)
{
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_SETLK, &fl);
}

// Why path could not be opened: a symbolic link in its place (which is never followed,
// so that a link planted there cannot make the monitor write through it) by name.
static const char *open_failure()
{
  return errno == ELOOP ? "it is a symbolic link, which is not followed" : strerror_from_system();
}

// Opens path for writing without truncating it, creating it when it is missing;
// the descriptor, or -1 after a message.
static int open_pid_file(const char *path)
{
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd != -1)
    return fd;
  if (errno != ENOENT) {
    mrl_error("cannot open PID file [%s]: %s", path, open_failure());
    return -1;
  }
  fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd == -1)
    mrl_error("cannot create PID file [%s]: %s", path, open_failure());
  return fd;
}

// True while path still names the file open on fd: a monitor that stops removes
// its pid file before it lets go of the lock, so a lock taken on a file that is
// gone meanwhile holds nothing.
static bool still_named(int fd, const char *path)
{
  struct stat by_fd;
  struct stat by_path;
  return fstat(fd, &by_fd) == 0 && lstat(path, &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

int create_pid_file(const char *path)
{
  // Nothing is written before the lock is held: a start that finds the lock
  // taken leaves the file of the running monitor as it is.
  int fd = -1;
  for (int attempt = 0; fd == -1; attempt++) {
    fd = open_pid_file(path);
    if (fd == -1)
      return -1;
    if (lock_whole_file(fd, F_WRLCK) == -1) {
      int err = errno;
      close(fd);
      mrl_error("Is this process already running? Could not lock PID file [%s]: %s", path, mrl_strerror(err));
      return -1;
    }
    if (!still_named(fd, path)) {
      close(fd);
      fd = -1;
      if (attempt == 10) {
        mrl_error("cannot create PID file [%s]: %s", path, "the file keeps being replaced");
        return -1;
      }
    }
  }

  char text[24];
  const int len = snprintf(text, sizeof(text), "%d", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) == -1 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
    mrl_error("cannot create PID file [%s]: %s", path, strerror_from_system());
    close(fd);
    return -1;
  }
  pid_file_fd = fd;
  return 0;
}

void drop_pid_file(const char *path)
{
  // Removed while still locked, so that a start waiting for the lock finds the
  // name gone and makes a file of its own.
  if (path != nullptr)
    remove(path);
  if (pid_file_fd != -1) {
    lock_whole_file(pid_file_fd, F_UNLCK);
    close(pid_file_fd);
  }
  pid_file_fd = -1;
}

void daemon_stop()
{
  if (static_cast<int>(getpid()) == parent_pid)
    drop_pid_file(CONFIG_PID_FILE);
}

void daemon_exit(int status)
{
  if (log_in_signal_handler == 0)
    exit(status);

  // What daemon_stop would do at exit(), with async-signal-safe calls only.
  if (static_cast<int>(getpid()) == parent_pid && pid_file_fd != -1) {
    if (CONFIG_PID_FILE != nullptr)
      unlink(CONFIG_PID_FILE);
    lock_whole_file(pid_file_fd, F_UNLCK);
    close(pid_file_fd);
    pid_file_fd = -1;
  }
  _exit(status);
}

/******************************************************************************
 * Signals                                                                    *
 ******************************************************************************/

static constexpr int child_signals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGILL,
                                        SIGFPE,  SIGSEGV, SIGBUS,  SIGALRM, SIGUSR1};

void install_signal_handlers()
{
  // The first backtrace() loads the unwinder, which allocates: do it here,
  // outside any handler, so the crash report never has to.
  void *probe[1];
  backtrace(probe, 1);

  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = child_signal_handler;
  // A stop signal that arrives while a handler runs waits for it, so that one stop
  // never runs inside another (or inside a crash report); the process ends first.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM})
    sigaddset(&sa.sa_mask, sig);
  for (int sig : child_signals)
    sigaction(sig, &sa, nullptr);
  sa.sa_sigaction = parent_signal_handler;
  sigaction(SIGCHLD, &sa, nullptr);
}

// For the time a handler runs: log lines go out through plain system calls, and
// the interrupted code finds errno and the log mode as it left them.
struct handler_scope {
  int saved_errno = errno;
  sig_atomic_t saved_mode = log_in_signal_handler;
  handler_scope() { log_in_signal_handler = 1; }
  ~handler_scope()
  {
    log_in_signal_handler = saved_mode;
    errno = saved_errno;
  }
  handler_scope(const handler_scope &) = delete;
  handler_scope &operator=(const handler_scope &) = delete;
};

static bool in_main_process()
{
  return static_cast<int>(getpid()) == parent_pid;
}

// True for the one signal that begins the orderly stop. The exchange is a
// single instruction, so a signal arriving in between cannot begin a second stop.
static bool begin_exit()
{
  return __atomic_exchange_n(&exit_started, 1, __ATOMIC_SEQ_CST) == 0;
}

const char *get_signal_name(int sig)
{
  switch (sig) {
  case SIGINT:
    return "SIGINT";
  case SIGQUIT:
    return "SIGQUIT";
  case SIGILL:
    return "SIGILL";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGUSR1:
    return "SIGUSR1";
  case SIGSEGV:
    return "SIGSEGV";
  case SIGPIPE:
    return "SIGPIPE";
  case SIGALRM:
    return "SIGALRM";
  case SIGTERM:
    return "SIGTERM";
  default:
    return "unknown";
  }
}

static void forward_to_worker()
{
  if (threads == nullptr || threads_num < 1 || threads[0] <= 0)
    return;
  union sigval value {};
  value.sival_int = 9;
  if (sigqueue(threads[0], SIGUSR1, value) == 0) {
    merlon_log(LEVEL_DEBUG, "the signal is redirected to the configuration syncer");
  } else {
    char err[256];
    merlon_log(LEVEL_ERROR, "failed to redirect signal: %s", mrl_strerror_safe(errno, err, sizeof(err)));
  }
}

void child_signal_handler(int sig, siginfo_t *info, void *context)
{
  handler_scope scope;

  if (info == nullptr)
    merlon_log(LEVEL_DEBUG, "received [signal:%d(%s)] with NULL siginfo", sig, get_signal_name(sig));
  if (context == nullptr)
    merlon_log(LEVEL_DEBUG, "received [signal:%d(%s)] with NULL context", sig, get_signal_name(sig));

  const int sender_pid = info != nullptr ? static_cast<int>(info->si_pid) : -1;
  const int sender_uid = info != nullptr ? static_cast<int>(info->si_uid) : -1;
  const int reason = info != nullptr ? info->si_code : -1;

  switch (sig) {
  case SIGINT:
  case SIGQUIT:
  case SIGTERM: {
    const int level = sender_pid == parent_pid ? LEVEL_DEBUG : LEVEL_WARNING;
    // Only the first stop signal of the main process counts; a worker just ends.
    const bool main_process = in_main_process();
    if (main_process && !begin_exit())
      return;
    merlon_log(level, "Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,reason:%d]. Exiting ...", sig,
               get_signal_name(sig), sender_pid, sender_uid, reason);
    if (main_process)
      mrl_on_exit();
    // Calls still running are ended: their alerts stay in the outbox. The record the
    // last cycle made is written again, with or without an outbox, the alerts
    // delivered since marked so (a write that failed then is tried once more); the
    // next start sends what it holds. Nothing here takes a lock or allocates.
    const bool outbox = qo_outbox_enabled();
    if (outbox)
      qo_delivery_end_calls();
    const long waiting = qo_outbox_waiting();
    const bool state_file = CONFIG_STATE_FILE != nullptr && *CONFIG_STATE_FILE != '\0';
    if (state_file)
      qo_record_save_at_stop();
    if (outbox && state_file)
      merlon_log(LEVEL_INFORMATION, "the outbox holds %ld alert%s, kept in state file %s for the next start", waiting,
                 waiting == 1 ? "" : "s", CONFIG_STATE_FILE);
    else if (outbox)
      merlon_log(LEVEL_WARNING, "the outbox holds %ld alert%s, lost: no QoStateFile keeps them", waiting,
                 waiting == 1 ? "" : "s");
    // A worker stopped while a sender script runs ends the script's process group
    // too: nothing of the worker is left running alone.
    qo_sender_end_running();
    daemon_exit(255);
  }
  case SIGILL:
  case SIGFPE:
  case SIGSEGV:
  case SIGBUS: {
    void *refaddr = info != nullptr ? info->si_addr : reinterpret_cast<void *>(-1);
    merlon_log(LEVEL_CRITICAL, "Got signal [signal:%d(%s),reason:%d,refaddr:%p]. Crashing ...", sig,
               get_signal_name(sig), reason, refaddr);
    print_fatal_info(sig, info, context);
    daemon_exit(255);
  }
  case SIGPIPE:
    merlon_log(LEVEL_DEBUG, "Got signal [signal:%d(%s),sender_pid:%d]. Ignoring ...", sig, get_signal_name(sig),
               sender_pid);
    return;
  case SIGALRM:
    return;
  case SIGUSR1: {
    const int value = info != nullptr ? info->si_value.sival_int : -1;
    merlon_log(LEVEL_DEBUG, "Got signal [signal:%d(%s),sender_pid:%d,sender_uid:%d,value_int:%d].", sig,
               get_signal_name(sig), sender_pid, sender_uid, value);
    if (in_main_process() && info != nullptr && value == 9)
      forward_to_worker();
    return;
  }
  default:
    return;
  }
}

void parent_signal_handler(int sig, siginfo_t *info, void *context)
{
  (void)sig;
  (void)context;
  handler_scope scope;

  if (!in_main_process())
    daemon_exit(255);
  if (!begin_exit())
    return;
  merlon_log(LEVEL_CRITICAL, "One child process died (PID:%d,exitcode/signal:%d). Exiting ...",
             info != nullptr ? static_cast<int>(info->si_pid) : -1, info != nullptr ? info->si_status : -1);
  mrl_on_exit();
}

/******************************************************************************
 * Crash report                                                               *
 ******************************************************************************/

// The saved general registers of x86-64 Linux, in the order of gregs[].
static constexpr const char *register_names[] = {"r8",  "r9",  "r10", "r11",    "r12", "r13",    "r14",    "r15",
                                                 "rdi", "rsi", "rbp", "rbx",    "rdx", "rax",    "rcx",    "rsp",
                                                 "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
static_assert(sizeof(register_names) / sizeof(register_names[0]) == NGREG);

static void log_registers(const ucontext_t *uc)
{
  const greg_t *regs = uc->uc_mcontext.gregs;

  merlon_log(LEVEL_CRITICAL, "Program counter: %p", reinterpret_cast<void *>(regs[REG_RIP]));
  merlon_log(LEVEL_CRITICAL, "=== Registers: ===");
  for (int i = 0; i < NGREG; i++) {
    merlon_log(LEVEL_CRITICAL, "%-7s = %16lx = %20lu = %20ld", register_names[i], static_cast<unsigned long>(regs[i]),
               static_cast<unsigned long>(regs[i]), static_cast<long>(regs[i]));
  }
}

// Reads what is in the non-blocking pipe into line (at most size - 1 characters,
// without the final newline) and throws away the rest.
static size_t read_symbol_line(int fd, char *line, size_t size)
{
  size_t len = 0;
  ssize_t got;

  while (len < size - 1 && ((got = read(fd, line + len, size - 1 - len)) > 0 || (got == -1 && errno == EINTR))) {
    if (got > 0)
      len += static_cast<size_t>(got);
  }
  char rest[256];
  while ((got = read(fd, rest, sizeof(rest))) > 0 || (got == -1 && errno == EINTR)) {
  }
  if (len > 0 && line[len - 1] == '\n')
    len--;
  line[len] = '\0';
  return len;
}

// The symbolic forms come from backtrace_symbols_fd() through a pipe, one frame
// at a time, so that nothing is allocated and the pipe never fills up.
static void log_backtrace()
{
  void *frames[BACKTRACE_FRAMES];
  const int count = backtrace(frames, BACKTRACE_FRAMES);
  int fds[2];

  merlon_log(LEVEL_CRITICAL, "=== Backtrace: ===");
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == -1) {
    char err[256];
    merlon_log(LEVEL_CRITICAL, "error in backtrace_symbols(): %s", mrl_strerror_safe(errno, err, sizeof(err)));
    for (int i = 0; i < count; i++)
      merlon_log(LEVEL_CRITICAL, "%d: %p", count - i - 1, frames[i]);
    return;
  }
  for (int i = 0; i < count; i++) {
    char line[1024];
    backtrace_symbols_fd(&frames[i], 1, fds[1]);
    if (read_symbol_line(fds[0], line, sizeof(line)) > 0)
      merlon_log(LEVEL_CRITICAL, "%d: %s", count - i - 1, line);
    else
      merlon_log(LEVEL_CRITICAL, "%d: %p", count - i - 1, frames[i]);
  }
  close(fds[0]);
  close(fds[1]);
}

// Logs one piece of the memory map without its last character (a whole line's newline).
static void log_map_piece(char *piece, size_t len)
{
  if (len == 0)
    return;
  piece[len - 1] = '\0';
  merlon_log(LEVEL_CRITICAL, "%s", piece);
}

// The memory map in pieces of at most 1023 characters: a line, or a part of a longer one.
static void log_memory_map()
{
  merlon_log(LEVEL_CRITICAL, "=== Memory map: ===");

  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    merlon_log(LEVEL_CRITICAL, "memory map not available for this platform");
    return;
  }

  char buf[4096];
  char piece[1024];
  size_t piece_len = 0;
  for (;;) {
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got == -1 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    for (ssize_t i = 0; i < got; i++) {
      piece[piece_len++] = buf[i];
      if (buf[i] == '\n' || piece_len == sizeof(piece) - 1) {
        log_map_piece(piece, piece_len);
        piece_len = 0;
      }
    }
  }
  log_map_piece(piece, piece_len);
  close(fd);
}

void print_fatal_info(int sig, siginfo_t *info, void *context)
{
  (void)sig;
  (void)info;

  merlon_log(LEVEL_CRITICAL, "====== Fatal information: ======");
  // Without a context there are no saved registers to show.
  if (context != nullptr)
    log_registers(static_cast<const ucontext_t *>(context));
  log_backtrace();
  log_memory_map();
  merlon_log(LEVEL_CRITICAL, "================================");
  merlon_log(LEVEL_CRITICAL, "Please consider attaching a disassembly listing to your bug report.");
  merlon_log(LEVEL_CRITICAL, "This listing can be produced with, e.g., objdump -DSswx %s.", progname);
  merlon_log(LEVEL_CRITICAL, "================================");
}
