// cycle: the worker's body: the follow-up, the load and start checks of one monitor cycle, repeated on a steady cadence.
#pragma once

#include <cstdint>
#include <ctime>

// The clocks the cycles run on. Tests put in their own to run cycles at instants
// of their choosing without waiting.
struct qo_cycle_clock {
  int64_t (*monotonic_ns)();             // a clock that never jumps, in nanoseconds
  void (*sleep_until_ns)(int64_t when);  // returns once monotonic_ns() has reached when
  time_t (*wall)();                      // the wall clock, the "now" of each cycle
};
extern qo_cycle_clock qo_cycle_clocks;

// The worker entry: logs its start, frees args (a worker_args record), connects,
// reads the load span and runs cycles forever.
[[noreturn]] void monitor_thread(void *args);

// One cycle at instant now: the follow-up of the findings raised before (alerts 3
// and 4, with QoFollowUpTime), the load check (alert 1) and the start check (alert 2).
void process_monitor(time_t now);

// Runs count cycles, each followed by its wait: cycle k begins k times
// QoMonitorInterval seconds after the first; one that overruns starts the next at once.
void qo_monitor_cycles(long count);
