// indexes: which indexes of the job tables the load, start and follow-up checks rely on, and the report of those missing.
#pragma once

#include <cstdio>

// Writes to out one line for each index the checks rely on that the connected job
// database lacks (by leading columns, whatever its name; a partial index by its
// condition; an invalid one, left by a failed CREATE INDEX CONCURRENTLY, counts as
// missing); the follow-up's only while CONFIG_FOLLOW_UP_TIME is set. The number of lines written, 0 when none is missing; -1 when the
// catalog could not be read (one line says so).
int qo_report_missing_indexes(FILE *out);
