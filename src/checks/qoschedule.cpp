// qoschedule: the job-system lookups of the monitor (load span, due schedules, calendars, owners) and their result guards.
#include "checks/qoschedule.h"

#include <cstdarg>

#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"

// The returned qo_text owns the escaped copy, so callers hold it in a local until the statement
// using its get() has run.
qo_text qo_escaped(const char *text)
{
  return qo_text(DBdyn_escape_string(text));
}

// A null column reads as an empty string; a caller that must tell the two apart has to test row[i]
// itself, as qo_select_first does.
const char *qo_row_text(db_row row, int i)
{
  return row[i] != nullptr ? row[i] : "";
}

int qo_select_first(qo_text *copy, qo_null_value null_value, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  qo_text sql(mrl_dvsprintf(nullptr, fmt, args));
  va_end(args);

  // The finished statement passes through "%s" so that a percent sign inside a value is not taken
  // as a format directive.
  qo_result_guard result(DBselect("%s", sql.get()));
  db_row row = DBfetch(result.result);
  if (row == nullptr)
    return -1;
  if (row[0] == nullptr && null_value == QO_NULL_IS_NONE)
    return -1;
  // The text is duplicated because the row belongs to result, which ends with this function.
  if (copy != nullptr)
    copy->reset(mrl_strdup(nullptr, qo_row_text(row, 0)));
  return 0;
}

int qo_schedule_load_span()
{
  merlon_log(LEVEL_DEBUG, "In %s()", "qo_schedule_load_span");

  qo_text value;
  // Only a missing row gives 60; a null value arrives as "", which strtol turns into 0 and so into
  // 1.
  if (qo_select_first(&value, QO_NULL_IS_EMPTY, "select value from qo_parameter_table where parameter_name = '%s'", "JOBNET_LOAD_SPAN") != 0)
    return 60;
  const long span = strtol(value.get(), nullptr, 10);
  // For example "90" stays 90, "0", "-5" and "abc" give 1, and "2000" gives 1439.
  if (span <= 0)
    return 1;
  if (span > 1439)
    return 1439;
  return static_cast<int>(span);
}

int qo_schedule_get_calendar_id(const char *schedule_id, char *calendar_id, size_t size)
{
  if (schedule_id == nullptr || calendar_id == nullptr || size == 0)
    return -1;
  merlon_log(LEVEL_DEBUG, "In %s() schedule_id: %s", "qo_schedule_get_calendar_id", schedule_id);

  const qo_text schedule = qo_escaped(schedule_id);
  qo_text update_date;
  // The valid row's update_date selects the detail rows below, so a null one ends the lookup
  // instead of being compared as "".
  if (qo_select_first(&update_date, QO_NULL_IS_NONE,
                   "select update_date from qo_schedule_control_table where schedule_id = '%s' and valid_flag = 1"
                   " order by update_date limit 1",
                   schedule.get()) != 0)
    return -1;

  const qo_text version = qo_escaped(update_date.get());
  qo_text found;
  if (qo_select_first(&found, QO_NULL_IS_EMPTY,
                   "select calendar_id from qo_schedule_detail_table where schedule_id = '%s' and update_date = '%s'"
                   " order by boot_time, calendar_id limit 1",
                   schedule.get(), version.get()) != 0)
    return -1;
  mrl_snprintf(calendar_id, size, "%s", found.get());
  return 0;
}

int qo_jobnet_get_user_name(const char *jobnet_id, char *user_name, size_t size)
{
  if (jobnet_id == nullptr || user_name == nullptr || size == 0)
    return -1;
  merlon_log(LEVEL_DEBUG, "In %s() jobnet_id: %s", "qo_jobnet_get_user_name", jobnet_id);

  const qo_text jobnet = qo_escaped(jobnet_id);
  qo_text found;
  // A null user_name succeeds with an empty string; without a valid row, -1 leaves the caller's
  // buffer untouched.
  if (qo_select_first(&found, QO_NULL_IS_EMPTY,
                   "select user_name from qo_jobnet_control_table where jobnet_id = '%s' and valid_flag = 1"
                   " order by update_date limit 1",
                   jobnet.get()) != 0)
    return -1;
  mrl_snprintf(user_name, size, "%s", found.get());
  return 0;
}
