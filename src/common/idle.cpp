// idle: the hook that every long wait of a process calls, so that a watchdog can tell a waiting process from a stuck one.
#include "common/idle.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

static constexpr int64_t NS_PER_SECOND = 1000000000;

static void (*idle_hook)() = nullptr;

void mrl_set_idle_hook(void (*hook)())
{
  idle_hook = hook;
}

void mrl_idle()
{
  if (idle_hook != nullptr)
    idle_hook();
}

int64_t mrl_monotonic_ns()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

// An absolute deadline, so a signal that interrupts the sleep does not shorten the
// wait and a late wake-up does not push the deadline back.
void mrl_idle_sleep_until_ns(int64_t when)
{
  for (;;) {
    mrl_idle();
    const int64_t now = mrl_monotonic_ns();
    if (now >= when)
      return;
    const int64_t step = when - now < NS_PER_SECOND ? when : now + NS_PER_SECOND;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(step / NS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(step % NS_PER_SECOND);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
}

void mrl_idle_sleep(unsigned seconds)
{
  mrl_idle_sleep_until_ns(mrl_monotonic_ns() + static_cast<int64_t>(seconds) * NS_PER_SECOND);
}

int mrl_idle_poll(int fd, short events, int64_t deadline_ns, short *revents)
{
  for (;;) {
    mrl_idle();
    int64_t step_ns = NS_PER_SECOND;
    if (deadline_ns != 0) {
      const int64_t left = deadline_ns - mrl_monotonic_ns();
      if (left <= 0)
        return 0;
      if (left < step_ns)
        step_ns = left;
    }
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    // Rounded up, so that a wait of less than a millisecond does not spin.
    const int got = poll(&p, 1, static_cast<int>((step_ns + 999999) / 1000000));
    if (got > 0) {
      if (revents != nullptr)
        *revents = p.revents;
      return 1;
    }
    if (got == -1 && errno != EINTR)
      return -1;
  }
}
