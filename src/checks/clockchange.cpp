// clockchange: the checks at the changes of the local clock: a finding of the autumn's repeated hour raised once, and one warning for the start times of the spring's skipped hour.
#include "checks/clockchange.h"

#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "common/str.h"
#include "log/log.h"
#include "checks/timestamp.h"

// The job tables hold local wall-clock texts (YYYYMMDDHHMM), while the checks walk
// real instants. Where the clock goes back, two instants an hour apart read as the
// same text: the load check would find a jobnet not loaded for that text once in
// each pass. Where it goes forward, the skipped texts belong to no instant: no
// check looks at them, and the job system decides what becomes of their runs.

// How far from an instant the other side of a clock change is looked for: every
// zone's changes lie further apart, and none moves the clock by more.
static constexpr time_t CHANGE_REACH = 3 * 3600;

// The findings raised in a repeated hour, by alert and then by jobnet id and scheduled
// time text, with the minute they were raised for; kept until the check of that alert
// is CHANGE_REACH past it.
using raised_key = std::pair<std::string, std::string>;
static std::map<int, std::map<raised_key, time_t>> raised;
// The first minute after the last skipped stretch reported; 0 for none.
static time_t reported_skip = 0;

static long offset_at(time_t t)
{
  struct tm tm;
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// Whether the local wall time of instant t occurs at another instant too.
static bool repeated(time_t t)
{
  const long own = offset_at(t);
  for (const time_t probe : {t - CHANGE_REACH, t + CHANGE_REACH}) {
    const long other = offset_at(probe);
    if (other == own)
      continue;
    const time_t twin = t + own - other;  // the instant the same wall time has with that offset
    if (twin != t && offset_at(twin) == other)
      return true;
  }
  return false;
}

void qo_clock_once(std::vector<qo_finding> &findings)
{
  std::vector<qo_finding> kept;
  kept.reserve(findings.size());
  for (qo_finding &f : findings) {
    std::map<raised_key, time_t> &of_alert = raised[f.alert];
    for (auto it = of_alert.begin(); it != of_alert.end();)
      it = it->second + CHANGE_REACH < f.minute ? of_alert.erase(it) : std::next(it);
    if (repeated(f.minute)) {
      if (!of_alert.emplace(std::make_pair(f.jobnet_id, f.scheduled_time), f.minute).second) {
        merlon_log(LEVEL_DEBUG, "In %s() alert %d for jobnet_id '%s' on schedule_time '%s' was raised in the first pass "
                   "of the repeated hour; not raised again", "qo_clock_once", f.alert, f.jobnet_id.c_str(),
                   f.scheduled_time.c_str());
        continue;
      }
    }
    kept.push_back(std::move(f));
  }
  findings.swap(kept);
}

// The local wall time of t as seconds of a clock that shows local time in UTC.
static time_t wall_of(time_t t)
{
  return t + offset_at(t);
}

static void report_skip(time_t before, time_t after)
{
  // The wall-clock minutes between the minute before and the one after the change.
  std::vector<std::string> hhmm;
  char day[9] = "";
  for (time_t w = wall_of(before) + 60; w < wall_of(after); w += 60) {
    struct tm tm;
    gmtime_r(&w, &tm);
    char text[5];
    mrl_snprintf(text, sizeof(text), "%.2d%.2d", tm.tm_hour, tm.tm_min);
    hhmm.push_back(text);
    if (day[0] == '\0')
      mrl_snprintf(day, sizeof(day), "%.4d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  if (hhmm.empty())
    return;
  const std::string shown_day = std::string(day, 4) + "/" + std::string(day + 4, 2) + "/" + std::string(day + 6, 2);
  const std::string first = hhmm.front().substr(0, 2) + ":" + hhmm.front().substr(2);
  const std::string last = hhmm.back().substr(0, 2) + ":" + hhmm.back().substr(2);
  long count = 0;
  if (qo_count_due_starts(day, hhmm, &count) == 0)
    merlon_log(LEVEL_WARNING,
               "the clock change on %s skips the local times %s to %s: %ld start time%s of that day fall%s into them "
               "and %s not checked",
               shown_day.c_str(), first.c_str(), last.c_str(), count, count == 1 ? "" : "s", count == 1 ? "s" : "",
               count == 1 ? "is" : "are");
  else
    merlon_log(LEVEL_WARNING,
               "the clock change on %s skips the local times %s to %s: start times that fall into them are not "
               "checked (they could not be counted)",
               shown_day.c_str(), first.c_str(), last.c_str());
}

void qo_clock_skipped(qo_span span)
{
  for (time_t m = qo_minute_of(span.first); m <= span.last; m += 60) {
    if (m <= reported_skip || wall_of(m) - wall_of(m - 60) <= 60)
      continue;
    report_skip(m - 60, m);
    reported_skip = m;
  }
}

void qo_clock_reset()
{
  raised.clear();
  reported_skip = 0;
}
