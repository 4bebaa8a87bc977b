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
    // With no zero bytes in the buffer beforehand, the terminator that ends the comparison below
    // must come from the call itself.
    memset(buf, 'x', sizeof(buf));
    // The result is the number of characters stored, not the length the full text would need as
    // with snprintf: "abcdef" into 4 bytes gives 3, and a size of 1 leaves room for the terminator
    // alone.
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
  // old is both the block to release and an argument of the format, so it must stay readable until
  // the new text is complete. It must not be freed again afterwards.
  char *t = mrl_dsprintf(old, "[%s|%s]", old, "x");
  EXPECT_STREQ(t, "[old-7|x]");
  free(s);
  free(t);
}

TEST(MrlEscaped, ControlCharactersOnlyAndCutBeforeAnEscapeThatDoesNotFit)
{
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain \\ text | \xc3\xa9", "plain \\ text | \xc3\xa9"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x1b[31m\x7f\x00", 7), "\\x1b[31m\\x7f\\x00"},
      {"\n\n", "\\n\\n"},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mrl_escaped(c.in), c.out);
    // The size must match the escaped text exactly, zero bytes included: the 7 input bytes of the
    // third case become 16, three escapes of 4 plus "[31m".
    EXPECT_EQ(mrl_escaped_size(c.in.data(), c.in.size()), c.out.size());
  }
  // In place in a buffer of 8 bytes: "ab\x1b" needs 6, "\n" then 2 more, "c" no longer fits.
  char buf[8] = {'a', 'b', '\x1b', '\n', 'c'};
  EXPECT_EQ(mrl_escape_controls(buf, 5, 8), 8u);
  // The result fills all 8 bytes and leaves no room for a terminator, so the length is given
  // explicitly.
  EXPECT_EQ(std::string(buf, 8), "ab\\x1b\\n");
  // An escape is never split: with 5 bytes, "\x1b" does not fit after "ab".
  char cut[8] = {'a', 'b', '\x1b'};
  // After "ab" 3 of the 5 bytes are left, one short of the 4 that the escape takes.
  EXPECT_EQ(mrl_escape_controls(cut, 3, 5), 2u);
  EXPECT_EQ(std::string(cut, 2), "ab");
}
