// The README's quick start, run in its bounded form against the built program:
// a throwaway cluster, the demo job system, both alerts through the demo sender,
// then an orderly stop that leaves nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

const std::string quickstart = std::string(QORV_SOURCE_DIR) + "/scripts/quickstart";

// Processes whose command line mentions text.
std::vector<std::string> processes_mentioning(const std::string &text)
{
  std::vector<std::string> found;
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return found;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9')
      continue;
    std::string cmdline = read_file(std::string("/proc/") + e->d_name + "/cmdline");
    for (auto &c : cmdline)
      if (c == '\0')
        c = ' ';
    if (cmdline.find(text) != std::string::npos)
      found.push_back(std::string(e->d_name) + ": " + cmdline);
  }
  closedir(d);
  return found;
}

// Runs the bounded quick start (prefixed by prefix, e.g. to switch accounts)
// and checks what an operator would see and what must be gone afterwards.
void run_and_check(const std::vector<std::string> &prefix)
{
  std::vector<std::string> argv = prefix;
  for (const char *a : {"/usr/bin/env", "QORV_BINARY=" QORV_BINARY})
    argv.push_back(a);
  for (const auto &a : {quickstart, std::string("--exit-after-alerts"), std::string("--interval"), std::string("2"),
                        std::string("--timeout"), std::string("120")})
    argv.push_back(a);
  run_result r = run_program(argv, 240);
  std::string all = r.out + r.err;
  ASSERT_EQ(r.status, 0) << all;

  // The demo sender printed both alerts, each with its seven arguments.
  std::regex alert1(">> sender: alert 1 \\(jobnet not loaded\\)\n"
                    ">>   calendar id:    \\[CAL_DAILY\\]\n"
                    ">>   schedule id:    \\[SCH_BACKUP\\]\n"
                    ">>   jobnet id:      \\[JN_BACKUP\\]\n"
                    ">>   user name:      \\[alice\\]\n"
                    ">>   scheduled time: \\[\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d\\]\n"
                    ">>   start time:     \\[\\]\n");
  std::regex alert2(">> sender: alert 2 \\(run not started\\)\n"
                    ">>   calendar id:    \\[CAL_DAILY\\]\n"
                    ">>   schedule id:    \\[SCH_REPORT\\]\n"
                    ">>   jobnet id:      \\[JN_REPORT\\]\n"
                    ">>   user name:      \\[bob\\]\n"
                    ">>   scheduled time: \\[\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d\\]\n"
                    ">>   start time:     \\[0\\]\n");
  EXPECT_TRUE(std::regex_search(r.out, alert1)) << all;
  EXPECT_TRUE(std::regex_search(r.out, alert2)) << all;
  EXPECT_NE(r.out.find("[QOMONITOR200001] In qo_sender() jobnet_id 'JN_BACKUP'"), std::string::npos) << all;
  EXPECT_NE(r.out.find("[QOMONITOR200002] In qo_sender() jobnet_id 'JN_REPORT'"), std::string::npos) << all;
  // The configuration is shown, its password hidden.
  std::regex any_password("DBPassword=[^\n]*");
  auto shown = std::distance(std::sregex_iterator(all.begin(), all.end(), any_password), std::sregex_iterator());
  EXPECT_EQ(shown, 1);
  EXPECT_NE(all.find("DBPassword=(hidden)\n"), std::string::npos) << all;

  // The workspace, and with it the cluster, is gone.
  std::smatch ws;
  ASSERT_TRUE(std::regex_search(r.out, ws, std::regex("workspace: (/[^\n]+)\n")));
  std::string dir = ws[1].str();
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " was left behind";
  EXPECT_EQ(processes_mentioning(dir), std::vector<std::string>{});
}

TEST(Quickstart, RaisesBothAlertsAndCleansUp)
{
  run_and_check({});
}

// As root the test above covers the root path (server as postgres, monitor as
// nobody); this one covers an ordinary user's run.
TEST(Quickstart, RunsAsAnOrdinaryUser)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "already an ordinary user in the test above";
  std::vector<std::string> as_nobody = {"/usr/sbin/runuser", "-u", "nobody", "--"};
  std::vector<std::string> probe = as_nobody;
  for (const auto &a : {std::string("/usr/bin/test"), std::string("-x"), std::string(QORV_BINARY), std::string("-a"),
                        std::string("-r"), quickstart})
    probe.push_back(a);
  if (run_program(probe, 30).status != 0)
    GTEST_SKIP() << "nobody cannot reach the program or the script in this tree";
  run_and_check(as_nobody);
}

}  // namespace
