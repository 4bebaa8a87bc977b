// status: the worker's health figures, the status file for Prometheus (QoStatusFile) and the service manager's status line.
#pragma once

#include <ctime>

// The checks of a cycle, for qo_status_check_failed.
constexpr int QO_CHECK_LOAD = 1;   // the load check (alert 1)
constexpr int QO_CHECK_START = 2;  // the start check (alert 2)

// Begins the reporting of this process (the worker): the status file at path (null
// or empty: none) and the service manager's status line are written now, after every
// cycle and whenever the database's reachability changes. Before it, and in every
// other process, the calls below only count.
void qo_status_start(const char *path);

// A cycle completed at wall-clock time ended, after seconds, with findings findings;
// the status file and line are renewed.
void qo_status_cycle_done(time_t ended, double seconds, int findings);
// A check (QO_CHECK_*) of a cycle that did not complete.
void qo_status_check_failed(int kind);
// Whether the database answered the last connection attempt (1) or not (0); a change
// renews the status file and line at once.
void qo_status_db_reachable(int up);
// Whether the database server is a standby (1) or a primary (0), and how many
// seconds its replay is behind the primary (+inf unknown); renews the status file
// and line when the role changes, else at the end of the cycle.
void qo_status_standby(int standby, double lag_seconds);
// The coverage of the minutes to check: those due and not yet checked, and the total
// given up unchecked since the start.
void qo_status_coverage(long pending_minutes, long given_up_minutes_total);
// The monitor's role in its group (QoHAGroup): 1 active, 0 standby; a change
// renews the status file and line at once. Never called outside a group.
void qo_status_group(const char *group, int active);
// Whether a session of another database role holds the group's lock (1) or not (0);
// a change renews the status file and line at once. Never called outside a group.
void qo_status_group_foreign(int held);

