// The reference schema of the job tables and the throwaway cluster that loads it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_data.h"
#include "db/db.h"
#include "checks/checks.h"
#include "checks/indexes.h"
#include "support/monitor_log.h"
#include "settings/settings.h"
#include "support/pg_cluster.h"

namespace {

// Enough rows in every table that the planner prefers an index wherever one fits.
const char *const fill_sql = R"sql(
INSERT INTO qo_parameter_table SELECT 'PARAM_' || i, i::text FROM generate_series(1, 5000) i;
INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', '60');
INSERT INTO qo_schedule_control_table
  SELECT 'SCH' || (i / 4), '2024010' || (i % 4) || '120000', (i % 4 = 0)::int FROM generate_series(1, 20000) i;
INSERT INTO qo_schedule_detail_table
  SELECT 'SCH' || (i / 4), '2024010' || (i % 4) || '120000', lpad((i % 24)::text, 2, '0') || '00', 'CAL' || (i % 500)
  FROM generate_series(1, 20000) i;
INSERT INTO qo_schedule_jobnet_table
  SELECT 'SCH' || (i / 4), '2024010' || (i % 4) || '120000', 'JOBNET' || i FROM generate_series(1, 20000) i;
INSERT INTO qo_calendar_control_table
  SELECT 'CAL' || (i / 4), '2024010' || (i % 4) || '120000', (i % 4 = 0)::int FROM generate_series(1, 20000) i;
INSERT INTO qo_calendar_detail_table
  SELECT 'CAL' || (i / 40), '2024010' || (i % 4) || '120000', 20240101 + ((i / 4) % 10) FROM generate_series(1, 20000) i;
INSERT INTO qo_jobnet_control_table
  SELECT 'JOBNET' || (i / 2), '2024010' || (i % 2) || '120000', (i % 2)::int, 'user' || (i % 50)
  FROM generate_series(1, 20000) i;
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time, run_type, start_pending_flag)
  SELECT 'JOBNET' || (i % 5000), 'SCH' || (i % 5000), '2024011' || (i % 10) || lpad((i % 24)::text, 2, '0') || '00',
         '0', i % 3, 0
  FROM generate_series(1, 50000) i;
ANALYZE;
)sql";

TEST(JobSchema, EveryLookupOfTheMonitorIsAnIndexLookup)
{
  pg_create_db("schema_plans");
  pg_psql("schema_plans", fill_sql);

  // The statements of the schedule lookups, which the alert lookups and the
  // row-by-row reference of the checks use, as the monitor writes them.
  const char *const lookups[] = {
      "select value from qo_parameter_table where parameter_name = 'JOBNET_LOAD_SPAN'",
      "select valid_flag from qo_schedule_control_table where schedule_id = 'SCH17' and update_date = "
      "'20240101120000' and valid_flag = 1",
      "select calendar_id from qo_schedule_detail_table where schedule_id = 'SCH17' and update_date = "
      "'20240101120000' and boot_time = '0500' order by calendar_id limit 1",
      "select update_date from qo_calendar_control_table where calendar_id = 'CAL9' and valid_flag = 1"
      " order by update_date limit 1",
      "select calendar_id from qo_calendar_detail_table where calendar_id = 'CAL9' and update_date = "
      "'20240101120000' and operating_date = 20240115",
      "select update_date from qo_schedule_control_table where schedule_id = 'SCH17' and valid_flag = 1"
      " order by update_date limit 1",
      "select calendar_id from qo_schedule_detail_table where schedule_id = 'SCH17' and update_date = "
      "'20240101120000' order by boot_time, calendar_id limit 1",
      "select user_name from qo_jobnet_control_table where jobnet_id = 'JOBNET33' and valid_flag = 1"
      " order by update_date limit 1",
      "select start_time from qo_run_jobnet_summary_table where jobnet_id = 'JOBNET33' and scheduled_time = "
      "'202401131000' and run_type = 0",
  };
  for (const char *sql : lookups) {
    std::string plan = pg_psql("schema_plans", std::string("EXPLAIN ") + sql + ";");
    EXPECT_NE(plan.find("Index"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << sql << "\n" << plan;
  }
}

// A new database db filled by sql, vacuumed and analysed, in the benchmark's zone,
// the monitor's log open and its session connected; DBconnect's result.
int connect_to_analysed(const std::string &db, const std::string &sql)
{
  pg_create_db(db);
  pg_psql(db, sql);
  pg_psql(db, "VACUUM ANALYZE;");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  monitor_log_open();
  pg_use_db(db);
  return DBconnect(2);
}

TEST(JobSchema, TheChecksReachTheTablesByTheirIndexes)
{
  // The benchmark's job system at 20 000 schedule-jobnet rows, vacuumed and analysed.
  const std::string db = "schema_check_plans";
  ASSERT_EQ(connect_to_analysed(db, qo_bench_data_sql(20000)), 0);

  // The statements as the checks write them for one minute and for an hour.
  const time_t now = qo_bench_now();
  const size_t mark = monitor_log_mark();
  std::vector<qo_finding> found;
  for (int minutes : {1, 60}) {
    const time_t ahead = qo_minute_of(now + 59 * 60);
    ASSERT_EQ(qo_check_load(ahead - (minutes - 1) * 60, ahead, found), 0);
    ASSERT_EQ(qo_check_start(now - 60 * minutes - 59, now - 60, found), 0);
  }
  DBclose();
  const std::vector<std::string> sql = monitor_statements_since(mark);
  ASSERT_EQ(sql.size(), 4U);

  for (const std::string &statement : sql) {
    // The tables that grow with every jobnet and run are never read whole. (On this
    // data a fifth of all start times and a quarter of the schedule versions answer
    // the load check, so reading those small tables whole is the cheaper plan.)
    const std::string plan = pg_psql(db, "SET jit = off; EXPLAIN " + statement + ";");
    for (const char *table : {"qo_schedule_jobnet_table", "qo_run_jobnet_summary_table", "qo_jobnet_control_table"})
      EXPECT_EQ(plan.find(std::string("Seq Scan on ") + table), std::string::npos) << statement << "\n" << plan;
    // And every table can be reached by an index: the statements compare no indexed
    // column in a form its index cannot serve.
    const std::string forced = pg_psql(db, "SET jit = off; SET enable_seqscan = off; EXPLAIN " + statement + ";");
    EXPECT_EQ(forced.find("Seq Scan"), std::string::npos) << statement << "\n" << forced;
  }
}

// The most rows any node of a statement's plan handled, as the server ran it: its rows
// and those its filters removed, over all its loops.
const char *const ROWS_HANDLED_SQL = R"sql(
SET jit = off;
CREATE FUNCTION pg_temp.rows_handled(statement text) RETURNS numeric LANGUAGE plpgsql AS $f$
DECLARE plan jsonb;
BEGIN
  EXECUTE 'EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) ' || statement INTO plan;
  RETURN (SELECT max((n->>'Actual Loops')::numeric * ((n->>'Actual Rows')::numeric
      + coalesce((n->>'Rows Removed by Filter')::numeric, 0) + coalesce((n->>'Rows Removed by Join Filter')::numeric, 0)))
    FROM jsonb_path_query(plan, 'strict $.**') n WHERE jsonb_typeof(n) = 'object' AND n ? 'Node Type');
END $f$;
)sql";

TEST(JobSchema, TheChecksReadEachSetOnceWhateverThePlannerEstimates)
{
  // 2 000 schedule versions of one jobnet each, all due at one minute, 1 in 20 without
  // its run. The planner cannot know how many versions the calendars let through and
  // takes them for one row; a plan that read the minute's runs again for each due
  // jobnet (a nested loop over them) handles 2 000 x 1 900 rows in one node.
  constexpr long N = 2000;
  const std::string db = "schema_one_jobnet_each";
  ASSERT_EQ(connect_to_analysed(db, qo_bench_due_sql(N, 1)), 0);

  const time_t now = qo_bench_now();
  const time_t ahead = qo_minute_of(now + 59 * 60);
  const size_t mark = monitor_log_mark();
  std::vector<qo_finding> load, start;
  ASSERT_EQ(qo_check_load(ahead, ahead, load), 0);
  ASSERT_EQ(qo_check_start(now - 119, now - 60, start), 0);
  DBclose();
  EXPECT_EQ(load.size(), static_cast<size_t>(N / 20));
  EXPECT_EQ(start.size(), static_cast<size_t>(N / 20));
  const std::vector<std::string> sql = monitor_statements_since(mark);
  ASSERT_EQ(sql.size(), 2U);

  // Each statement reads the due versions, their jobnets and the runs of its minutes a
  // few times over at most, never once per due jobnet.
  for (const std::string &statement : sql) {
    const std::string handled = pg_psql(db, std::string(ROWS_HANDLED_SQL) + "SELECT pg_temp.rows_handled($q$" +
                                                statement + "$q$);");
    EXPECT_LE(std::stol(handled), 10 * N)
        << statement << "\n"
        << pg_psql(db, "SET jit = off; EXPLAIN (ANALYZE, TIMING OFF) " + statement + ";");
  }
}

// The report of -t on the connected database at QoFollowUpTime follow_up (minutes).
std::string missing_indexes(int follow_up, int *lines)
{
  CONFIG_FOLLOW_UP_TIME = follow_up;
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  *lines = qo_report_missing_indexes(out);
  fclose(out);
  std::string report(text, size);
  free(text);
  CONFIG_FOLLOW_UP_TIME = 0;
  return report;
}

// What -t names: the index of the follow-up only while alerts are followed, and an
// index that a failed CREATE INDEX CONCURRENTLY left behind (invalid) as missing.
TEST(JobSchema, AnIndexLeftInvalidOrOneTheFollowUpNeedsIsNamedMissing)
{
  const std::string db = "schema_missing_indexes";
  pg_create_db(db);
  monitor_log_open();
  pg_use_db(db);
  ASSERT_EQ(DBconnect(2), 0);
  int lines = -1;
  EXPECT_EQ(missing_indexes(30, &lines), "");
  EXPECT_EQ(lines, 0);

  // Two runs of one minute: a unique index on the scheduled time cannot be built.
  pg_psql(db, "DROP INDEX qo_run_jobnet_summary_time_idx, qo_run_jobnet_summary_jobnet_idx;"
              " INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time) VALUES ('J1', '202401151000'),"
              " ('J2', '202401151000');");
  EXPECT_NE(DBexecute("CREATE UNIQUE INDEX CONCURRENTLY qo_left_invalid ON qo_run_jobnet_summary_table"
                      " (scheduled_time)"),
            0);
  ASSERT_EQ(pg_psql(db, "SELECT indisvalid FROM pg_index WHERE indexrelid = 'qo_left_invalid'::regclass;"), "f\n");

  const std::string time_line = "Index missing: table qo_run_jobnet_summary_table has no index that leads with"
                                " (scheduled_time), which serves the runs of the minutes and of the start window:"
                                " each poll reads the whole table (see 20_job_indexes.sql)\n";
  const std::string follow_line = "Index missing: table qo_run_jobnet_summary_table has no index that leads with"
                                  " (jobnet_id,scheduled_time), which serves the run of each followed alert"
                                  " (QoFollowUpTime): each poll reads every run of the minute of each followed"
                                  " alert, or the whole table (see 20_job_indexes.sql)\n";
  EXPECT_EQ(missing_indexes(0, &lines), time_line);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(missing_indexes(30, &lines), time_line + follow_line);
  EXPECT_EQ(lines, 2);
  DBclose();
}

TEST(JobSchema, ValueFormsOfTheMonitorFitTheColumns)
{
  pg_create_db("schema_forms");
  // The operating date is compared with an unquoted number; texts keep leading zeros.
  std::string out = pg_psql("schema_forms", R"sql(
INSERT INTO qo_calendar_detail_table VALUES ('C1', '20240101000000', 20240115);
INSERT INTO qo_schedule_detail_table VALUES ('S1', '20240101000000', '0005', 'C1');
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time) VALUES ('J1', 'S1', '202401150005');
SELECT calendar_id FROM qo_calendar_detail_table WHERE operating_date = 20240115;
SELECT boot_time FROM qo_schedule_detail_table WHERE boot_time = '0005';
SELECT start_time, run_type, start_pending_flag FROM qo_run_jobnet_summary_table;
)sql");
  EXPECT_EQ(out, "C1\n0005\n0|0|0\n");
}

TEST(TestCluster, ForkedChildrenLeaveTheServerRunning)
{
  pg_create_db("fixture_fork");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pg_cluster();
    exit(0);  // runs the exit hooks of the child, which must not stop the server
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(pg_psql("fixture_fork", "SELECT 1 + 1;"), "2\n");
}

TEST(TestCluster, ServerStopsAndStartsOnTheSamePort)
{
  pg_create_db("fixture_restart");
  pg_psql("fixture_restart", "CREATE TABLE t (v int); INSERT INTO t VALUES (7);");
  int port = pg_cluster().port;
  pg_server_stop();
  pg_server_start();
  EXPECT_EQ(pg_cluster().port, port);
  EXPECT_EQ(pg_psql("fixture_restart", "SELECT v FROM t; SHOW port;"), "7\n" + std::to_string(port) + "\n");
}

}  // namespace
