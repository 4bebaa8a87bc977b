#include "support/wait.h"

#include <sys/wait.h>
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

// Polls condition every step_us until it holds or limit_sec has passed.
static bool poll_until(double limit_sec, useconds_t step_us, const std::function<bool()> &condition)
{
  // Measured on the clock, not counted in polls: a condition that takes long to
  // evaluate (a process run, a file parsed) does not stretch the bound.
  const double deadline = monotonic_sec() + limit_sec;
  while (monotonic_sec() < deadline) {
    if (condition())
      return true;
    usleep(step_us);
  }
  return condition();
}

// Reaps the child pid when it has ended, its status into *status.
static bool exit_until(pid_t pid, double limit_sec, int *status)
{
  int got = 0;
  // A finer step than a condition's: the end of a process is cheap to look at, and
  // some tests wait for many of them in a row.
  const bool ended = poll_until(limit_sec, 5 * 1000, [&] { return waitpid(pid, &got, WNOHANG) == pid; });
  if (ended && status != nullptr)
    *status = got;
  return ended;
}

bool wait_for(double expected_sec, const std::function<bool()> &condition)
{
  return poll_until(wait_bound(expected_sec), 50 * 1000, condition);
}

bool wait_for_exit(pid_t pid, double expected_sec, int *status)
{
  return exit_until(pid, wait_bound(expected_sec), status);
}

bool wait_within(double limit_sec, const std::function<bool()> &condition)
{
  return poll_until(limit_sec, 50 * 1000, condition);
}

bool exit_within(pid_t pid, double limit_sec, int *status)
{
  return exit_until(pid, limit_sec, status);
}

time_t whole_seconds(clockid_t clock)
{
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec;
}
