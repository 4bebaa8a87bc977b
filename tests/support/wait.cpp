#include "support/wait.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

int wait_bound(double expected_sec)
{
  return static_cast<int>(std::ceil(expected_sec * WAIT_FACTOR)) + WAIT_EXTRA_SEC;
}

static double monotonic_sec()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool wait_for(double expected_sec, const std::function<bool()> &condition)
{
  // Measured on the clock, not counted in polls: a condition that takes long to
  // evaluate (a process run, a file parsed) does not stretch the bound.
  const double deadline = monotonic_sec() + wait_bound(expected_sec);
  while (monotonic_sec() < deadline) {
    if (condition())
      return true;
    usleep(50 * 1000);
  }
  return condition();
}

bool wait_for_exit(pid_t pid, double expected_sec, int *status)
{
  int got = 0;
  const bool ended = wait_for(expected_sec, [&] { return waitpid(pid, &got, WNOHANG) == pid; });
  if (ended && status != nullptr)
    *status = got;
  return ended;
}
