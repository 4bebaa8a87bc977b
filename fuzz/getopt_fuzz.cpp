// Fuzz target: the option parser with any option string and any command line. Every
// scan must end, keep every word exactly once, return only codes the tables allow,
// and leave an argument pointer only into the words it was given.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/getopt.h"
#include "common/misc.h"
#include "fuzz_check.h"

static int flag_target = 0;

// Names that share prefixes (so abbreviations can be ambiguous), every argument kind, and a flag.
static const mrl_option long_table[] = {
    {"config", 1, nullptr, 'c'},  {"conf-dir", 2, nullptr, 'd'}, {"foreground", 0, nullptr, 'f'},
    {"flag", 0, &flag_target, 'F'}, {"help", 0, nullptr, 'h'},    {"version", 0, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

static bool is_long_code(int r)
{
  return r == 'c' || r == 'd' || r == 'f' || r == 'h' || r == 'V';
}

// Input: a selector byte, then NUL-separated words: the option string, then the
// command line after the program name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0 || size > 4096)
    return 0;
  const uint8_t sel = data[0];
  std::vector<std::string> parts;
  std::string word;
  for (size_t i = 1; i < size; i++) {
    if (data[i] == '\0') {
      parts.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  parts.push_back(word);
  if (parts.size() > 40)
    parts.resize(40);

  const std::string optstring = parts[0];
  std::vector<std::string> words{"prog"};
  words.insert(words.end(), parts.begin() + 1, parts.end());

  // Each word in a block of exactly its size, so that a read past its end is caught.
  const int argc = static_cast<int>(words.size());
  std::vector<char *> argv;
  for (const std::string &w : words)
    argv.push_back(exact_copy(w));
  argv.push_back(nullptr);
  const std::vector<char *> original(argv.begin(), argv.end() - 1);
  char *opts = exact_copy(optstring);

  const mrl_option *longopts = (sel & 1) != 0 ? long_table : nullptr;
  mrl_opterr = (sel & 2) != 0 ? 1 : 0;
  progname = "fuzz";
  mrl_optind = 0;

  // Each call takes at least one character or one word.
  size_t budget = 4;
  for (const std::string &w : words)
    budget += w.size() + 1;
  const char *letters = opts + ((opts[0] == '-' || opts[0] == '+') ? 1 : 0);
  int r = 0;
  size_t calls = 0;
  while ((r = mrl_getopt_long(argc, argv.data(), opts, longopts, nullptr)) != -1) {
    CHECK(++calls <= budget);
    // An option letter comes back as a char widened to int, so a byte above 127 is negative.
    const bool short_code = r != 0 && r != ':' && strchr(letters, static_cast<char>(r)) != nullptr &&
                            r == static_cast<int>(static_cast<char>(r));
    CHECK(r == 0 || r == 1 || r == ':' || short_code || (longopts != nullptr && is_long_code(r)));
    CHECK(r != 1 || opts[0] == '-' || short_code);
    CHECK(r != ':' || letters[0] == ':');
    if (mrl_optarg != nullptr) {
      bool inside = false;
      for (char *w : original)
        inside = inside || (mrl_optarg >= w && mrl_optarg <= w + strlen(w));
      CHECK(inside);
    }
  }

  std::vector<char *> after(argv.begin(), argv.end() - 1);
  CHECK(after[0] == original[0]);
  std::vector<char *> a = after, o = original;
  std::sort(a.begin(), a.end());
  std::sort(o.begin(), o.end());
  CHECK(a == o);  // no word lost, none twice
  CHECK(mrl_optind >= 1 && mrl_optind <= argc);

  // The words left behind the options keep their order.
  size_t previous = 0;
  for (int i = mrl_optind; i < argc; i++) {
    const size_t at = static_cast<size_t>(std::find(original.begin(), original.end(), after[i]) - original.begin());
    CHECK(at > previous);
    previous = at;
  }

  for (char *w : original)
    free(w);
  free(opts);
  return 0;
}
