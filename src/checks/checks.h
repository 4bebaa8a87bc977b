// checks: the load and start checks over a span of minutes as set-based statements, their findings.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// One finding of a check: an alert the monitor owes.
struct qo_finding {
  int alert;                   // 1 not loaded, 2 not started; closing ones (followup): 3 started late, 4 loaded late
  time_t minute;               // alert 1: the look-ahead minute; alert 2: the minute of the scheduled instant
  std::string schedule_id;     // as read from the job tables (a NULL reads as empty)
  std::string jobnet_id;
  std::string scheduled_time;  // alerts 1 and 4: YYYYMMDDHHMM of the minute; 2 and 3: the run's text
  std::string start_time;      // alert 1: empty; 2 and 3: the run's text; 4: the loaded run's, empty when none
  std::string calendar_id;     // the calendar and owner the alert shows, uncut
  std::string user_name;
};

// Appends every alert-1 finding of the look-ahead minutes first to last (instants;
// the seconds within a minute are ignored), ordered by minute, in one statement.
// 0 when the check completed, -1 when it failed (out then holds nothing new).
int qo_check_load(time_t first, time_t last, std::vector<qo_finding> &out);

// Appends every alert-2 finding whose scheduled instant lies from first to last
// (seconds, both included), ordered by minute, in one statement. 0 or -1 as above.
// With a deadline (seconds, > 0), a run whose start time reads as later than its
// scheduled instant plus deadline counts as not started either: data read after
// that moment (a standby's) is judged as a poll at that moment would have judged it.
int qo_check_start(time_t first, time_t last, std::vector<qo_finding> &out, time_t deadline = 0);

// True when a run with these start and scheduled time texts owes alert 2 for the span
// first..last: its scheduled time reads as an instant of the span and its start time
// as no time, or, with a deadline (> 0), as a time more than deadline seconds after
// that instant. *scheduled receives that instant.
bool qo_owes_start_alert(const char *start_time, const char *scheduled_time, time_t first, time_t last,
                         time_t *scheduled, time_t deadline = 0);
// Orders the findings of out from index from by minute, keeping their order within one.
void qo_sort_by_minute(std::vector<qo_finding> &out, size_t from);

// Counts the start times due on day (YYYYMMDD) at the local times hhmm (HHMM texts):
// those of the schedule versions in force whose calendar lists the day, as the load
// check sees them. 0, or -1 when the statement failed.
int qo_count_due_starts(const char *day, const std::vector<std::string> &hhmm, long *count);

// The minute instant (seconds) that holds t in local time.
time_t qo_minute_of(time_t t);
