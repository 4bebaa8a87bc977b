// Fuzz target: the line-level helpers of the configuration reader (numbers with
// suffixes, bounded digit runs, trimming), each checked against a plain reading of its rule.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "fuzz_check.h"

// The digits of text[0, n) (stopping at its end) as a number below 2^64; false otherwise.
static bool reference_digits(const std::string &text, size_t n, uint64_t *value)
{
  if (text.empty() || n == 0)
    return false;
  unsigned __int128 v = 0;
  for (size_t i = 0; i < n && i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > UINT64_MAX)
      return false;
  }
  *value = static_cast<uint64_t>(v);
  return true;
}

static uint64_t factor_of(char suffix)
{
  switch (suffix) {
  case 'K': return 1024ULL;
  case 'M': return 1024ULL * 1024;
  case 'G': return 1024ULL * 1024 * 1024;
  case 'T': return 1024ULL * 1024 * 1024 * 1024;
  case 'm': return 60;
  case 'h': return 3600;
  case 'd': return 86400;
  case 'w': return 604800;
  default: return 0;
  }
}

static void check_numbers(const std::string &text, const char *suffixes, size_t n)
{
  char *copy = exact_copy(text);

  uint64_t got = 77;
  const int ret = str2uint64(copy, suffixes, &got);
  std::string digits = text;
  uint64_t factor = 1;
  if (!text.empty() && strchr(suffixes, text.back()) != nullptr) {
    factor = factor_of(text.back());
    digits.pop_back();
  }
  uint64_t number = 0;
  const bool ok = !text.empty() && factor != 0 && reference_digits(digits, digits.size(), &number) &&
                  static_cast<unsigned __int128>(number) * factor <= UINT64_MAX;
  CHECK(ret == (ok ? 0 : -1));
  CHECK(!ok || got == number * factor);

  uint64_t prefix = 99;
  const int ret_n = is_uint64_n(copy, n, &prefix);
  uint64_t expected = 0;
  const bool ok_n = reference_digits(text, n, &expected);
  CHECK(ret_n == (ok_n ? 0 : -1));
  CHECK(ok_n ? prefix == expected : prefix == 99);  // a failure leaves the result alone
  free(copy);
}

static void check_trims(const std::string &text, const std::string &charlist)
{
  const auto listed = [&](char c) { return charlist.find(c) != std::string::npos; };

  char *left = exact_copy(text);
  mrl_ltrim(left, charlist.c_str());
  size_t skip = 0;
  while (skip < text.size() && listed(text[skip]))
    skip++;
  CHECK(text.substr(skip) == left);
  free(left);

  char *right = exact_copy(text);
  const int removed = mrl_rtrim(right, charlist.c_str());
  size_t keep = text.size();
  while (keep > 0 && listed(text[keep - 1]))
    keep--;
  CHECK(text.substr(0, keep) == right);
  CHECK(removed == static_cast<int>(text.size() - keep));
  free(right);
}

// Input: a selector byte, then the text (up to a NUL byte). The selector picks the
// suffix set, the digit limit and how many leading bytes of the text serve as the
// character list of the trims.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const uint8_t sel = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));

  static const char *const suffix_sets[] = {"", "KMGT", "mhdw", "KMGTmhdw"};
  check_numbers(text, suffix_sets[sel & 3], static_cast<size_t>(sel >> 2) % 24);

  const size_t list_len = std::min<size_t>((sel >> 5) & 7, text.size());
  check_trims(text.substr(list_len), list_len > 0 ? text.substr(0, list_len) : std::string(" \t\r\n"));
  return 0;
}
