// log: the process-wide log with its levels, sinks, line format, rotation and coded database errors.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

constexpr int LEVEL_NONE = 0;
constexpr int LEVEL_CRITICAL = 1;
constexpr int LEVEL_ERROR = 2;
constexpr int LEVEL_WARNING = 3;
constexpr int LEVEL_DEBUG = 4;
constexpr int LEVEL_INFORMATION = 127;

constexpr int LOG_SINK_NONE = 0;
constexpr int LOG_SINK_SYSTEM = 1;
constexpr int LOG_SINK_FILE = 2;
constexpr int LOG_SINK_CONSOLE = 4;

// The current sink; read-only outside this module.
extern int log_sink;

// Signal handlers raise this while they run: log lines are then written with
// plain system calls only (no stdio, no allocation, no locks), so a handler
// that interrupted the log, the allocator or libpq cannot wait on them.
extern volatile sig_atomic_t log_in_signal_handler;

// Opens the sink (type 1, 2 or 4) with the level threshold; returns 0 or ends the process.
int merlon_open_log(int type, int level, const char *path);
// Writes one line when level passes the threshold (127 always does).
void merlon_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Closes the sink at the orderly stop of the main process.
void merlon_close_log();
// Writes the coded database error line "[Mcode] text" at LEVEL_ERROR.
void merlon_errlog(int code, ...);
// Standard input from /dev/null, standard output and error appended to path.
void redirect_std(const char *path);
// Local time of seconds since the epoch without locks or allocation (safe in a signal
// handler): the UTC offset is the one found by the last ordinary log line or the opening.
void merlon_local_time(int64_t seconds, struct tm *out);
