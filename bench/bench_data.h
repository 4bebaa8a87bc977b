// bench_data: the job-system rows of the cycle benchmark, the fixed instant they are built around and what one cycle must find in them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// What one cycle at qo_bench_now() finds in the rows of qo_bench_data_sql(rows).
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

// SQL that adds days days of past runs to the rows of qo_bench_data_sql(rows): every
// jobnet run and started at each of its four start times on each day before
// 11 June 2024, oldest first, outside every span a cycle checks; the run table's
// indexes other than its key are built again after the rows, then analysed.
std::string qo_bench_history_sql(long rows, long days);

// The rows qo_bench_history_sql(rows, days) adds.
long qo_bench_history_rows(long rows, long days);

// What a cycle at qo_bench_now() (load shift 0, run shift 0) must find in those rows.
qo_bench_expect qo_bench_expected(long rows);

// The alerts that cycle must raise, each as qo_bench_alert_key writes it, sorted.
// A span of up to 60 minutes that ends at the cycle's minutes raises the same ones.
std::vector<std::string> qo_bench_expected_alerts(long rows);

// An alert in the form the benchmark compares: "kind|jobnet|scheduled time|calendar|schedule|owner".
std::string qo_bench_alert_key(char kind, std::string_view jobnet_id, std::string_view scheduled_time,
                               std::string_view calendar_id, std::string_view schedule_id, std::string_view user_name);
