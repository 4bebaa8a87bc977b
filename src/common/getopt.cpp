// getopt: the command-line option parser (short and long options, abbreviations, permutation of other words).
#include "common/getopt.h"

#include <algorithm>
#include <cstring>

#include "common/misc.h"

// Hands out the options of a command line one per call, keeping its place in file-level variables,
// so only one scan can run at a time. While nextchar stands inside a word the scan goes on there;
// otherwise advance_to_option finds the next option word, which goes to long_option or
// short_option. When permuting, skipped words form a block that exchange moves behind the options
// after it, rewriting argv.
char *mrl_optarg = nullptr;
int mrl_optind = 0;
int mrl_opterr = 1;
int mrl_optopt = '?';

enum getopt_ordering { GETOPT_PERMUTE, GETOPT_REQUIRE_ORDER, GETOPT_RETURN_IN_ORDER };

// Next character to scan inside the current word; null between words.
static char *nextchar = nullptr;
// The block of non-option words skipped so far: first_nonopt up to (not including) last_nonopt.
static int first_nonopt = 1;
static int last_nonopt = 1;
static getopt_ordering ordering = GETOPT_PERMUTE;

// A lone "-" is an ordinary word, while "--" is not, so the skipping loop stops at it.
static bool is_nonoption(const char *word)
{
  return word[0] != '-' || word[1] == '\0';
}

// Swaps the skipped non-option block with the option words that followed it, each
// keeping its order, by three reversals of the pointers in place.
static void exchange(char **argv)
{
  int bottom = first_nonopt;
  int middle = last_nonopt;
  int top = mrl_optind;
  int options = top - middle;

  // With the block a b followed by -x, the first reversal gives -x b a, and reversing each part
  // gives -x a b.
  std::reverse(argv + bottom, argv + top);
  std::reverse(argv + bottom, argv + bottom + options);
  std::reverse(argv + bottom + options, argv + top);

  first_nonopt += options;
  last_nonopt = top;
}

static int missing_argument_result(const char *optstring)
{
  return optstring[0] == ':' ? ':' : 0;
}

// Steps to the next option word; -1 when none is left, 1 for a word returned in order,
// 0 when nextchar now points into an option word.
static int advance_to_option(int argc, char **argv, const mrl_option *longopts)
{
  if (ordering == GETOPT_PERMUTE) {
    // Options read since the block was gathered go before it; an empty block just moves up to the
    // scan position.
    if (first_nonopt != last_nonopt && last_nonopt != mrl_optind)
      exchange(argv);
    else if (last_nonopt != mrl_optind)
      first_nonopt = mrl_optind;
    while (mrl_optind < argc && is_nonoption(argv[mrl_optind]))
      mrl_optind++;
    last_nonopt = mrl_optind;
  }

  if (mrl_optind < argc && strcmp(argv[mrl_optind], "--") == 0) {
    // For prog a -- -b the exchange gives prog -- a -b with the block starting at 2. All words up
    // to argc then join it, so mrl_optind ends as 2 and -b stays an ordinary word.
    mrl_optind++;
    if (first_nonopt != last_nonopt && last_nonopt != mrl_optind)
      exchange(argv);
    else if (first_nonopt == last_nonopt)
      first_nonopt = mrl_optind;
    last_nonopt = argc;
    mrl_optind = argc;
  }

  if (mrl_optind >= argc) {
    if (first_nonopt != last_nonopt)
      mrl_optind = first_nonopt;
    return -1;
  }

  // Ordinary words get here only when not permuting, since the loop above skips them.
  if (is_nonoption(argv[mrl_optind])) {
    if (ordering == GETOPT_REQUIRE_ORDER)
      return -1;
    mrl_optarg = argv[mrl_optind++];
    return 1;
  }

  char *word = argv[mrl_optind];
  // Without a long option table only one dash is skipped, so a second dash is read as an option
  // letter.
  nextchar = word + 1 + (longopts != nullptr && word[1] == '-' ? 1 : 0);
  return 0;
}

static int long_option(int argc, char **argv, const char *optstring, const mrl_option *longopts, int *longind)
{
  char *nameend = nextchar;
  while (*nameend != '\0' && *nameend != '=' && *nameend != '#')
    nameend++;
  size_t typed = static_cast<size_t>(nameend - nextchar);

  const mrl_option *found = nullptr;
  int found_index = -1;
  bool exact = false;
  bool ambiguous = false;
  int index = 0;
  for (const mrl_option *p = longopts; p->name != nullptr; p++, index++) {
    if (strncmp(p->name, nextchar, typed) != 0)
      continue;
    // An exact name wins even after an earlier prefix match; otherwise two prefix matches are
    // ambiguous.
    if (strlen(p->name) == typed) {
      found = p;
      found_index = index;
      exact = true;
      break;
    }
    if (found == nullptr) {
      found = p;
      found_index = index;
    } else {
      ambiguous = true;
    }
  }

  if (ambiguous && !exact) {
    if (mrl_opterr)
      mrl_error("mrl_option `%s' is ambiguous", argv[mrl_optind]);
    nextchar += strlen(nextchar);
    mrl_optind++;
    return 0;
  }

  if (found == nullptr) {
    if (mrl_opterr)
      mrl_error("unrecognized mrl_option `--%s'", nextchar);
    nextchar = nullptr;
    mrl_optind++;
    return 0;
  }

  // Moved on first, so that mrl_optind already names the word that may serve as a separate
  // argument.
  mrl_optind++;
  if (*nameend != '\0') {
    if (found->has_arg == 0) {
      if (mrl_opterr)
        mrl_error("mrl_option `--%s' doesn't allow an argument", found->name);
      nextchar += strlen(nextchar);
      return 0;
    }
    // An empty text after the separator counts as no argument in this word.
    if (nameend[1] != '\0')
      mrl_optarg = nameend + 1;
  }

  if (found->has_arg == 1 && mrl_optarg == nullptr) {
    // The next word is taken even if it begins with a dash.
    if (mrl_optind < argc) {
      mrl_optarg = argv[mrl_optind++];
    } else {
      if (mrl_opterr)
        mrl_error("mrl_option `--%s%s' requires an argument", found->name, "");
      nextchar += strlen(nextchar);
      return missing_argument_result(optstring);
    }
  }

  nextchar += strlen(nextchar);
  // Stored only on success: a 0 with the index still -1 is a complaint, not an option with a flag.
  if (longind != nullptr)
    *longind = found_index;
  if (found->flag != nullptr) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

static int short_option(int argc, char **argv, const char *optstring)
{
  char c = *nextchar++;
  // A ':' only marks arguments in the option string, and strchr would find the terminating null,
  // so both are ruled out as letters.
  const char *letter_at = c != '\0' && c != ':' ? strchr(optstring, c) : nullptr;

  // After the last letter of a word mrl_optind moves on at once; the branches below that take the
  // rest of the word as argument must advance it themselves.
  if (*nextchar == '\0')
    mrl_optind++;

  if (letter_at == nullptr) {
    if (mrl_opterr)
      mrl_error("illegal mrl_option -- %c", c);
    // nextchar is kept, so the next call goes on with the following letter of the same word.
    mrl_optopt = c;
    return 0;
  }
  if (letter_at[1] != ':')
    return c;

  int result = c;
  if (letter_at[2] == ':') {
    // Optional argument: only the rest of this word.
    if (*nextchar != '\0') {
      mrl_optarg = nextchar;
      mrl_optind++;
    }
  } else if (*nextchar != '\0') {
    mrl_optarg = nextchar;
    mrl_optind++;
  } else if (mrl_optind >= argc) {
    if (mrl_opterr)
      mrl_error("mrl_option requires an argument -- %c", c);
    mrl_optopt = c;
    result = missing_argument_result(optstring);
  } else {
    mrl_optarg = argv[mrl_optind++];
  }
  // The argument used up the word, so its remaining characters must not be read as letters.
  nextchar = nullptr;
  return result;
}

int mrl_getopt_long(int argc, char **argv, const char *optstring, const mrl_option *longopts, int *longind)
{
  if (longind != nullptr)
    *longind = -1;
  mrl_optarg = nullptr;

  // Only a restart chooses the ordering; it holds for the later calls of the scan.
  if (mrl_optind == 0) {
    mrl_optind = 1;
    first_nonopt = 1;
    last_nonopt = 1;
    nextchar = nullptr;
    if (optstring[0] == '-')
      ordering = GETOPT_RETURN_IN_ORDER;
    else if (optstring[0] == '+')
      ordering = GETOPT_REQUIRE_ORDER;
    else
      ordering = GETOPT_PERMUTE;
  }
  // The ordering character is not an option letter.
  if (optstring[0] == '-' || optstring[0] == '+')
    optstring++;

  if (nextchar == nullptr || *nextchar == '\0') {
    int r = advance_to_option(argc, argv, longopts);
    if (r != 0)
      return r;
  }

  if (longopts != nullptr && argv[mrl_optind][0] == '-' && argv[mrl_optind][1] == '-')
    return long_option(argc, argv, optstring, longopts, longind);
  return short_option(argc, argv, optstring);
}

int mrl_getopt(int argc, char **argv, const char *optstring)
{
  return mrl_getopt_long(argc, argv, optstring, nullptr, nullptr);
}
