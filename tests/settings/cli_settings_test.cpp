// The monitor's settings as loaded from a configuration file: keys, bounds, defaults, mandatory keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cfg_test_util.h"
#include "common/misc.h"
#include "settings/settings.h"
#include "support/run.h"

namespace {

// Drives qo_load_config with small configuration files written to a temporary directory, then
// checks the settings variables, the exit status or the complaints on standard error. Besides
// hand-picked cases, several tests walk the settings table itself, so a row added to it is covered
// without a new case. The settings are process-wide variables, so the fixture resets them around
// each test, and a test that loads more than once resets them between loads. Loads expected to end
// the process run as death tests, which leave the parent's settings alone.
const char PROG[] = "settings_test";

// Back to the values a fresh process starts with.
void reset_settings()
{
  // Needed before every fresh load: a value left by an earlier one would make an absent key look
  // as if it had been set.
  qo_settings_reset();
}

// Every row of the settings table.
std::vector<const cfg_param *> settings_rows()
{
  // Pointers into the table itself, in table order. Tests that record numbers in one pass and
  // compare them in a second rely on that order being the same.
  std::vector<const cfg_param *> rows;
  // The table has no stored length; a row with a null key ends it.
  for (const cfg_param *p = qo_settings_table(); p->key != nullptr; p++)
    rows.push_back(p);
  return rows;
}

bool is_number(const cfg_param *p) { return p->type == CFG_TYPE_INT; }
// The target is an untyped address, so the row's type decides the cast: call this only when
// is_number is false, and number_of only when it is true. A null result means the text is unset,
// which differs from the empty text.
char *text_of(const cfg_param *p) { return *static_cast<char **>(p->target); }
int number_of(const cfg_param *p) { return *static_cast<int *>(p->target); }

const std::string REQUIRED = "DBName=x\nDBUser=y\n";

class Settings : public testing::Test {
protected:
  std::string dir;
  // Numbers the files of one test. googletest builds a new fixture object for each test, so the
  // first file is always m0.conf.
  int files = 0;

  void SetUp() override
  {
    // The expected complaints are built with PROG, so progname has to match it before anything is
    // loaded.
    progname = PROG;
    dir = make_temp_dir("settings");
    reset_settings();
  }
  void TearDown() override
  {
    reset_settings();
    remove_tree(dir);
  }

  // Writes text to a new file on each call and returns its path. Callers may pass
  // conf(...).c_str() straight to the loader, because the temporary string lives until that full
  // expression ends.
  std::string conf(const std::string &text)
  {
    std::string path = dir + "/m" + std::to_string(files++) + ".conf";
    write_file(path, text);
    return path;
  }
};

TEST_F(Settings, OnlyTheMandatoryKeysLeaveEveryDefault)
{
  qo_load_config(conf(REQUIRED).c_str());
  EXPECT_STREQ(CONFIG_DBNAME, "x");
  EXPECT_STREQ(CONFIG_DBUSER, "y");
  EXPECT_STREQ(CONFIG_DBHOST, "localhost");
  EXPECT_STREQ(CONFIG_PID_FILE, "/var/run/qorvane/qorv_monitor.pid");
  EXPECT_STREQ(CONFIG_LOG_TYPE_STR, "file");
  EXPECT_EQ(CONFIG_DBPORT, 0);
  EXPECT_EQ(CONFIG_QOMONITOR_INTERVAL, 60);
  EXPECT_EQ(CONFIG_LOG_LEVEL, 3);
  EXPECT_EQ(CONFIG_LOG_FILE_SIZE, 1);
  EXPECT_EQ(CONFIG_LOAD_SHIFT_TIME, 0);
  EXPECT_EQ(CONFIG_RUN_SHIFT_TIME, 0);
  EXPECT_EQ(CONFIG_DB_TIMEOUT, 30);
  EXPECT_EQ(CONFIG_SENDER_TIMEOUT, 60);
  EXPECT_EQ(CONFIG_CATCH_UP_TIME, 60);
  // The first file of a test is m0.conf, and the name drops the extension.
  EXPECT_STREQ(CONFIG_QO_NAME, "m0");  // the configuration file's name
  // Every other text of the table stays unset.
  for (const cfg_param *p : settings_rows()) {
    const std::string key = p->key;
    // The keys left out here are the texts checked by name above.
    if (!is_number(p) && key != "DBName" && key != "DBUser" && key != "DBHost" && key != "QoPidFile" &&
        key != "LogType" && key != "QoName") {
      EXPECT_EQ(text_of(p), nullptr) << key;
    }
  }
}

TEST_F(Settings, EveryKeyReachesItsOwnVariable)
{
  // A value of its own for every key of the table: a text naming the key, a number
  // inside its bounds that no other key gets.
  std::string text;
  // Holds the numeric rows only, in table order; the second loop walks the same rows with its own
  // index.
  std::vector<int> numbers;
  for (const cfg_param *p : settings_rows()) {
    if (is_number(p)) {
      const int low = p->min > 0 ? p->min : 1;
      // The count of numbers so far spreads the values, and the cap keeps each one acceptable.
      // DebugLevel, bounded by 0 and 4, would get 1 + 3 + 1 = 5 after three earlier numbers and is
      // cut to 4. A max of 0 is taken as no upper bound.
      const int value = std::min(low + static_cast<int>(numbers.size()) + 1, p->max > 0 ? p->max : INT32_MAX);
      numbers.push_back(value);
      text += std::string(p->key) + "=" + std::to_string(value) + "\n";
    } else {
      text += std::string(p->key) + "=value of " + p->key + "\n";
    }
  }
  // Keys are case-sensitive, and keys outside the table are ignored.
  text += "dbhost=other\nTimeout=3\n";

  qo_load_config(conf(text).c_str());
  size_t number = 0;
  for (const cfg_param *p : settings_rows()) {
    if (is_number(p))
      EXPECT_EQ(number_of(p), numbers[number++]) << p->key;
    else
      EXPECT_STREQ(text_of(p), (std::string("value of ") + p->key).c_str()) << p->key;
  }
}

TEST_F(Settings, IntegerBounds)
{
  // The rows also pin the number syntax: 1K is read as 1024, and a comment after a value is not
  // stripped, so "5432 # port" is refused. DBPort refuses an explicit 0 although 0 is its value
  // when the key is absent.
  struct Case {
    const char *key;
    const char *value;
    int *var;
    // No accepted value in these rows is negative, so -1 is free to mark a refusal.
    int stored; // -1: the value is refused
  } cases[] = {
      {"DBPort", "1024", &CONFIG_DBPORT, 1024},
      {"DBPort", "1K", &CONFIG_DBPORT, 1024},
      {"DBPort", "65535", &CONFIG_DBPORT, 65535},
      {"DBPort", "0", &CONFIG_DBPORT, -1},
      {"DBPort", "80", &CONFIG_DBPORT, -1},
      {"DBPort", "1023", &CONFIG_DBPORT, -1},
      {"DBPort", "65536", &CONFIG_DBPORT, -1},
      {"DBPort", "5432 # port", &CONFIG_DBPORT, -1},
      {"DebugLevel", "0", &CONFIG_LOG_LEVEL, 0},
      {"DebugLevel", "4", &CONFIG_LOG_LEVEL, 4},
      {"DebugLevel", "5", &CONFIG_LOG_LEVEL, -1},
      {"LogFileSize", "0", &CONFIG_LOG_FILE_SIZE, 0},
      {"LogFileSize", "1024", &CONFIG_LOG_FILE_SIZE, 1024},
      {"LogFileSize", "1K", &CONFIG_LOG_FILE_SIZE, 1024},
      {"LogFileSize", "1025", &CONFIG_LOG_FILE_SIZE, -1},
      {"QoLoadShiftTime", "0", &CONFIG_LOAD_SHIFT_TIME, 0},
      {"QoLoadShiftTime", "1440", &CONFIG_LOAD_SHIFT_TIME, 1440},
      {"QoLoadShiftTime", "1441", &CONFIG_LOAD_SHIFT_TIME, -1},
      {"QoRunShiftTime", "1440", &CONFIG_RUN_SHIFT_TIME, 1440},
      {"QoRunShiftTime", "1441", &CONFIG_RUN_SHIFT_TIME, -1},
      {"QoMonitorInterval", "1", &CONFIG_QOMONITOR_INTERVAL, 1},
      {"QoMonitorInterval", "60", &CONFIG_QOMONITOR_INTERVAL, 60},
      {"QoMonitorInterval", "0", &CONFIG_QOMONITOR_INTERVAL, -1},
      {"QoMonitorInterval", "61", &CONFIG_QOMONITOR_INTERVAL, -1},
      {"QoMonitorInterval", "-1", &CONFIG_QOMONITOR_INTERVAL, -1},
      {"DBTimeout", "0", &CONFIG_DB_TIMEOUT, 0},
      {"DBTimeout", "3600", &CONFIG_DB_TIMEOUT, 3600},
      {"DBTimeout", "3601", &CONFIG_DB_TIMEOUT, -1},
      {"QoSenderTimeout", "0", &CONFIG_SENDER_TIMEOUT, 0},
      {"QoSenderTimeout", "3600", &CONFIG_SENDER_TIMEOUT, 3600},
      {"QoSenderTimeout", "3601", &CONFIG_SENDER_TIMEOUT, -1},
      {"QoSenderRetryTime", "0", &CONFIG_SENDER_RETRY_TIME, 0},
      {"QoSenderRetryTime", "604800", &CONFIG_SENDER_RETRY_TIME, 604800},
      {"QoSenderRetryTime", "604801", &CONFIG_SENDER_RETRY_TIME, -1},
      {"QoSenderParallel", "1", &CONFIG_SENDER_PARALLEL, 1},
      {"QoSenderParallel", "64", &CONFIG_SENDER_PARALLEL, 64},
      {"QoSenderParallel", "0", &CONFIG_SENDER_PARALLEL, -1},
      {"QoSenderParallel", "65", &CONFIG_SENDER_PARALLEL, -1},
      {"QoFollowUpTime", "10080", &CONFIG_FOLLOW_UP_TIME, 10080},
      {"QoFollowUpTime", "10081", &CONFIG_FOLLOW_UP_TIME, -1},
      {"QoFollowUpTime", "-1", &CONFIG_FOLLOW_UP_TIME, -1},
      {"QoStandbyMaxLag", "0", &CONFIG_STANDBY_MAX_LAG, 0},
      {"QoStandbyMaxLag", "86400", &CONFIG_STANDBY_MAX_LAG, 86400},
      {"QoStandbyMaxLag", "86401", &CONFIG_STANDBY_MAX_LAG, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    reset_settings();
    std::string path = conf(REQUIRED + c.key + "=" + c.value + "\n");
    if (c.stored == -1) {
      // The load runs in a child process, so its exit with status 1 does not end the test program.
      // The last argument is matched against what the child wrote to standard error.
      EXPECT_EXIT(qo_load_config(path.c_str()), testing::ExitedWithCode(1),
                  complaints(PROG, {"wrong value of [" + std::string(c.key) + "] in config file [" + path + "], line 3"}));
    } else {
      qo_load_config(path.c_str());
      EXPECT_EQ(*c.var, c.stored);
    }
  }

  // Every number of the table takes its bounds and refuses what lies beyond them.
  for (const cfg_param *p : settings_rows()) {
    if (!is_number(p))
      continue;
    struct edge {
      // Wider than the int settings on 64-bit Linux, so that one step below min or above max can
      // be written without overflowing int.
      long value;
      bool taken;
    };
    // For DBTimeout, with bounds 0 and 3600, this gives 0 and 3600 as taken and -1 and 3601 as
    // refused. A row whose max is 0 has no upper edge to try.
    std::vector<edge> edges{{p->min, true}, {p->min - 1L, false}};
    if (p->max > 0)
      edges.insert(edges.end(), {{p->max, true}, {p->max + 1L, false}});
    for (const edge &e : edges) {
      SCOPED_TRACE(std::string(p->key) + "=" + std::to_string(e.value));
      reset_settings();
      const std::string path = conf(REQUIRED + p->key + "=" + std::to_string(e.value) + "\n");
      if (!e.taken) {
        EXPECT_EXIT(qo_load_config(path.c_str()), testing::ExitedWithCode(1),
                    complaints(PROG, {"wrong value of [" + std::string(p->key) + "] in config file [" + path + "], line 3"}));
      } else {
        qo_load_config(path.c_str());
        EXPECT_EQ(number_of(p), e.value);
      }
    }
  }
}

TEST_F(Settings, DefaultsOnlyForAbsentKeys)
{
  // A text key given with nothing after the equals sign counts as present: the variable holds an
  // empty string, neither null nor the default.
  qo_load_config(conf(REQUIRED + "DBHost=\nQoPidFile=\nLogType=\nQoSenderScript=\n").c_str());
  for (char *s : {CONFIG_DBHOST, CONFIG_PID_FILE, CONFIG_LOG_TYPE_STR, CONFIG_SENDER_SCRIPT}) {
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
  }

  reset_settings();
  qo_load_config(conf(REQUIRED + "LogType=syslog\nDBHost=db1\n").c_str());
  EXPECT_STREQ(CONFIG_LOG_TYPE_STR, "syslog");
  EXPECT_STREQ(CONFIG_DBHOST, "db1");
}

// An optional number given as the empty text is not set: it keeps its default, as
// the absent key does.
TEST_F(Settings, EmptyNumberIsNotSet)
{
  // Learns the defaults from a load without the optional keys, so that this test need not repeat
  // them. Some lie outside the bounds, such as 0 for DBPort, so an empty number must not be
  // bounds-checked as 0.
  qo_load_config(conf(REQUIRED).c_str());
  std::vector<int> defaults;
  for (const cfg_param *p : settings_rows())
    if (is_number(p))
      defaults.push_back(number_of(p));

  std::string text = REQUIRED;
  for (const cfg_param *p : settings_rows())
    if (is_number(p))
      text += std::string(p->key) + "=\n";
  reset_settings();
  qo_load_config(conf(text).c_str());
  size_t number = 0;
  for (const cfg_param *p : settings_rows()) {
    if (is_number(p)) {
      EXPECT_EQ(number_of(p), defaults[number++]) << p->key;
    }
  }
}

TEST_F(Settings, MandatoryKeys)
{
  // When both keys are absent the complaint names DBName. Presence is what counts: a key spelled
  // in another case is absent, while an empty value satisfies the requirement.
  struct Case {
    const char *text;
    const char *missing; // null: accepted
  } cases[] = {
      {"", "DBName"},
      {"dbname=x\nDBUser=y\n", "DBName"},
      {"DBName=x\n", "DBUser"},
      {"DBUser=y\nTimeout=3\n", "DBName"},
      {"DBName=\nDBUser=\n", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    reset_settings();
    std::string path = conf(c.text);
    if (c.missing != nullptr) {
      EXPECT_EXIT(qo_load_config(path.c_str()), testing::ExitedWithCode(1),
                  complaints(PROG, {"missing mandatory parameter [" + std::string(c.missing) + "] in config file [" +
                                    path + "]"}));
    } else {
      qo_load_config(path.c_str());
      // These expectations fit the one accepted row, where both mandatory keys are empty; another
      // accepted row would need its own.
      EXPECT_STREQ(CONFIG_DBNAME, "");
      EXPECT_STREQ(CONFIG_DBHOST, "localhost");
    }
  }
}

TEST_F(Settings, FailedIncludeKeepsWhatWasReadAndGoesOn)
{
  std::string missing = dir + "/absent.conf";
  // The two DebugLevel lines show where reading stops: 4 comes before the failed include and
  // stays, while 1 comes after it and is not applied. The load returns -1 instead of exiting, and
  // the defaults are still filled in, as LogType shows.
  std::string path = conf(REQUIRED + "DebugLevel=4\nInclude=" + missing + "\nDebugLevel=1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(qo_load_config(path.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CONFIG_LOG_LEVEL, 4);
  EXPECT_STREQ(CONFIG_LOG_TYPE_STR, "file");
  // The process id differs from run to run, so it is removed before the exact comparison.
  EXPECT_EQ(without_pid(err), complaint_lines(PROG, {missing + ": [2] No such file or directory\n"}));
}

// The listing of the settings in force: every key of the table once, in its order,
// the defaults filled in, unset texts told apart from empty ones, the password hidden.
TEST_F(Settings, ListingShowsEverySettingInForceAndHidesThePassword)
{
  qo_load_config(conf(REQUIRED + "DBPassword=s3cret=x\nDBSchema=\nQoMonitorInterval=30\n").c_str());
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  qo_print_settings(out);
  // The stream must be closed before text and size are read, since only a flush or close brings
  // them up to date. The buffer then belongs to the caller, hence the free after the copy.
  fclose(out);
  const std::string listing(text, size);
  free(text);

  // Every key of the table once, in the table's order.
  std::vector<std::string> lines;
  // Relies on every listed line, the last included, ending in a newline: the search result plus
  // one is the start of the next line.
  for (size_t at = 0; at < listing.size(); at = listing.find('\n', at) + 1)
    lines.push_back(listing.substr(at, listing.find('\n', at) - at));
  const std::vector<const cfg_param *> rows = settings_rows();
  ASSERT_EQ(lines.size(), rows.size()) << listing;
  for (size_t i = 0; i < rows.size(); i++) {
    const std::string key = rows[i]->key;
    // A number counts as unset when it lies below its lower bound, as DBPort does at 0 with a
    // minimum of 1024. QoExecutionUser is the exception among the texts: its variable may be null,
    // yet the listing shows a value for it.
    const bool unset = is_number(rows[i]) ? number_of(rows[i]) < rows[i]->min
                                          : text_of(rows[i]) == nullptr && key != "QoExecutionUser";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[i].rfind(unset ? "# " + key + " is not set" : key + "=", 0), 0u) << lines[i];
  }
  // The values: defaults filled in, the empty text told apart from the unset one,
  // the password hidden.
  for (const char *line : {"DBHost=localhost", "DBName=x", "DBSchema=", "DBPassword=*****", "# DBSocket is not set",
                           "# DBPort is not set", "QoExecutionUser=merlon", "DBTimeout=30", "QoPidFile=/var/run/qorvane/qorv_monitor.pid",
                           "QoMonitorInterval=30", "LogType=file", "QoCatchUpTime=60", "# QoStateFile is not set",
                           "QoSenderRetryTime=0", "QoSenderParallel=1", "QoCoreDump=0", "QoName=m0"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << listing;
  EXPECT_EQ(listing.find("s3cret"), std::string::npos);
}

// Without QoName the monitor is named after its configuration file, so that the
// instances of the template unit (/etc/qorvane/<instance>.conf) differ by themselves.
TEST_F(Settings, QoNameDefaultsToTheConfigurationFilesNameWithoutItsExtension)
{
  // Only the last extension is dropped, so jobs.b.conf gives jobs.b, and a leading dot does not
  // begin an extension. An empty QoName falls back to the file name, unlike DBHost, which stays
  // empty. Quotes inside a value are kept as written.
  struct Case {
    std::string file;  // under dir
    std::string line;
    const char *name;
  } cases[] = {
      {"jobs-a.conf", "", "jobs-a"},
      {"jobs.b.conf", "", "jobs.b"},
      {"plain", "", "plain"},
      {".hidden", "", ".hidden"},
      {"jobs-c.conf", "QoName=\n", "jobs-c"},
      {"jobs-d.conf", "QoName=prod \"east\"\n", "prod \"east\""},
  };
  for (const Case &c : cases) {
    reset_settings();
    write_file(dir + "/" + c.file, REQUIRED + c.line);
    qo_load_config((dir + "/" + c.file).c_str());
    EXPECT_STREQ(CONFIG_QO_NAME, c.name) << c.file << " " << c.line;
  }
}

} // namespace
