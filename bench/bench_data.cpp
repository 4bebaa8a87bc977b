// bench_data: the job-system rows of the cycle benchmark, the fixed instant they are built around and what one cycle must find in them.
#include "bench_data.h"

#include <algorithm>

// The shape of the data. A schedule's class is its number modulo 25:
//   0, 2, 4   due: its version in force starts at the look-ahead minute 13:04 by an
//             open calendar (one that lists 12 June 2024 in its version in force);
//   1         starts at 13:04 by a calendar that has no version in force;
//   3         starts at 13:04 by a calendar whose version in force leaves the day out
//             (only its older versions list it);
//   5 to 24   its version in force has no start at 13:04.
// The three older versions of every schedule do start at 13:04 by an open calendar,
// so only the version check keeps them from being due.
constexpr long JOBNETS_PER_VERSION = 5;
constexpr long VERSIONS_PER_SCHEDULE = 4;
constexpr long ROWS_PER_SCHEDULE = JOBNETS_PER_VERSION * VERSIONS_PER_SCHEDULE;
constexpr long CLASS_PERIOD = 25;

enum schedule_class { DUE, NO_CALENDAR_IN_FORCE, DAY_NOT_LISTED, NO_START };

static schedule_class class_of(long schedule)
{
  switch (schedule % CLASS_PERIOD) {
  case 0:
  case 2:
  case 4:
    return DUE;
  case 1:
    return NO_CALENDAR_IN_FORCE;
  case 3:
    return DAY_NOT_LISTED;
  default:
    return NO_START;
  }
}

time_t qo_bench_now()
{
  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 6 - 1;
  tm.tm_mday = 12;
  tm.tm_hour = 12;
  tm.tm_min = 5;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

int qo_bench_rows_valid(long rows)
{
  return rows > 0 && rows % ROWS_PER_SCHEDULE == 0 && rows / ROWS_PER_SCHEDULE <= 999999 ? 0 : -1;
}

// Runs of the job system, per jobnet of a version in force (jobnet number j = 5 s + k):
//   four earlier runs (yesterday 18:00 and 22:45, today 00:30 and 06:15), all started
//   but today's 00:30 run of every fifth jobnet, which never started and lies far
//   outside the start window;
//   at the start window's minute 12:04 (12:05:30 less the run shift and one minute):
//   a run for j % 20 == 0 that has not started when j % 40 == 0 (alert 2) and started
//   at 12:04:35 otherwise; a not started run with the start pending flag for
//   j % 20 == 10 and one of run type 1 for j % 20 == 5, which the start check skips;
//   at the look-ahead minute 13:04, for due schedules: a loaded, not yet started run
//   of every jobnet but the first, which has only a run of run type 1 (alert 1).
std::string qo_bench_data_sql(long rows)
{
  const std::string last = std::to_string(rows / ROWS_PER_SCHEDULE - 1);
  const std::string schedules = "generate_series(0, " + last + ") s";
  return R"sql(
BEGIN;
INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', '60');

-- Calendars: kind O lists weekdays in every version; kind C lists only weekends in
-- its version in force (12 June 2024 is a Wednesday); kind N has no version in force.
CREATE TEMP TABLE bench_calendar (calendar_id varchar, kind char) ON COMMIT DROP;
INSERT INTO bench_calendar
  SELECT 'CALO' || i, 'O' FROM generate_series(0, 7) i
  UNION ALL SELECT 'CALC' || i, 'C' FROM generate_series(0, 1) i
  UNION ALL SELECT 'CALN' || i, 'N' FROM generate_series(0, 1) i;
INSERT INTO qo_calendar_control_table
  SELECT c.calendar_id, (2021 + v) || '0101090000', CASE WHEN c.kind <> 'N' AND v = 3 THEN 1 ELSE 0 END
  FROM bench_calendar c, generate_series(1, 3) v;
INSERT INTO qo_calendar_detail_table
  SELECT c.calendar_id, (2021 + v) || '0101090000', to_char(d, 'YYYYMMDD')::integer
  FROM bench_calendar c, generate_series(1, 3) v,
       generate_series(date '2024-01-01', date '2024-12-31', interval '1 day') d
  WHERE CASE WHEN c.kind = 'C' AND v = 3 THEN extract(isodow FROM d) >= 6 ELSE extract(isodow FROM d) < 6 END;

INSERT INTO qo_schedule_control_table
  SELECT 'SCH' || lpad(s::text, 6, '0'), (2020 + v) || '0101090000', CASE WHEN v = 4 THEN 1 ELSE 0 END
  FROM )sql" + schedules + R"sql(, generate_series(1, 4) v;
INSERT INTO qo_schedule_detail_table
  SELECT 'SCH' || lpad(s::text, 6, '0'), (2020 + v) || '0101090000',
         CASE WHEN b = 0 AND (v < 4 OR s % 25 <= 4) THEN '1304' ELSE (ARRAY['0030', '0615', '1800', '2245'])[b + 1] END,
         CASE WHEN b = 0 AND v = 4 AND s % 25 = 1 THEN 'CALN' || s % 2
              WHEN b = 0 AND v = 4 AND s % 25 = 3 THEN 'CALC' || s % 2
              ELSE 'CALO' || (s + b) % 8 END
  FROM )sql" + schedules + R"sql(, generate_series(1, 4) v, generate_series(0, 3) b;
INSERT INTO qo_schedule_jobnet_table
  SELECT 'SCH' || lpad(s::text, 6, '0'), (2020 + v) || '0101090000', 'JN' || lpad(s::text, 6, '0') || '_' || k
  FROM )sql" + schedules + R"sql(, generate_series(1, 4) v, generate_series(0, 4) k;
INSERT INTO qo_jobnet_control_table
  SELECT 'JN' || lpad(s::text, 6, '0') || '_' || k, (2022 + v) || '0101090000', CASE WHEN v = 2 THEN 1 ELSE 0 END,
         'user' || lpad((s % 50)::text, 2, '0')
  FROM )sql" + schedules + R"sql(, generate_series(0, 4) k, generate_series(1, 2) v;

INSERT INTO qo_run_jobnet_summary_table
    (jobnet_id, schedule_id, scheduled_time, start_time, run_type, start_pending_flag)
  SELECT n.jobnet_id, n.schedule_id, r.scheduled_time, r.start_time, r.run_type, r.pending
  FROM (SELECT 'JN' || lpad(s::text, 6, '0') || '_' || k AS jobnet_id, 'SCH' || lpad(s::text, 6, '0') AS schedule_id,
               s, k, s * 5 + k AS j
        FROM )sql" + schedules + R"sql(, generate_series(0, 4) k) n,
       LATERAL (VALUES
         ('202406111800', '20240611180020', 0, 0, true),
         ('202406112245', '20240611224520', 0, 0, true),
         ('202406120030', CASE WHEN n.k = 4 THEN '0' ELSE '20240612003020' END, 0, 0, true),
         ('202406120615', '20240612061520', 0, 0, true),
         ('202406121204', CASE WHEN n.j % 40 = 0 THEN '0' ELSE '20240612120435' END, 0, 0, n.j % 20 = 0),
         ('202406121204', '0', 0, 1, n.j % 20 = 10),
         ('202406121204', '0', 1, 0, n.j % 20 = 5),
         ('202406121304', '0', CASE WHEN n.k = 0 THEN 1 ELSE 0 END, 0, n.s % 25 IN (0, 2, 4))
       ) r(scheduled_time, start_time, run_type, pending, present)
  WHERE r.present
  ORDER BY r.scheduled_time, n.j;
COMMIT;
)sql";
}

// SQL that runs insert (one INSERT into the run table) with the run table's indexes
// other than its key dropped before and built again after, then analyses the table.
static std::string with_run_indexes_rebuilt(const std::string &insert)
{
  return R"sql(
SET maintenance_work_mem = '256MB';
DO $$
DECLARE
  defs text[];
  name text;
BEGIN
  SELECT coalesce(array_agg(indexdef), '{}') INTO defs FROM pg_indexes
    WHERE schemaname = 'public' AND tablename = 'qo_run_jobnet_summary_table'
      AND indexname <> 'qo_run_jobnet_summary_table_pkey';
  FOR name IN SELECT indexname FROM pg_indexes
    WHERE schemaname = 'public' AND tablename = 'qo_run_jobnet_summary_table'
      AND indexname <> 'qo_run_jobnet_summary_table_pkey' LOOP
    EXECUTE format('DROP INDEX %I', name);
  END LOOP;
)sql" + insert + R"sql(;
  FOREACH name IN ARRAY defs LOOP
    EXECUTE name;
  END LOOP;
END $$;
ANALYZE qo_run_jobnet_summary_table;
)sql";
}

// The days before 11 June 2024, oldest first, as g (1 to days) and dd.day (YYYYMMDD).
static std::string past_days(long days)
{
  const std::string count = std::to_string(days);
  return "generate_series(1, " + count + ") g, LATERAL (SELECT to_char(date '2024-06-11' - (" + count +
         " + 1 - g), 'YYYYMMDD') AS day) dd";
}

std::string qo_bench_history_sql(const qo_bench_shape &shape, long days)
{
  if (shape.jobnets > 0) {
    const std::string last = std::to_string(shape.rows / shape.jobnets - 1);
    return with_run_indexes_rebuilt(R"sql(
  INSERT INTO qo_run_jobnet_summary_table
      (jobnet_id, schedule_id, scheduled_time, start_time, run_type, start_pending_flag)
    SELECT 'JD' || lpad(s::text, 6, '0') || '_' || k, 'SD' || lpad(s::text, 6, '0'), dd.day || t, dd.day || t || '20', 0, 0
    FROM )sql" + past_days(days) + R"sql(, unnest(ARRAY['1204', '1304']) t,
         generate_series(0, )sql" + last + R"sql() s, generate_series(0, )sql" + std::to_string(shape.jobnets - 1) + ") k");
  }
  const std::string last = std::to_string(shape.rows / ROWS_PER_SCHEDULE - 1);
  return with_run_indexes_rebuilt(R"sql(
  INSERT INTO qo_run_jobnet_summary_table
      (jobnet_id, schedule_id, scheduled_time, start_time, run_type, start_pending_flag)
    SELECT 'JN' || lpad(s::text, 6, '0') || '_' || k, 'SCH' || lpad(s::text, 6, '0'), dd.day || t, dd.day || t || '20', 0, 0
    FROM )sql" + past_days(days) + R"sql(,
         unnest(ARRAY['0030', '0615', '1304', '1800', '2245']) t,
         generate_series(0, )sql" + last + R"sql() s, generate_series(0, 4) k
    WHERE (t = '1304') = (s % 25 <= 4) OR (t <> '0030' AND t <> '1304'))sql");
}

long qo_bench_history_rows(const qo_bench_shape &shape, long days)
{
  // Two start times a day for each due jobnet; four for each of the five jobnets of a
  // schedule of the mixed rows.
  if (shape.jobnets > 0)
    return shape.rows * 2 * days;
  return shape.rows / ROWS_PER_SCHEDULE * JOBNETS_PER_VERSION * 4 * days;
}

// Of the due shape: the jobnet numbers (over all schedules) without a loaded run and
// those whose run at the start window's minute never started.
static bool due_not_loaded(long j) { return j % 20 == 0; }
static bool due_not_started(long j) { return j % 20 == 10; }

std::string qo_bench_due_sql(long schedules, long jobnets)
{
  const std::string all = "generate_series(0, " + std::to_string(schedules - 1) + ") s";
  const std::string each = "generate_series(0, " + std::to_string(jobnets - 1) + ") k";
  const std::string per = std::to_string(jobnets);
  return R"sql(
BEGIN;
INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', '60');
INSERT INTO qo_calendar_control_table VALUES ('CALD', '20240101090000', 1);
INSERT INTO qo_calendar_detail_table
  SELECT 'CALD', '20240101090000', to_char(d, 'YYYYMMDD')::integer
  FROM generate_series(date '2024-01-01', date '2024-12-31', interval '1 day') d;
INSERT INTO qo_schedule_control_table SELECT 'SD' || lpad(s::text, 6, '0'), '20240101090000', 1 FROM )sql" + all + R"sql(;
INSERT INTO qo_schedule_detail_table
  SELECT 'SD' || lpad(s::text, 6, '0'), '20240101090000', t, 'CALD' FROM )sql" + all + R"sql(, unnest(ARRAY['1204', '1304']) t;
INSERT INTO qo_schedule_jobnet_table
  SELECT 'SD' || lpad(s::text, 6, '0'), '20240101090000', 'JD' || lpad(s::text, 6, '0') || '_' || k FROM )sql" + all +
         ", " + each + R"sql(;
INSERT INTO qo_jobnet_control_table
  SELECT 'JD' || lpad(s::text, 6, '0') || '_' || k, '20240101090000', 1, 'user' || lpad((s % 50)::text, 2, '0')
  FROM )sql" + all + ", " + each + R"sql(;
INSERT INTO qo_run_jobnet_summary_table
    (jobnet_id, schedule_id, scheduled_time, start_time, run_type, start_pending_flag)
  SELECT n.jobnet_id, n.schedule_id, r.scheduled_time, r.start_time, r.run_type, 0
  FROM (SELECT 'JD' || lpad(s::text, 6, '0') || '_' || k AS jobnet_id, 'SD' || lpad(s::text, 6, '0') AS schedule_id,
               s * )sql" + per + R"sql( + k AS j
        FROM )sql" + all + ", " + each + R"sql() n,
       LATERAL (VALUES
         ('202406121204', CASE WHEN n.j % 20 = 10 THEN '0' ELSE '20240612120435' END, 0),
         ('202406121304', '0', CASE WHEN n.j % 20 = 0 THEN 1 ELSE 0 END)
       ) r(scheduled_time, start_time, run_type)
  ORDER BY r.scheduled_time, n.j;
COMMIT;
)sql";
}

std::string qo_bench_shape_sql(const qo_bench_shape &shape)
{
  return shape.jobnets > 0 ? qo_bench_due_sql(shape.rows / shape.jobnets, shape.jobnets) : qo_bench_data_sql(shape.rows);
}

std::string qo_bench_shape_name(const qo_bench_shape &shape)
{
  if (shape.jobnets > 0)
    return std::to_string(shape.rows / shape.jobnets) + "x" + std::to_string(shape.jobnets);
  return std::to_string(shape.rows);
}

// A decimal number of 1 to 7 digits without sign or blanks; -1 for another text.
static long small_number(std::string_view text)
{
  if (text.empty() || text.size() > 7)
    return -1;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

int qo_bench_shape_parse(std::string_view name, qo_bench_shape *shape)
{
  const size_t x = name.find('x');
  if (x == std::string_view::npos) {
    const long rows = small_number(name);
    if (qo_bench_rows_valid(rows) != 0)
      return -1;
    *shape = {rows, 0};
    return 0;
  }
  const long schedules = small_number(name.substr(0, x)), jobnets = small_number(name.substr(x + 1));
  if (schedules < 1 || schedules > 999999 || jobnets < 1 || jobnets > 9999)
    return -1;
  *shape = {schedules * jobnets, jobnets};
  return 0;
}

qo_bench_expect qo_bench_expected(const qo_bench_shape &shape)
{
  const long rows = shape.rows;
  qo_bench_expect e{};
  e.rows = rows;
  // The set-based checks: one statement each, whatever the rows and the findings.
  e.statements = 2;
  if (shape.jobnets > 0) {
    // Two runs of every jobnet; the row-by-row checks are not run on this shape.
    e.due = rows;
    e.run_rows = 2 * rows;
    for (long j = 0; j < rows; j++) {
      e.alerts_load += due_not_loaded(j) ? 1 : 0;
      e.alerts_start += due_not_started(j) ? 1 : 0;
    }
    return e;
  }
  for (long s = 0; s < rows / ROWS_PER_SCHEDULE; s++) {
    // Row by row, the rows of the three older versions stop at the version check.
    e.rowwise_statements += (VERSIONS_PER_SCHEDULE - 1) * JOBNETS_PER_VERSION;
    // Rows of the version in force: version, start time, calendar version, operating
    // day, and for a due row the existence check.
    switch (class_of(s)) {
    case DUE:
      e.rowwise_statements += 5 * JOBNETS_PER_VERSION;
      e.due += JOBNETS_PER_VERSION;
      e.alerts_load++;
      e.run_rows += JOBNETS_PER_VERSION;  // the runs at the look-ahead minute
      break;
    case NO_CALENDAR_IN_FORCE:
      e.rowwise_statements += 3 * JOBNETS_PER_VERSION;
      break;
    case DAY_NOT_LISTED:
      e.rowwise_statements += 4 * JOBNETS_PER_VERSION;
      break;
    case NO_START:
      e.rowwise_statements += 2 * JOBNETS_PER_VERSION;
      break;
    }
    for (long k = 0; k < JOBNETS_PER_VERSION; k++) {
      const long j = s * JOBNETS_PER_VERSION + k;
      e.run_rows += 4 + (j % 20 == 0 ? 1 : 0) + (j % 20 == 10 ? 1 : 0) + (j % 20 == 5 ? 1 : 0);
      if (j % 40 == 0)
        e.alerts_start++;
    }
  }
  // Row by row, each alert looks up the schedule's calendar (version in force, then
  // its first start time) and the jobnet's owner; and the two lists are read
  // (schedule-jobnet rows and runs).
  e.rowwise_statements += 2 + 3 * (e.alerts_load + e.alerts_start);
  return e;
}

static std::string zero_padded(long n, int width)
{
  std::string text = std::to_string(n);
  return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(text.size()))), '0') + text;
}

std::string qo_bench_alert_key(char kind, std::string_view jobnet_id, std::string_view scheduled_time,
                               std::string_view calendar_id, std::string_view schedule_id, std::string_view user_name)
{
  std::string key(1, kind);
  for (std::string_view field : {jobnet_id, scheduled_time, calendar_id, schedule_id, user_name})
    key.append("|").append(field);
  return key;
}

// What an alert of schedule s and its jobnet k shows: the calendar of the earliest
// start time of the version in force (06:15 by CALO (s + 1) % 8 for a schedule that
// starts at 13:04, else 00:30 by CALO s % 8) and the owner of the jobnet.
static std::string alert_of(char kind, long s, long k, const char *scheduled_time)
{
  const long calendar = s % CLASS_PERIOD <= 4 ? (s + 1) % 8 : s % 8;
  return qo_bench_alert_key(kind, "JN" + zero_padded(s, 6) + "_" + std::to_string(k), scheduled_time,
                            "CALO" + std::to_string(calendar), "SCH" + zero_padded(s, 6),
                            "user" + zero_padded(s % 50, 2));
}

std::vector<std::string> qo_bench_expected_alerts(const qo_bench_shape &shape)
{
  const long rows = shape.rows;
  std::vector<std::string> alerts;
  if (shape.jobnets > 0) {
    // Every alert shows the one calendar of both start times and the jobnet's owner.
    for (long j = 0; j < rows; j++) {
      const long s = j / shape.jobnets, k = j % shape.jobnets;
      for (const char kind : {'1', '2'})
        if (kind == '1' ? due_not_loaded(j) : due_not_started(j))
          alerts.push_back(qo_bench_alert_key(kind, "JD" + zero_padded(s, 6) + "_" + std::to_string(k),
                                              kind == '1' ? "202406121304" : "202406121204", "CALD",
                                              "SD" + zero_padded(s, 6), "user" + zero_padded(s % 50, 2)));
    }
    std::sort(alerts.begin(), alerts.end());
    return alerts;
  }
  for (long s = 0; s < rows / ROWS_PER_SCHEDULE; s++) {
    // Alert 1: the first jobnet of a due schedule has only a run of run type 1.
    if (class_of(s) == DUE)
      alerts.push_back(alert_of('1', s, 0, "202406121304"));
    // Alert 2: every fortieth jobnet's run at the start window's minute never started.
    for (long k = 0; k < JOBNETS_PER_VERSION; k++)
      if ((s * JOBNETS_PER_VERSION + k) % 40 == 0)
        alerts.push_back(alert_of('2', s, k, "202406121204"));
  }
  std::sort(alerts.begin(), alerts.end());
  return alerts;
}
