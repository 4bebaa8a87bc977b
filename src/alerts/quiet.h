// quiet: the quiet windows of planned work (QoQuietFile): the file read and read again when it changes, which findings are quiet, the windows in force now and next.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

struct qo_finding;

// One window of the file, in local wall-clock minutes.
struct qo_quiet_window {
  int line = 0;         // its line in the file, counted from 1
  bool weekly = false;  // weekly=: from and until are minutes of the day
  int days = 0;         // weekly: bit 0 Monday to bit 6 Sunday
  long from = 0;        // one-off: wall minute (qo_quiet_wall_minute), included; weekly: minute of the day
  long until = 0;       // one-off: wall minute, excluded; weekly: minute of the day, at or before from: the next day's
  std::string jobnet;   // shell-style pattern of jobnet ids; empty: every jobnet
  std::string reason;   // the rest of the line after reason=, as written
};

// A line of the file that cannot be read: its number and why.
struct qo_quiet_bad_line {
  int line;
  std::string why;
};
// The windows of a file's text and its lines that cannot be read.
struct qo_quiet_file {
  std::vector<qo_quiet_window> windows;
  std::vector<qo_quiet_bad_line> bad_lines;
};
// Reads the windows of text, one a line; blank lines and lines starting with # are skipped.
qo_quiet_file qo_quiet_parse(const std::string &text);

// The wall minute of a local date and time: minutes since 1970-01-01 00:00 of the
// calendar, without a zone, so that every wall-clock minute has one number.
long qo_quiet_wall_minute(int year, int month, int day, int hour, int minute);
// The wall minute of instant t read in local time.
long qo_quiet_wall_minute_of(time_t t);
// Wall minute w as "2024-01-15 10:00".
std::string qo_quiet_shown(long w);

// The window of windows that holds wall minute w for jobnet_id (its first), or null.
const qo_quiet_window *qo_quiet_match(const std::vector<qo_quiet_window> &windows, long w, const std::string &jobnet_id);
// One stretch of a window: from (included) to until (excluded), wall minutes.
struct qo_quiet_stretch {
  const qo_quiet_window *window;
  long from, until;
};
// The stretches in force at wall minute w, then up to next of those still to come, each in order of its start.
void qo_quiet_stretches(const std::vector<qo_quiet_window> &windows, long w, size_t next,
                        std::vector<qo_quiet_stretch> &now, std::vector<qo_quiet_stretch> &to_come);

// At the start of a cycle at instant now: reads QoQuietFile again when its inode, size
// or modification time changed (at the first call: reads it), with a warning for each
// line that cannot be read and for a file that cannot be read; a file written while it
// is read keeps the windows read last until the next cycle reads it again. Notes
// whether a window is in force.
void qo_quiet_cycle(time_t now);
// Drops from findings each alert 1 or 2 whose scheduled minute lies in a window
// matching its jobnet, with one [INFO] "quiet" line and a count for each.
void qo_quiet_filter(std::vector<qo_finding> &findings);
// Drops the same findings as qo_quiet_filter, without a line or a count: for findings
// that another monitor of the group raised and logged already.
void qo_quiet_filter_silent(std::vector<qo_finding> &findings);

// What the status shows: quiet findings by alert id (1 and 2) since the start, and
// the window in force at the start of the last cycle.
struct qo_quiet_counts {
  long quiet[2] = {0, 0};
  long in_force_until = 0;  // the wall minute its last stretch ends (qo_quiet_shown); 0: no window in force
};
qo_quiet_counts qo_quiet_counted();

// For the configuration check (-t) at instant now: reads QoQuietFile, writes each
// line that cannot be read as a problem to standard error and the windows in force
// and to come to out; the number of problems.
int qo_quiet_report(FILE *out, time_t now);

// Sets the function called with the file's path after its text is read and before
// its status is taken again, to write it meanwhile (tests); null: none.
void qo_quiet_set_read_hook(void (*hook)(const char *path));

// Forgets the file read and the counts (tests).
void qo_quiet_reset();
