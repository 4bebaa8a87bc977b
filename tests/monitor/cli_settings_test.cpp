// The monitor's settings as loaded from a configuration file: keys, bounds, defaults, mandatory keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/cfg_test_util.h"
#include "common/misc.h"
#include "settings/settings.h"
#include "support/run.h"

namespace {

// SetUp stores this in progname and the tests hand the same array to the helpers that build the
// expected complaints, so both sides name the same program.
const char PROG[] = "settings_test";

// The addresses of the pointers, not their values, so that reset_settings can free each text and
// clear the variable itself. Each one must hold null or memory that free() accepts. A string
// setting that a test loads has to be listed here, or its value stays for the tests that follow.
char **const STRING_SETTINGS[] = {
    &CONFIG_DBHOST,   &CONFIG_DBNAME,        &CONFIG_DBSCHEMA,          &CONFIG_DBUSER,
    &CONFIG_DBPASSWORD, &CONFIG_DBSOCKET,    &CONFIG_LOG_FILE,          &CONFIG_PID_FILE,
    &CONFIG_SENDER_SCRIPT, &CONFIG_QO_EXECUTION_USER, &CONFIG_LOG_TYPE_STR, &CONFIG_STATUS_FILE, &CONFIG_HA_GROUP,
    &CONFIG_QO_NAME, &CONFIG_DBSSLMODE, &CONFIG_DBSSLROOTCERT, &CONFIG_DBPASSFILE,
};

// Back to the values a fresh process starts with.
void reset_settings()
{
  for (char **s : STRING_SETTINGS) {
    // free() does nothing with null, so settings that were never loaded are fine here. The null
    // set afterwards keeps the next reset from freeing the same text twice and makes the setting
    // count as unset again.
    free(*s);
    *s = nullptr;
  }
  // These numbers must agree with the defaults the tests expect after a load that names no integer
  // key, such as 60 for the interval and 30 for the database timeout. Port 0 lies outside the 1024
  // to 65535 that DBPort accepts, so it can only mean that no port was configured.
  CONFIG_DBPORT = 0;
  CONFIG_LOG_LEVEL = 3;
  CONFIG_LOG_FILE_SIZE = 1;
  CONFIG_LOAD_SHIFT_TIME = 0;
  CONFIG_RUN_SHIFT_TIME = 0;
  CONFIG_QOMONITOR_INTERVAL = 60;
  CONFIG_DB_TIMEOUT = 30;
  CONFIG_SENDER_TIMEOUT = 60;
  CONFIG_SENDER_RETRY_TIME = 0;
  CONFIG_SENDER_PARALLEL = 1;
  CONFIG_CORE_DUMP = 0;
  CONFIG_FOLLOW_UP_TIME = 0;
}

const std::string REQUIRED = "DBName=x\nDBUser=y\n";

// Settings are globals of the process, so the fixture puts them back both before and after each
// test and gives each test a directory of its own. A test writes its text with conf(), loads the
// returned path and then looks at the globals.
class Settings : public testing::Test {
protected:
  std::string dir;
  // Googletest builds a new fixture object for each test, so the count starts at 0 every time and
  // the first file of a test is m0.conf. The listing test relies on this when it expects
  // QoName=m0.
  int files = 0;

  void SetUp() override
  {
    progname = PROG;
    dir = make_temp_dir("settings");
    reset_settings();
  }
  void TearDown() override
  {
    // Frees the texts this test loaded, so that tests outside this fixture do not see them either.
    reset_settings();
    remove_tree(dir);
  }

  // Each call writes a new file, so a test can load several texts in turn. The path is returned
  // because the complaints quote it and the tests compare it in full.
  std::string conf(const std::string &text)
  {
    std::string path = dir + "/m" + std::to_string(files++) + ".conf";
    write_file(path, text);
    return path;
  }
};

TEST_F(Settings, OnlyTheMandatoryKeysLeaveEveryDefault)
{
  // The temporary string from conf() lives until the end of this full expression, so the pointer
  // stays valid for the whole load.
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
  EXPECT_EQ(CONFIG_FOLLOW_UP_TIME, 0);
  // Settings without a default stay null instead of becoming empty texts. The log file is among
  // them although the log type defaults to "file": loading does not insist that the two go
  // together.
  for (char **s : {&CONFIG_DBSCHEMA, &CONFIG_DBPASSWORD, &CONFIG_DBSOCKET, &CONFIG_LOG_FILE, &CONFIG_SENDER_SCRIPT,
                   &CONFIG_QO_EXECUTION_USER, &CONFIG_STATUS_FILE, &CONFIG_HA_GROUP})
    EXPECT_EQ(*s, nullptr);
}

// Each text value contains its own key, so a key stored in another key's variable shows up at
// once. Texts such as "value of LogType" also show that loading takes any words for these keys and
// keeps the spaces inside a value.
TEST_F(Settings, EveryKeyReachesItsOwnVariable)
{
  struct Case {
    const char *key;
    char **var;
  } strs[] = {
      {"DBHost", &CONFIG_DBHOST},         {"DBName", &CONFIG_DBNAME},
      {"DBSchema", &CONFIG_DBSCHEMA},     {"DBUser", &CONFIG_DBUSER},
      {"DBPassword", &CONFIG_DBPASSWORD}, {"DBSocket", &CONFIG_DBSOCKET},
      {"QoLogFile", &CONFIG_LOG_FILE},    {"QoPidFile", &CONFIG_PID_FILE},
      {"QoSenderScript", &CONFIG_SENDER_SCRIPT}, {"QoExecutionUser", &CONFIG_QO_EXECUTION_USER},
      {"LogType", &CONFIG_LOG_TYPE_STR},      {"QoStatusFile", &CONFIG_STATUS_FILE},
      {"QoHAGroup", &CONFIG_HA_GROUP},    {"QoName", &CONFIG_QO_NAME},
      {"DBSSLMode", &CONFIG_DBSSLMODE},   {"DBSSLRootCert", &CONFIG_DBSSLROOTCERT},
      {"DBPassFile", &CONFIG_DBPASSFILE},
  };
  // Each number is within its key's bounds and differs from what reset_settings leaves, so a key
  // that was ignored cannot pass by accident.
  struct IntCase {
    const char *key;
    int *var;
    int value;
  } ints[] = {
      {"DBPort", &CONFIG_DBPORT, 5433},          {"DebugLevel", &CONFIG_LOG_LEVEL, 4},
      {"LogFileSize", &CONFIG_LOG_FILE_SIZE, 5}, {"QoLoadShiftTime", &CONFIG_LOAD_SHIFT_TIME, 6},
      {"QoRunShiftTime", &CONFIG_RUN_SHIFT_TIME, 7}, {"QoMonitorInterval", &CONFIG_QOMONITOR_INTERVAL, 8},
      {"DBTimeout", &CONFIG_DB_TIMEOUT, 9},      {"QoSenderTimeout", &CONFIG_SENDER_TIMEOUT, 10},
      {"QoSenderRetryTime", &CONFIG_SENDER_RETRY_TIME, 11}, {"QoSenderParallel", &CONFIG_SENDER_PARALLEL, 12},
      {"QoCoreDump", &CONFIG_CORE_DUMP, 1},
      {"QoFollowUpTime", &CONFIG_FOLLOW_UP_TIME, 11},
  };
  std::string text;
  for (const auto &c : strs)
    text += std::string(c.key) + "=value of " + c.key + "\n";
  for (const auto &c : ints)
    text += std::string(c.key) + "=" + std::to_string(c.value) + "\n";
  // Keys are case-sensitive, and keys outside the table are ignored.
  text += "dbhost=other\nTimeout=3\n";

  qo_load_config(conf(text).c_str());
  // The line dbhost=other comes after DBHost in the file, so a loader that ignored case would have
  // replaced the host, and this comparison would fail.
  for (const auto &c : strs)
    EXPECT_STREQ(*c.var, (std::string("value of ") + c.key).c_str()) << c.key;
  for (const auto &c : ints)
    EXPECT_EQ(*c.var, c.value) << c.key;
}

// Accepted limits stand beside the first value past them, as 1024 and 1025 for LogFileSize. The K
// suffix multiplies by 1024, so "1K" is stored as 1024 and must pass the same bounds. Text after
// the number, even in the form of a comment, makes the value wrong.
TEST_F(Settings, IntegerBounds)
{
  struct Case {
    const char *key;
    const char *value;
    int *var;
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
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Without this an accepted row could pass on the value of the row before: "1024" and "1K" both
    // expect 1024 in CONFIG_DBPORT.
    reset_settings();
    std::string path = conf(REQUIRED + c.key + "=" + c.value + "\n");
    if (c.stored == -1) {
      // A refused value ends the process with status 1, so the load runs in a child process whose
      // exit status and error output are checked. The settings of the test's own process stay as
      // the reset left them.
      EXPECT_EXIT(qo_load_config(path.c_str()), testing::ExitedWithCode(1),
                  complaints(PROG, {"wrong value of [" + std::string(c.key) + "] in config file [" + path + "], line 3"}));
    } else {
      // Runs in the test's own process: if a value listed as accepted were refused, the exit would
      // end the whole test program, not just this row.
      qo_load_config(path.c_str());
      EXPECT_EQ(*c.var, c.stored);
    }
  }
}

TEST_F(Settings, DefaultsOnlyForAbsentKeys)
{
  // A key given with nothing after the equals sign counts as present: it stores an empty text, and
  // the default is not filled in.
  qo_load_config(conf(REQUIRED + "DBHost=\nQoPidFile=\nLogType=\nQoSenderScript=\n").c_str());
  // The list copies the pointers, so it has to be built after the load. QoSenderScript has no
  // default, yet it too must be empty here and not null.
  for (char *s : {CONFIG_DBHOST, CONFIG_PID_FILE, CONFIG_LOG_TYPE_STR, CONFIG_SENDER_SCRIPT}) {
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
  }

  // The second load has to start from unset settings, not from the empty texts of the first.
  reset_settings();
  qo_load_config(conf(REQUIRED + "LogType=syslog\nDBHost=db1\n").c_str());
  EXPECT_STREQ(CONFIG_LOG_TYPE_STR, "syslog");
  EXPECT_STREQ(CONFIG_DBHOST, "db1");
}

// A key counts as missing when it is absent or written in another case, not when its value is
// empty. With both keys missing, as in the empty file, the complaint names DBName.
TEST_F(Settings, MandatoryKeys)
{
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
      EXPECT_STREQ(CONFIG_DBNAME, "");
      // The default still arrives when the mandatory values are empty.
      EXPECT_STREQ(CONFIG_DBHOST, "localhost");
    }
  }
}

// DebugLevel is set on both sides of the failing Include. The value 4 that remains shows that
// reading stops at that line, while the load returns -1 instead of exiting and still fills in
// defaults such as the log type.
TEST_F(Settings, FailedIncludeKeepsWhatWasReadAndGoesOn)
{
  std::string missing = dir + "/absent.conf";
  std::string path = conf(REQUIRED + "DebugLevel=4\nInclude=" + missing + "\nDebugLevel=1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(qo_load_config(path.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CONFIG_LOG_LEVEL, 4);
  EXPECT_STREQ(CONFIG_LOG_TYPE_STR, "file");
  // The process id differs from run to run, so it is taken out before the comparison.
  EXPECT_EQ(without_pid(err), complaint_lines(PROG, {missing + ": [2] No such file or directory\n"}));
}

// The listing of the settings in force: every key of the table once, in its order,
// the defaults filled in, unset texts told apart from empty ones, the password hidden.
TEST_F(Settings, ListingShowsEverySettingInForceAndHidesThePassword)
{
  // Covers three kinds of text at once: a password to be hidden, a schema that is set but empty,
  // printed as "DBSchema=", and settings left unset, printed as "is not set" lines.
  qo_load_config(conf(REQUIRED + "DBPassword=s3cret=x\nDBSchema=\nQoMonitorInterval=30\n").c_str());
  char *text = nullptr;
  size_t size = 0;
  // The stream writes into memory it allocates itself. text and size are reliable only once the
  // stream is flushed or closed, so fclose comes before they are read, and the buffer must be
  // freed here.
  FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  qo_print_settings(out);
  fclose(out);
  const std::string listing(text, size);
  free(text);

  // The whole text is compared, so a line that is missing, added or out of order fails the test.
  EXPECT_EQ(listing, "DBHost=localhost\n"
                     "DBName=x\n"
                     "DBSchema=\n"
                     "DBUser=y\n"
                     "DBPassword=*****\n"
                     "# DBSocket is not set\n"
                     "DBPort=0\n"
                     "DBTimeout=30\n"
                     "# DBSSLMode is not set\n"
                     "# DBSSLRootCert is not set\n"
                     "# DBPassFile is not set\n"
                     "DebugLevel=3\n"
                     "LogFileSize=1\n"
                     "# QoLogFile is not set\n"
                     "QoPidFile=/var/run/qorvane/qorv_monitor.pid\n"
                     "QoLoadShiftTime=0\n"
                     "QoRunShiftTime=0\n"
                     "QoMonitorInterval=30\n"
                     "# QoSenderScript is not set\n"
                     "QoSenderTimeout=60\n"
                     "QoSenderRetryTime=0\n"
                     "QoSenderParallel=1\n"
                     "# QoExecutionUser is not set\n"
                     "LogType=file\n"
                     "QoCatchUpTime=60\n"
                     "# QoStateFile is not set\n"

                     "# QoStatusFile is not set\n"
                     "# QoHAGroup is not set\n"
                     "QoCoreDump=0\n"
                     "QoName=m0\n"
                     "QoFollowUpTime=0\n");
}

// Without QoName the monitor is named after its configuration file, so that the
// instances of the template unit (/etc/qorvane/<instance>.conf) differ by themselves.
TEST_F(Settings, QoNameDefaultsToTheConfigurationFilesNameWithoutItsExtension)
{
  // Only the last extension is cut: "jobs.b.conf" gives "jobs.b". The dot that begins ".hidden"
  // starts no extension. An empty QoName falls back to the file's name, whereas an empty DBHost
  // stays empty.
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
    // Written directly and not through conf(), because the file's name is what is being tested.
    write_file(dir + "/" + c.file, REQUIRED + c.line);
    qo_load_config((dir + "/" + c.file).c_str());
    EXPECT_STREQ(CONFIG_QO_NAME, c.name) << c.file << " " << c.line;
  }
}

} // namespace
