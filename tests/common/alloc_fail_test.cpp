// Guarded allocation against a C library allocator that fails or is watched: the program is
// linked with --wrap for malloc, calloc, realloc, strdup and free.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/misc.h"
#include "common/str.h"

extern "C" {
// Stands between the guarded allocation functions and the C allocator: with the linker's --wrap,
// calls to malloc and its kin land in the __wrap_ functions, which refuse them, record them or
// pass them on to the __real_ ones. Two flags steer this. The failing tests raise theirs in a
// child process that exits, so it is never lowered; the watching test raises its own only around
// the calls it examines, then compares the recorded events.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *old, size_t size);
char *__real_strdup(const char *text);
void __real_free(void *p);
}

// While failing is set, every allocation fails and is counted.
static bool failing = false;
// Still 0 when a death test's child starts, so the number reported belongs to one guarded call.
static int failed_calls = 0;
// While watching is set, frees and copies are recorded in order.
static bool watching = false;
static std::vector<std::string> events;

static void *refuse()
{
  failed_calls++;
  return nullptr;
}

extern "C" {
void *__wrap_malloc(size_t size)
{
  return failing ? refuse() : __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size)
{
  return failing ? refuse() : __real_calloc(count, size);
}

void *__wrap_realloc(void *old, size_t size)
{
  return failing ? refuse() : __real_realloc(old, size);
}

char *__wrap_strdup(const char *text)
{
  if (watching)
    events.push_back(std::string("strdup ") + text);
  return failing ? static_cast<char *>(refuse()) : __real_strdup(text);
}

void __wrap_free(void *p)
{
  // Freeing null has no effect and is no event. The address is noted before the block is given
  // back.
  if (watching && p != nullptr)
    events.push_back("free " + std::to_string(reinterpret_cast<uintptr_t>(p)));
  __real_free(p);
}
}

static void report_attempts()
{
  fprintf(stderr, "attempts: %d\n", failed_calls);
}

// Runs call with every allocation failing; what the exit handlers see is reported too.
static void fail_all(const std::function<void()> &call)
{
  progname = "alloc_fail_test";
  // The guarded call leaves through exit, which runs this handler, so the count follows the
  // critical line.
  atexit(report_attempts);
  failing = true;
  call();
}

TEST(MrlAllocFailing, TenAttemptsThenCriticalLineAndExit255)
{
  // The message names the caller's file and line, so a row's __LINE__ must stay on the same source
  // line as its call. The byte counts are what reaches the allocator: 3 * 5 = 15 for calloc, 4
  // characters and the terminator for "abcd".
  struct Case {
    const char *what;
    int line;
    std::function<void()> call;
    const char *bytes;
  } cases[] = {
      {"mrl_malloc", __LINE__, [] { (void)mrl_malloc(nullptr, 100); }, "100"},
      {"mrl_malloc", __LINE__, [] { (void)mrl_malloc(nullptr, (size_t{1} << 32) + 5); }, "5"},
      {"mrl_calloc", __LINE__, [] { (void)mrl_calloc(nullptr, 3, 5); }, "15"},
      {"mrl_realloc", __LINE__, [] { (void)mrl_realloc(nullptr, 7); }, "7"},
      {"mrl_strdup", __LINE__, [] { (void)mrl_strdup(nullptr, "abcd"); }, "5"},
  };
  for (const Case &c : cases) {
    std::string expected = "alloc_fail_test \\[[0-9]+\\]: ERROR: \\[file:" + std::string(__FILE__) +
                           ",line:" + std::to_string(c.line) + "\\] " + c.what + ": out of memory. Requested " +
                           c.bytes + " bytes.\nattempts: 10\n";
    EXPECT_EXIT(fail_all(c.call), testing::ExitedWithCode(255), expected) << c.what << " of " << c.bytes;
  }
}

TEST(MrlAllocFailing, FormattingUsesTheGuardedAllocation)
{
  // The result needs only 2 bytes, yet the first request is for 1024, made in str.cpp.
  EXPECT_EXIT(fail_all([] { (void)mrl_dsprintf(nullptr, "%s", "x"); }), testing::ExitedWithCode(255),
              "\\[file:[^,]*str.cpp,line:[0-9]+\\] mrl_malloc: out of memory. Requested 1024 bytes.\nattempts: 10\n");
}

TEST(MrlAllocWatched, StrdupFreesOldBeforeCopyingAndMallocNeverFreesOld)
{
  char *old = mrl_strdup(nullptr, "old");
  // Kept as text, because old is no longer valid after the next mrl_strdup.
  std::string old_id = std::to_string(reinterpret_cast<uintptr_t>(old));

  watching = true;
  char *copy = mrl_strdup(old, "new");
  watching = false;
  EXPECT_EQ(events, (std::vector<std::string>{"free " + old_id, "strdup new"}));
  EXPECT_STREQ(copy, "new");

  old_id = std::to_string(reinterpret_cast<uintptr_t>(copy));
  events.clear();
  watching = true;
  // Both calls get copy as the old pointer and leave it alone, so the test still owns it and frees
  // it below.
  void *m = mrl_malloc(copy, 8);
  void *c = mrl_calloc(copy, 1, 8);
  watching = false;
  EXPECT_EQ(events, std::vector<std::string>{});
  free(m);
  free(c);
  free(copy);
}
