// run: running a program with captured output, temporary directories and small file helpers for tests.
#include "support/run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives tests a way to run a program under a time limit with its two output streams captured
// separately, plus helpers for temporary directories and whole files. run_program forks, then
// alternates between checking on the child and draining both pipes, so a child that fills one pipe
// cannot block while the other is being read.
extern char **environ;

run_result run_program(const std::vector<std::string> &argv, int timeout_sec,
                       const std::vector<std::string> &extra_env)
{
  run_result r;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
    throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Only descriptors 1 and 2 may lead to the pipes: a process that outlives
    // the child (a detached daemon) must not keep further copies open.
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (devnull > 0)
      close(devnull);
    // putenv keeps the pointer it is given, hence the copy, which lasts until execv replaces the
    // process.
    for (const auto &e : extra_env)
      putenv(strdup(e.c_str()));
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // With the parent's write ends open, the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  // Reads until both pipes close, or, once the child has ended, until nothing
  // more is waiting in them: descendants that inherited the streams (a detached
  // daemon) may keep them open long after the child is gone.
  while (open_fds > 0) {
    if (!exited && waitpid(pid, &status, WNOHANG) == pid)
      exited = true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // If the child has ended and just a descendant still holds the pipes, reaching the deadline
      // does not count as a timeout.
      timed_out = !exited;
      break;
    }
    // Waits at most 100 ms so that the child's end is noticed soon even without output. After that
    // end the timeout is 0, which only collects what is already waiting.
    int n = poll(fds, 2, exited ? 0 : static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0 && exited)
      break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  if (timed_out)
    kill(pid, SIGKILL);
  for (auto &f : fds)
    if (f.fd >= 0)
      close(f.fd);
  // Both pipes can close before the child ends, so it may still have to be collected here.
  while (!exited && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    r.status = -1;
  else if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  return r;
}

std::string make_temp_dir(const std::string &tag)
{
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qorv-" + tag + "-XXXXXX";
  // mkdtemp replaces the X characters in place and so needs a writable, terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  // mkdtemp creates the directory with mode 0700; other accounts must be able to enter it.
  chmod(buf.data(), 0755);
  return std::string(buf.data());
}

void remove_tree(const std::string &path)
{
  // With an error code remove_all reports file system errors there instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text, int mode)
{
  {
    // The inner block closes the stream, so the text is written out before the mode changes, even
    // to a read-only one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}
