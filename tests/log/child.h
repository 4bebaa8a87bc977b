// child: runs a piece of a test in a forked process, so that the log's and the lock's
// process-wide state, the standard streams and exit() stay the child's own.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct child_result {
  pid_t pid = -1;
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // what the child wrote to standard output
  std::string err;  // what the child wrote to standard error
};

// Inside a child body: on a failed check, say which on standard error and return 1.
#define CHILD_CHECK(cond)                                                                  \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond);             \
      return 1;                                                                            \
    }                                                                                      \
  } while (0)

static inline std::string child_read_all(FILE *f)
{
  std::string text;
  char buf[65536];
  fflush(f);
  rewind(f);
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, n);
  fclose(f);
  return text;
}

// Forks; the child runs body with standard output and standard error sent to files and
// ends with body's result through _exit (body may also end the process itself).
static inline child_result run_child(const std::function<int()> &body)
{
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  fflush(stdout);
  fflush(stderr);

  child_result r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    int rc = body();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  waitpid(r.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = child_read_all(out);
  r.err = child_read_all(err);
  return r;
}
