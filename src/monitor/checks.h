// checks: the load and start checks over a span of minutes as set-based statements, their findings, and the row-by-row reference they equal.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// One finding of a check: an alert the monitor owes.
struct qo_finding {
  int alert;                   // 1 not loaded, 2 not started
  time_t minute;               // alert 1: the look-ahead minute; alert 2: the minute of the scheduled instant
  std::string schedule_id;     // as read from the job tables (a NULL reads as empty)
  std::string jobnet_id;
  std::string scheduled_time;  // alert 1: YYYYMMDDHHMM of the minute; alert 2: the run's text
  std::string start_time;      // alert 1: empty; alert 2: the run's text
  std::string calendar_id;     // the calendar and owner the alert shows, uncut
  std::string user_name;
};

// Appends every alert-1 finding of the look-ahead minutes first to last (instants;
// the seconds within a minute are ignored), ordered by minute, in one statement.
// 0 when the check completed, -1 when it failed (out then holds nothing new).
int qo_check_load(time_t first, time_t last, std::vector<qo_finding> &out);

// Appends every alert-2 finding whose scheduled instant lies from first to last
// (seconds, both included), ordered by minute, in one statement. 0 or -1 as above.
int qo_check_start(time_t first, time_t last, std::vector<qo_finding> &out);

// The same findings found row by row through the schedule lookups, one minute at a
// time: the reference the set-based checks are held to. Statements grow with the
// rows; a failed lookup counts as not found. 0, or -1 when a list cannot be read.
int qo_check_load_rowwise(time_t first, time_t last, std::vector<qo_finding> &out);
int qo_check_start_rowwise(time_t first, time_t last, std::vector<qo_finding> &out);

// The minute instant (seconds) that holds t in local time.
time_t qo_minute_of(time_t t);
