// child: shell commands run as child processes in process groups of their own, waited for with a deadline and ended whole.
#include "common/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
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

pid_t mrl_shell_start(const char *command)
{
  // Everything the child needs is made ready here: after fork it only makes
  // system calls.
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
  struct rlimit files {};
  const unsigned last_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                               ? static_cast<unsigned>(files.rlim_cur)
                               : 65536;

  std::vector<char *> env = command_environment();

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The shell gets the standard streams only: no pid file, database
    // connection or log descriptor of the monitor.
    if (close_range(3, ~0U, 0) == -1) {
      for (unsigned fd = 3; fd < last_fd; fd++)
        close(static_cast<int>(fd));
    }
    execve("/bin/sh", argv, env.data());
    _exit(127);
  }
  // Also here, so that the group exists before anyone signals it (the child's
  // own call may come later; one of the two is enough).
  if (pid > 0)
    setpgid(pid, pid);
  return pid;
}

pid_t mrl_shell_spawn(const char *command, int in_fd, int out_fd)
{
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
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
  // The standard streams only, as mrl_shell_start gives.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char *> env = command_environment();
  pid_t pid = -1;
  const int err = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return pid;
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

bool mrl_group_has_others(pid_t pgid, pid_t leader)
{
  DIR *proc = opendir("/proc");
  if (proc == nullptr)
    return kill(-pgid, 0) == 0;  // cannot tell the leader from the others
  bool found = false;
  while (const dirent *entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atol(entry->d_name));
    if (pid <= 0 || pid == leader)
      continue;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
      continue;
    char stat[512];
    const ssize_t got = read(fd, stat, sizeof(stat) - 1);
    close(fd);
    if (got <= 0)
      continue;
    stat[got] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, ")" too.
    const char *after_name = strrchr(stat, ')');
    char state = 0;
    int ppid = 0;
    int group = 0;
    if (after_name != nullptr && sscanf(after_name + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid &&
        state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

int mrl_group_end(pid_t pid, int grace_seconds)
{
  kill(-pid, SIGTERM);
  // The leader stays unreaped until the end, so that the group's id stays its own.
  const int64_t deadline = mrl_monotonic_ns() + static_cast<int64_t>(grace_seconds) * NS_PER_SECOND;
  for (;;) {
    if (mrl_child_ended(pid) && !mrl_group_has_others(pid, pid))
      break;
    if (mrl_monotonic_ns() >= deadline) {
      kill(-pid, SIGKILL);
      break;
    }
    mrl_idle_sleep_until_ns(mrl_monotonic_ns() + 50 * NS_PER_MS);
  }
  return mrl_child_reap(pid);
}

// Reaps the group leader pid once it has ended and tells whether anything of its
// group is left; plain system calls only.
static bool group_left(pid_t pid, bool *reaped)
{
  if (!*reaped) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    *reaped = r == pid || (r == -1 && errno == ECHILD);
  }
  return !*reaped || kill(-pid, 0) == 0;
}

void mrl_groups_end_now(const pid_t *leaders, int count, int grace_seconds)
{
  constexpr int MOST = 128;
  bool reaped[MOST] = {};
  if (count > MOST)
    count = MOST;
  for (int i = 0; i < count; i++)
    kill(-leaders[i], SIGTERM);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const time_t kill_at = now.tv_sec + grace_seconds;
  for (bool killed = false;;) {
    bool left = false;
    for (int i = 0; i < count; i++)
      left = group_left(leaders[i], &reaped[i]) || left;
    if (!left || killed)
      return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec >= kill_at) {
      for (int i = 0; i < count; i++)
        kill(-leaders[i], SIGKILL);
      killed = true;
      // The leaders end at once now; take them, so no zombie is left.
      for (int i = 0; i < count; i++)
        if (!reaped[i])
          reaped[i] = waitpid(leaders[i], nullptr, 0) == leaders[i];
      continue;
    }
    const struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}
