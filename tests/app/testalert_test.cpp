// The test alert (--test-alert) of the built program: one run of the sender script
// with the test alert's seven arguments as the account a start runs as, its command,
// output and status shown, the exit status following the script's, and no file written.
#include <gtest/gtest.h>

#include <ctime>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/run.h"

namespace {

const std::string ZONE = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";

// The current minute as the test alert shows it, in the zone the program runs in.
std::string minute_now()
{
  setenv("TZ", ZONE.substr(3).c_str(), 1);
  tzset();
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y/%m/%d %H:%M", &tm);
  return text;
}

class TestAlert : public ::testing::Test {
protected:
  std::string dir;
  // The account the script runs as: a start by root switches to QoExecutionUser.
  std::string account;

  void SetUp() override
  {
    dir = make_temp_dir("testalert");
    if (geteuid() == 0) {
      account = "nobody";
    } else {
      const passwd *pw = getpwuid(geteuid());
      ASSERT_NE(pw, nullptr);
      account = pw->pw_name;
    }
    // The script records its argument count, its arguments one a line and its account,
    // then writes a line to each stream and ends with the status in its first word.
    write_file(dir + "/records", "", 0666);
    write_file(dir + "/sender",
               "#!/bin/sh\nstatus=$1; shift\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; id -un; } >> '" +
                   dir + "/records'\necho 'script output'\necho 'script error' >&2\nexit \"$status\"\n",
               0755);
  }
  void TearDown() override { remove_tree(dir); }

  // Runs --test-alert with a configuration whose every file lies in dir.
  run_result test_alert(const std::string &sender_line)
  {
    std::string text = "DBName=jobs\nDBUser=jobs\nDBPassword=s3cret\nQoPidFile=" + dir + "/monitor.pid\nQoLogFile=" +
                       dir + "/monitor.log\nQoStateFile=" + dir + "/monitor.state\nQoStatusFile=" + dir +
                       "/monitor.prom\nDebugLevel=4\n" + sender_line;
    if (geteuid() == 0)
      text += "QoExecutionUser=nobody\n";
    write_file(dir + "/monitor.conf", text, 0644);
    return run_program({QORV_BINARY, "--test-alert", "-c", dir + "/monitor.conf"}, 60, {ZONE});
  }

  void expect_nothing_written() const
  {
    for (const char *name : {"monitor.pid", "monitor.log", "monitor.state", "monitor.prom"})
      EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << name;
  }
};

TEST_F(TestAlert, TheScriptGetsTheSevenArgumentsAsTheStartAccountAndItsOutputIsShown)
{
  const std::string before = minute_now();
  // The script's first word is its own status: the dispatch's arguments follow it.
  const run_result r = test_alert("QoSenderScript=" + dir + "/sender 0\n");
  const std::string after = minute_now();
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  const std::vector<std::string> records = [&] {
    std::vector<std::string> lines;
    const std::string text = read_file(dir + "/records");
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }();
  ASSERT_EQ(records.size(), 9U) << read_file(dir + "/records");
  EXPECT_EQ(records[0], "7");
  const std::vector<std::string> fixed = {"[1]", "[QORV_TEST]", "[QORV_TEST]", "[QORV_TEST]", "[" + account + "]"};
  EXPECT_EQ(std::vector<std::string>(records.begin() + 1, records.begin() + 6), fixed);
  EXPECT_TRUE(records[6] == "[" + before + "]" || records[6] == "[" + after + "]") << records[6];
  EXPECT_EQ(records[7], "[]") << "the start time is empty";
  EXPECT_EQ(records[8], account);

  // The command as the dispatch builds it, then the script's output, then its status.
  const std::string cmd = dir + "/sender 0 '1' 'QORV_TEST' 'QORV_TEST' 'QORV_TEST' '" + account + "' '" +
                          records[6].substr(1, records[6].size() - 2) + "' ''";
  EXPECT_EQ(r.out, "Sending a test alert as user " + account + ": " + cmd +
                       "\nscript output\nThe sender script ended with status 0: the test alert was sent\n");
  EXPECT_EQ(r.err, "script error\n");
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  expect_nothing_written();
}

TEST_F(TestAlert, AFailingMissingOrHangingScriptEndsWithStatus1)
{
  struct Case {
    std::string sender_line;
    std::string last_line;
  } cases[] = {
      {"QoSenderScript=" + dir + "/sender 3\n", "The sender script ended with status 3: the test alert failed\n"},
      {"QoSenderScript=" + dir + "/no-such-script\n", "The sender script ended with status 127: the test alert failed\n"},
      {"QoSenderScript=sleep 30;\nQoSenderTimeout=1\n",
       "The sender script ran longer than QoSenderTimeout 1 seconds and was ended\n"},
      {"", "No test alert sent: QoSenderScript is not set in " + dir + "/monitor.conf\n"},
      {"QoSenderScript=\n", "No test alert sent: QoSenderScript is not set in " + dir + "/monitor.conf\n"},
  };
  for (const Case &c : cases) {
    const run_result r = test_alert(c.sender_line);
    EXPECT_EQ(r.status, 1) << c.sender_line << r.out << r.err;
    ASSERT_GE(r.out.size(), c.last_line.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.last_line.size()), c.last_line) << c.sender_line;
    expect_nothing_written();
  }
}

}  // namespace
