// The configuration check (-t) of the built program against the test cluster: the
// settings it prints, one line per problem, its exit status, and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/cfg_test_util.h"
#include "common/misc.h"
#include "db/db.h"
#include "service/group.h"
#include "settings/settings.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/tcp_proxy.h"

namespace {

using strings = std::vector<std::string>;

// The name that opens each line of the program's standard error; the tests put it at the head of
// every complaint they expect.
const std::string PROG = "qorv_monitor";
// The tests share this database, so a test that needs a damaged schema makes a database of its own
// instead of changing this one.
const char GOOD_DB[] = "check_good";
const char TABLES[] = "qo_parameter_table, qo_schedule_control_table, qo_schedule_detail_table, "
                      "qo_schedule_jobnet_table, qo_calendar_control_table, qo_calendar_detail_table, "
                      "qo_jobnet_control_table, qo_run_jobnet_summary_table";
// A role that may read seven of the eight tables of the good database.
const char ROLE[] = "qorv_check_reader";
const char ROLE_PASSWORD[] = "r3ader-secret";


// Counts the places where part begins in text. The search moves on by one character, so matches
// may overlap: in "\n# K is not set\n# K is not set\n" the two matches of "\n# K is not set\n"
// share the middle newline, and the result is 2. A step of the whole length of part would give 1
// and hide a repeated line.
int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

// Asks for the effective user, the one whose rights count. config() uses it to add an account
// line, and the account test to decide whether it can run.
bool as_root()
{
  return geteuid() == 0;
}

// Gives each test a directory of its own and a way to run the built program on a configuration
// text. A test builds the text with config(), hands it to check(), and compares the exit status
// and the two output streams. The databases and the role are made once for the whole suite.
class ConfigCheck : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    pg_cluster();
    pg_create_db(GOOD_DB);
    pg_create_db("check_no_calendar");
    // This database has every table but one, for the case of a missing table.
    pg_psql("check_no_calendar", "DROP TABLE qo_calendar_detail_table;");
    // Roles belong to the whole PostgreSQL cluster, not to one database, so one left from an
    // earlier run would make CREATE ROLE fail without the DROP. The GRANT covers all eight tables
    // and the REVOKE then takes one back, which leaves the role with seven.
    pg_psql(GOOD_DB, std::string("DROP ROLE IF EXISTS ") + ROLE + "; CREATE ROLE " + ROLE + " LOGIN PASSWORD '" +
                         ROLE_PASSWORD + "'; GRANT SELECT ON " + TABLES + " TO " + ROLE + "; REVOKE SELECT ON " +
                         "qo_jobnet_control_table FROM " + ROLE + ";");
  }

  void SetUp() override
  {
    dir = make_temp_dir("cfgcheck");
    script = dir + "/sender";
    // The mode lets other accounts run the script: as root, the check looks at it as user nobody.
    write_file(script, "#!/bin/sh\nexit 0\n", 0755);
  }
  void TearDown() override { remove_tree(dir); }

  // The database lines, the files a start would write (all in dir), the account as
  // root, then extra.
  std::string config(const std::string &extra, const std::string &db_lines = pg_config_lines(GOOD_DB))
  {
    // db_lines must end with a newline, since QoPidFile follows it directly. extra goes last, and
    // tests depend on that: one works out line numbers from the end of the text, and others give a
    // key a second time and expect the complaint about the later value.
    std::string text = db_lines + "QoPidFile=" + dir + "/monitor.pid\nQoLogFile=" + dir +
                       "/monitor.log\nQoStatusFile=" + dir + "/monitor.prom\n";
    if (as_root())
      text += "QoExecutionUser=nobody\n";
    return text + extra;
  }

  // Writes the same file on every call, so a test can check several texts one after another, and
  // conf_path() names the file that the complaints speak of.
  run_result check(const std::string &text)
  {
    const std::string path = dir + "/monitor.conf";
    write_file(path, text, 0644);
    return run_program({QORV_BINARY, "-t", "-c", path}, 60);
  }

  std::string conf_path() const { return dir + "/monitor.conf"; }

  std::string dir, script;
};

TEST_F(ConfigCheck, AGoodConfigurationPassesAndLeavesNothingBehind)
{
  const pg_cluster_info &c = pg_cluster();
  // The setting carries options after the script's path, one of them quoted with a space. Only the
  // first word is a file to look for, while the listing must show the whole text as it was given.
  const run_result r = check(config("LogType=console\nQoSenderScript=" + script + " --to 'ops team'\n"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The settings in force, defaults included, the password hidden.
  for (const std::string &line :
       {"# Settings in force, read from " + conf_path(), std::string("DBHost=127.0.0.1"),
        "DBPort=" + std::to_string(c.port), std::string("DBPassword=*****"), std::string("QoMonitorInterval=60"),
        std::string("LogType=console"), "QoSenderScript=" + script + " --to 'ops team'",
        std::string("# DBSocket is not set"), std::string("Configuration check passed")})
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  // Every key of the settings table, once.
  for (const cfg_param *p = qo_settings_table(); p->key != nullptr; p++) {
    // A key is listed either with its value or as not set, so the two counts must add up to 1: 0
    // means that it was left out, 2 that it was shown twice. The leading newline keeps a key from
    // matching the tail of a longer one.
    const std::string key = p->key;
    EXPECT_EQ(count_of(r.out, "\n" + key + "=") + count_of(r.out, "\n# " + key + " is not set\n"), 1) << key;
  }
  EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;
  // 27 is the length of "Configuration check passed" with its newline, so this holds only if the
  // verdict is the very last line.
  EXPECT_EQ(r.out.substr(r.out.size() - 27), "Configuration check passed\n");
  EXPECT_EQ(count_of(r.out, "Index missing"), 0) << r.out;

  // Long form, and a command the shell finds in PATH.
  const std::string path = conf_path();
  write_file(path, config("QoSenderScript=logger -t qorv-alert --\n"), 0644);
  const run_result again = run_program({QORV_BINARY, "--test-config", "--config", path}, 60);
  EXPECT_EQ(again.status, 0) << again.out << again.err;

  // config() names all three files as the ones a start would write, so any that exists now was
  // made by the check.
  for (const char *file : {"/monitor.pid", "/monitor.log", "/monitor.prom"})
    EXPECT_NE(access((dir + file).c_str(), F_OK), 0) << file << " was written";
}

// The check reports the group and who holds its lock, and never takes it itself.
TEST_F(ConfigCheck, AGroupIsReportedWithTheMonitorThatHoldsItsLock)
{
  // The group name holds a space, which must reach the report as part of the name.
  const std::string text = config("QoHAGroup=g check\n");
  run_result r = check(text);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nMonitor group 'g check': no monitor holds the group's lock (none is active)\n"),
            std::string::npos)
      << r.out;

  // This process joins the group and becomes its active monitor.
  pg_use_db(GOOD_DB);
  // Must be the same name as in the configuration text, or the program would look at another
  // group. The copy comes from the heap because free() releases it at the end of the test.
  CONFIG_HA_GROUP = mrl_strdup(nullptr, "g check");
  ASSERT_EQ(DBconnect(2), MRL_DB_OK);
  qo_group_start();
  ASSERT_TRUE(qo_group_begin_cycle(time(nullptr), time(nullptr)));
  // Runs while this process still has its database session open: the client address, application
  // name and role expected below are those of this session, not of the program being checked.
  r = check(text);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nMonitor group 'g check': the active monitor holds the group's lock: server process "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", client 127.0.0.1, application_name 'qorv_monitor L=0 S=0 g check', role '" +
                       pg_cluster().user + "'\n"),
            std::string::npos)
      << r.out;
  DBclose();
  free(CONFIG_HA_GROUP);
  // The setting is global to the test process, and later tests must not find a pointer to freed
  // memory in it.
  CONFIG_HA_GROUP = nullptr;
}

TEST_F(ConfigCheck, TyposAreProblemsWithTheirFileAndLine)
{
  const std::string inc = dir + "/more.conf";
  write_file(inc, "# more\nDebugLevel=4\nQoSenderScirpt=/bin/true\n");
  const std::string text = config("QoMonitorIntreval=5\nLogType=consol\nInclude=" + inc + "\ndbname=x\n");
  const int lines_before = static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 4;
  const run_result r = check(text);
  EXPECT_EQ(r.status, 1);
  const std::string conf = conf_path();
  // The whole of standard error is compared, so order and number count too. Unknown keys come in
  // reading order, with the included file's complaint at the place of its Include line. The wrong
  // LogType value comes after them although it stands second in the text. dbname shows that the
  // case of a key matters.
  EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {
      "unknown parameter [QoMonitorIntreval] in config file [" + conf + "], line " + std::to_string(lines_before + 1),
      "unknown parameter [QoSenderScirpt] in config file [" + inc + "], line 3",
      "unknown parameter [dbname] in config file [" + conf + "], line " + std::to_string(lines_before + 4),
      "LogType [consol] is none of file, system and console: the log goes where \"file\" sends it",
  }));
  // What is known is still read and shown.
  EXPECT_NE(r.out.find("\nDebugLevel=4\n"), std::string::npos) << r.out;
  // Three unknown keys and one wrong value, added up over both files.
  EXPECT_NE(r.out.find("\nConfiguration check failed: 4 problems\n"), std::string::npos) << r.out;
}

TEST_F(ConfigCheck, EachDatabaseProblemIsOneLine)
{
  const pg_cluster_info &c = pg_cluster();
  // Logs in as the restricted role to the good database, so that the tables are all there and only
  // the right to read one is missing.
  const std::string role_lines = "DBHost=" + c.host + "\nDBPort=" + std::to_string(c.port) + "\nDBName=" + GOOD_DB +
                                 "\nDBUser=" + ROLE + "\nDBPassword=" + ROLE_PASSWORD + "\n";
  struct Case {
    const char *what;
    std::string db_lines;
    std::string complaint;
  } cases[] = {
      {"a table missing", pg_config_lines("check_no_calendar"),
       "table [qo_calendar_detail_table] is not in database [check_no_calendar] (or not in the search path of user [" +
           c.user + "])"},
      {"a right missing", role_lines,
       std::string("table [qo_jobnet_control_table] cannot be read by user [") + ROLE + "]: it lacks the SELECT right"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const run_result r = check(config("", k.db_lines));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {k.complaint}));
    EXPECT_NE(r.out.find("\nConfiguration check failed: 1 problem\n"), std::string::npos) << r.out;
  }

  // A wrong password and a server that is not there: the client library's reason, on one line.
  struct Refused {
    std::string db_lines;
    // Only a part of the client library's message, as the text around it is not the program's own.
    std::string reason;
  } refused[] = {
      {"DBHost=127.0.0.1\nDBPort=" + std::to_string(free_loopback_port()) + "\nDBName=x\nDBUser=y\n", "Connection refused"},
      {"DBHost=" + c.host + "\nDBPort=" + std::to_string(c.port) + "\nDBName=" + GOOD_DB + "\nDBUser=" + ROLE +
           "\nDBPassword=Wr0ng-Passw0rd\n",
       std::string("password authentication failed for user \"") + ROLE + "\""},
  };
  for (const Refused &k : refused) {
    SCOPED_TRACE(k.reason);
    const run_result r = check(config("", k.db_lines));
    EXPECT_EQ(r.status, 1);
    const std::string err = without_pid(r.err);
    const std::string head = PROG + " [PID]: cannot connect to database [";
    // rfind() with position 0 can match only at the very start, so this asks whether err begins
    // with head.
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(k.reason), std::string::npos) << err;
    EXPECT_EQ(err.find("Wr0ng-Passw0rd"), std::string::npos) << "the password was shown: " << err;
  }
}

// An index the checks rely on that the job database lacks is named, one line each,
// by what it leads with, whatever the names; the check still passes.
TEST_F(ConfigCheck, MissingIndexesOfTheChecksAreNamedWithoutFailingTheCheck)
{
  const std::string db = "check_no_index";
  pg_create_db(db);
  // Three indexes go, but only two are reported. other_name leads with boot_time and so stands in
  // for the dropped one under another name. partial_elsewhere leads with scheduled_time, but its
  // WHERE leaves out runs of other types, so it replaces neither of the other two.
  pg_psql(db, "DROP INDEX qo_run_jobnet_summary_time_idx, qo_run_jobnet_summary_odd_time_idx,"
              " qo_schedule_detail_boot_idx;"
              " CREATE INDEX other_name ON qo_schedule_detail_table (boot_time);"
              " CREATE INDEX partial_elsewhere ON qo_run_jobnet_summary_table (scheduled_time) WHERE run_type = 0;");
  const run_result r = check(config("", pg_config_lines(db)));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "Index missing: "), 2) << r.out;
  // The comma right after "(scheduled_time)" tells this line from the next one expected, where
  // WHERE follows.
  EXPECT_NE(r.out.find("Index missing: table qo_run_jobnet_summary_table has no index that leads with (scheduled_time),"
                       " which serves the runs of the minutes and of the start window: each poll reads the whole table"
                       " (see 20_job_indexes.sql)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Index missing: table qo_run_jobnet_summary_table has no index that leads with (scheduled_time)"
                       " WHERE scheduled_time::text !~ '^[0-9]*$', which serves the runs whose scheduled time is not"
                       " all digits"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nConfiguration check passed\n"), std::string::npos) << r.out;
}

// A session dropped or silent right after its login, during its set-up: one
// problem and status 1 within DBTimeout and a margin, not a wait for ever.
TEST_F(ConfigCheck, ASessionLostDuringItsSetUpIsOneProblem)
{
  const pg_cluster_info &c = pg_cluster();
  // Stands between the program and the real server, so that the login itself succeeds and the
  // session can be lost just after it.
  tcp_proxy proxy(c.host, c.port);
  const std::string lines = "DBHost=127.0.0.1\nDBPort=" + std::to_string(proxy.port()) + "\nDBName=" + GOOD_DB +
                            "\nDBUser=" + c.user + "\nDBPassword=" + c.password + "\nDBTimeout=2\n";
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent after the login" : "closed after the login");
    proxy.after_login(silent);
    const auto began = std::chrono::steady_clock::now();
    const run_result r = check(config("", lines));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string err = without_pid(r.err);
    const std::string head = PROG + " [PID]: cannot connect to database [" + GOOD_DB + "] on [127.0.0.1] as user [" +
                             c.user + "]: the session was lost during its set-up: ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Only a silent server makes the program wait until its own limit, so only this case has a
    // reason with a time in it: 4 seconds, twice the DBTimeout of 2.
    if (silent) {
      EXPECT_NE(err.find("no answer from the server for 4 seconds (DBTimeout 2)"), std::string::npos) << err;
    }
    EXPECT_NE(r.out.find("\nConfiguration check failed: 1 problem\n"), std::string::npos) << r.out;
    // Twice the DBTimeout of 2 seconds and a margin of 10 for a slow machine, 14 seconds in all.
    EXPECT_LT(took, 2 * 2 + 10);
  }
}

TEST_F(ConfigCheck, TheSenderScriptMustBeAnExecutableFile)
{
  write_file(dir + "/plain", "#!/bin/sh\n", 0644);
  // A directory with mode 0755 has its execute bits set, so a test of that permission alone would
  // let it pass as a script.
  mkdir((dir + "/folder").c_str(), 0755);
  struct Case {
    std::string command;
    std::string complaint;
  } cases[] = {
      {dir + "/plain arg", "sender script [" + dir + "/plain] is not executable: [13] Permission denied"},
      {dir + "/absent", "sender script [" + dir + "/absent] is not there: [2] No such file or directory"},
      {dir + "/folder", "sender script [" + dir + "/folder] is not a regular file"},
      {"qorv-no-such-command --x", "sender script [qorv-no-such-command] is not found in PATH"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.command);
    const run_result r = check(config("QoSenderScript=" + k.command + "\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {k.complaint}));
  }
  // Empty: no sender, nothing to check.
  EXPECT_EQ(check(config("QoSenderScript=\n")).status, 0);
}

// The quiet windows: each line that is no window is a problem; the windows in force
// now and the next ones are listed.
TEST_F(ConfigCheck, TheQuietFileIsCheckedAndItsWindowsListed)
{
  const std::string quiet = dir + "/quiet";
  // Rounded down to a whole minute, as the file and the listing show no seconds: 125 becomes 120.
  const time_t minute = time(nullptr) / 60 * 60;
  auto shown = [](time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &tm);
    return std::string(text);
  };
  // The file wants a T where the listing has a space, at index 10, just after the ten characters
  // of the date: "2024-01-15 10:00" becomes "2024-01-15T10:00".
  auto file_time = [&](time_t t) {
    std::string text = shown(t);
    text[10] = 'T';
    return text;
  };
  write_file(quiet, "from=" + file_time(minute - 3600) + " until=" + file_time(minute + 3600) +
                        " jobnet=PAY* reason=payroll upgrade\n# a comment\nfrom=" + file_time(minute) +
                        " until=x\nfrom=" + file_time(minute + 7200) + " until=" + file_time(minute + 10800) + "\n");
  run_result r = check(config("QoQuietFile=" + quiet + "\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_pid(r.err),
            complaint_lines(PROG, {"quiet file [" + quiet + "], line 3: until= \"x\" is not a local time YYYY-MM-DDTHH:MM"}));
  // The bad line is not counted, which leaves 2 windows, yet the line numbers stay those of the
  // file, comment included. A window without jobnet= is shown as holding for every jobnet.
  const std::string listing = "# Quiet windows read from " + quiet + ": 2\n# In force now: line 1, " +
                              shown(minute - 3600) + " to " + shown(minute + 3600) +
                              ", jobnets PAY*, reason: payroll upgrade\n# Next: line 4, " + shown(minute + 7200) + " to " +
                              shown(minute + 10800) + ", every jobnet\n";
  EXPECT_NE(r.out.find(listing), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Configuration check failed: 1 problem\n"), std::string::npos) << r.out;

  r = check(config("QoQuietFile=" + dir + "/absent\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {"cannot read the quiet file [" + dir +
                                                           "/absent]: [2] No such file or directory"}));
}

// Started by root, a start runs as QoExecutionUser, and so does the check.
TEST_F(ConfigCheck, AsRootItChecksAsTheAccountAStartRunsAs)
{
  if (!as_root())
    GTEST_SKIP() << "only root switches accounts";
  write_file(script, "#!/bin/sh\nexit 0\n", 0700);  // root's own: nobody may not run it
  run_result r = check(config("QoSenderScript=" + script + "\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {"sender script [" + script + "] is not executable: [13] Permission denied"}));
  EXPECT_NE(r.out.find("\nChecking as user nobody, as a start by root runs\n"), std::string::npos) << r.out;

  // config() has already named nobody; this later line is the one that counts. The check goes on
  // as root after the complaint, and the script is no problem for root, so there is one complaint
  // only.
  r = check(config("QoExecutionUser=qorv-no-such-account\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(without_pid(r.err), complaint_lines(PROG, {"user [qorv-no-such-account] of QoExecutionUser does not exist: a start by "
                                       "root would fail; checking as root"}));
}

TEST_F(ConfigCheck, AFatalErrorEndsTheCheckAsItEndsAStart)
{
  // A second DBPort after the good one. Unlike an unknown key, a value refused here stops the
  // program while it reads the file, so neither the settings nor a count of problems is printed.
  const run_result r = check(config("DBPort=80\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("wrong value of [DBPort] in config file [" + conf_path() + "]"), std::string::npos) << r.err;
}

}  // namespace
