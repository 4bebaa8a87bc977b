// coverage: what the checks have covered (the last look-ahead minute and start-window instant whose check completed), the spans still to check, giving up past QoCatchUpTime, and its lines in the record of the cycle (the state file).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// A span of instants, both ends included; empty when last < first.
struct qo_span {
  time_t first;
  time_t last;
};

// Forgets what was covered, then takes it from QoStateFile of version 1 (earlier
// versions) when one is set and readable (a file that cannot be read or parsed is
// reported and moved aside); 0 when a state was taken, -1 when the checks start from now.
int qo_coverage_open();
// Forgets what was covered and given up.
void qo_coverage_reset();
// Takes a "load" or "start" line of the record; 1, 0 for another line, -1 malformed.
int qo_coverage_take_line(std::string_view line);
// Appends the "load" and "start" lines of what is covered to text.
void qo_coverage_put(std::string &text);
// Logs what was taken from the state file at path.
void qo_coverage_opened(const char *path);
// Whether both checks completed since the start (qo_coverage_reset).
bool qo_coverage_completed();

// The look-ahead minutes the load check looks at now that current is the look-ahead
// minute: every minute after the last one checked up to current (current alone when
// nothing was checked yet, or current was checked already), minus the minutes older
// than QoCatchUpTime, which are given up with a warning.
qo_span qo_coverage_load_span(time_t current);
// The scheduled instants the start check looks at now that the current window ends
// at reference: the window of 60 seconds ending there, widened back to the last
// instant checked, minus what is older than QoCatchUpTime.
qo_span qo_coverage_start_span(time_t reference);

// Records that the load check of span completed.
void qo_coverage_load_done(qo_span span);
void qo_coverage_start_done(qo_span span);
// Reports that the check of span failed for reason: its minutes stay to be checked.
void qo_coverage_load_failed(qo_span span, const char *reason);
void qo_coverage_start_failed(qo_span span, const char *reason);

// The last look-ahead minute and start-window instant whose check completed, 0
// for a check that has covered nothing yet.
time_t qo_coverage_load_last();
time_t qo_coverage_start_last();
// Takes over what another monitor covered (0: nothing known for that check):
// each is kept only where it lies beyond what is covered here, never moving back.
void qo_coverage_adopt(time_t load_last, time_t start_last);

// Minutes that wait for a check that has not completed yet (a failed check's), and
// the minutes given up since the start, of both checks together.
long qo_coverage_pending_minutes();
long qo_coverage_given_up_minutes();
// Moves a file of the monitor's state that cannot be used (what names it: "state
// file", "outbox file") out of the way as <path>.bad-YYYYMMDDHHMMSS, kept for a look,
// with a warning that says why and what follows (then).
void qo_state_move_aside(const char *what, const char *path, const char *why, const char *then);
