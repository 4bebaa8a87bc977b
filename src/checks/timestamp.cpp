// timestamp: the local-time digit strings of the job tables, read as seconds and shown to people.
#include "checks/timestamp.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/str.h"
#include "log/log.h"

// Reads one fixed-width piece the way atoi does: leading blanks and a sign, then
// digits up to the first other character; no digits read as 0.
static int read_piece(std::string_view piece)
{
  char buf[8];
  mrl_snprintf(buf, sizeof(buf), "%.*s", static_cast<int>(piece.size()), piece.data());
  return static_cast<int>(strtol(buf, nullptr, 10));
}

static bool is_leap_year(int year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int days_in_month(int year, int month)
{
  constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// A check warns about at most this many texts that cannot be read, each cut to
// SHOWN_MAX bytes; the rest are counted in one line at its end.
static constexpr int WARNINGS_MAX = 20;
static constexpr size_t SHOWN_MAX = 64;
// Warnings still to be written in the current check; -1 outside a check (no limit).
static int warnings_left = -1;
static long warnings_held = 0;

static void warn_unreadable(const char *text)
{
  if (warnings_left == 0) {
    warnings_held++;
    return;
  }
  if (warnings_left > 0)
    warnings_left--;
  const size_t len = strlen(text);
  if (len > SHOWN_MAX)
    merlon_log(LEVEL_WARNING, "In %s() unknown the time format: %.*s... (%zu bytes)", "qo_str2timestamp",
               static_cast<int>(SHOWN_MAX), text, len);
  else
    merlon_log(LEVEL_WARNING, "In %s() unknown the time format: %s", "qo_str2timestamp", text);
}

void qo_timestamp_warnings_begin()
{
  warnings_left = WARNINGS_MAX;
  warnings_held = 0;
}

void qo_timestamp_warnings_end()
{
  if (warnings_held > 0)
    merlon_log(LEVEL_WARNING, "In %s() %ld more times that cannot be read were not shown", "qo_str2timestamp",
               warnings_held);
  warnings_left = -1;
  warnings_held = 0;
}

time_t qo_str2timestamp(const char *text)
{
  if (text == nullptr)
    text = "";
  const size_t len = strlen(text);
  if (len == 1)
    return 0;

  char full[15];
  switch (len) {
  case 8:
  case 10:
  case 12:
  case 14:
    // A shorter text stands for the start of its day, hour or minute.
    mrl_snprintf(full, sizeof(full), "%s%s", text, "000000" + (len - 8));
    break;
  default:
    warn_unreadable(text);
    return 0;
  }

  const std::string_view v(full, 14);
  const int year = read_piece(v.substr(0, 4));
  const int month = read_piece(v.substr(4, 2));
  const int day = read_piece(v.substr(6, 2));
  const int hour = read_piece(v.substr(8, 2));
  const int minute = read_piece(v.substr(10, 2));
  const int second = read_piece(v.substr(12, 2));

  // The month is tested first: it indexes the table of month lengths.
  if (month < 1 || month > 12 || year < 1900 || day < 1 || day > days_in_month(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    warn_unreadable(text);
    return 0;
  }

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the system decides whether daylight saving time applies
  return mktime(&tm);
}

int qo_format_timestamp(const char *text, char *out, size_t size)
{
  if (text == nullptr)
    return -1;
  const size_t len = strlen(text);
  if (len != 8 && len != 10 && len != 12 && len != 14 && len != 17)
    return -1;

  // The separator written before the character at each position (0: none).
  constexpr char before[17] = {0, 0, 0, 0, '/', 0, '/', 0, ' ', 0, ':', 0, ':', 0, '.', 0, 0};
  char display[24];
  size_t n = 0;
  for (size_t i = 0; i < len; i++) {
    if (before[i] != 0)
      display[n++] = before[i];
    display[n++] = text[i];
  }
  display[n] = '\0';
  if (size > 0)
    mrl_snprintf(out, size, "%s", display);
  return 0;
}

std::string qo_shown_time(time_t t, bool seconds)
{
  struct tm tm;
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), seconds ? "%Y/%m/%d %H:%M:%S" : "%Y/%m/%d %H:%M", &tm);
  return text;
}
