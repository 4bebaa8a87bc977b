// Hostile and malformed rows through whole monitor cycles, with the server's string
// literals read both ways (standard_conforming_strings on and off): no text changes
// what a statement or the shell does, every alert that is due reaches the log and
// the sender script with its texts intact, cut only to the alert's fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "db/db.h"
#include "checks/qoschedule.h"
#include "common/str.h"
#include "reliability_util.h"

namespace {

using namespace reliability;

const std::string DB = "rel_rows";

std::string cut(const std::string &text, size_t field) { return text.substr(0, field - 1); }

// The display form of a timestamp text cut to its field of size bytes, or the text
// itself cut likewise when its length has no display form.
std::string shown(const std::string &text, size_t field)
{
  const size_t len = text.size();
  if (len != 8 && len != 10 && len != 12 && len != 14 && len != 17)
    return cut(text, field);
  std::string out;
  for (size_t i = 0; i < len; i++) {
    out += i == 4 || i == 6 ? "/" : i == 8 ? " " : i == 10 || i == 12 ? ":" : i == 14 ? "." : "";
    out += text[i];
  }
  return cut(out, field);
}

// Runs sql in the test database with standard literals, whatever the database's default.
void sql(const std::string &text)
{
  pg_psql(DB, "SET standard_conforming_strings = on;\n" + text);
}

std::string row(std::initializer_list<std::string> values)
{
  std::string out = "(";
  for (const std::string &v : values)
    out += (out.size() > 1 ? ", " : "") + v;
  return out + ")";
}

std::string lit(const std::string &text) { return sql_literal(text); }

class Rows : public ::testing::TestWithParam<bool> {
protected:
  static void SetUpTestSuite()
  {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    monitor_log_open();
    pg_create_db(DB);
    // The job system may leave NULLs in the columns the monitor reads.
    sql(R"sql(
ALTER TABLE qo_schedule_jobnet_table DROP CONSTRAINT qo_schedule_jobnet_table_pkey,
  ALTER COLUMN schedule_id DROP NOT NULL, ALTER COLUMN jobnet_id DROP NOT NULL, ALTER COLUMN update_date DROP NOT NULL;
ALTER TABLE qo_run_jobnet_summary_table ALTER COLUMN jobnet_id DROP NOT NULL;
)sql");
    pg_use_db(DB);
  }

  static void TearDownTestSuite() { DBclose(); }

  // The database's literal rule as the parameter says, on a fresh connection.
  void SetUp() override
  {
    conforming = GetParam();
    pg_psql("postgres", "ALTER DATABASE " + DB + " SET standard_conforming_strings = " + (conforming ? "on" : "off") + ";");
    DBclose();
    ASSERT_EQ(DBconnect(0), 0);
    ASSERT_EQ(MRL_PG_ESCAPE_BACKSLASH, conforming ? 0 : 1);
    sql("TRUNCATE qo_parameter_table, qo_schedule_control_table, qo_schedule_detail_table, qo_schedule_jobnet_table,"
        " qo_calendar_control_table, qo_calendar_detail_table, qo_jobnet_control_table, qo_run_jobnet_summary_table;");
    dir = make_temp_dir("reliability-rows");
    script = std::make_unique<recording_script>(dir);
    CONFIG_SENDER_SCRIPT = script->path.data();
    CONFIG_SPAN_TIME = 60;
    CONFIG_LOAD_SHIFT_TIME = 0;
    CONFIG_RUN_SHIFT_TIME = 0;
  }

  void TearDown() override
  {
    CONFIG_SENDER_SCRIPT = nullptr;
    remove_tree(dir);
  }

  // One cycle at 10:00:30 on 15 January 2024: the load check looks at 10:59, the
  // start check at the runs due from 09:58:31 to 09:59:30.
  std::string cycle()
  {
    const size_t mark = monitor_log_mark();
    process_monitor(local_instant(2024, 1, 15, 10, 0, 30));
    return monitor_log_since(mark);
  }

  bool conforming = true;
  std::string dir;
  std::unique_ptr<recording_script> script;
};

TEST_P(Rows, HostileTextsReachTheAlertsWholeAndChangeNoStatement)
{
  for (const char *name : {"QORV_PWNED1", "QORV_PWNED2", "QORV_PWNED3", "QORV_PWNED4"})
    setenv(name, (dir + "/" + name).c_str(), 1);
  const std::string big = std::string(3000, 'k') + "'\\;$`\n" + std::string(2000, 'z');
  const std::vector<std::string> texts = {
      "quote'd",
      "two''quotes",
      "back\\slash",
      "ends in a backslash\\",
      "\\'",
      "' OR '1'='1",
      "x' OR jobnet_id <> '",
      "semi;colon'; DROP TABLE qo_run_jobnet_summary_table; --",
      "dollar $HOME $$ $1 $q$x$q$",
      // Short enough to stay whole in the calendar field too.
      "$(touch $QORV_PWNED1)",
      "`touch $QORV_PWNED2`",
      "'; touch $QORV_PWNED3; '",
      "\"; touch $QORV_PWNED4; \"",
      "line\nfeed",
      "carriage\r\nreturn\r",
      "tab\there",
      "percent %s %n %99999d",
      // The calendar field ends inside the seventh check mark: it is cut by bytes.
      "non-ASCII  \xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93 "
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xc3\xa9\xc3\xbc",
      "double \"quotes\" *?[glob] ~user -dash",
      big,
  };

  // For every text: schedule, version, calendar, calendar version and owner named
  // after it, and two jobnets due at 10:59: one loaded (no alert), one not loaded
  // whose run due at 09:59 has not started either (alerts 1 and 2). Another jobnet
  // is loaded for 10:59: a text that widened the existence check would find it.
  std::vector<alert_args> expected;
  for (const std::string &t : texts) {
    const std::string s = "S" + t, v = "v" + t, c = "C" + t, w = "w" + t, u = "U" + t;
    const std::string loaded = "JL" + t, missed = "JM" + t;
    sql("INSERT INTO qo_schedule_control_table VALUES " + row({lit(s), lit(v), "1"}) + ";\n" +
        "INSERT INTO qo_schedule_detail_table VALUES " + row({lit(s), lit(v), "'1059'", lit(c)}) + ";\n" +
        "INSERT INTO qo_calendar_control_table VALUES " + row({lit(c), lit(w), "1"}) + ";\n" +
        "INSERT INTO qo_calendar_detail_table VALUES " + row({lit(c), lit(w), "20240115"}) + ";\n" +
        "INSERT INTO qo_schedule_jobnet_table VALUES " + row({lit(s), lit(v), lit(loaded)}) + ", " +
        row({lit(s), lit(v), lit(missed)}) + ";\n" +
        "INSERT INTO qo_jobnet_control_table VALUES " + row({lit(loaded), "'v1'", "1", lit(u)}) + ", " +
        row({lit(missed), "'v1'", "1", lit(u)}) + ";\n" +
        "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES " +
        row({lit(loaded), lit(s), "'202401151059'", "'0'"}) + ", " + row({lit(missed), lit(s), "'202401150959'", "'0'"}) +
        ";\n");
    expected.push_back({"1", cut(c, 33), s, missed, cut(u, 101), "2024/01/15 10:59", ""});
    expected.push_back({"2", cut(c, 33), s, missed, cut(u, 101), "2024/01/15 09:59", "0"});
  }
  sql("INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time) VALUES ('decoy', '202401151059');");

  const std::string log = cycle();

  // Every alert that is due, and only those, with each text whole in its log line.
  std::vector<alert_args> runs = script->runs();
  for (const alert_args &e : expected) {
    const std::string line = std::string(e[0] == "1" ? "[QOMONITOR200001] In qo_sender() jobnet_id '" + e[3] +
                                                           "' can not be not loaded on schedule_time '202401151059'"
                                                     : "[QOMONITOR200002] In qo_sender() jobnet_id '" + e[3] +
                                                           "' can not be not run on schedule time '202401150959'") +
                             ". calendar_id: " + e[1] + ", schedule_id: " + e[2] + ", user_name: " + e[4];
    // Control characters are shown escaped: the line stays one line.
    EXPECT_EQ(count_of(log, mrl_escaped(line) + "\n"), 1) << e[3].substr(0, 80);

    // The script gets all seven arguments as they are, however long.
    auto got = std::find(runs.begin(), runs.end(), e);
    if (got == runs.end()) {
      ADD_FAILURE() << "no script run for " << e[3].substr(0, 80);
      continue;
    }
    runs.erase(got);
  }
  EXPECT_TRUE(runs.empty()) << runs.size() << " runs of the script for alerts that are not due";
  EXPECT_EQ(count_of(log, "[QOMONITOR2"), static_cast<int>(expected.size()));
  EXPECT_EQ(count_of(log, "jobnet_id 'JL"), 0);

  // No text reached the shell as code or changed a statement.
  for (const char *name : {"QORV_PWNED1", "QORV_PWNED2", "QORV_PWNED3", "QORV_PWNED4"})
    EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << name;
  EXPECT_EQ(count_of(log, "[M3005]"), 0) << log.substr(0, 4000);
  EXPECT_EQ(pg_psql(DB, "SELECT count(*) FROM qo_run_jobnet_summary_table;"), std::to_string(2 * texts.size() + 1) + "\n");

  // The lookups of the dispatch find what the rows hold, whatever the text.
  for (const std::string &t : texts) {
    char calendar[33] = "";
    char owner[101] = "";
    EXPECT_EQ(qo_schedule_get_calendar_id(("S" + t).c_str(), calendar, sizeof(calendar)), 0);
    EXPECT_EQ(calendar, cut("C" + t, 33));
    EXPECT_EQ(qo_jobnet_get_user_name(("JL" + t).c_str(), owner, sizeof(owner)), 0);
    EXPECT_EQ(owner, cut("U" + t, 101));
  }
}

TEST_P(Rows, UnreadableTimesCountAsNotStartedAndNeverAsDue)
{
  struct time_case {
    const char *scheduled;  // null: SQL NULL
    const char *start;
    bool alert;
  };
  const std::string long_digits(4000, '9');
  const time_case cases[] = {
      // Start times: whatever does not read as a time counts as not started.
      {"202401150959", nullptr, true},
      {"202401150959", "", true},
      {"202401150959", "0", true},
      {"202401150959", "00", true},
      {"202401150959", "1", true},
      {"202401150959", "202401151", true},
      {"202401150959", "2024011510000", true},
      {"202401150959", "20240115100000123", true},
      {"202401150959", "20241301100000", true},
      {"202401150959", "20230229", true},
      {"202401150959", "18991231", true},
      {"202401150959", "20240115240000", true},
      {"202401150959", "abcdefghijklmn", true},
      {"202401150959", long_digits.c_str(), true},
      {"202401150959", "20240115", false},
      {"202401150959", "2024011510", false},
      {"202401150959", "202401151000", false},
      {"202401150959", "20240115100000", false},
      // Scheduled times: one that does not read as a time is never in the window.
      {nullptr, "0", false},
      {"", "0", false},
      {"0", "0", false},
      {"2024011509595", "0", false},
      {"20240115095960", "0", false},
      {long_digits.c_str(), "0", false},
      {"2024011509", "0", false},
      {"20240115095930", "0", true},
      {"202401150959xx", "0", true},  // a piece of letters reads as 0
  };
  std::string values;
  std::vector<alert_args> expected;
  for (size_t i = 0; i < std::size(cases); i++) {
    const time_case &c = cases[i];
    // Appended rather than "T" + to_string(i): g++ 12 at -O3 sees a false overlap in the prepend.
    std::string jobnet = "T";
    jobnet += std::to_string(i);
    values += (values.empty() ? "" : ", ") +
              row({lit(jobnet), c.scheduled ? lit(c.scheduled) : "NULL", c.start ? lit(c.start) : "NULL"});
    if (c.alert)
      expected.push_back({"2", "", "", jobnet, "", shown(c.scheduled, 17), shown(c.start ? c.start : "", 20)});
  }
  sql("INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time, start_time) VALUES " + values + ";");

  const std::string log = cycle();
  std::vector<alert_args> runs = script->runs();
  std::sort(runs.begin(), runs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(count_of(log, "[WARN] In qo_str2timestamp() unknown the time format: 20241301100000\n"), 1);
  // A scheduled time of digits in no form of a time is never read: it cannot lie in the window.
  EXPECT_EQ(count_of(log, "[WARN] In qo_str2timestamp() unknown the time format: " + long_digits.substr(0, 64) +
                              "... (4000 bytes)\n"),
            1);
}

// A run table full of times that cannot be read costs a cycle a bounded log: at most
// 20 warnings, each text cut, and one line that counts the rest; every alert is raised.
TEST_P(Rows, UnreadableTimesAreWarnedAboutAtMostTwentyTimesACycle)
{
  std::string values;
  for (int i = 0; i < 30; i++) {
    const std::string bad = std::to_string(i) + std::string(200, 'x');
    values += (values.empty() ? "" : ", ") + row({lit("T" + std::to_string(i)), lit("202401150959"), lit(bad)});
  }
  sql("INSERT INTO qo_run_jobnet_summary_table (jobnet_id, scheduled_time, start_time) VALUES " + values + ";");
  const std::string log = cycle();
  EXPECT_EQ(script->runs().size(), 30u);
  EXPECT_EQ(count_of(log, "[WARN] In qo_str2timestamp() unknown the time format: "), 20) << log;
  EXPECT_EQ(count_of(log, std::string(63, 'x') + "... (201 bytes)\n") + count_of(log, std::string(62, 'x') + "... (202 bytes)\n"), 20)
      << log;
  EXPECT_EQ(count_of(log, "[WARN] In qo_str2timestamp() 10 more times that cannot be read were not shown\n"), 1) << log;
  EXPECT_EQ(count_of(log, std::string(65, 'x')), 0);
}

TEST_P(Rows, NullsInTheColumnsReadLeaveTheOtherTextsOfAnAlert)
{
  sql(R"sql(
INSERT INTO qo_parameter_table VALUES ('JOBNET_LOAD_SPAN', NULL);
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);
INSERT INTO qo_schedule_detail_table VALUES ('S1', 'v1', '1059', 'CAL1');
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', NULL), (NULL, NULL, NULL);
INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v1', 1, NULL);
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time) VALUES
  (NULL, 'S1', '202401150959', NULL), ('JN1', NULL, '202401150959', '0');
)sql");
  const int span = qo_schedule_load_span();
  EXPECT_TRUE(span >= 1 && span <= 1439) << span;

  cycle();
  std::vector<alert_args> runs = script->runs();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<alert_args>{
                      {"1", "CAL1", "S1", "", "", "2024/01/15 10:59", ""},
                      {"1", "CAL1", "S1", "JN1", "", "2024/01/15 10:59", ""},
                      {"2", "", "", "JN1", "", "2024/01/15 09:59", "0"},
                      {"2", "CAL1", "S1", "", "", "2024/01/15 09:59", ""},
                  }));
}

INSTANTIATE_TEST_SUITE_P(StringLiterals, Rows, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                           return param.param ? "StandardConforming" : "BackslashEscapes";
                         });

}  // namespace
