// fuzz_check: the check macro and the exact-size copies shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A failed check is a finding: abort, so that libFuzzer keeps the input.
#define CHECK(cond)                                                                                                  \
  do {                                                                                                               \
    if (!(cond)) {                                                                                                   \
      fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);                                   \
      abort();                                                                                                       \
    }                                                                                                                \
  } while (0)

// text as a C string in a block of exactly its size, so that a read past its end is
// caught; the caller frees it.
inline char *exact_copy(const std::string &text)
{
  char *p = static_cast<char *>(malloc(text.size() + 1));
  memcpy(p, text.c_str(), text.size() + 1);
  return p;
}
