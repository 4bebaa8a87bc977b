// wait: bounded waits in tests, each bound derived from what the program is configured to take.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>

// The margin of every wait, in one place. A test states what the program is
// configured to take (intervals, timeouts, the kill wait of a sender); the wait
// allows that many times over and some seconds more: the sanitizer build runs
// several times slower than the normal one, on a machine busy with other tests,
// and starting a process or a first connection costs seconds of its own.
inline constexpr int WAIT_FACTOR = 4;
inline constexpr int WAIT_EXTRA_SEC = 15;

// The bound, in seconds, of a wait for what the program does within expected_sec as configured.
int wait_bound(double expected_sec);

// Polls condition every 50 ms until it holds or wait_bound(expected_sec) has passed; whether it holds.
bool wait_for(double expected_sec, const std::function<bool()> &condition);

// Waits as wait_for for the child pid to end and reaps it, its status into *status; false while it runs.
bool wait_for_exit(pid_t pid, double expected_sec, int *status = nullptr);

// For the few waits whose shortness is what the test checks (a process that must
// end at once, well before a wait of the program could have passed): as wait_for
// and wait_for_exit, but bounded by limit_sec itself, without the margin. The
// caller says why the limit must stay short.
bool wait_within(double limit_sec, const std::function<bool()> &condition);
bool exit_within(pid_t pid, double limit_sec, int *status = nullptr);

// The wall clock in whole seconds. A time stamp the program or a script wrote
// in whole seconds is compared with whole seconds, and its clock is not known:
// the coarse clock (that of time()) may lag the precise one by a tick and show
// the second before. A bound from below reads CLOCK_REALTIME_COARSE, a bound
// from above CLOCK_REALTIME, so that the stamp lies between them whichever of
// the two it was read from.
time_t whole_seconds(clockid_t clock);
