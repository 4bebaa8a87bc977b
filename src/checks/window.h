// window: which look-ahead minute and which start window a cycle checks at a given time, for the daemon's cycles and --once alike.
#pragma once

#include <ctime>

// What a cycle at one instant looks at, before any catching up.
struct qo_cycle_window {
  time_t load_minute;  // the look-ahead minute of the load check (alert 1)
  time_t start_first;  // the start window of the start check (alert 2): 60 seconds,
  time_t start_last;   // both ends included
};

// The window of a cycle at instant now: the load check looks at the minute that holds
// now + (load span - QoLoadShiftTime - 1) minutes; the start check at the 60 seconds
// that end QoRunShiftTime + 1 minutes before now.
qo_cycle_window qo_window_at(time_t now);

// Seconds after a run's scheduled instant at which a cycle's start window first holds
// it (QoRunShiftTime + 1 minutes): the run's start deadline as a poll sees it.
time_t qo_window_start_deadline();
