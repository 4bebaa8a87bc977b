// str: bounded formatting into a caller's buffer, formatting into a new allocation, and texts folded onto one line.
#include "common/str.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "common/misc.h"

// Formats printf-style arguments into a bounded buffer or a growing allocation, and rewrites raw
// text to stay on one line or fit a JSON string. The variadic functions only wrap their va_list
// forms. The size count and the in-place rewrite take each byte's width from the same helper,
// which must match what the escape writer stores; the string version sizes its result by that
// count before rewriting.
size_t mrl_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
  assert(buf != nullptr);

  int n = vsnprintf(buf, size, fmt, args);
  // With size 8, a text of 10 characters gives n = 10 and stored = 7. A size of 0 would wrap size
  // - 1 around.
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
    // vsnprintf uses up the list it is given, and a second round needs it again.
    va_copy(copy, args);
    int n = vsnprintf(text, capacity, fmt, copy);
    va_end(copy);

    if (n >= 0 && static_cast<size_t>(n) < capacity) {
      free(old);
      return text;
    }
    free(text);
    // A text of 3000 characters fails at 1024, then fits in 3001 on the second round.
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

// Bytes the escape of c takes (1: c stands for itself).
static size_t escape_width(unsigned char c)
{
  if (c >= 0x20 && c != 0x7f)
    return 1;
  return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

// Writes the escape of the control character c (escape_width(c) bytes) at out.
static void put_escape(unsigned char c, char *out)
{
  static constexpr char HEX[] = "0123456789abcdef";
  out[0] = '\\';
  if (c == '\n' || c == '\r' || c == '\t') {
    out[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    return;
  }
  out[1] = 'x';
  out[2] = HEX[c >> 4];
  out[3] = HEX[c & 0xf];
}

size_t mrl_escaped_size(const char *text, size_t len)
{
  size_t n = 0;
  for (size_t i = 0; i < len; i++)
    n += escape_width(static_cast<unsigned char>(text[i]));
  return n;
}

size_t mrl_escape_controls(char *text, size_t len, size_t cap)
{
  size_t in = 0, out = 0;
  for (; in < len; in++) {
    const size_t w = escape_width(static_cast<unsigned char>(text[in]));
    if (out + w > cap)
      break;
    out += w;
  }
  // From the end backwards: an escape never lands on a byte not yet moved.
  size_t at = out;
  // Once at equals i + 1, the bytes before are already in place. For "a", line feed, "b" with cap
  // 4, b moves to 3, the escape fills 1 and 2, and the loop stops before a.
  for (size_t i = in; i-- > 0 && at != i + 1;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t w = escape_width(c);
    at -= w;
    if (w == 1)
      text[at] = static_cast<char>(c);
    else
      put_escape(c, text + at);
  }
  return out;
}

std::string mrl_escaped(std::string_view text)
{
  std::string out(mrl_escaped_size(text.data(), text.size()), '\0');
  // Every escape is longer than its character, so equal sizes mean there is nothing to escape.
  if (out.size() == text.size())
    return std::string(text);
  out.replace(0, text.size(), text);
  mrl_escape_controls(out.data(), text.size(), out.size());
  return out;
}

void mrl_json_ascii(std::string &out, unsigned char c)
{
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20) {
    char esc[8];
    mrl_snprintf(esc, sizeof(esc), "\\u%04x", c);
    out += esc;
  } else {
    out += static_cast<char>(c);
  }
}
