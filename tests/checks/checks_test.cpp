// The set-based checks against the row-by-row reference: the same findings, minute by
// minute, on generated job systems in the reference schema and in a schema of other
// column types, on named corner cases, over spans, and a failed statement as a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/db.h"
#include "checks/checks.h"
#include "checks/timestamp.h"
#include "support/monitor_db.h"
#include "oracle/oracle.h"

namespace {

using findings = std::vector<qo_finding>;

std::string shown(const qo_finding &f)
{
  std::ostringstream out;
  out << f.alert << " " << f.minute << " [" << f.schedule_id << "] [" << f.jobnet_id << "] [" << f.scheduled_time
      << "] [" << f.start_time << "] [" << f.calendar_id << "] [" << f.user_name << "]";
  return out.str();
}

// The findings as comparable texts; sorted when their order is not part of the contract.
std::vector<std::string> texts(const findings &v, bool sort = true)
{
  std::vector<std::string> out;
  for (const qo_finding &f : v)
    out.push_back(shown(f));
  if (sort)
    std::sort(out.begin(), out.end());
  return out;
}

// Minutes, then the order of the statement: the minutes of the findings never go back.
bool in_minute_order(const findings &v)
{
  return std::is_sorted(v.begin(), v.end(), [](const qo_finding &a, const qo_finding &b) { return a.minute < b.minute; });
}

// Connects the process to database name.
void use(const std::string &name)
{
  DBclose();
  pg_use_db(name);
  ASSERT_EQ(DBconnect(2), 0);
}

// The reference schema without the keys and NOT NULLs that would keep NULLs and
// duplicate versions out: the job system's own tables may hold them.
const char *const LOOSE_SQL = R"sql(
DO $$
DECLARE r record;
BEGIN
  FOR r IN SELECT conrelid::regclass AS t, conname FROM pg_constraint
           WHERE contype = 'p' AND connamespace = 'public'::regnamespace LOOP
    EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', r.t, r.conname);
  END LOOP;
  FOR r IN SELECT a.attrelid::regclass AS t, a.attname FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
           WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r' AND a.attnum > 0 AND a.attnotnull LOOP
    EXECUTE format('ALTER TABLE %s ALTER COLUMN %I DROP NOT NULL', r.t, r.attname);
  END LOOP;
END $$;
)sql";

// Another job system's column types: fixed-width ids, numeric versions, start times,
// days and run times, small integer flags. The indexes are the shipped ones.
const char *const VARIANT_SQL = R"sql(
CREATE TABLE qo_parameter_table (parameter_name char(32), value char(16));
CREATE TABLE qo_schedule_control_table (schedule_id char(12), update_date bigint, valid_flag smallint);
CREATE TABLE qo_schedule_detail_table (schedule_id char(12), update_date bigint, boot_time integer, calendar_id char(12));
CREATE TABLE qo_schedule_jobnet_table (schedule_id char(12), update_date bigint, jobnet_id char(12));
CREATE TABLE qo_calendar_control_table (calendar_id char(12), update_date bigint, valid_flag smallint);
CREATE TABLE qo_calendar_detail_table (calendar_id char(12), update_date bigint, operating_date bigint);
CREATE TABLE qo_jobnet_control_table (jobnet_id char(12), update_date bigint, valid_flag smallint, user_name char(20));
CREATE TABLE qo_run_jobnet_summary_table (jobnet_id char(12), schedule_id char(12), scheduled_time bigint,
  start_time bigint, run_type smallint, start_pending_flag smallint);
CREATE INDEX ON qo_schedule_control_table (schedule_id, update_date);
CREATE INDEX ON qo_schedule_detail_table (schedule_id, update_date, boot_time, calendar_id);
CREATE INDEX ON qo_schedule_jobnet_table (schedule_id, update_date, jobnet_id);
CREATE INDEX ON qo_calendar_control_table (calendar_id, update_date);
CREATE INDEX ON qo_calendar_detail_table (calendar_id, update_date, operating_date);
CREATE INDEX ON qo_jobnet_control_table (jobnet_id, update_date);
)sql";

const std::string REF_DB = "checks_reference";
const std::string VAR_DB = "checks_variant";

std::string file_text(const std::string &path)
{
  return read_file(std::string(QORV_SOURCE_DIR) + "/" + path);
}

// A random job system. With numeric on, every version, start time, day and run time
// is a number (the variant schema); otherwise texts of every form are mixed in.
struct generator {
  std::mt19937 rng;
  bool numeric;

  generator(unsigned seed, bool numeric_columns) : rng(seed), numeric(numeric_columns) {}

  int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T> const T &pick(const std::vector<T> &v) { return v[static_cast<size_t>(below(static_cast<int>(v.size())))]; }

  // An id: mostly plain, now and then with quotes, backslashes or other marks, now and then NULL.
  std::string id(const char *prefix, int count)
  {
    if (chance(4))
      return "NULL";
    static const std::vector<std::string> odd = {"'q", "\\b", ";x", " b", "%s"};
    std::string text = prefix + std::to_string(below(count));
    if (chance(10))
      text += pick(odd);
    return sql_literal(text);
  }
  std::string version(const char *prefix)
  {
    if (chance(3))
      return "NULL";
    return numeric ? "'2024010" + std::to_string(1 + below(3)) + "120000'" : sql_literal(prefix + std::to_string(1 + below(3)));
  }
  std::string flag() { return chance(55) ? "1" : "0"; }
  std::string boot() { return sql_literal(pick(std::vector<std::string>{"0958", "0959", "1000", "1001", "1002", "2359", "0000"})); }
  std::string day() { return pick(std::vector<std::string>{"20240115", "20240116", "20240114"}); }

  // Scheduled times of runs: every form the job tables know, and odd ones.
  std::string scheduled()
  {
    std::vector<std::string> forms = {"202401151000", "202401151001", "202401150959", "202401151002", "202401160000",
                                      "202401152359", "20240115100012", "20240115100059", "20240115095959",
                                      "2024011510", "20240115", "20240115100000123", "0"};
    if (!numeric)
      forms.insert(forms.end(), {"202401151001xx", "2024011510 1", "202401151000  ", "garbage", ""});
    if (chance(4))
      return "NULL";
    return sql_literal(pick(forms));
  }
  std::string started()
  {
    // Besides: dates that do not exist, a leap day, and the first instant of 1970 in
    // this zone, which reads as no time.
    std::vector<std::string> forms = {"0", "0", "0", "20240115100030", "20240115", "20240230100000", "20240431100000",
                                      "20240229235959", "19700101010000"};
    if (!numeric)
      forms.insert(forms.end(), {"", "garbage", "20241301100000"});
    if (chance(5))
      return "NULL";
    return sql_literal(pick(forms));
  }

  // The past of a job system that has run for months: every jobnet's runs at each of
  // the checked times of day on each day before 14 January 2024, mostly started, some
  // of run type 1, some never started. No checked span reaches them; as numbers they
  // fit either schema's columns.
  static constexpr const char *HISTORY_SQL = R"sql(
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time, run_type,
    start_pending_flag)
  SELECT 'J' || j, 'S' || j % 5, (to_char(d, 'YYYYMMDD') || t)::bigint,
         CASE WHEN (j + extract(doy FROM d)::int) % 9 = 0 THEN 0 ELSE (to_char(d, 'YYYYMMDD') || t || '42')::bigint END,
         CASE WHEN (j + extract(doy FROM d)::int) % 7 = 0 THEN 1 ELSE 0 END, 0
  FROM generate_series(0, 5) j, generate_series(date '2023-10-01', date '2024-01-13', interval '1 day') d,
       unnest(ARRAY['0958', '0959', '1000', '1001', '1002', '2359', '0000']) t;
)sql";

  std::string job_system(bool history = false)
  {
    std::string sql = "BEGIN;\n";
    auto rows = [&](const std::string &table, int n, auto make) {
      sql += "INSERT INTO " + table + " VALUES ";
      for (int i = 0; i < n; i++)
        sql += (i ? ", " : "") + std::string("(") + make() + ")";
      sql += ";\n";
    };
    rows("qo_schedule_control_table", 14, [&] { return id("S", 5) + ", " + version("v") + ", " + flag(); });
    rows("qo_schedule_detail_table", 40,
         [&] { return id("S", 5) + ", " + version("v") + ", " + boot() + ", " + id("C", 4); });
    rows("qo_schedule_jobnet_table", 30, [&] { return id("S", 5) + ", " + version("v") + ", " + id("J", 6); });
    rows("qo_calendar_control_table", 10, [&] { return id("C", 4) + ", " + version("c") + ", " + flag(); });
    rows("qo_calendar_detail_table", 24, [&] { return id("C", 4) + ", " + version("c") + ", " + day(); });
    rows("qo_jobnet_control_table", 12, [&] {
      return id("J", 6) + ", " + version("w") + ", " + flag() + ", " + (chance(15) ? "NULL" : id("u", 3));
    });
    sql += "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time, run_type,"
           " start_pending_flag) VALUES ";
    for (int i = 0; i < 60; i++)
      sql += std::string(i ? ", " : "") + "(" + id("J", 6) + ", " + id("S", 5) + ", " + scheduled() + ", " +
             started() + ", " + (chance(85) ? "0" : "1") + ", " + (chance(90) ? "0" : "1") + ")";
    sql += ";\n";
    if (history)
      sql += HISTORY_SQL;
    sql += "ANALYZE;\nCOMMIT;\n";
    return sql;
  }
};

const char *const TABLES = "qo_parameter_table, qo_schedule_control_table, qo_schedule_detail_table,"
                           " qo_schedule_jobnet_table, qo_calendar_control_table, qo_calendar_detail_table,"
                           " qo_jobnet_control_table, qo_run_jobnet_summary_table";

class Checks : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    monitor_log_open();
    pg_create_db(REF_DB);
    pg_psql(REF_DB, LOOSE_SQL);
    pg_create_db(VAR_DB, false);
    pg_psql(VAR_DB, VARIANT_SQL + file_text("schema/20_job_indexes.sql"));
  }
  static void TearDownTestSuite() { DBclose(); }

  // Fills database db with a job system and compares both ways of checking on every
  // minute from 09:58 to 10:03 of 15 January 2024 and around midnight; the start
  // check with the start deadline given.
  static void compare_generated(const std::string &db, unsigned seed, bool numeric, size_t &load_found,
                                size_t &start_found, bool history = false, time_t deadline = 0)
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    pg_psql(db, std::string("TRUNCATE ") + TABLES + ";\n" + generator(seed, numeric).job_system(history));
    use(db);
    std::vector<time_t> minutes;
    for (int m = 0; m < 6; m++)
      minutes.push_back(local_instant(2024, 1, 15, 9, 58 + m, 0));
    minutes.push_back(local_instant(2024, 1, 15, 23, 59, 0));
    minutes.push_back(local_instant(2024, 1, 16, 0, 0, 0));
    for (time_t minute : minutes) {
      SCOPED_TRACE("minute " + std::to_string(minute));
      findings set, rows;
      ASSERT_EQ(qo_check_load(minute, minute, set), 0);
      ASSERT_EQ(qo_check_load_rowwise(minute, minute, rows), 0);
      EXPECT_EQ(texts(set), texts(rows));
      load_found += set.size();
      // Start windows of a minute, and of a minute that begins at :31, as a cycle has them.
      for (time_t first : {minute, minute + 31}) {
        set.clear();
        rows.clear();
        ASSERT_EQ(qo_check_start(first, first + 59, set, deadline), 0);
        ASSERT_EQ(qo_check_start_rowwise(first, first + 59, rows, deadline), 0);
        EXPECT_EQ(texts(set), texts(rows));
        EXPECT_TRUE(in_minute_order(set));
        start_found += set.size();
      }
    }
  }
};

TEST_F(Checks, SameFindingsAsRowByRowOnGeneratedJobSystems)
{
  size_t load = 0, start = 0;
  for (unsigned seed = 1; seed <= 12; seed++)
    compare_generated(REF_DB, seed, false, load, start);
  EXPECT_GT(load, 20U) << "the generated job systems owe load alerts";
  EXPECT_GT(start, 20U) << "the generated job systems owe start alerts";
}

TEST_F(Checks, SameFindingsOnOtherColumnTypes)
{
  size_t load = 0, start = 0;
  for (unsigned seed = 101; seed <= 108; seed++)
    compare_generated(VAR_DB, seed, true, load, start);
  EXPECT_GT(load, 10U) << "the generated job systems owe load alerts";
  EXPECT_GT(start, 10U) << "the generated job systems owe start alerts";
}

// Months of past runs of the same jobnets at the same times of day change nothing:
// each check reads the runs of its own minutes and window only.
TEST_F(Checks, SameFindingsWithRunHistoryInBothSchemas)
{
  size_t load = 0, start = 0;
  for (unsigned seed = 201; seed <= 204; seed++)
    compare_generated(REF_DB, seed, false, load, start, true);
  for (unsigned seed = 301; seed <= 304; seed++)
    compare_generated(VAR_DB, seed, true, load, start, true);
  EXPECT_EQ(pg_psql(REF_DB, "SELECT count(*) > 4000 FROM qo_run_jobnet_summary_table;"), "t\n");
  EXPECT_GT(load, 10U) << "the generated job systems owe load alerts";
  EXPECT_GT(start, 10U) << "the generated job systems owe start alerts";
}

TEST_F(Checks, ASpanFindsTheUnionOfItsMinutes)
{
  pg_psql(REF_DB, std::string("TRUNCATE ") + TABLES + ";\n" + generator(7, false).job_system());
  use(REF_DB);
  const time_t first = local_instant(2024, 1, 15, 9, 57, 0);
  constexpr int N = 8;
  findings span, each;
  ASSERT_EQ(qo_check_load(first, first + (N - 1) * 60, span), 0);
  for (int k = 0; k < N; k++)
    ASSERT_EQ(qo_check_load(first + k * 60, first + k * 60, each), 0);
  EXPECT_FALSE(span.empty()) << "the generated job system owes load alerts in these minutes";
  EXPECT_EQ(texts(span), texts(each));
  EXPECT_TRUE(in_minute_order(span));

  span.clear();
  each.clear();
  ASSERT_EQ(qo_check_start(first, first + N * 60 - 1, span), 0);
  for (int k = 0; k < N; k++)
    ASSERT_EQ(qo_check_start(first + k * 60, first + k * 60 + 59, each), 0);
  EXPECT_FALSE(span.empty()) << "the generated job system owes start alerts in these minutes";
  EXPECT_EQ(texts(span), texts(each));
  EXPECT_TRUE(in_minute_order(span));
}

TEST_F(Checks, OtherColumnTypesStillReachEveryTableByIndex)
{
  pg_psql(VAR_DB, std::string("TRUNCATE ") + TABLES + ";\n" + generator(5, true).job_system());
  use(VAR_DB);
  const time_t minute = local_instant(2024, 1, 15, 10, 0, 0);
  const size_t mark = monitor_log_mark();
  findings out;
  ASSERT_EQ(qo_check_load(minute, minute + 59 * 60, out), 0);
  ASSERT_EQ(qo_check_start(minute, minute + 3599, out), 0);
  const std::vector<std::string> sql = monitor_statements_since(mark);
  ASSERT_EQ(sql.size(), 2U);
  for (const std::string &statement : sql) {
    const std::string plan = pg_psql(VAR_DB, "SET enable_seqscan = off; EXPLAIN " + statement + ";");
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << statement << "\n" << plan;
  }
}

// Hand-made job systems, each with what both ways must find.
struct corner_case {
  const char *name;
  const char *sql;
  int alert;                          // the check to run: 1 load, 2 start
  int y, mo, d, h, mi;                // the first minute (load) or the window's first instant (start)
  int dst;                            // its reading: 1 summer time, 0 winter time, -1 the only one
  int span;                           // seconds from the first to the last instant of the check
  std::vector<std::string> expected;  // "<jobnet>|<schedule>|<scheduled time>|<start>|<calendar>|<owner>"
};

time_t instant(const corner_case &c)
{
  struct tm tm {};
  tm.tm_year = c.y - 1900;
  tm.tm_mon = c.mo - 1;
  tm.tm_mday = c.d;
  tm.tm_hour = c.h;
  tm.tm_min = c.mi;
  tm.tm_isdst = c.dst;
  return mktime(&tm);
}

const char *const EVERY_DAY = R"sql(
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115), ('CAL1', 'c1', 20240116),
  ('CAL1', 'c1', 20241027), ('CAL1', 'c1', 20241026);
)sql";

const corner_case CORNERS[] = {
    {"TwoVersionsInForceEachRaiseTheirAlert",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1), ('S1', 'v2', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1'), ('S1', 'v2', '1000', 'CAL1');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v2', 'JN1');",
     1, 2024, 1, 15, 10, 0, -1, 0, {"JN1|S1|202401151000||CAL1|", "JN1|S1|202401151000||CAL1|"}},
    {"TheLeastCalendarOfAStartTimeDecides",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
     "INSERT INTO qo_calendar_control_table VALUES ('CAL0', 'c1', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1'), ('S1', 'v1', '1000', 'CAL0');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');",
     1, 2024, 1, 15, 10, 0, -1, 0, {}},
    {"TheLeastVersionInForceOfACalendarDecides",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
     "INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c0', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');",
     1, 2024, 1, 15, 10, 0, -1, 0, {}},
    {"ALoadedRunOfAnotherTypeOrMinuteDoesNotCount",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2'), ('S1', 'v1', 'J''3');"
     "INSERT INTO qo_jobnet_control_table VALUES ('JN2', 'w2', 1, 'bob'), ('JN2', 'w1', 1, 'al');"
     "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time, run_type) VALUES"
     " ('JN1', '202401151000', 1), ('JN2', '202401151001', 0), ('J''3', '202401151000', 0);",
     1, 2024, 1, 15, 10, 0, -1, 0, {"JN1|S1|202401151000||CAL1|", "JN2|S1|202401151000||CAL1|al"}},
    {"NullKeysMatchNothingAndANullJobnetIsReportedEmpty",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1), ('', '', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1'), ('', '', '1000', 'CAL1');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', NULL), (NULL, '', 'JN5'), ('', NULL, 'JN6');"
     "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time) VALUES ('', '202401151000');",
     1, 2024, 1, 15, 10, 0, -1, 0, {"|S1|202401151000||CAL1|"}},
    {"MinutesAcrossMidnightUseTheirOwnDay",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '2359', 'CAL1'), ('S1', 'v1', '0000', 'CAL1');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');"
     "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time) VALUES ('JN1', '202401150000');",
     1, 2024, 1, 15, 23, 59, -1, 60, {"JN1|S1|202401152359||CAL1|", "JN1|S1|202401160000||CAL1|"}},
    {"ARunAnswersOnlyItsOwnMinuteOfASpan",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1'), ('S1', 'v1', '1001', 'CAL1');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2');"
     "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time) VALUES ('JN1', '202401151000'),"
     " ('JN2', '202401151001');",
     1, 2024, 1, 15, 10, 0, -1, 60, {"JN1|S1|202401151001||CAL1|", "JN2|S1|202401151000||CAL1|"}},
    {"TheRepeatedHourOfTheAutumnChangeIsCheckedTwice",
     "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
     "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '0230', 'CAL1');"
     "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');",
     1, 2024, 10, 27, 2, 29, 1, 3660, {"JN1|S1|202410270230||CAL1|", "JN1|S1|202410270230||CAL1|"}},
    {"OddButReadableScheduledTimesAreStartAlerts",
     "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES"
     " ('JA', 'S1', '202401151001xx', '0'), ('JB', 'S1', '2024011510 1', '0'), ('JC', 'S1', '202401151001  ', '0'),"
     " ('JD', 'S1', '20240115100159', 'x'), ('JE', 'S1', '202401151002', '0'), ('JF', 'S1', '20240115100000', '0');",
     2, 2024, 1, 15, 10, 1, -1, 59,
     {"JA|S1|202401151001xx|0||", "JB|S1|2024011510 1|0||", "JC|S1|202401151001  |0||", "JD|S1|20240115100159|x||"}},
    {"AStartWindowOverTheRepeatedHourSeesItsRuns",
     "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES"
     " ('JA', 'S1', '202410270230', '0'), ('JB', 'S1', '202410270300', '0'), ('JC', 'S1', '202410270159', '0');",
     2, 2024, 10, 27, 2, 0, 1, 7199, {"JA|S1|202410270230|0||"}},
};

class CornerCases : public Checks, public ::testing::WithParamInterface<corner_case> {};

std::string brief(const qo_finding &f)
{
  return f.jobnet_id + "|" + f.schedule_id + "|" + f.scheduled_time + "|" + f.start_time + "|" + f.calendar_id + "|" +
         f.user_name;
}

TEST_P(CornerCases, BothWaysFindWhatIsOwed)
{
  const corner_case &c = GetParam();
  pg_psql(REF_DB, std::string("TRUNCATE ") + TABLES + ";\n" + EVERY_DAY + c.sql);
  use(REF_DB);
  const time_t first = instant(c);
  findings set, rows;
  if (c.alert == 1) {
    ASSERT_EQ(qo_check_load(first, first + c.span, set), 0);
    ASSERT_EQ(qo_check_load_rowwise(first, first + c.span, rows), 0);
  } else {
    ASSERT_EQ(qo_check_start(first, first + c.span, set), 0);
    ASSERT_EQ(qo_check_start_rowwise(first, first + c.span, rows), 0);
  }
  std::vector<std::string> got;
  for (const qo_finding &f : set)
    got.push_back(brief(f));
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = c.expected;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(texts(set), texts(rows));
}

INSTANTIATE_TEST_SUITE_P(Corners, CornerCases, ::testing::ValuesIn(CORNERS),
                         [](const ::testing::TestParamInfo<corner_case> &param) { return param.param.name; });

// The decision of alert 2 for one run: not started, or, with a deadline, started more
// than the deadline after its scheduled instant (instants, not wall texts: the spring
// change puts the clock an hour forward between a run's minute and its start).
TEST_F(Checks, ARunOwesTheStartAlertWhenNotStartedOrStartedPastTheDeadline)
{
  struct decision_case {
    const char *what, *start, *scheduled, *span_first;  // the span: 60 seconds from span_first
    time_t deadline;
    bool owed;
  };
  const decision_case cases[] = {
      {"not started", "0", "202401151000", "202401151000", 0, true},
      {"not started, with a deadline", "0", "202401151000", "202401151000", 60, true},
      {"started in time", "20240115100030", "202401151000", "202401151000", 60, false},
      {"started at the deadline", "20240115100100", "202401151000", "202401151000", 60, false},
      {"started a second past the deadline", "20240115100101", "202401151000", "202401151000", 60, true},
      {"started a second past, without a deadline", "20240115100101", "202401151000", "202401151000", 0, false},
      {"started hours late", "20240115150000", "202401151000", "202401151000", 60, true},
      {"started before its minute", "20240115095930", "202401151000", "202401151000", 60, false},
      {"at a longer deadline", "20240115100600", "202401151000", "202401151000", 360, false},
      {"a second past a longer deadline", "20240115100601", "202401151000", "202401151000", 360, true},
      {"scheduled with seconds, at the deadline", "20240115100112", "20240115100012", "202401151000", 60, false},
      {"scheduled with seconds, a second past", "20240115100113", "20240115100012", "202401151000", 60, true},
      {"late, but scheduled outside the span", "20240115103000", "202401151001", "202401151000", 60, false},
      {"across the spring change, at the deadline", "20240331030000", "202403310159", "202403310159", 60, false},
      {"across the spring change, a second past", "20240331030001", "202403310159", "202403310159", 60, true},
  };
  for (const decision_case &c : cases) {
    SCOPED_TRACE(c.what);
    const time_t first = qo_str2timestamp(c.span_first);
    time_t scheduled = 0;
    EXPECT_EQ(qo_owes_start_alert(c.start, c.scheduled, first, first + 59, &scheduled, c.deadline), c.owed);
    EXPECT_EQ(scheduled, qo_str2timestamp(c.scheduled));
  }
}

// With a start deadline (a standby's reading), a run started past it is found too,
// with the calendar and owner that the row-by-row reference looks up for every run,
// in both schemas (the start time compared in its own type, text or number).
TEST_F(Checks, WithAStartDeadlineALateStartIsFoundAsRowByRow)
{
  size_t load = 0, in_time = 0, late = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    compare_generated(REF_DB, seed, false, load, in_time);
    compare_generated(REF_DB, seed, false, load, late, false, 60);
  }
  for (unsigned seed : {101u, 102u, 103u, 104u}) {
    compare_generated(VAR_DB, seed, true, load, in_time);
    compare_generated(VAR_DB, seed, true, load, late, false, 60);
  }
  EXPECT_GT(late, in_time) << "the generated job systems have runs started past their deadline";

  // A late start's alert carries its calendar and owner; the start at the deadline
  // itself is in time.
  pg_psql(REF_DB, std::string("TRUNCATE ") + TABLES + ";\n" + EVERY_DAY +
                      "INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
                      "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', 'CAL1');"
                      "INSERT INTO qo_jobnet_control_table VALUES ('JA', 'w1', 1, 'al'), ('JB', 'w1', 1, 'bo');"
                      "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)"
                      " VALUES ('JA', 'S1', '202401151000', '20240115100100'),"
                      " ('JB', 'S1', '202401151000', '20240115100101');");
  use(REF_DB);
  const time_t first = local_instant(2024, 1, 15, 10, 0, 0);
  findings standby, primary;
  ASSERT_EQ(qo_check_start(first, first + 59, standby, 60), 0);
  ASSERT_EQ(qo_check_start(first, first + 59, primary), 0);
  ASSERT_EQ(standby.size(), 1U);
  EXPECT_EQ(brief(standby[0]), "JB|S1|202401151000|20240115100101|CAL1|bo");
  EXPECT_TRUE(primary.empty());
}

TEST_F(Checks, AFailedStatementIsAFailedCheckNotAnEmptyOne)
{
  pg_psql(REF_DB, std::string("TRUNCATE ") + TABLES + ";\n" + generator(3, false).job_system());
  use(REF_DB);
  pg_psql(REF_DB, "DROP ROLE IF EXISTS checks_reader; CREATE ROLE checks_reader;"
                  "GRANT SELECT ON ALL TABLES IN SCHEMA public TO checks_reader;"
                  "REVOKE SELECT ON qo_jobnet_control_table FROM checks_reader;");
  const time_t minute = local_instant(2024, 1, 15, 10, 0, 0);
  struct broken_case {
    const char *what;
    std::function<void()> breaks, mends;
    int start_result;  // what the start check gives: it reads no calendar days
  };
  const broken_case cases[] = {
      {"a table missing", [] { pg_psql(REF_DB, "ALTER TABLE qo_calendar_detail_table RENAME TO gone;"); },
       [] { pg_psql(REF_DB, "ALTER TABLE gone RENAME TO qo_calendar_detail_table;"); }, 0},
      {"a column renamed",
       [] { pg_psql(REF_DB, "ALTER TABLE qo_run_jobnet_summary_table RENAME COLUMN scheduled_time TO due;"); },
       [] { pg_psql(REF_DB, "ALTER TABLE qo_run_jobnet_summary_table RENAME COLUMN due TO scheduled_time;"); }, -1},
      {"a grant revoked", [] { DBexecute("SET ROLE checks_reader"); }, [] { DBexecute("RESET ROLE"); }, -1},
  };
  for (const broken_case &c : cases) {
    SCOPED_TRACE(c.what);
    c.breaks();
    findings out{qo_finding{1, 0, "kept", "", "", "", "", ""}};
    EXPECT_EQ(qo_check_load(minute, minute + 120, out), -1);
    EXPECT_EQ(out.size(), 1U) << "a failed check adds nothing";
    if (c.start_result != 0) {
      EXPECT_EQ(qo_check_start(minute, minute + 59, out), -1);
      EXPECT_EQ(out.size(), 1U) << "a failed check adds nothing";
    } else {
      EXPECT_EQ(qo_check_start(minute, minute + 59, out), 0);
    }
    c.mends();
    out.clear();
    EXPECT_EQ(qo_check_load(minute, minute + 120, out), 0) << "mended, the check completes again";
    EXPECT_EQ(qo_check_start(minute, minute + 59, out), 0);
  }
}

}  // namespace
