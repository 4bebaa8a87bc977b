// Fuzz target: the in-place decoder of bytea columns in the escape form. Any column
// text decodes like an independent reading of the rules, within its own bytes; and
// any bytes written in the escape form the server uses decode back to themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/db.h"
#include "fuzz_check.h"

static bool digit(char c) { return c >= '0' && c <= '9'; }

static std::string reference_decode(const std::string &text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      i++;
    } else if (i + 3 < text.size() && digit(text[i + 1]) && digit(text[i + 2]) && digit(text[i + 3])) {
      out += static_cast<char>(((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')) & 0xFF);
      i += 3;
    }
    // a lone backslash is dropped and what follows is read as usual
  }
  return out;
}

// bytes as the server shows them with bytea_output=escape: a backslash doubled,
// bytes outside 32..126 as a backslash and three octal digits.
static std::string server_escape(const std::string &bytes)
{
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 32 || c > 126) {
      char oct[5];
      snprintf(oct, sizeof(oct), "\\%03o", c);
      out += oct;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

static std::string decoded(const std::string &text, size_t *count)
{
  unsigned char *io = reinterpret_cast<unsigned char *>(exact_copy(text));
  *count = mrl_pg_unescape_bytea(io);
  CHECK(*count <= text.size());
  CHECK(io[*count] == '\0');
  std::string out(reinterpret_cast<char *>(io), *count);
  free(io);
  return out;
}

// Input: any bytes. Up to a NUL byte they are a column text to decode; the whole of
// them is also encoded in the server's escape form and decoded back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = bytes.substr(0, bytes.find('\0'));

  size_t count = 0;
  CHECK(decoded(text, &count) == reference_decode(text));

  CHECK(decoded(server_escape(bytes), &count) == bytes);
  CHECK(count == bytes.size());
  return 0;
}
