// Shell commands as children: arguments passed whole, process groups ended whole, and
// the stop's closing of starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/child.h"
#include "common/idle.h"
#include "support/run.h"
#include "support/wait.h"

namespace {

class Child : public ::testing::Test {
protected:
  void SetUp() override { dir = make_temp_dir("common-child"); }
  void TearDown() override { remove_tree(dir); }
  std::string dir;
};

// True while pid is a live process (not gone, not a zombie waiting for whoever took it).
bool alive(pid_t pid)
{
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits for path to hold a line, which a command started just before writes at once; its text.
std::string wait_for_line(const std::string &path)
{
  std::string text;
  return wait_for(0, [&] { return (text = read_file(path)).find('\n') != std::string::npos; }) ? text : "";
}

double cpu_seconds_of_thread()
{
  rusage use {};
  getrusage(RUSAGE_THREAD, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

TEST_F(Child, ArgumentsReachTheCommandWholeWhateverTheirLength)
{
  std::string big;
  // Near the system's limit of 128 KiB for one argument.
  for (int i = 0; i < 16000; i++)
    big += "'\"$(x) ";
  const std::vector<std::string> args = {big, "", "a b", "'", "\\"};
  std::vector<const char *> argv;
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  const std::string out = dir + "/args";
  const std::string command = "printf '%s\\0' \"$#\" \"$@\" > '" + out + "'";
  const pid_t pid = mrl_shell_start(command.c_str(), argv);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(mrl_child_reap(pid), 0);
  std::string expected = "5";
  expected += '\0';
  for (const std::string &a : args)
    expected += a + '\0';
  EXPECT_TRUE(read_file(out) == expected) << read_file(out).substr(0, 200);

  // Beyond that limit the call does not start, and says why.
  const std::string too_big(200000, 'x');
  const char *const one[] = {too_big.c_str()};
  EXPECT_EQ(mrl_shell_start("true", one), -1);
  EXPECT_EQ(errno, E2BIG);
}

TEST_F(Child, AGroupWhoseMemberLingersAfterItsLeaderGetsItsGraceThenSigkillWithoutABusyWait)
{
  // The leader ends on SIGTERM; a member of its group takes no notice of it.
  const std::string member = dir + "/member";
  const std::string command =
      "sh -c 'trap \"\" TERM; echo $$ > \"$1\"; exec sleep 300' sh '" + member + "' & wait";
  const pid_t pid = mrl_shell_start(command.c_str());
  ASSERT_GT(pid, 0);
  const std::string line = wait_for_line(member);
  ASSERT_FALSE(line.empty());
  const pid_t lingering = atoi(line.c_str());

  const int grace = 3;
  const double cpu_before = cpu_seconds_of_thread();
  const int64_t started = mrl_monotonic_ns();
  const int status = mrl_group_end(pid, grace);
  const double took = static_cast<double>(mrl_monotonic_ns() - started) / 1e9;
  const double cpu = cpu_seconds_of_thread() - cpu_before;

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_GE(took, grace) << "the member's grace was cut short";
  EXPECT_LT(took, grace + 20);
  // Killed, it is gone at once (a wait, for a busy machine).
  EXPECT_TRUE(wait_for(0, [&] { return !alive(lingering); })) << "the member outlived the SIGKILL of its group";
  // Watching the group for its grace costs a few system calls every 50 ms, not a
  // look at every process of the machine each time.
  EXPECT_LT(cpu, 0.05) << cpu << " s of CPU while the group was ended";
}

TEST_F(Child, AGroupThatEndsOnSigtermIsNotWaitedForUntilTheDeadline)
{
  const pid_t pid = mrl_shell_start("sleep 300 & sleep 300 & wait");
  ASSERT_GT(pid, 0);
  usleep(100000);  // a moment for the shell to start both (the group ends whether they run yet or not)
  const int64_t started = mrl_monotonic_ns();
  const int status = mrl_group_end(pid, 60);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_LT(static_cast<double>(mrl_monotonic_ns() - started) / 1e9, 30.0);
  EXPECT_EQ(kill(-pid, 0), -1) << "something of the group is left";
}

TEST_F(Child, AfterTheStopClosedStartsEveryCallStartedIsInItsSlotAndNoneStartsAnyMore)
{
  // In a process of its own: closing is for good.
  const pid_t tester = fork();
  if (tester == 0) {
    static std::atomic<pid_t> slots[4096];
    std::vector<pid_t> started;
    int last_errno = 0;
    std::thread starter([&] {
      for (std::atomic<pid_t> &slot : slots) {
        const pid_t pid = mrl_shell_start("exec sleep 30", {}, -1, -1, &slot);
        if (pid == -1) {
          last_errno = errno;
          return;
        }
        started.push_back(pid);
      }
    });
    usleep(300000);  // a moment into the starts, not a wait: the close meets them as it may
    mrl_children_close();
    // What a stop's handler sees now.
    std::vector<pid_t> seen;
    for (std::atomic<pid_t> &slot : slots)
      if (slot.load() > 0)
        seen.push_back(slot.load());
    starter.join();
    int code = 0;
    if (started.empty() || last_errno != ECANCELED)
      code |= 1;
    if (seen != started)
      code |= 2;
    if (mrl_shell_start("true") != -1 || errno != ECANCELED)
      code |= 4;
    mrl_groups_end_now(started.data(), static_cast<int>(started.size()), 0);
    _exit(code);
  }
  ASSERT_GT(tester, 0);
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the starts did not end with ECANCELED";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a call started before the close was not in its slot";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "a start after the close went ahead";
}

}  // namespace
