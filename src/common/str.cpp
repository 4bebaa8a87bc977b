// str: bounded formatting into a caller's buffer, formatting into a new allocation, and texts folded onto one line.
#include "common/str.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "common/misc.h"

size_t mrl_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
  assert(buf != nullptr);

  int n = vsnprintf(buf, size, fmt, args);
  size_t stored = (n >= 0 && static_cast<size_t>(n) < size - 1) ? static_cast<size_t>(n) : size - 1;
  buf[stored] = '\0';
  return stored;
}

size_t mrl_snprintf(char *buf, size_t size, const char *fmt, ...)
{
  va_list args;

  va_start(args, fmt);
  size_t n = mrl_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

char *mrl_dvsprintf(char *old, const char *fmt, va_list args)
{
  size_t capacity = 1024;

  for (;;) {
    char *text = static_cast<char *>(mrl_malloc(nullptr, capacity));
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(text, capacity, fmt, copy);
    va_end(copy);

    if (n >= 0 && static_cast<size_t>(n) < capacity) {
      free(old);
      return text;
    }
    free(text);
    capacity = (n < 0) ? capacity * 3 / 2 + 1 : static_cast<size_t>(n) + 1;
  }
}

char *mrl_dsprintf(char *old, const char *fmt, ...)
{
  va_list args;

  va_start(args, fmt);
  char *text = mrl_dvsprintf(old, fmt, args);
  va_end(args);
  return text;
}

std::string mrl_one_line(std::string_view text)
{
  std::string line;
  for (char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!blank)
      line += c;
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}
