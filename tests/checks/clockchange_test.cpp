// The checks at the changes of the local clock, on cycles driven by a test clock in two
// zones: in the autumn's repeated hour a jobnet not loaded is raised once for its
// scheduled time, not once in each pass; at the spring change one warning names the
// start times of the skipped hour, which no check looks at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "daemon/cycle.h"
#include "support/monitor_db.h"

namespace {

struct zone {
  const char *name;
  const char *tz;
  int autumn_month, autumn_day, repeated_hour;  // the hour the autumn change shows twice
  int spring_month, spring_day;                 // the spring change skips 02:00 to 02:59
};
const zone ZONES[] = {
    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", 10, 27, 2, 3, 31},
    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0", 11, 3, 1, 3, 10},
};

std::string two(int n)
{
  return (n < 10 ? "0" : "") + std::to_string(n);
}

class ClockChange : public MonitorDbTest {
protected:
  void use_zone(const zone &z)
  {
    setenv("TZ", z.tz, 1);
    tzset();
    qo_coverage_open();  // a history of minutes of its own for each zone
    monitor_sql("TRUNCATE qo_schedule_control_table, qo_schedule_detail_table, qo_schedule_jobnet_table,"
                " qo_calendar_control_table, qo_calendar_detail_table, qo_jobnet_control_table,"
                " qo_run_jobnet_summary_table;");
    // The load check looks at the current minute, the start check at the one before.
    CONFIG_SPAN_TIME = 1;
  }
};

TEST_F(ClockChange, AFindingOfTheRepeatedHourIsRaisedOnce)
{
  for (const zone &z : ZONES) {
    SCOPED_TRACE(z.name);
    use_zone(z);
    const std::string day = "2024" + two(z.autumn_month) + two(z.autumn_day);
    const std::string repeated = day + two(z.repeated_hour) + "30", after = day + two(z.repeated_hour + 1) + "30";
    // JN1 starts in the repeated hour and an hour after it, and is never loaded; the run
    // of JN2 scheduled in the repeated hour never starts.
    monitor_sql("INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);"
                "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '" + two(z.repeated_hour) + "30', 'CAL1'),"
                " ('S1', 'v1', '" + two(z.repeated_hour + 1) + "30', 'CAL1');"
                "INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);"
                "INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', " + day + ");"
                "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');"
                "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)"
                " VALUES ('JN2', 'S1', '" + day + two(z.repeated_hour) + "45', '0');");

    // Three hours of cycles from ten minutes before the repeated hour: through its
    // first pass, its second one, and the hour after.
    const size_t mark = monitor_log_mark();
    monitor_cycles_from(local_instant(2024, z.autumn_month, z.autumn_day, z.repeated_hour - 1, 50, 30), 180);
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, "jobnet_id 'JN1' can not be not loaded on schedule_time '" + repeated + "'"), 1) << log;
    EXPECT_EQ(count_of(log, "jobnet_id 'JN1' can not be not loaded on schedule_time '" + after + "'"), 1) << log;
    EXPECT_EQ(count_of(log, "jobnet_id 'JN2' can not be not run on schedule time '" + day + two(z.repeated_hour) + "45'"),
              1)
        << log;
    EXPECT_EQ(count_of(log, "[QOMONITOR20000"), 3) << log;
  }
}

TEST_F(ClockChange, TheSpringChangeWarnsOnceWithTheStartTimesOfTheSkippedHour)
{
  for (const zone &z : ZONES) {
    SCOPED_TRACE(z.name);
    use_zone(z);
    const std::string day = "2024" + two(z.spring_month) + two(z.spring_day);
    // S1 starts JN1 three times in the skipped hour and at 03:00; S2's calendar does
    // not list the day, so its start time in the skipped hour is not due.
    monitor_sql("INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1), ('S2', 'v1', 1);"
                "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '0215', 'CAL1'), ('S1', 'v1', '0230', 'CAL1'),"
                " ('S1', 'v1', '0245', 'CAL1'), ('S1', 'v1', '0300', 'CAL1'), ('S2', 'v1', '0220', 'CAL2');"
                "INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1), ('CAL2', 'c1', 1);"
                "INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', " + day + "), ('CAL2', 'c1', 20240101);"
                "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S2', 'v1', 'JN9');");

    // From 01:50 to 03:29 local time: 40 cycles, the clock jumping from 01:59 to 03:00.
    const size_t mark = monitor_log_mark();
    monitor_cycles_from(local_instant(2024, z.spring_month, z.spring_day, 1, 50, 30), 40);
    const std::string log = monitor_log_since(mark);
    const std::string warning = "[WARN] the clock change on 2024/" + two(z.spring_month) + "/" + two(z.spring_day) +
                                " skips the local times 02:00 to 02:59: 3 start times of that day fall into them and "
                                "are not checked\n";
    EXPECT_EQ(count_of(log, warning), 1) << log;
    EXPECT_EQ(count_of(log, "the clock change"), 1) << log;
    EXPECT_EQ(count_of(log, "jobnet_id 'JN1' can not be not loaded on schedule_time '" + day + "0300'"), 1) << log;
    EXPECT_EQ(count_of(log, "[QOMONITOR20000"), 1) << log;
  }
}

}  // namespace
