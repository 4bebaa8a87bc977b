// Fuzz target: the timestamp texts of the job tables, read as seconds and shown to
// people, each compared with an independent reading of the rules (in UTC, so that
// every valid local time exists exactly once).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "checks/timestamp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

// A piece read as the C library reads a number: blanks, a sign, then digits up to
// the first other character; no digits is 0.
static int reference_piece(const std::string &piece)
{
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r')))
    i++;
  int sign = 1;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    sign = piece[i] == '-' ? -1 : 1;
    i++;
  }
  int value = 0;
  for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; i++)
    value = value * 10 + (piece[i] - '0');
  return sign * value;
}

static int month_length(int year, int month)
{
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Seconds since the epoch of the text read as UTC, or 0 when it cannot be read.
static time_t reference_seconds(const std::string &text)
{
  const size_t len = text.size();
  if (len != 8 && len != 10 && len != 12 && len != 14)
    return 0;
  const std::string full = text + std::string(14 - len, '0');
  const int year = reference_piece(full.substr(0, 4));
  const int month = reference_piece(full.substr(4, 2));
  const int day = reference_piece(full.substr(6, 2));
  const int hour = reference_piece(full.substr(8, 2));
  const int minute = reference_piece(full.substr(10, 2));
  const int second = reference_piece(full.substr(12, 2));
  if (month < 1 || month > 12 || year < 1900 || day < 1 || day > month_length(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  // Days from 1970-01-01 to the date, by whole years and months.
  int64_t days = 0;
  for (int y = 1970; y < year; y++)
    days += (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
  for (int y = year; y < 1970; y++)
    days -= (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
  for (int m = 1; m < month; m++)
    days += month_length(year, m);
  days += day - 1;
  return static_cast<time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

static std::string reference_display(const std::string &text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (i == 4 || i == 6)
      out += '/';
    else if (i == 8)
      out += ' ';
    else if (i == 10 || i == 12)
      out += ':';
    else if (i == 14)
      out += '.';
    out += text[i];
  }
  return out;
}

// Input: a field size byte, then the text (up to a NUL byte).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const size_t field = data[0] % 32;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  char *copy = exact_copy(text);

  CHECK(qo_str2timestamp(copy) == reference_seconds(text));

  // The field in a block of exactly its size; what is not written keeps its marks.
  char *out = static_cast<char *>(malloc(field > 0 ? field : 1));
  memset(out, '#', field > 0 ? field : 1);
  const size_t len = text.size();
  const bool shown = len == 8 || len == 10 || len == 12 || len == 14 || len == 17;
  const int ret = qo_format_timestamp(copy, out, field);
  CHECK(ret == (shown ? 0 : -1));
  if (!shown || field == 0) {
    for (size_t i = 0; i < (field > 0 ? field : 1); i++)
      CHECK(out[i] == '#');
  } else {
    const std::string expected = reference_display(text).substr(0, field - 1);
    CHECK(strlen(out) == expected.size() && expected == out);
  }
  free(out);
  free(copy);
  return 0;
}
