// clockchange: the checks at the changes of the local clock: a finding of the autumn's repeated hour raised once, and one warning for the start times of the spring's skipped hour.
#pragma once

#include <vector>

#include "checks/checks.h"
#include "checks/coverage.h"

// Drops from findings each one whose minute lies in a repeated hour of local time
// (the autumn change shows its wall-clock minutes twice) and whose alert, jobnet and
// scheduled time text were raised before in that hour; remembers the others as
// raised. Call it with the findings about to be raised, just before raising them.
void qo_clock_once(std::vector<qo_finding> &findings);

// After the load check of span completed: for every stretch of local time that the
// clock skips between the minute before span.first and span.last (the spring change),
// logs one warning with the number of start times of that day that fall into it; they
// are not checked. Each change is reported once, however often its minute is checked.
void qo_clock_skipped(qo_span span);

// Forgets what was raised and reported (a new history of minutes).
void qo_clock_reset();
