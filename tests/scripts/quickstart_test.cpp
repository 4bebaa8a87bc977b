// The README's quick start, run in its bounded form against the built program:
// a throwaway cluster, the demo job system, both alerts through the demo sender,
// then an orderly stop that leaves nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <cctype>
#include <cstring>
#include <unistd.h>

#include <string>
#include <vector>

#include "alerts/sender.h"
#include "support/account.h"
#include "support/run.h"
#include "support/wait.h"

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

// Whether text has the shape of a displayed minute, e.g. 2024/01/15 10:00.
bool is_display_minute(const std::string &text)
{
  const std::string shape = "dddd/dd/dd dd:dd";
  if (text.size() != shape.size())
    return false;
  for (size_t i = 0; i < shape.size(); i++)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  return true;
}

// Checks the block the demo sender printed for one alert: its heading line,
// then the seven arguments in order (the scheduled time by its shape).
void expect_sender_block(const std::string &out, const std::string &heading, const std::vector<std::string> &args)
{
  static const char *const labels[] = {"calendar id:    ", "schedule id:    ", "jobnet id:      ",
                                       "user name:      ", "scheduled time: ", "start time:     "};
  size_t at = out.find(">> sender: " + heading + "\n");
  ASSERT_NE(at, std::string::npos) << "no sender output for " << heading << " in:\n" << out;
  at = out.find('\n', at) + 1;
  for (size_t i = 0; i < 6; i++) {
    size_t eol = out.find('\n', at);
    std::string line = out.substr(at, eol - at);
    std::string prefix = std::string(">>   ") + labels[i] + "[";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << heading << ": " << line;
    ASSERT_EQ(line.back(), ']') << heading << ": " << line;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (args[i] == "<minute>")
      EXPECT_TRUE(is_display_minute(value)) << heading << ": " << line;
    else
      EXPECT_EQ(value, args[i]) << heading << ": " << labels[i];
    at = eol + 1;
  }
}

size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// Runs the bounded quick start script with the program binary (prefixed by
// prefix, e.g. to switch accounts) and checks what an operator would see and
// what must be gone afterwards.
void run_and_check(const std::vector<std::string> &prefix, const std::string &binary = QORV_BINARY,
                   const std::string &script = quickstart)
{
  std::vector<std::string> argv = prefix;
  argv.push_back("/usr/bin/env");
  argv.push_back("QORV_BINARY=" + binary);
  for (const auto &a : {script, std::string("--exit-after-alerts"), std::string("--interval"), std::string("2"),
                        std::string("--timeout"), std::string("120")})
    argv.push_back(a);
  run_result r = run_program(argv, 240);
  std::string all = r.out + r.err;
  ASSERT_EQ(r.status, 0) << all;

  // The demo sender printed both alerts, each with its seven arguments
  // (the first, the alert id, is in the heading).
  expect_sender_block(r.out, "alert 1 (jobnet not loaded)",
                      {"CAL_DAILY", "SCH_BACKUP", "JN_BACKUP", "alice", "<minute>", ""});
  expect_sender_block(r.out, "alert 2 (run not started)",
                      {"CAL_DAILY", "SCH_REPORT", "JN_REPORT", "bob", "<minute>", "0"});
  EXPECT_NE(r.out.find("[QOMONITOR200001] In qo_sender() jobnet_id 'JN_BACKUP'"), std::string::npos) << all;
  EXPECT_NE(r.out.find("[QOMONITOR200002] In qo_sender() jobnet_id 'JN_REPORT'"), std::string::npos) << all;

  // The configuration is shown, its password hidden.
  EXPECT_EQ(count_of(all, "DBPassword="), 1u) << all;
  EXPECT_EQ(count_of(all, "DBPassword=(hidden)\n"), 1u) << all;

  // The workspace, and with it the cluster, is gone.
  size_t ws = r.out.find("workspace: ");
  ASSERT_NE(ws, std::string::npos) << all;
  ws += strlen("workspace: ");
  std::string dir = r.out.substr(ws, r.out.find('\n', ws) - ws);
  ASSERT_EQ(dir.rfind("/", 0), 0u) << dir;
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " was left behind";
  // The script waits for the monitor's main process; its worker, told to end
  // then, ends its sender script within the sender's kill wait.
  wait_for(qo_sender_kill_wait, [&] { return processes_mentioning(dir).empty(); });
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
  // The account runs copies of the program, the script and the schema it loads
  // (the script finds it next to itself), laid out as in the tree.
  struct temp_tree {
    std::string path = make_temp_dir("quickstart-tree");
    ~temp_tree() { remove_tree(path); }
  } copies;
  const std::string &tree = copies.path;
  const std::string binary = copy_for_account(QORV_BINARY, tree);
  ASSERT_EQ(mkdir((tree + "/scripts").c_str(), 0755), 0);
  const std::string script = copy_for_account(quickstart, tree + "/scripts");
  copy_for_account(QORV_SOURCE_DIR "/schema", tree);
  run_and_check({"/usr/sbin/runuser", "-u", "nobody", "--"}, binary, script);
}

}  // namespace
