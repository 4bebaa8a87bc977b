// replay: which minutes the checks may judge while the database is a standby behind its primary (a minute waits until the standby has replayed the moment its check stands for).
#include "checks/replay.h"

#include <algorithm>

#include "checks/window.h"
#include "db/standby.h"

// The window of a cycle at the moment the standby has replayed up to, and whether
// that moment lies before the cycle's own (then the checks wait for it).
static qo_cycle_window ready;
static bool held = false;
static long held_minutes = 0;  // left to a later cycle by this cycle's cuts

void qo_replay_refresh(time_t now)
{
  const time_t moment = mrl_standby_refresh(now);
  held = moment < now;
  ready = qo_window_at(moment);
  held_minutes = 0;
}

// The check of the instants up to ready_last only, never again of what was checked
// (covered_last, 0 for nothing yet: then the span starts where the coverage starts it,
// at the current window, as a new monitor's first check does).
qo_span qo_replay_cut(qo_span span, time_t covered_last, time_t ready_last, long step)
{
  if (span.last <= ready_last)
    return span;
  if (covered_last != 0)
    span.first = std::max(span.first, covered_last + step);
  span.last = std::min(span.last, ready_last);
  if (span.last < span.first)
    span.last = span.first - step;
  return span;
}

// The cut span, counting what it leaves for later in whole minutes.
static qo_span cut(qo_span span, time_t covered_last, time_t ready_last, long step)
{
  if (!held)
    return span;
  const qo_span kept = qo_replay_cut(span, covered_last, ready_last, step);
  // An empty cut ends at the instant before its first: the rest is left either way.
  const time_t left_from = kept.last + step;
  if (left_from <= span.last)
    held_minutes += (static_cast<long>((span.last - left_from) / step + 1) * step + 59) / 60;
  return kept;
}

qo_span qo_replay_load_span(qo_span span)
{
  return cut(span, qo_coverage_load_last(), ready.load_minute, 60);
}

qo_span qo_replay_start_span(qo_span span)
{
  return cut(span, qo_coverage_start_last(), ready.start_last, 1);
}

long qo_replay_held_minutes()
{
  return held_minutes;
}

static qo_span upto(qo_span span, time_t ready_last, long step)
{
  if (held && span.last > ready_last)
    span.last = std::max(ready_last, span.first - step);
  return span;
}

qo_span qo_replay_load_upto(qo_span span)
{
  return upto(span, ready.load_minute, 60);
}

qo_span qo_replay_start_upto(qo_span span)
{
  return upto(span, ready.start_last, 1);
}
