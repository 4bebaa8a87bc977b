// once: the one-shot check (--once, --at): one cycle in the foreground, now or at a given local time, its findings on standard output in the monitoring-plugins convention.
#pragma once

// Exit statuses of the one-shot check, as monitoring plugins give them.
constexpr int QO_ONCE_OK = 0;        // no finding
constexpr int QO_ONCE_CRITICAL = 2;  // findings
constexpr int QO_ONCE_UNKNOWN = 3;   // the check could not complete

// Reads the configuration file, checks the current minute and start window (of the
// local time at, "YYYY-MM-DD HH:MM", when it is not null) as a cycle of the monitor
// would, and prints a summary line and then each finding's alert line. Runs no
// sender script and writes no pid, state or status file; started by root it runs as
// the account a start runs as. Returns the exit status.
int qo_check_once(const char *file, const char *at);
