// Standard-error messages, error-number texts and guarded allocation with its reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/misc.h"
#include "log/child.h"

// What fn writes to standard error.
static std::string stderr_of(const std::function<void()> &fn)
{
  // Empties the stdio buffer while descriptor 2 still leads to the real standard error, so that
  // text from before fn does not end up in the capture.
  fflush(stderr);
  FILE *capture = tmpfile();
  int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  fn();
  // Must come before descriptor 2 is restored: text still buffered would otherwise go to the real
  // standard error and be missing from the result.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return child_read_all(capture);
}

// The name is fixed here, so a test that compares with this prefix sets progname to misc_test
// first.
static std::string error_prefix()
{
  return "misc_test [" + std::to_string(getpid()) + "]: ";
}

TEST(MrlError, OneLineWithProgramNameAndProcessId)
{
  progname = "misc_test";
  EXPECT_EQ(stderr_of([] { mrl_error("cannot open [%s]: %d", "x.conf", 7); }),
            error_prefix() + "cannot open [x.conf]: 7\n");
}

TEST(MrlStrerror, NumberAndTextInOneReusedBuffer)
{
  const char *first = mrl_strerror(ENOENT);
  EXPECT_STREQ(first, (std::string("[2] ") + strerror(ENOENT)).c_str());

  const char *second = mrl_strerror(EACCES);
  // Compares addresses, not text: the second call reused the buffer, so first now reads as the
  // EACCES text.
  EXPECT_EQ(second, first);
  EXPECT_STREQ(first, (std::string("[13] ") + strerror(EACCES)).c_str());

  errno = EINTR;
  EXPECT_EQ(strerror_from_system(), first);
  EXPECT_STREQ(first, (std::string("[4] ") + strerror(EINTR)).c_str());
}

TEST(MrlStrerror, AnotherThreadLeavesThisThreadsTextAsItIs)
{
  // The delivery thread and the cycle both name errors: one's text must not become
  // the other's while it is being logged.
  const char *mine = mrl_strerror(ENOENT);
  std::string theirs;
  // The text is copied into theirs inside the thread, so the check below does not need that
  // thread's buffer to outlive it; join makes sure the other call is over before mine is read
  // again.
  std::thread([&theirs] { theirs = mrl_strerror(EACCES); }).join();
  EXPECT_STREQ(mine, (std::string("[2] ") + strerror(ENOENT)).c_str());
  EXPECT_EQ(theirs, std::string("[13] ") + strerror(EACCES));
}

TEST(MrlAlloc, ZeroSizesGiveUsableBlocks)
{
  auto *m = static_cast<unsigned char *>(mrl_malloc(nullptr, 0));
  m[0] = 0xab;
  EXPECT_EQ(m[0], 0xab);

  for (auto [count, size] : {std::pair<size_t, size_t>{0, 0}, {0, 8}, {8, 0}}) {
    // A zero counts as one: 0 x 8 and 8 x 0 must both give 8 zeroed bytes, 0 x 0 a single one.
    size_t bytes = (count == 0 ? 1 : count) * (size == 0 ? 1 : size);
    auto *c = static_cast<unsigned char *>(mrl_calloc(nullptr, count, size));
    for (size_t i = 0; i < bytes; i++)
      EXPECT_EQ(c[i], 0) << count << " x " << size;
    free(c);
  }

  auto *r = static_cast<unsigned char *>(mrl_realloc(nullptr, 0));
  r[0] = 1;
  r = static_cast<unsigned char *>(mrl_realloc(r, 4096));
  EXPECT_EQ(r[0], 1);
  free(r);
  free(m);
}

TEST(MrlAlloc, NonNullOldIsReportedAtCriticalLevelAndLeftAlone)
{
  progname = "misc_test";
  char *old = mrl_strdup(nullptr, "still here");
  void *fresh = nullptr;
  int line = 0;

  // The assignment and the call share one source line, because the report names the line of the
  // call; split over two lines, the expected number would be off.
  std::string text = stderr_of([&] { line = __LINE__; fresh = mrl_malloc(old, 16); });
  EXPECT_EQ(text, error_prefix() + "ERROR: [file:" + __FILE__ + ",line:" + std::to_string(line) +
                      "] mrl_malloc: allocating already allocated memory. Please report this to Merlon developers.\n");
  EXPECT_NE(fresh, old);
  free(fresh);

  text = stderr_of([&] { line = __LINE__; fresh = mrl_calloc(old, 2, 8); });
  EXPECT_EQ(text, error_prefix() + "ERROR: [file:" + __FILE__ + ",line:" + std::to_string(line) +
                      "] mrl_calloc: allocating already allocated memory. Please report this to Merlon developers.\n");
  free(fresh);

  // Read after both calls, this shows that neither freed nor overwrote the old block, which the
  // test still has to free.
  EXPECT_STREQ(old, "still here");
  free(old);
}

TEST(MrlAlloc, StrdupReplacesOld)
{
  std::string source = "second";
  char *s = mrl_strdup(nullptr, "first");
  s = mrl_strdup(s, source.c_str());
  EXPECT_STREQ(s, "second");
  // The result is a copy with its own address, so freeing it leaves source alone.
  EXPECT_NE(s, source.c_str());
  free(s);
}
