// qoschedule: the job-system lookups of the monitor (load span, due schedules, calendars, owners) and their result guards.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "db/db.h"

// Frees a query result when the scope that holds it ends.
struct qo_result_guard {
  db_result result;
  explicit qo_result_guard(db_result r) : result(r) {}
  ~qo_result_guard() { PG_DBfree_result(result); }
  qo_result_guard(const qo_result_guard &) = delete;
  qo_result_guard &operator=(const qo_result_guard &) = delete;
};

// A text allocated with malloc (an escaped string, a copy), freed when its holder goes.
struct qo_text_free {
  void operator()(char *text) const { free(text); }
};
using qo_text = std::unique_ptr<char, qo_text_free>;

// The text for use between single quotes in a statement.
qo_text qo_escaped(const char *text);

// Column i of row; an SQL NULL reads as the empty text.
const char *qo_row_text(db_row row, int i);

// What a lookup makes of an SQL NULL in the value it reads: a text to show reads as
// empty; a key for the next lookup matches nothing, so it counts as not found.
enum qo_null_value { QO_NULL_IS_EMPTY, QO_NULL_IS_NONE };
// Runs a query and, when it gives a row, keeps a copy of the first row's first
// column in *copy (when copy is not null). 0 for a row, -1 for none or a failed query.
int qo_select_first(qo_text *copy, qo_null_value null_value, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The load span in minutes (JOBNET_LOAD_SPAN, 60 when missing), within 1 to 1439.
int qo_schedule_load_span();

// 0 and the calendar of the schedule's version in force (the least update_date of
// several) at its least (boot_time, calendar_id) written into the field of size
// bytes (cut to it); -1 and the field untouched when there is none.
int qo_schedule_get_calendar_id(const char *schedule_id, char *calendar_id, size_t size);

// 0 and the owner of the jobnet's version in force (the least update_date of
// several) written into the field of size bytes (cut to it); -1 and the field
// untouched when there is none.
int qo_jobnet_get_user_name(const char *jobnet_id, char *user_name, size_t size);
