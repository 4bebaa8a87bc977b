// monitor_db: the test database of the monitor's checks, created once per test program and emptied before each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "daemon/cycle.h"
#include "db/db.h"
#include "checks/coverage.h"
#include "settings/settings.h"
#include "support/monitor_log.h"
#include "support/pg_cluster.h"

inline const std::string monitor_db_name = "monitor_checks";

// Runs sql in the test database (through psql, so it is committed at once).
inline std::string monitor_sql(const std::string &sql)
{
  return pg_psql(monitor_db_name, sql);
}

// text as an SQL string literal (standard_conforming_strings is on: only quotes are doubled).
inline std::string sql_literal(const std::string &text)
{
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Creates the database with the reference schema and connects the process to it, once.
inline void monitor_db_open()
{
  static bool open = false;
  if (open)
    return;
  monitor_log_open();
  pg_create_db(monitor_db_name);
  // The job system owns these tables and may leave NULLs in the columns the
  // monitor reads; the test database lets the tests put them there.
  monitor_sql(R"sql(
ALTER TABLE qo_schedule_jobnet_table DROP CONSTRAINT qo_schedule_jobnet_table_pkey,
  ALTER COLUMN schedule_id DROP NOT NULL, ALTER COLUMN jobnet_id DROP NOT NULL, ALTER COLUMN update_date DROP NOT NULL;
ALTER TABLE qo_schedule_detail_table DROP CONSTRAINT qo_schedule_detail_table_pkey,
  ALTER COLUMN calendar_id DROP NOT NULL;
ALTER TABLE qo_calendar_control_table DROP CONSTRAINT qo_calendar_control_table_pkey,
  ALTER COLUMN update_date DROP NOT NULL;
ALTER TABLE qo_run_jobnet_summary_table ALTER COLUMN jobnet_id DROP NOT NULL;
)sql");
  pg_use_db(monitor_db_name);
  DBconnect(0);
  open = true;
}

// Every test starts with empty job tables, no sender script, the default shifts and
// a pinned time zone with daylight saving time.
class MonitorDbTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    monitor_db_open();
    monitor_sql("TRUNCATE qo_parameter_table, qo_schedule_control_table, qo_schedule_detail_table,"
                " qo_schedule_jobnet_table, qo_calendar_control_table, qo_calendar_detail_table,"
                " qo_jobnet_control_table, qo_run_jobnet_summary_table;");
    CONFIG_SENDER_SCRIPT = nullptr;
    CONFIG_SPAN_TIME = 60;
    CONFIG_LOAD_SHIFT_TIME = 0;
    CONFIG_RUN_SHIFT_TIME = 0;
    CONFIG_QOMONITOR_INTERVAL = 60;
    // Nothing checked yet: each test begins its own history of minutes.
    CONFIG_STATE_FILE = nullptr;
    CONFIG_CATCH_UP_TIME = 60;
    qo_coverage_open();
  }
};

// Local time of the pinned zone as seconds since the epoch.
inline time_t local_instant(int year, int month, int day, int hour, int minute, int second)
{
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Runs count cycles on a test clock that starts at instant from and moves only when a
// cycle waits: cycle k sees the wall clock k times QoMonitorInterval seconds after from.
inline void monitor_cycles_from(time_t from, long count)
{
  static time_t base;
  static int64_t mono;
  const qo_cycle_clock saved = qo_cycle_clocks;
  qo_cycle_clocks = {[] { return mono; }, [](int64_t when) { mono = mono > when ? mono : when; },
                     [] { return base + static_cast<time_t>(mono / 1000000000); }};
  base = from;
  mono = 0;
  qo_monitor_cycles(count);
  qo_cycle_clocks = saved;
}
