// idle: the hook that every long wait of a process calls, so that a watchdog can tell a waiting process from a stuck one.
#pragma once

#include <cstdint>

// Sets the function that mrl_idle calls; null removes it.
void mrl_set_idle_hook(void (*hook)());
// Calls the hook, if one is set. Waits call it at least once a second.
void mrl_idle();
// The monotonic clock in nanoseconds.
int64_t mrl_monotonic_ns();
// Sleeps until the monotonic clock reaches when (nanoseconds), calling the hook at
// least once a second; a signal that interrupts the sleep does not shorten it.
void mrl_idle_sleep_until_ns(int64_t when);
// Sleeps seconds whole seconds as mrl_idle_sleep_until_ns does.
void mrl_idle_sleep(unsigned seconds);
// Waits until fd is ready for events (poll flags) or the monotonic clock reaches
// deadline_ns (0: no deadline), calling the hook at least once a second; a signal
// does not end the wait. 1 ready (the poll result in *revents when not null),
// 0 the deadline came first, -1 poll failed.
int mrl_idle_poll(int fd, short events, int64_t deadline_ns, short *revents);
