// The option parser: results, arguments, complaints and the permuted argument vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/cfg_test_util.h"
#include "common/getopt.h"
#include "common/misc.h"

namespace {

// Drives the option parser over word lists and compares what each call returns, the complaints it
// prints, the reordered argument vector and the final mrl_optind. A holder builds a writable argv,
// run_scan calls the parser until -1 and gathers everything in a scan, and the tables state what
// is expected. The parser keeps its position and results in globals, so a new scan starts by
// setting mrl_optind to 0. The last test replaces the tables with random words and checks general
// rules.
const char MONITOR_SHORT[] = "c:hV:f";
const mrl_option MONITOR_LONG[] = {
    {"config", 1, nullptr, 'c'},
    {"foreground", 0, nullptr, 'f'},
    {"help", 0, nullptr, 'h'},
    {"version", 0, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Owns the words, so that argv holds pointers the parser may move around.
struct argv_holder {
  // argv points into these strings, so they must not change, and the holder must not be copied,
  // while argv is in use.
  std::vector<std::string> words;
  std::vector<char *> argv;

  // Iterates over the member and not over w, so the pointers stay valid after the constructor. The
  // closing null, as in main's argv, is not counted by argc().
  explicit argv_holder(const std::vector<std::string> &w) : words(w)
  {
    for (auto &s : words)
      argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  // Reads through argv, not words, as only the pointers are moved by the parser.
  std::vector<std::string> current() const
  {
    std::vector<std::string> out;
    for (int i = 0; i < argc(); i++)
      out.emplace_back(argv[static_cast<size_t>(i)]);
    return out;
  }
};

// One result as text: "-1", "0", "c", or "c=arg" when the call set mrl_optarg.
std::string result_text(int r)
{
  // 0 stands for a complaint or for a row that stored its value through a flag. Other codes become
  // one character, including code 1 for a non-option word.
  std::string s = r == -1 ? "-1" : r == 0 ? "0" : std::string(1, static_cast<char>(r));
  // Relies on each call clearing mrl_optarg when there is no argument; otherwise "f" after "c=f1"
  // would read "f=f1".
  if (mrl_optarg != nullptr)
    s += std::string("=") + mrl_optarg;
  return s;
}

struct scan {
  std::vector<std::string> results;
  std::vector<std::string> complaints; // without the "progname [pid]: " prefix
  std::vector<std::string> argv;       // after the scan
  int optind = 0;
};

// Runs the scan to its end (or to 20 calls) from a fresh start.
scan run_scan(const std::vector<std::string> &words, const char *shortopts, const mrl_option *longopts)
{
  argv_holder h(words);
  scan s;
  mrl_optind = 0;
  testing::internal::CaptureStderr();
  // A scan that never returned -1 stops here after 20 results, and the comparison then fails
  // because the closing "-1" is absent.
  for (int calls = 0; calls < 20; calls++) {
    int r = mrl_getopt_long(h.argc(), h.argv.data(), shortopts, longopts, nullptr);
    s.results.push_back(result_text(r));
    if (r == -1)
      break;
  }
  std::istringstream err(without_pid(testing::internal::GetCapturedStderr()));
  // The caller has to set progname before run_scan. A line without the prefix is kept and marked,
  // so it cannot pass for an expected complaint.
  const std::string prefix = std::string(progname) + " [PID]: ";
  for (std::string line; std::getline(err, line);)
    s.complaints.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "no prefix: " + line);
  s.argv = h.current();
  s.optind = mrl_optind;
  return s;
}

using strings = std::vector<std::string>;

// A long name may be shortened while it fits one row: "--v" gives V, but the empty name in "--=x"
// fits them all and is ambiguous. "#" separates an argument just as "=" does, and an empty
// argument after either makes the parser take the next word, so "--config=" "/x" gives c=/x.
TEST(MrlGetoptLong, MonitorOptionTable)
{
  progname = "qorv_monitor";
  struct Case {
    strings words;
    strings results;
    strings complaints;
    strings argv_after; // empty: unchanged
    // The index of the first word left over after reordering. With "p x y -c f1 z -f w" the three
    // option words move to 1 to 3, so it is 4 and names x.
    int optind;
  } cases[] = {
      // Non-option words are rotated behind the options, keeping their order.
      {{"p", "a", "-f", "b"}, {"f", "-1"}, {}, {"p", "-f", "a", "b"}, 2},
      {{"p", "x", "y", "-c", "f1", "z", "-f", "w"},
       {"c=f1", "f", "-1"},
       {},
       {"p", "-c", "f1", "-f", "x", "y", "z", "w"},
       4},
      {{"p"}, {"-1"}, {}, {}, 1},
      {{"p", "-"}, {"-1"}, {}, {}, 1},
      // Grouped letters, and an argument taken from the rest of the word or the next word.
      {{"p", "-fh"}, {"f", "h", "-1"}, {}, {}, 2},
      {{"p", "-hc"}, {"h", "0", "-1"}, {"mrl_option requires an argument -- c"}, {}, 2},
      {{"p", "-ch"}, {"c=h", "-1"}, {}, {}, 2},
      {{"p", "-c", "-f"}, {"c=-f", "-1"}, {}, {}, 3},
      {{"p", "-c", "a", "-c", "b"}, {"c=a", "c=b", "-1"}, {}, {}, 5},
      {{"p", "-V"}, {"0", "-1"}, {"mrl_option requires an argument -- V"}, {}, 2},
      {{"p", "-V", "1"}, {"V=1", "-1"}, {}, {}, 3},
      {{"p", "-Vx"}, {"V=x", "-1"}, {}, {}, 2},
      {{"p", "-V", "-c"}, {"V=-c", "-1"}, {}, {}, 3},
      {{"p", "-x"}, {"0", "-1"}, {"illegal mrl_option -- x"}, {}, 2},
      {{"p", "-:"}, {"0", "-1"}, {"illegal mrl_option -- :"}, {}, 2},
      // Long names, abbreviations and the two separators.
      {{"p", "--version"}, {"V", "-1"}, {}, {}, 2},
      {{"p", "--v"}, {"V", "-1"}, {}, {}, 2},
      {{"p", "--f", "--h"}, {"f", "h", "-1"}, {}, {}, 3},
      {{"p", "--conf=/x"}, {"c=/x", "-1"}, {}, {}, 2},
      {{"p", "--c", "/x"}, {"c=/x", "-1"}, {}, {}, 3},
      {{"p", "--config=", "/x"}, {"c=/x", "-1"}, {}, {}, 3},
      {{"p", "--config#/x"}, {"c=/x", "-1"}, {}, {}, 2},
      {{"p", "--config=a=b"}, {"c=a=b", "-1"}, {}, {}, 2},
      {{"p", "--version=1"}, {"0", "-1"}, {"mrl_option `--version' doesn't allow an argument"}, {}, 2},
      {{"p", "--fore#"}, {"0", "-1"}, {"mrl_option `--foreground' doesn't allow an argument"}, {}, 2},
      {{"p", "--=x"}, {"0", "-1"}, {"mrl_option `--=x' is ambiguous"}, {}, 2},
      {{"p", "--#"}, {"0", "-1"}, {"mrl_option `--#' is ambiguous"}, {}, 2},
      {{"p", "--bogus=1"}, {"0", "-1"}, {"unrecognized mrl_option `--bogus=1'"}, {}, 2},
      {{"p", "--configx"}, {"0", "-1"}, {"unrecognized mrl_option `--configx'"}, {}, 2},
      {{"p", "--config"}, {"0", "-1"}, {"mrl_option `--config' requires an argument"}, {}, 2},
      {{"p", "--con#"}, {"0", "-1"}, {"mrl_option `--config' requires an argument"}, {}, 2},
      // "--" ends the options; mrl_optind then names the first non-option word.
      {{"p", "--", "-h"}, {"-1"}, {}, {}, 2},
      {{"p", "a", "--", "-h", "b"}, {"-1"}, {}, {"p", "--", "a", "-h", "b"}, 2},
      {{"p", "-f", "x", "--", "-c"}, {"f", "-1"}, {}, {"p", "-f", "--", "x", "-c"}, 3},
  };

  for (const auto &c : cases) {
    // Quoted, so that empty words and blanks show in a failure message.
    std::string name;
    for (const auto &w : c.words)
      name += "'" + w + "' ";
    SCOPED_TRACE(name);
    scan s = run_scan(c.words, MONITOR_SHORT, MONITOR_LONG);
    EXPECT_EQ(s.results, c.results);
    EXPECT_EQ(s.complaints, c.complaints);
    EXPECT_EQ(s.argv, c.argv_after.empty() ? c.words : c.argv_after);
    EXPECT_EQ(s.optind, c.optind);
  }
}

TEST(MrlGetoptLong, IndexOptoptAndQuietMode)
{
  argv_holder h({"p", "--fore", "-f", "--help", "-q"});
  // Neither a row number nor -1, so a call that failed to store the index would be noticed.
  int index = 99;
  mrl_optind = 0;
  EXPECT_EQ(mrl_getopt_long(h.argc(), h.argv.data(), MONITOR_SHORT, MONITOR_LONG, &index), 'f');
  // Row 1 of MONITOR_LONG is foreground, found through "--fore". The same option given as "-f"
  // returns the same code but sets the index to -1, as no row was used.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(mrl_getopt_long(h.argc(), h.argv.data(), MONITOR_SHORT, MONITOR_LONG, &index), 'f');
  EXPECT_EQ(index, -1);
  EXPECT_EQ(mrl_getopt_long(h.argc(), h.argv.data(), MONITOR_SHORT, MONITOR_LONG, &index), 'h');
  EXPECT_EQ(index, 2);

  mrl_opterr = 0;
  testing::internal::CaptureStderr();
  int r = mrl_getopt_long(h.argc(), h.argv.data(), MONITOR_SHORT, MONITOR_LONG, &index);
  std::string err = testing::internal::GetCapturedStderr();
  // Put back before the checks, because the setting is global and other tests expect complaints to
  // be printed.
  mrl_opterr = 1;
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mrl_optopt, 'q');
  EXPECT_EQ(err, "");
}

TEST(MrlGetopt, OtherOrderingsOptionalArgumentsAndFlags)
{
  int flag = 0;
  // Local, because the quiet row holds the address of flag. The second field is 2 for an optional
  // argument, so "--level" leaves "x" alone and "--level=" counts as having none.
  const mrl_option opts[] = {
      {"level", 2, nullptr, 'l'},
      {"quiet", 0, &flag, 7},
      {nullptr, 0, nullptr, 0},
  };
  struct Case {
    strings words;
    const char *shortopts;
    const mrl_option *longopts;
    strings results;
    int optind;
  } cases[] = {
      // "+": the first non-option word ends the scan.
      {{"p", "-a", "w", "-b"}, "+ab", nullptr, {"a", "-1"}, 2},
      // "-": non-option words come back in order as code 1.
      {{"p", "w", "-a", "v"}, "-ab", nullptr, {"\x01=w", "a", "\x01=v", "-1"}, 4},
      // Without long options "--x" is a group of short letters.
      {{"p", "--a"}, "a-", nullptr, {"-", "a", "-1"}, 2},
      // Optional arguments come only from the same word.
      {{"p", "-o", "x", "-oy"}, "o::", nullptr, {"o", "o=y", "-1"}, 3},
      {{"p", "--level", "x", "--lev=3", "--level="}, "", opts, {"l", "l=3", "l", "-1"}, 4},
      // A row with a flag stores its value there and returns 0.
      {{"p", "--q"}, "", opts, {"0", "-1"}, 2},
      // A leading ":" turns a missing argument into ':'.
      {{"p", "-c"}, ":c:", nullptr, {":", "-1"}, 2},
  };
  progname = "t";
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.shortopts) + " " + c.words.back());
    // Cleared for every case, so that a 7 can only come from the scan that follows.
    flag = 0;
    scan s = run_scan(c.words, c.shortopts, c.longopts);
    EXPECT_EQ(s.results, c.results);
    EXPECT_EQ(s.optind, c.optind);
    if (c.longopts == opts && c.words[1] == "--q") {
      EXPECT_EQ(flag, 7);
    }
  }
}

// A lone "-" counts as an ordinary word, as does an empty one.
bool is_nonoption(const std::string &w)
{
  return w.empty() || w[0] != '-' || w.size() == 1;
}

// Random command lines never crash the parser, end the scan, keep every word, print one
// complaint for every 0, and leave behind mrl_optind only words that are not options.
TEST(MrlGetoptLong, RandomCommandLines)
{
  static const char *const pool[] = {
      "-c", "-f", "-h", "-V", "-fh", "-cx", "-Vq", "-:", "-zz", "-", "--", "---", "",
      "x", "y", "--config", "--conf=", "--config#x", "--=", "--#", "--foreground", "--help=1",
      "--version", "--v=", "--c", "--bogus", "-c=", "--f#x"};
  std::mt19937 rng(20240611);
  progname = "fuzz";

  for (int round = 0; round < 3000; round++) {
    std::vector<std::string> words{"p"};
    int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; i++) {
      // About a quarter of the words are 1 to 6 random bytes, none of them 0, and half of these
      // are made to start with "-"; the others come from the pool.
      if (rng() % 4 == 0) {
        std::string w(1 + rng() % 6, ' ');
        for (auto &ch : w)
          ch = static_cast<char>(1 + rng() % 255);
        std::replace(w.begin(), w.end(), '\n', 'N'); // one complaint must stay one line
        if (rng() % 2)
          w[0] = '-';
        words.push_back(w);
      } else {
        words.push_back(pool[rng() % (sizeof(pool) / sizeof(pool[0]))]);
      }
    }
    argv_holder h(words);
    // Saves the pointers and not the text, so that two equal words can still be told apart after
    // reordering. The closing null is left out.
    std::vector<char *> original(h.argv.begin(), h.argv.end() - 1);

    mrl_optind = 0;
    testing::internal::CaptureStderr();
    int zeros = 0, calls = 0, r;
    // Enough for the longest possible scan: 8 words of 6 bytes give at most 5 letters each, so 40
    // results, and the next call must return -1.
    while ((r = mrl_getopt_long(h.argc(), h.argv.data(), MONITOR_SHORT, MONITOR_LONG, nullptr)) != -1 &&
           calls++ < 40) {
      ASSERT_TRUE(r == 0 || r == 'c' || r == 'f' || r == 'h' || r == 'V') << r;
      zeros += r == 0;
    }
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, -1) << "the scan did not end";
    // No row of this table has a flag, so every 0 stands for a complaint of one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), zeros) << err;

    std::vector<char *> after(h.argv.begin(), h.argv.end() - 1);
    EXPECT_EQ(after[0], original[0]);
    // Sorted copies must be equal: reordering may move pointers but not drop or repeat one.
    std::vector<char *> a = after, o = original;
    std::sort(a.begin(), a.end());
    std::sort(o.begin(), o.end());
    ASSERT_EQ(a, o) << "words lost or duplicated";

    ASSERT_GE(mrl_optind, 1);
    ASSERT_LE(mrl_optind, h.argc());
    // Words behind a "--" may look like options, so the last check below lets them through.
    auto dashdash = std::find_if(original.begin(), original.end(), [](char *w) { return strcmp(w, "--") == 0; });
    // Position 0 is the program name. Each word left over must have stood further right in the
    // original than the one before it, which proves that their order was kept.
    size_t prev = 0;
    for (int i = mrl_optind; i < h.argc(); i++) {
      char *w = after[static_cast<size_t>(i)];
      size_t pos = static_cast<size_t>(std::find(original.begin(), original.end(), w) - original.begin());
      EXPECT_GT(pos, prev) << "the remaining words changed order";
      prev = pos;
      EXPECT_TRUE(is_nonoption(w) || (dashdash != original.end() && original.begin() + static_cast<long>(pos) > dashdash))
          << "option word left behind: " << w;
    }
  }
}

} // namespace
