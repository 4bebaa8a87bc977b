// A thousand monitor cycles in one process against a database with due rows, missing
// runs, unreadable times, failing statements and dropped connections: no memory is
// leaked (LeakSanitizer, in the sanitizer build), and neither the heap nor the open
// descriptors grow from cycle to cycle.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>

#include "db/db.h"
#include "reliability_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using namespace reliability;

const std::string DB = "rel_growth";

size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

int open_descriptors()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (const dirent *e = readdir(d))
    n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// After EVERY_MINUTE_SQL: S1 starts JN1 and JN2 at every minute of 15 January 2024; JN2 was loaded for 10:59.
// Of the runs due at 09:59 one has not started, one has an unreadable start time, one
// an unreadable scheduled time. The schema "broken" lacks the calendar and owner
// tables and a column of the run table, so every statement on them fails.
const char *const GROWTH_SQL = R"sql(
INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', '60');
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2'), ('S1', 'v0', 'JN3');
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES
  ('JN2', 'S1', '202401151059', '0'), ('JN1', 'S1', '202401150959', '0'),
  ('JN2', 'S1', '202401150959', 'garbage'), ('JN3', 'S1', 'x', '0');
CREATE SCHEMA broken;
CREATE TABLE broken.qo_schedule_jobnet_table AS SELECT * FROM qo_schedule_jobnet_table;
CREATE TABLE broken.qo_schedule_control_table AS SELECT * FROM qo_schedule_control_table;
CREATE TABLE broken.qo_schedule_detail_table AS SELECT * FROM qo_schedule_detail_table;
CREATE TABLE broken.qo_run_jobnet_summary_table AS
  SELECT jobnet_id, schedule_id, scheduled_time, start_time, run_type FROM qo_run_jobnet_summary_table;
)sql";

TEST(Growth, ThousandCyclesLeakNothingAndHoldSteady)
{
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  monitor_log_open();
  pg_create_db(DB);
  pg_psql(DB, std::string(EVERY_MINUTE_SQL) + GROWTH_SQL);
  pg_use_db(DB);
  ASSERT_EQ(DBconnect(0), 0);
  CONFIG_SPAN_TIME = 60;
  CONFIG_LOAD_SHIFT_TIME = 0;
  CONFIG_RUN_SHIFT_TIME = 0;
  const std::string script = "/bin/true";
  const time_t now = local_instant(2024, 1, 15, 10, 0, 30);

  constexpr int CYCLES = 1000;
  constexpr int WARM = 100;
  size_t heap_warm = 0;
  int fds_warm = 0;
  size_t mark = 0;
  for (int k = 0; k < CYCLES; k++) {
    if (k == WARM) {
      heap_warm = heap_in_use();
      fds_warm = open_descriptors();
      mark = monitor_log_mark();
    }
    const bool broken = k % 3 == 2;
    if (broken)
      DBexecute("set search_path to broken");
    if (k % 100 == 50)
      DBclose();  // the cycle's first statement finds no connection and reconnects
    // The sender script runs now and then: a shell per alert costs too much for every cycle.
    CONFIG_SENDER_SCRIPT = k % 50 == 0 ? const_cast<char *>(script.c_str()) : nullptr;
    process_monitor(now);
    if (broken)
      DBexecute("set search_path to public");
  }
  CONFIG_SENDER_SCRIPT = nullptr;
  const size_t heap_end = heap_in_use();
  const int fds_end = open_descriptors();

  // The cycles after the warm-up did what they should: alerts 1 and 2 for JN1 in
  // every cycle on the good schema, none on the broken one, and failures logged.
  const std::string log = monitor_log_since(mark);
  const int good = (CYCLES - WARM) - (CYCLES - WARM) / 3;
  EXPECT_GE(count_of(log, "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1'"), good - 2);
  EXPECT_GE(count_of(log, "[QOMONITOR200002] In qo_sender() jobnet_id 'JN1'"), good - 2);
  EXPECT_EQ(count_of(log, "jobnet_id 'JN2' can not be not loaded"), 0);
  // A cycle that reconnects right after the switch works on the default schema again.
  EXPECT_GE(count_of(log, "ERROR:  type \"qo_calendar_detail_table\" does not exist"), (CYCLES - WARM) / 3 - 3);
  EXPECT_GE(count_of(log, "ERROR:  relation \"qo_jobnet_control_table\" does not exist"), (CYCLES - WARM) / 3 - 3);
  EXPECT_GE(count_of(log, "[INFO] Database retrying is succeed!\n"), 8);

  EXPECT_EQ(fds_end, fds_warm);
  EXPECT_LT(heap_end, heap_warm + 32 * 1024) << "the heap grew from " << heap_warm << " to " << heap_end
                                             << " bytes over " << CYCLES - WARM << " cycles";
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (report above)";
#endif
  DBclose();
}

}  // namespace
