// oracle: the row-by-row reference that the set-based checks are held to, for the tests and the benchmark.
#include "oracle/oracle.h"

#include <cstdio>

#include "checks/qoschedule.h"
#include "db/db.h"
#include "log/log.h"

// An operating date goes into its statement as an unquoted number, so it must be digits only.
static bool is_number(const char *text)
{
  // Without this the loop below would accept an empty text, and the statement would end after
  // "operating_date =".
  if (*text == '\0')
    return false;
  for (; *text != '\0'; text++)
    if (*text < '0' || *text > '9')
      return false;
  return true;
}

// A chain of lookups, each using the result of the one before: the schedule version must be valid,
// its start time gives a calendar, the calendar gives its valid version, and that version must
// list the day. The first step that finds nothing ends it with -1.
int qo_schedule_check_time(const char *schedule_id, const char *update_date, const char *operating_date,
                           const char *boot_time)
{
  // Comes before the log call, which prints all four with %s and must not be given null.
  if (schedule_id == nullptr || update_date == nullptr || operating_date == nullptr || boot_time == nullptr)
    return -1;
  merlon_log(LEVEL_DEBUG, "In %s() schedule_id: %s, update_date: %s, operating_date: %s, boot_time: %s",
             "qo_schedule_check_time", schedule_id, update_date, operating_date, boot_time);
  if (!is_number(operating_date))
    return -1;

  const qo_text schedule = qo_escaped(schedule_id);
  const qo_text version = qo_escaped(update_date);
  // Only the existence of a row matters here, so no place for a value is passed.
  if (qo_select_first(nullptr, QO_NULL_IS_EMPTY,
                   "select valid_flag from qo_schedule_control_table"
                   " where schedule_id = '%s' and update_date = '%s' and valid_flag = 1",
                   schedule.get(), version.get()) != 0)
    return -1;

  const qo_text boot = qo_escaped(boot_time);
  qo_text calendar_id;
  // Ordering with limit 1 makes the least id decide. PostgreSQL sorts NULL last in ascending
  // order, so a NULL comes first only when no matching row has an id.
  if (qo_select_first(&calendar_id, QO_NULL_IS_NONE,
                   "select calendar_id from qo_schedule_detail_table"
                   " where schedule_id = '%s' and update_date = '%s' and boot_time = '%s'"
                   " order by calendar_id limit 1",
                   schedule.get(), version.get(), boot.get()) != 0)
    return -1;

  // Values read from the database are escaped again before they enter the next statement, since an
  // id may itself contain a quote.
  const qo_text calendar = qo_escaped(calendar_id.get());
  qo_text calendar_date;
  if (qo_select_first(&calendar_date, QO_NULL_IS_NONE,
                   "select update_date from qo_calendar_control_table where calendar_id = '%s' and valid_flag = 1"
                   " order by update_date limit 1",
                   calendar.get()) != 0)
    return -1;

  const qo_text calendar_version = qo_escaped(calendar_date.get());
  // The date stands unquoted here, which is why is_number had to accept it first. The result of
  // this last lookup is the answer.
  return qo_select_first(nullptr, QO_NULL_IS_EMPTY,
                      "select calendar_id from qo_calendar_detail_table"
                      " where calendar_id = '%s' and update_date = '%s' and operating_date = %s",
                      calendar.get(), calendar_version.get(), operating_date);
}

// Local date YYYYMMDD and time HHMM of instant t.
static void local_texts(time_t t, char (&date)[9], char (&hhmm)[5])
{
  struct tm tm;
  localtime_r(&t, &tm);
  // The parameters are references to arrays, so sizeof gives 9 and 5: eight and four digits plus
  // the closing NUL. Plain pointers would give the size of a pointer.
  strftime(date, sizeof(date), "%Y%m%d", &tm);
  strftime(hhmm, sizeof(hhmm), "%H%M", &tm);
}

// A column's text, or null for SQL NULL: a NULL key matches nothing.
static const char *key_of(db_row row, int i)
{
  return row[i];
}

// The calendar and the owner an alert shows, by the lookups.
static void alert_details(const char *schedule_id, const char *jobnet_id, qo_finding &f)
{
  char found[4096] = "";
  if (schedule_id != nullptr && *schedule_id != '\0' &&
      qo_schedule_get_calendar_id(schedule_id, found, sizeof(found)) == 0)
    f.calendar_id = found;
  // The buffer is shared by both lookups, so the calendar is cleared before the owner is looked
  // up. When a lookup fails, its field keeps the empty text it had.
  found[0] = '\0';
  if (jobnet_id != nullptr && qo_jobnet_get_user_name(jobnet_id, found, sizeof(found)) == 0)
    f.user_name = found;
}

// For each minute it reads the full schedule list, keeps the rows due at that minute, and reports
// those without a run. Minutes are visited in ascending order, so the findings need no sorting.
int qo_check_load_rowwise(time_t first, time_t last, std::vector<qo_finding> &out)
{
  // The end is inclusive: with last exactly 120 seconds after the first minute, three minutes are
  // checked.
  for (time_t minute = qo_minute_of(first); minute <= last; minute += 60) {
    char date[9], hhmm[5];
    local_texts(minute, date, hhmm);
    qo_result_guard list(DBselect("select schedule_id, jobnet_id, update_date from qo_schedule_jobnet_table"));
    if (list.result == nullptr)
      return -1;
    while (db_row row = DBfetch(list.result)) {
      const char *schedule_id = key_of(row, 0);
      const char *jobnet_id = key_of(row, 1);
      if (qo_schedule_check_time(schedule_id, key_of(row, 2), date, hhmm) != 0)
        continue;
      // In SQL nothing equals NULL, so a row without a jobnet can have no matching run; it is
      // reported without asking.
      if (jobnet_id != nullptr) {
        const qo_text jobnet = qo_escaped(jobnet_id);
        // Date and time are joined into one key: 20240115 and 1105 look for scheduled_time
        // 202401151105.
        qo_result_guard run(DBselect("select start_time from qo_run_jobnet_summary_table"
                                     " where jobnet_id = '%s' and scheduled_time = '%s%s' and run_type = %d",
                                     jobnet.get(), date, hhmm, 0));
        if (DBfetch(run.result) != nullptr)
          continue;
      }
      // The start time stays empty because there is no run; alert_details fills in the last two
      // texts.
      qo_finding f{1, minute, qo_row_text(row, 0), qo_row_text(row, 1), std::string(date) + hhmm, "", "", ""};
      alert_details(schedule_id, jobnet_id, f);
      out.push_back(f);
    }
  }
  return 0;
}

// Reads the pending runs once and lets qo_owes_start_alert decide on each, so only the calendar
// and owner lookups grow with the findings.
int qo_check_start_rowwise(time_t first, time_t last, std::vector<qo_finding> &out, time_t deadline)
{
  qo_result_guard list(DBselect("select start_time, scheduled_time, jobnet_id, schedule_id"
                                " from qo_run_jobnet_summary_table where run_type = %d and start_pending_flag = %d",
                                0, 0));
  if (list.result == nullptr)
    return -1;
  // out may already hold findings of the caller; only those added from here on are sorted.
  const size_t from = out.size();
  while (db_row row = DBfetch(list.result)) {
    time_t scheduled;
    if (!qo_owes_start_alert(qo_row_text(row, 0), qo_row_text(row, 1), first, last, &scheduled, deadline))
      continue;
    // This query returns the jobnet before the schedule, the reverse of the load query, hence
    // index 3 before index 2.
    qo_finding f{2, qo_minute_of(scheduled), qo_row_text(row, 3), qo_row_text(row, 2), qo_row_text(row, 1),
                 qo_row_text(row, 0), "", ""};
    alert_details(key_of(row, 3), key_of(row, 2), f);
    out.push_back(f);
  }
  // The query has no "order by", so the rows may come in any order.
  qo_sort_by_minute(out, from);
  return 0;
}
