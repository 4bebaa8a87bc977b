// indexes: which indexes of the job tables the load and start checks rely on, and the report of those missing.
#pragma once

#include <cstdio>

// Writes to out one line for each index the checks rely on that the connected job
// database lacks (by leading columns, whatever its name; a partial index by its
// condition). The number of lines written, 0 when none is missing; -1 when the
// catalog could not be read (one line says so).
int qo_report_missing_indexes(FILE *out);
