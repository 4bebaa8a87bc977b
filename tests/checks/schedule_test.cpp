/*
 * Checks the database lookups that tell how wide the load span is, whether a schedule is due at a
 * minute, which calendar it uses and who owns a jobnet. A test writes its rows with monitor_sql
 * and then asks the function under test. Schedules, calendars and jobnets carry versions, and an
 * answer may come only from a version flagged 1, in force; the lookups return 0 for found or due
 * and -1 otherwise. Text answers go into a field of the caller, which a failed lookup must leave
 * as it was. Ids such as S1 come back in several tests with other rows, so a test counts on
 * starting without the rows of the one before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "checks/qoschedule.h"
#include "support/monitor_db.h"
#include "oracle/oracle.h"

namespace {

using ScheduleTest = MonitorDbTest;

// The span is 60 without a row, but a row that is present decides even when its text is useless:
// the leading number is taken and held within 1 to 1439, one minute less than a day. So "30abc"
// gives 30, "abc" reads as 0 and is raised to 1, and a number too large for an integer ends at
// 1439 instead of wrapping around.
TEST_F(ScheduleTest, LoadSpanIsReadAndKeptWithinOneDay)
{
  EXPECT_EQ(qo_schedule_load_span(), 60) << "no parameter row";

  struct span_case {
    const char *value;  // null for SQL NULL
    int span;
  };
  const span_case cases[] = {
      {"90", 90},   {"1439", 1439}, {"1440", 1439}, {"2000", 1439}, {"99999999999999999999", 1439},
      {"1", 1},     {"0", 1},       {"-5", 1},      {"abc", 1},     {"", 1},
      {"30abc", 30}, {" 45", 45},   {"+7", 7},      {nullptr, 1},
  };
  for (const span_case &c : cases) {
    SCOPED_TRACE(c.value ? std::string("value \"") + c.value + "\"" : std::string("NULL"));
    // The row of the previous case has to go first, or two rows with the same parameter name could
    // compete for the answer.
    monitor_sql("DELETE FROM qo_parameter_table;");
    // A null value is written as the bare keyword NULL; inside quotes it would be the four-letter
    // text instead.
    monitor_sql(std::string("INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', ") +
                (c.value ? std::string("'") + c.value + "'" : std::string("NULL")) + ");");
    EXPECT_EQ(qo_schedule_load_span(), c.span);
  }
}

// The second name begins with the wanted one, so a match by prefix would give 7 and a match on any
// row might give 5; the default of 60 shows that the whole name is compared.
TEST_F(ScheduleTest, LoadSpanTakesOnlyItsOwnParameter)
{
  monitor_sql("INSERT INTO qo_parameter_table VALUES ('OTHER_SPAN', '5'), ('JOBNET_LOAD_SPAN_X', '7');");
  EXPECT_EQ(qo_schedule_load_span(), 60);
}

// Schedule S1 has an old version v1 and v2 in force. Calendar CAL1 lists the 15th,
// CAL2 has no version in force, CAL3 lists the 15th only in its old version.
const char *const versions_sql = R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 0), ('S1', 'v2', 1), ('S''Q', 'v1', 1);
INSERT INTO qo_schedule_detail_table VALUES
  ('S1', 'v1', '1000', 'CAL1'), ('S1', 'v1', '0900', 'CAL1'),
  ('S1', 'v2', '1000', 'CAL1'), ('S1', 'v2', '1100', 'CAL2'), ('S1', 'v2', '1200', 'CAL3'),
  ('S''Q', 'v1', '1000', 'C''Q');
INSERT INTO qo_calendar_control_table VALUES
  ('CAL1', 'c1', 1), ('CAL2', 'c1', 0), ('CAL3', 'c1', 0), ('CAL3', 'c2', 1), ('C''Q', 'q''1', 1);
INSERT INTO qo_calendar_detail_table VALUES
  ('CAL1', 'c1', 20240115), ('CAL2', 'c1', 20240115), ('CAL3', 'c1', 20240115), ('CAL3', 'c2', 20240116),
  ('C''Q', 'q''1', 20240115);
)sql";

// A minute is due only when the whole chain holds: the named schedule version is in force, it has
// that start time, and the version in force of that start time's calendar lists the date.
TEST_F(ScheduleTest, DueOnlyByTheVersionsInForce)
{
  monitor_sql(versions_sql);
  struct due_case {
    const char *schedule_id, *update_date, *date, *time;
    int result;
    const char *why;
  };
  // Most cases break one link of the chain that the first case satisfies. The two at 12:00 show
  // the calendar's version at work: CAL3 lists the 15th in c1 and the 16th in c2, and only c2 is
  // in force, so the 15th gives -1 and the 16th gives 0.
  const due_case cases[] = {
      {"S1", "v2", "20240115", "1000", 0, "version in force, start time, calendar lists the date"},
      {"S1", "v1", "20240115", "1000", -1, "the row names a version not in force"},
      {"S1", "v1", "20240115", "0900", -1, "start time only in the version not in force"},
      {"S1", "v2", "20240115", "1030", -1, "no start time at the minute"},
      {"S1", "v2", "20240116", "1000", -1, "calendar does not list the date"},
      {"S1", "v2", "20240115", "1100", -1, "calendar without a version in force"},
      {"S1", "v2", "20240115", "1200", -1, "date only in an older calendar version"},
      {"S1", "v2", "20240116", "1200", 0, "date in the calendar version in force"},
      {"S2", "v2", "20240115", "1000", -1, "unknown schedule"},
      {"S'Q", "v1", "20240115", "1000", 0, "quotes in the ids are escaped"},
      {"S1' OR '1'='1", "v2", "20240115", "1000", -1, "an id cannot change the statement"},
      {"S1", "v2", "20240115 OR 1=1", "1000", -1, "an operating date that is not a number"},
      {"S1", "v2", "", "1000", -1, "an empty operating date"},
  };
  for (const due_case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(qo_schedule_check_time(c.schedule_id, c.update_date, c.date, c.time), c.result);
  }
}

TEST_F(ScheduleTest, NullArgumentsAreNotDue)
{
  monitor_sql(versions_sql);
  // This call shows that the rows do make the schedule due, so each -1 below comes from the null
  // argument and not from missing data.
  EXPECT_EQ(qo_schedule_check_time("S1", "v2", "20240115", "1000"), 0);

  // The mark is taken after the successful call, whose own log lines would otherwise spoil the
  // comparison with an empty log.
  const size_t mark = monitor_log_mark();
  EXPECT_EQ(qo_schedule_check_time(nullptr, "v2", "20240115", "1000"), -1);
  EXPECT_EQ(qo_schedule_check_time("S1", nullptr, "20240115", "1000"), -1);
  EXPECT_EQ(qo_schedule_check_time("S1", "v2", nullptr, "1000"), -1);
  EXPECT_EQ(qo_schedule_check_time("S1", "v2", "20240115", nullptr), -1);
  EXPECT_EQ(monitor_log_since(mark), "") << "no trace line and no statement for a null argument";
}

TEST_F(ScheduleTest, CalendarOfTheScheduleVersionInForce)
{
  // The calendar name has 40 characters and the field below 33 bytes, so 32 characters and the
  // terminator must fit. In the rows, OLD has the earlier start time but belongs to version v1,
  // which is not in force; NEW can win only if the version is looked at before the time.
  const std::string long_calendar(40, 'k');
  monitor_sql("INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 0), ('S1', 'v2', 1), ('S3', 'v1', 0),"
              " ('S4', 'v1', 1), ('S''Q', 'v1', 1);"
              "INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '0800', 'OLD'), ('S1', 'v2', '2300', 'NEW'),"
              " ('S3', 'v1', '0800', 'NOPE'), ('S4', 'v1', '0800', '" + long_calendar + "'),"
              " ('S''Q', 'v1', '0800', 'C''Q');");

  char field[33];
  strcpy(field, "untouched");
  EXPECT_EQ(qo_schedule_get_calendar_id("S1", field, sizeof(field)), 0);
  EXPECT_STREQ(field, "NEW");
  EXPECT_EQ(qo_schedule_get_calendar_id("S'Q", field, sizeof(field)), 0);
  EXPECT_STREQ(field, "C'Q");
  EXPECT_EQ(qo_schedule_get_calendar_id("S4", field, sizeof(field)), 0);
  EXPECT_EQ(std::string(field), long_calendar.substr(0, 32)) << "cut to the field";

  // A marker text is put in the field so that the failing lookups below can be seen to write
  // nothing, not even an empty string.
  strcpy(field, "untouched");
  EXPECT_EQ(qo_schedule_get_calendar_id("S3", field, sizeof(field)), -1) << "no version in force";
  EXPECT_EQ(qo_schedule_get_calendar_id("S9", field, sizeof(field)), -1) << "no such schedule";
  EXPECT_EQ(qo_schedule_get_calendar_id("S1' OR ''='", field, sizeof(field)), -1);
  EXPECT_STREQ(field, "untouched");
}

TEST_F(ScheduleTest, OwnerOfTheJobnetVersionInForce)
{
  // 150 characters against a field of 101 bytes: 100 characters and the terminator remain.
  const std::string long_user(150, 'u');
  monitor_sql("INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v1', 0, 'old'), ('JN1', 'v2', 1, 'admin'),"
              " ('JN2', 'v1', 1, '" + long_user + "'), ('JN3', 'v1', 0, 'off'), ('J''N', 'v1', 1, 'o''wner'),"
              " ('JN4', 'v1', 1, NULL);");
  char field[101];
  EXPECT_EQ(qo_jobnet_get_user_name("JN1", field, sizeof(field)), 0);
  EXPECT_STREQ(field, "admin");
  EXPECT_EQ(qo_jobnet_get_user_name("J'N", field, sizeof(field)), 0);
  EXPECT_STREQ(field, "o'wner");
  EXPECT_EQ(qo_jobnet_get_user_name("JN2", field, sizeof(field)), 0);
  EXPECT_EQ(std::string(field), long_user.substr(0, 100)) << "cut to the field";
  // A row with a NULL owner is still a row in force, so the result is 0 and the field is emptied,
  // wiping the long name left by JN2. A jobnet without a version in force gives -1 and leaves the
  // field alone.
  EXPECT_EQ(qo_jobnet_get_user_name("JN4", field, sizeof(field)), 0) << "an SQL NULL owner reads as empty";
  EXPECT_STREQ(field, "");

  strcpy(field, "untouched");
  EXPECT_EQ(qo_jobnet_get_user_name("JN3", field, sizeof(field)), -1);
  EXPECT_EQ(qo_jobnet_get_user_name("JN9", field, sizeof(field)), -1);
  EXPECT_STREQ(field, "untouched");

  const size_t mark = monitor_log_mark();
  qo_jobnet_get_user_name("JN1", field, sizeof(field));
  EXPECT_EQ(count_of(monitor_log_since(mark), "In qo_jobnet_get_user_name() jobnet_id: JN1\n"), 1);
}

TEST_F(ScheduleTest, NullKeysMatchNothingAndNullTextsReadEmpty)
{
  // A NULL calendar of a start time, or a NULL calendar version, names nothing, even
  // where rows with the empty text exist; a NULL calendar an alert shows reads as empty.
  monitor_sql(R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1), ('S2', 'v1', 1);
INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1000', NULL), ('S2', 'v1', '1000', 'CALN');
INSERT INTO qo_calendar_control_table VALUES ('CALN', NULL, 1), ('', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CALN', '', 20240115), ('', 'c1', 20240115);
)sql");
  // The empty calendar id has a version c1 that lists the 15th, so reading the NULL calendar of S1
  // as an empty text would wrongly make it due. S2 sets the same trap one step later, with the
  // NULL version of CALN and a detail row under the empty version.
  EXPECT_EQ(qo_schedule_check_time("S1", "v1", "20240115", "1000"), -1);
  EXPECT_EQ(qo_schedule_check_time("S2", "v1", "20240115", "1000"), -1);

  char field[33] = "untouched";
  EXPECT_EQ(qo_schedule_get_calendar_id("S1", field, sizeof(field)), 0);
  EXPECT_STREQ(field, "");
}

TEST_F(ScheduleTest, OfSeveralRowsTheLeastKeyAnswers)
{
  // Inserted greatest first, so that a lookup without an order would see them first.
  monitor_sql(R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v9', 1), ('S1', 'v2', 1);
INSERT INTO qo_schedule_detail_table VALUES
  ('S1', 'v9', '0900', 'CALZ'), ('S1', 'v2', '1000', 'CALZ'), ('S1', 'v2', '1000', 'CALB'), ('S1', 'v2', '0930', 'CALY');
INSERT INTO qo_calendar_control_table VALUES ('CALB', 'c9', 1), ('CALB', 'c2', 1), ('CALZ', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CALB', 'c2', 20240115), ('CALZ', 'c1', 20240116);
INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v9', 1, 'zoe'), ('JN1', 'v2', 1, 'bob');
)sql");
  // 10:00 of version v2 starts by CALB (not CALZ), whose version c2 (not c9) lists the 15th.
  EXPECT_EQ(qo_schedule_check_time("S1", "v2", "20240115", "1000"), 0);
  // CALZ also starts at 10:00 in v2 and does list the 16th, so -1 shows that only the least
  // calendar of the minute is asked, not all of them in turn.
  EXPECT_EQ(qo_schedule_check_time("S1", "v2", "20240116", "1000"), -1);

  char calendar[33] = "";
  // The version is ordered before the start time: v9 has the earliest time, 09:00 with CALZ, yet
  // v2 comes first and its least time is 09:30.
  EXPECT_EQ(qo_schedule_get_calendar_id("S1", calendar, sizeof(calendar)), 0);
  EXPECT_STREQ(calendar, "CALY") << "version v2, start time 09:30";
  char owner[101] = "";
  EXPECT_EQ(qo_jobnet_get_user_name("JN1", owner, sizeof(owner)), 0);
  EXPECT_STREQ(owner, "bob");
}

}  // namespace
