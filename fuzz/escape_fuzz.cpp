// Fuzz target: the escaping of texts for string literals, under both literal rules.
// Whatever the text, its escaped form placed between single quotes must never end the
// literal early, and reading the literal back must give the text, cut only where
// the limits say and never inside a doubled character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/db.h"
#include "fuzz_check.h"

// Reads escaped the way the server reads the inside of a literal: two quotes are one
// quote, and with backslash escapes on, a backslash takes the next character as it is.
// False when the literal would end inside the text (a lone quote, or a backslash
// escaping the closing quote).
static bool read_literal(const std::string &escaped, bool backslash_escapes, std::string *value)
{
  value->clear();
  for (size_t i = 0; i < escaped.size(); i++) {
    const char c = escaped[i];
    if (c == '\'') {
      if (i + 1 >= escaped.size() || escaped[i + 1] != '\'')
        return false;
      *value += '\'';
      i++;
    } else if (c == '\\' && backslash_escapes) {
      if (i + 1 >= escaped.size())
        return false;
      *value += escaped[++i];
    } else {
      *value += c;
    }
  }
  return true;
}

// The first n characters of text (UTF-8: a continuation byte belongs to the character
// before it).
static std::string first_chars(const std::string &text, size_t n)
{
  std::string out;
  if (n == 0)
    return out;
  size_t chars = 0;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u & 0xC0) != 0x80) {
      if (chars == n)
        break;
      chars++;
    }
    out += c;
  }
  return out;
}

// Input: a selector byte (bit 0 the literal rule, the rest a buffer size and a
// character limit), then the text (up to a NUL byte).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const uint8_t sel = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  char *src = exact_copy(text);

  MRL_PG_ESCAPE_BACKSLASH = sel & 1;
  const bool backslashes = MRL_PG_ESCAPE_BACKSLASH == 1;
  const std::string &plain = text;
  std::string value;

  char *whole = DBdyn_escape_string(src);
  CHECK(read_literal(whole, backslashes, &value));
  CHECK(value == plain);
  free(whole);

  const size_t limit = (sel >> 1) % 40;
  char *cut = DBdyn_escape_string_len(src, limit);
  CHECK(read_literal(cut, backslashes, &value));
  CHECK(value == first_chars(text, limit));
  free(cut);

  // Into a buffer of exactly its size: a prefix of the text, as long as the room allows.
  const size_t room = 1 + (sel >> 1);
  char *buf = static_cast<char *>(malloc(room));
  DBescape_string(src, buf, room);
  const size_t written = strlen(buf);
  CHECK(written < room);
  CHECK(read_literal(buf, backslashes, &value));
  CHECK(plain.compare(0, value.size(), value) == 0);
  if (value.size() < plain.size()) {
    // Stopped early only because the next character (doubled or not) did not fit.
    const char next = plain[value.size()];
    const size_t need = next == '\'' || (next == '\\' && backslashes) ? 2 : 1;
    CHECK(written + need > room - 1);
  }
  free(buf);

  char *null_source = DBdyn_escape_string(nullptr);
  CHECK(null_source[0] == '\0');
  free(null_source);
  free(src);
  return 0;
}
