// child: shell commands run as child processes in process groups of their own, waited for with a deadline and ended whole.
#include "common/child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/idle.h"

static constexpr int64_t NS_PER_MS = 1000000;
static constexpr int64_t NS_PER_SECOND = 1000 * NS_PER_MS;

// The environment a command gets: the monitor's, without the database password,
// which a command has no business with.
static std::vector<char *> command_environment()
{
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; e++) {
    if (strncmp(*e, "PGPASSWORD=", 11) != 0)
      env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Starts under way; a stop waits for them to have stored their ids.
static std::atomic<int> starting{0};
// Set by the stop: nothing starts any more.
static std::atomic<bool> closed{false};

pid_t mrl_shell_start(const char *command, std::span<const char *const> args, int in_fd, int out_fd,
                      std::atomic<pid_t> *slot)
{
  std::vector<char *> argv = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command)};
  if (!args.empty()) {
    // $0, as the shell's own messages name it, then the arguments.
    argv.push_back(const_cast<char *>("sh"));
    for (const char *arg : args)
      argv.push_back(const_cast<char *>(arg));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  }
  // The shell gets the standard streams only: no pid file, database connection or
  // log descriptor of the monitor.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The group exists when posix_spawn returns: the child set it before it ran the shell.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char *> env = command_environment();

  // From the look at the stop's flag to the store of the id, this thread takes no
  // signal (a stop's handler on it would wait for itself), and a stop on another
  // thread waits for the store.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  starting.fetch_add(1);
  pid_t pid = -1;
  int err = ECANCELED;
  if (!closed.load())
    err = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), env.data());
  if (err == 0 && slot != nullptr)
    slot->store(pid);
  starting.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
}

static int64_t now_monotonic_ns()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

void mrl_children_close()
{
  closed.store(true);
  const int64_t until = now_monotonic_ns() + NS_PER_SECOND;
  while (starting.load() != 0 && now_monotonic_ns() < until) {
    const struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool mrl_child_ended(pid_t pid)
{
  siginfo_t info {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool mrl_child_wait_until(pid_t pid, int64_t deadline_ns)
{
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    const int ready = mrl_idle_poll(fd, POLLIN, deadline_ns, nullptr);
    close(fd);
    if (ready != -1)
      return ready == 1;
  }
  // Without a descriptor for the process: look every 10 milliseconds.
  int64_t next_idle = 0;
  for (;;) {
    if (mrl_child_ended(pid))
      return true;
    const int64_t now = mrl_monotonic_ns();
    if (deadline_ns != 0 && now >= deadline_ns)
      return false;
    if (now >= next_idle) {
      mrl_idle();
      next_idle = now + NS_PER_SECOND / 2;
    }
    usleep(10000);
  }
}

int mrl_child_reap(pid_t pid)
{
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
  }
  return got == pid ? status : -1;
}

mrl_group_ending mrl_group_end_begin(pid_t leader, int grace_seconds)
{
  mrl_group_ending g;
  g.leader = leader;
  g.kill_ns = now_monotonic_ns() + static_cast<int64_t>(grace_seconds > 0 ? grace_seconds : 0) * NS_PER_SECOND;
  kill(-leader, SIGTERM);
  return g;
}

bool mrl_group_end_step(mrl_group_ending &g, int64_t now_ns)
{
  // The leader stays unreaped until it has ended, so that the group's id stays its
  // own; after that the others of the group hold the id while they live.
  if (!g.reaped) {
    int status = 0;
    const pid_t got = waitpid(g.leader, &status, WNOHANG);
    if (got == g.leader) {
      g.reaped = true;
      g.status = status;
    } else if (got == -1 && errno == ECHILD) {
      g.reaped = true;  // not a child (any more): nothing to wait for
    }
  }
  if (g.reaped && (g.killed || (kill(-g.leader, 0) == -1 && errno == ESRCH)))
    return true;
  if (!g.killed && now_ns >= g.kill_ns) {
    kill(-g.leader, SIGKILL);
    g.killed = true;
  }
  return g.reaped && g.killed;
}

int64_t mrl_group_end_next_ns(const mrl_group_ending &g, int64_t now_ns)
{
  if (!g.reaped)
    return g.killed ? now_ns + 50 * NS_PER_MS : g.kill_ns;
  return std::min(now_ns + 50 * NS_PER_MS, g.kill_ns);
}

int mrl_group_end(pid_t pid, int grace_seconds)
{
  mrl_group_ending g = mrl_group_end_begin(pid, grace_seconds);
  for (;;) {
    const int64_t now = mrl_monotonic_ns();
    if (mrl_group_end_step(g, now))
      return g.status;
    const int64_t next = mrl_group_end_next_ns(g, now);
    if (!g.reaped)
      mrl_child_wait_until(pid, next);
    else
      mrl_idle_sleep_until_ns(next);
  }
}

void mrl_groups_end_now(const pid_t *leaders, int count, int grace_seconds)
{
  constexpr int MOST = 128;
  mrl_group_ending groups[MOST];
  bool done[MOST] = {};
  if (count > MOST)
    count = MOST;
  for (int i = 0; i < count; i++)
    groups[i] = mrl_group_end_begin(leaders[i], grace_seconds);
  // Past the SIGKILL, a leader that does not end (stuck in the kernel) is left to
  // whoever takes the process's orphans.
  const int64_t give_up = now_monotonic_ns() + static_cast<int64_t>(grace_seconds > 0 ? grace_seconds : 0) * NS_PER_SECOND +
                          NS_PER_SECOND;
  for (;;) {
    const int64_t now = now_monotonic_ns();
    bool left = false;
    for (int i = 0; i < count; i++) {
      if (!done[i])
        done[i] = mrl_group_end_step(groups[i], now);
      left = left || !done[i];
    }
    if (!left || now >= give_up)
      return;
    const struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}
