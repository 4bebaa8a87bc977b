// oracle: the row-by-row reference that the set-based checks are held to, for the tests and the benchmark.
#pragma once

#include <ctime>
#include <vector>

#include "checks/checks.h"

// 0 when the schedule version is in force and starts at boot_time (HHMM) on
// operating_date (YYYYMMDD) by the version in force of its calendar; -1 otherwise.
// Of several calendars of that start time the least id decides, of several versions
// in force of the calendar the least update_date; a NULL among them matches nothing.
int qo_schedule_check_time(const char *schedule_id, const char *update_date, const char *operating_date,
                           const char *boot_time);

// The findings of qo_check_load and qo_check_start found row by row through the
// schedule lookups, one minute at a time. Statements grow with the rows; a failed
// lookup counts as not found. 0, or -1 when a list cannot be read. deadline as for
// qo_check_start.
int qo_check_load_rowwise(time_t first, time_t last, std::vector<qo_finding> &out);
int qo_check_start_rowwise(time_t first, time_t last, std::vector<qo_finding> &out, time_t deadline = 0);
