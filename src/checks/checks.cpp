// checks: the load and start checks over a span of minutes as set-based statements, their findings, and the row-by-row reference they equal.
#include "checks/checks.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/str.h"
#include "db/db.h"
#include "log/log.h"
#include "checks/qoschedule.h"
#include "checks/timestamp.h"

// The rules both ways of checking follow, in the words of the statements below:
//   - a value is compared in the type of the column it meets: the minute's texts are
//     turned into the column's own type by the server (a 'HHMM' start time meets an
//     integer boot_time as a number, a text one as text);
//   - an SQL NULL in a column that is compared matches nothing; read for an alert it
//     shows as the empty text;
//   - where several rows could answer, the least key answers: the least calendar id of
//     a start time, the least update_date of several versions in force, the least
//     (boot_time, calendar_id) for the calendar an alert shows.

time_t qo_minute_of(time_t t)
{
  struct tm tm;
  localtime_r(&t, &tm);
  return t - tm.tm_sec;
}

// Local date YYYYMMDD and time HHMM of instant t.
static void local_texts(time_t t, char (&date)[9], char (&hhmm)[5])
{
  struct tm tm;
  localtime_r(&t, &tm);
  mrl_snprintf(date, sizeof(date), "%.4d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  mrl_snprintf(hhmm, sizeof(hhmm), "%.2d%.2d", tm.tm_hour, tm.tm_min);
}

// The minutes a load check looks at, oldest first; none when last lies before first.
static std::vector<time_t> minutes_of_span(time_t first, time_t last)
{
  std::vector<time_t> minutes;
  for (time_t t = qo_minute_of(first); t <= last; t += 60)
    minutes.push_back(t);
  return minutes;
}

static std::string column(db_row row, int i)
{
  return qo_row_text(row, i);
}

/******************************************************************************
 * Set-based checks                                                           *
 ******************************************************************************/

// The owner the alert shows: of the jobnet's first version in force.
#define QO_OWNER_OF(jobnet)                                                                          \
  "(select jc.user_name from qo_jobnet_control_table jc"                                           \
  " where jc.jobnet_id = " jobnet " and jc.valid_flag = 1 order by jc.update_date limit 1)"

// The calendar the alert shows: the first start time's calendar of the schedule's
// first version in force; none for an empty schedule id.
#define QO_CALENDAR_OF(schedule)                                                                     \
  "case when concat(" schedule ") <> '' then"                                                      \
  " (select sd2.calendar_id from qo_schedule_detail_table sd2"                                     \
  " where sd2.schedule_id = " schedule " and sd2.update_date ="                                    \
  " (select sc2.update_date from qo_schedule_control_table sc2"                                    \
  " where sc2.schedule_id = " schedule " and sc2.valid_flag = 1 order by sc2.update_date limit 1)" \
  " order by sd2.boot_time, sd2.calendar_id limit 1) end"

// The statement of the load check. %s: the dates, the times and the 12-digit
// minutes of the span as array texts ('{20240115,20240115}'), in minute order, and
// the times once more: compared with boot_time as they stand, they take its type and
// show the planner which start times the span holds.
//   minutes: each minute's texts in the types of the columns they meet;
//   starts:  the schedule versions in force that start at one of the minutes, with
//            the first calendar of that start time;
//   due:     those whose calendar's first version in force lists the day;
//   then every jobnet of a due version that has no run of run type 0 for the minute.
// The load statement adds the 12-digit minutes once more, compared with scheduled_time
// as they stand, for the same reason as the times.
#define QO_DUE_SQL                                                                                 \
    "with minutes as materialized (" \
    "select u.ord," \
    " (jsonb_populate_record(null::qo_schedule_detail_table, jsonb_build_object('boot_time', u.hhmm))).boot_time as boot," \
    " (jsonb_populate_record(null::qo_calendar_detail_table," \
    " jsonb_build_object('operating_date', u.day))).operating_date as day," \
    " (jsonb_populate_record(null::qo_run_jobnet_summary_table," \
    " jsonb_build_object('scheduled_time', u.minute))).scheduled_time as minute" \
    " from unnest('%s'::text[], '%s'::text[], '%s'::text[]) with ordinality as u(day, hhmm, minute, ord))," \
    " starts as materialized (" \
    "select m.ord, sd.schedule_id, sd.update_date, min(sd.calendar_id) as calendar_id" \
    " from minutes m join qo_schedule_detail_table sd on sd.boot_time = m.boot" \
    " where sd.boot_time = any('%s') and exists (select from qo_schedule_control_table sc" \
    " where sc.schedule_id = sd.schedule_id and sc.update_date = sd.update_date and sc.valid_flag = 1)" \
    " group by m.ord, sd.schedule_id, sd.update_date)," \
    " due as materialized (" \
    "select s.ord, s.schedule_id, s.update_date from starts s join minutes m on m.ord = s.ord" \
    " where exists (select from qo_calendar_detail_table cd" \
    " where cd.calendar_id = s.calendar_id and cd.operating_date = m.day and cd.update_date =" \
    " (select min(cc.update_date) from qo_calendar_control_table cc" \
    " where cc.calendar_id = s.calendar_id and cc.valid_flag = 1)))"
// The runs of run type 0 of the minutes are read once, by the scheduled time, and
// matched to the due jobnets as a set: however many runs of other minutes the table
// keeps, the statement reads those of its own minutes only. The due jobnets and those
// runs meet in one grouping by minute and jobnet, which the server makes by hash or by
// sort, never in a join: a join may read one side again for every row of the other
// when the planner takes the due jobnets for a few (it cannot know how many the
// calendars let through), which costs the product of the two. A jobnet of a due
// version is reported, once for each version that starts it, when no run answers in
// its group; a run without a jobnet id answers no jobnet.
static constexpr const char *LOAD_SQL = QO_DUE_SQL
    ", marked as (select d.ord, sj.schedule_id, sj.jobnet_id, false as run from due d"
    " join qo_schedule_jobnet_table sj on sj.schedule_id = d.schedule_id and sj.update_date = d.update_date"
    " union all select m.ord, null, r.jobnet_id, true from minutes m"
    " join qo_run_jobnet_summary_table r on r.scheduled_time = m.minute"
    " where r.scheduled_time = any('%s') and r.run_type = 0 and r.jobnet_id is not null)"
    " select g.ord, s.schedule_id, g.jobnet_id, " QO_CALENDAR_OF("s.schedule_id") ", " QO_OWNER_OF("g.jobnet_id")
    " from (select k.ord, k.jobnet_id, array_agg(k.schedule_id) as schedules"
    " from marked k group by k.ord, k.jobnet_id having not bool_or(k.run)) g"
    " cross join lateral unnest(g.schedules) s(schedule_id)"
    " order by g.ord";

// The array texts of the due minutes a statement takes, '{20240115,20240115}' and
// so on, built by appending only: the days, the times and the two together.
struct due_arrays {
  std::string days = "{", times = "{", stamps = "{";

  void add(std::string_view date, std::string_view hhmm)
  {
    if (days.size() > 1) {
      days += ',';
      times += ',';
      stamps += ',';
    }
    days += date;
    times += hhmm;
    stamps += date;
    stamps += hhmm;
  }
  void close()
  {
    days += '}';
    times += '}';
    stamps += '}';
  }
};

int qo_check_load(time_t first, time_t last, std::vector<qo_finding> &out)
{
  const std::vector<time_t> minutes = minutes_of_span(first, last);
  if (minutes.empty())
    return 0;

  due_arrays due;
  for (time_t t : minutes) {
    char date[9], hhmm[5];
    local_texts(t, date, hhmm);
    due.add(date, hhmm);
  }
  due.close();

  qo_result_guard result(DBselect(LOAD_SQL, due.days.c_str(), due.times.c_str(), due.stamps.c_str(), due.times.c_str(),
                                  due.stamps.c_str()));
  if (result.result == nullptr || result.result == MRL_DB_DOWN_RESULT)
    return -1;

  while (db_row row = DBfetch(result.result)) {
    const long ord = strtol(qo_row_text(row, 0), nullptr, 10);
    if (ord < 1 || static_cast<size_t>(ord) > minutes.size())
      continue;
    const time_t minute = minutes[static_cast<size_t>(ord - 1)];
    char date[9], hhmm[5];
    local_texts(minute, date, hhmm);
    out.push_back(qo_finding{1, minute, column(row, 1), column(row, 2), std::string(date) + hhmm, "",
                             column(row, 3), column(row, 4)});
  }
  return 0;
}

// The least and the greatest local wall time over first..last, as seconds of a
// clock that shows local time in UTC: first and last shifted by the least and the
// greatest UTC offset met in between (the offset is looked at every quarter hour).
static void wall_bounds(time_t first, time_t last, time_t &low, time_t &high)
{
  long least = 0, most = 0;
  bool seen = false;
  for (time_t t = first;; t = t + 900 < last ? t + 900 : last) {
    struct tm tm;
    localtime_r(&t, &tm);
    if (!seen || tm.tm_gmtoff < least)
      least = tm.tm_gmtoff;
    if (!seen || tm.tm_gmtoff > most)
      most = tm.tm_gmtoff;
    seen = true;
    if (t >= last)
      break;
  }
  low = first + least;
  high = last + most;
}

// The wall time wall (seconds of a clock that shows local time in UTC) in the digit
// form YYYYMMDDHHMMSS, cut to len digits.
static std::string wall_digits(time_t wall, int len)
{
  struct tm tm;
  gmtime_r(&wall, &tm);
  char full[32];
  mrl_snprintf(full, sizeof(full), "%.4d%.2d%.2d%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(full, static_cast<size_t>(len));
}

// "col between 'lo' and 'hi'" for the digit form of length len (8, 10, 12 or 14) of
// the wall times low..high: every text of that form that reads as an instant of the
// span lies in it. The literals take the column's own type.
static std::string form_range(time_t low, time_t high, int len)
{
  std::string range = "r.scheduled_time between '";
  range += wall_digits(low, len);
  range += "' and '";
  range += wall_digits(high, len);
  range += '\'';
  return range;
}

// The 14 digits below every start time of that form that reads as an instant after t.
// Such a text shows its instant s in local wall time, s plus the zone's offset at s,
// so it lies above t plus the least offset in force around t: over a day before t
// (for a text of an hour the clock skips, read with the offset before the change)
// and two after (an offset never falls by two days, so what starts later lies above
// all the same).
static std::string started_after_digits(time_t t)
{
  constexpr time_t DAY = 86400;
  time_t low, high;
  wall_bounds(t - DAY, t + 2 * DAY, low, high);
  return wall_digits(low + DAY, 14);
}

// True for a start time that the timestamp reader surely reads as a time after 1970:
// 14 digits of a valid date and time. Days 29 and 30 of February and the years up to
// 1970 (whose first instant reads as no time in some zones) are left to the reader.
// The text is the one the reader gets (concat keeps the blanks of a char(n) column).
#define QO_SURELY_STARTED(start)                                                                     \
  "concat(" start ") ~ '^(197[1-9]|19[89][0-9]|[2-9][0-9]{3})"                                      \
  "((0[1-9]|1[0-2])(0[1-9]|1[0-9]|2[0-8])|(0[13-9]|1[0-2])(29|30)|(0[13578]|1[02])31)"             \
  "([01][0-9]|2[0-3])[0-5][0-9][0-5][0-9]$'"

// The statement of the start check: the runs of run type 0 not held back by the start
// pending flag whose scheduled time may lie in the span: in one of its digit forms
// within the span's ranges (%s), or written with anything but digits, which the
// timestamp reader may still read as a time. Whether it lies in the span, and whether
// the run started, the reader decides. The calendar and the owner are looked up only
// for the runs that may not have started: a run that surely has is never reported,
// unless the check has a deadline: then (the two %s, empty without one) also for the
// runs whose start time, in the column's own type, may read as past the earliest
// deadline of the span.
static constexpr const char *START_SQL =
    "select r.start_time, r.scheduled_time, r.jobnet_id, r.schedule_id,"
    " case when not " QO_SURELY_STARTED("r.start_time") "%s then " QO_CALENDAR_OF("r.schedule_id") " end,"
    " case when not " QO_SURELY_STARTED("r.start_time") "%s then " QO_OWNER_OF("r.jobnet_id") " end"
    " from qo_run_jobnet_summary_table r"
    " where r.run_type = 0 and r.start_pending_flag = 0"
    " and (%s or r.scheduled_time::text !~ '^[0-9]*$')";

bool qo_owes_start_alert(const char *start_time, const char *scheduled_time, time_t first, time_t last,
                         time_t *scheduled, time_t deadline)
{
  const time_t started = qo_str2timestamp(start_time);
  *scheduled = qo_str2timestamp(scheduled_time);
  if (*scheduled < first || *scheduled > last)
    return false;
  return started == 0 || (deadline > 0 && started > *scheduled + deadline);
}

void qo_sort_by_minute(std::vector<qo_finding> &out, size_t from)
{
  std::stable_sort(out.begin() + static_cast<long>(from), out.end(),
                   [](const qo_finding &a, const qo_finding &b) { return a.minute < b.minute; });
}

int qo_check_start(time_t first, time_t last, std::vector<qo_finding> &out, time_t deadline)
{
  if (last < first)
    return 0;
  time_t low, high;
  wall_bounds(first, last, low, high);
  std::string ranges;
  for (int len : {8, 10, 12, 14}) {
    if (!ranges.empty())
      ranges += " or ";
    ranges += form_range(low, high, len);
  }

  // A run of the span started past its deadline started after first + deadline.
  std::string late;
  if (deadline > 0)
    late = " or r.start_time > '" + started_after_digits(first + deadline) + "'";

  qo_result_guard result(DBselect(START_SQL, late.c_str(), late.c_str(), ranges.c_str()));
  if (result.result == nullptr || result.result == MRL_DB_DOWN_RESULT)
    return -1;

  const size_t from = out.size();
  qo_timestamp_warnings_begin();
  while (db_row row = DBfetch(result.result)) {
    time_t scheduled;
    if (!qo_owes_start_alert(qo_row_text(row, 0), qo_row_text(row, 1), first, last, &scheduled, deadline))
      continue;
    out.push_back(qo_finding{2, qo_minute_of(scheduled), column(row, 3), column(row, 2), column(row, 1),
                             column(row, 0), column(row, 4), column(row, 5)});
  }
  qo_timestamp_warnings_end();
  qo_sort_by_minute(out, from);
  return 0;
}

// The start times due on the minutes of the load statement: one for each minute and
// schedule version that the minute's calendar lists.
static constexpr const char *DUE_COUNT_SQL = QO_DUE_SQL " select count(*) from due";

int qo_count_due_starts(const char *day, const std::vector<std::string> &hhmm, long *count)
{
  *count = 0;
  if (hhmm.empty())
    return 0;
  due_arrays due;
  for (const std::string &t : hhmm)
    due.add(day, t);
  due.close();
  qo_result_guard result(DBselect(DUE_COUNT_SQL, due.days.c_str(), due.times.c_str(), due.stamps.c_str(), due.times.c_str()));
  if (result.result == nullptr || result.result == MRL_DB_DOWN_RESULT)
    return -1;
  db_row row = DBfetch(result.result);
  if (row == nullptr || row[0] == nullptr)
    return -1;
  *count = strtol(row[0], nullptr, 10);
  return 0;
}
