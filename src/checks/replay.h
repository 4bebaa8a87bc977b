// replay: which minutes the checks may judge while the database is a standby behind its primary (a minute waits until the standby has replayed the moment its check stands for).
#pragma once

#include <ctime>

#include "checks/coverage.h"

// Learns at wall-clock time now how far the database holds the primary's data (see
// mrl_standby_refresh) and keeps the look-ahead minute and start-window instant whose
// checks that moment allows. Call it once per cycle before taking the spans.
void qo_replay_refresh(time_t now);

// span (from qo_coverage_load_span or qo_coverage_start_span) cut back to what the
// database holds: a minute or instant whose check stands for a moment the standby
// has not replayed yet is left to a later cycle, and what the coverage holds as
// checked is not looked at again. The span as given on a primary. A span cut to
// nothing is empty and ends at the instant before its first, so that recording it
// as done moves the coverage past what was given up.
qo_span qo_replay_load_span(qo_span span);
qo_span qo_replay_start_span(qo_span span);

// The cut of qo_replay_load_span and qo_replay_start_span while the checks wait
// for replay: span kept up to ready_last (the last minute or instant the replayed
// moment allows), starting after covered_last (what the coverage holds as checked,
// 0 for nothing yet: then where the span starts), in steps of step seconds (60 or 1).
qo_span qo_replay_cut(qo_span span, time_t covered_last, time_t ready_last, long step);

// The minutes that the spans of this cycle's checks left to a later one for
// replay (since qo_replay_refresh), both checks together.
long qo_replay_held_minutes();

// span, of instants checked before and now read again (a monitor taking over in its
// group reads what the other one checked), cut at its end only to what the database
// holds; empty (last before first) when none of it is replayed yet. The span as given
// on a primary.
qo_span qo_replay_load_upto(qo_span span);
qo_span qo_replay_start_upto(qo_span span);
