// Bounded and growing formatting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/str.h"

TEST(MrlSnprintf, CutsAndTerminates)
{
  struct Case {
    size_t size;
    const char *text;
    const char *stored;
    size_t n;
  } cases[] = {
      {4, "abcdef", "abc", 3},
      {4, "ab", "ab", 2},
      {1, "abc", "", 0},
      {7, "abcdef", "abcdef", 6},
  };
  for (const auto &c : cases) {
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(mrl_snprintf(buf, c.size, "%s", c.text), c.n) << c.text << " into " << c.size;
    EXPECT_STREQ(buf, c.stored);
  }
}

TEST(MrlDsprintf, GrowsToTheExactSizeAndFreesOldAfterFormatting)
{
  std::string long_text(2000, 'q');
  char *s = mrl_dsprintf(nullptr, "%s", long_text.c_str());
  EXPECT_EQ(std::string(s), long_text);

  char *old = mrl_dsprintf(nullptr, "old-%d", 7);
  char *t = mrl_dsprintf(old, "[%s|%s]", old, "x");
  EXPECT_STREQ(t, "[old-7|x]");
  free(s);
  free(t);
}
