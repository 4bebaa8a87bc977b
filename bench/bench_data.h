// bench_data: the job-system rows of the cycle benchmark, the fixed instant they are built around and what one cycle must find in them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// A job system the cycle benchmark builds: the mixed rows of qo_bench_data_sql(rows),
// or, with jobnets > 0, those of qo_bench_due_sql: rows / jobnets schedules of jobnets
// jobnets each, all due at one minute.
struct qo_bench_shape {
  long rows = 0;     // schedule-jobnet rows
  long jobnets = 0;  // 0: the mixed rows; otherwise the jobnets of each schedule, all due
};

// What one cycle at qo_bench_now() finds in the rows of a shape.
struct qo_bench_expect {
  long rows;                // schedule-jobnet rows
  long run_rows;            // rows of the run table
  long due;                 // rows whose schedule is due at the look-ahead minute
  long alerts_load;         // due rows without a run of run type 0 (alert 1)
  long alerts_start;        // runs in the start window that have not started (alert 2)
  long statements;          // statements of the cycle: one per check
  long rowwise_statements;  // statements of the same checks row by row, the alert lookups included
};

// The instant every benchmark cycle runs at: 12 June 2024, 12:05:30 local time.
time_t qo_bench_now();

// 0 when rows is a size the generator can build (a positive multiple of 20).
int qo_bench_rows_valid(long rows);

// SQL that fills the empty reference schema with rows schedule-jobnet rows: 20 per
// schedule (4 versions, the last in force, of 5 jobnets each), 4 start times per
// version, 12 calendars of 3 versions with a year of operating days, 2 versions of
// every jobnet, about rows runs, and the load span of 60 minutes. Runs in one
// transaction, everything generated inside the server.
std::string qo_bench_data_sql(long rows);

// SQL that fills the empty reference schema with schedules schedules, each of one
// version in force that starts jobnets jobnets at 12:04 and at 13:04 by a calendar
// open every day: at the look-ahead minute 13:04 all are due and every jobnet but
// each twentieth (by its number over all schedules) has a loaded run (alert 1 for the
// others); at the start window's minute 12:04 every jobnet has a run, each twentieth
// (from the tenth) not started (alert 2). 1 000 schedules of 20 jobnets and 20 000 of
// one both make 20 000 due jobnets, 1 000 alerts of each kind.
std::string qo_bench_due_sql(long schedules, long jobnets);

// The shape's SQL: qo_bench_data_sql or qo_bench_due_sql.
std::string qo_bench_shape_sql(const qo_bench_shape &shape);

// "1000000" for the mixed rows, "1000x20" for 1 000 schedules of 20 jobnets all due.
std::string qo_bench_shape_name(const qo_bench_shape &shape);

// 0 and *shape for a name as qo_bench_shape_name writes it that the generators can
// build; -1 for another text.
int qo_bench_shape_parse(std::string_view name, qo_bench_shape *shape);

// SQL that adds days days of past runs to the rows of a shape: every jobnet run and
// started at each of its start times (four of the mixed rows, two of the due ones) on
// each day before 11 June 2024, oldest first, outside every span a cycle checks; the
// run table's indexes other than its key are built again after the rows, then analysed.
std::string qo_bench_history_sql(const qo_bench_shape &shape, long days);

// The rows qo_bench_history_sql(shape, days) adds.
long qo_bench_history_rows(const qo_bench_shape &shape, long days);

// What a cycle at qo_bench_now() (load shift 0, run shift 0) must find in those rows.
qo_bench_expect qo_bench_expected(const qo_bench_shape &shape);

// The alerts that cycle must raise, each as qo_bench_alert_key writes it, sorted.
// A span of up to 60 minutes that ends at the cycle's minutes raises the same ones.
std::vector<std::string> qo_bench_expected_alerts(const qo_bench_shape &shape);

// An alert in the form the benchmark compares: "kind|jobnet|scheduled time|calendar|schedule|owner".
std::string qo_bench_alert_key(char kind, std::string_view jobnet_id, std::string_view scheduled_time,
                               std::string_view calendar_id, std::string_view schedule_id, std::string_view user_name);
