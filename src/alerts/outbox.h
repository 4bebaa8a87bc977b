// outbox: the alerts raised and not yet delivered (their seven script arguments and log line, attempts, next try), in the order an incident needs, bounded, their counts, and their lines in the record of the cycle.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The outbox holds at most this many alerts: what does not fit is given up, oldest first.
constexpr long QO_OUTBOX_LIMIT = 10000;

// One alert waiting for a successful call of the sender script.
struct qo_outbox_alert {
  long long seq = 0;           // the order of raising in this process
  int64_t raised_ms = 0;       // wall clock when raised, in milliseconds since the epoch (shown and kept)
  int64_t raised_ns = 0;       // the monotonic instant it was raised at (back-off and give-up)
  int id = 0;                  // alert id (QOMONITOR20000<id>)
  time_t minute = 0;           // alerts 1 and 2: the checked minute that raised it; 0: none
  std::string args[7];         // the script's seven arguments, as handed to it
  std::string scheduled_time;  // the scheduled time as found, for the timeout line
  std::string line;            // the coded alert line, as logged when it was raised
  int attempts = 0;            // calls made that did not succeed
  int64_t next_ns = 0;         // monotonic instant of the next try; 0: at once
  std::string last_reason;     // why the last call failed
};

// What the outbox holds and what delivery has done since the process started.
struct qo_outbox_counts {
  long waiting = 0;          // alerts in the outbox
  time_t oldest_raised = 0;  // when the oldest of them was raised; 0 when empty
  long delivered = 0;        // alerts whose call succeeded
  long failed = 0;           // calls that failed (a status other than 0, ended, not started)
  long given_up = 0;         // alerts dropped after QoSenderRetryTime, with what they open
  long given_up_full = 0;    // alerts dropped because the outbox was full
};

// Milliseconds that one second of the back-off and of QoSenderRetryTime lasts: 1000
// in the shipped program; only tests lower it.
extern int qo_outbox_second_ms;

// The wall clock alerts are stamped with, in milliseconds since the epoch: the
// system's; tests put in their own.
extern int64_t (*qo_outbox_wall_ms)();
// qo_outbox_wall_ms() now.
int64_t qo_outbox_now_ms();

// <QoStateFile>.outbox, the outbox file of earlier versions; empty without a state file.
std::string qo_outbox_path();

// Empties the outbox and forgets what it counted and restored.
void qo_outbox_reset();
// Takes the alerts of an outbox file of earlier versions at path (one that cannot be
// read or parsed is reported and moved aside); the number of alerts taken, -1 when
// the file cannot be used. They are due at once.
long qo_outbox_read_old(const std::string &path);
// From now on alerts go to the outbox (true) or are sent by the cycle (false).
void qo_outbox_enable(bool on);
bool qo_outbox_enabled();

// The checked minute of the alerts added from now on (0: none, as closing alerts).
void qo_outbox_minute(time_t minute);

// Puts an alert at the end of the outbox, due at once; false when it was not put in:
// until the record was written after both checks completed once since the start, an
// alert that the record read at the start named (waiting, or delivered before it was
// written). A full outbox gives up its oldest alerts.
bool qo_outbox_add(qo_outbox_alert alert);
// The record was written with the outbox's lines: the alerts delivered that it named
// need no longer be kept (those delivered since qo_outbox_put are named by the
// next record); checked: both checks completed since the start.
void qo_outbox_recorded(bool checked);

// Gives up the alerts no call runs for whose QoSenderRetryTime has passed at now_ns
// (monotonic), a last try a minute after it; an alert 3 or 4 never tried waits for
// its one call once the alert it closes has left. The earliest instant one of the
// others is given up at, 0 for none.
int64_t qo_outbox_expire(int64_t now_ns);
// Takes the oldest alert due at now_ns (monotonic) that no call is running for and
// that closes no alert still waiting or being called, and marks it as being called;
// qo_outbox_expire runs first. false when there is none; *next_ns (when not null)
// gets the earliest instant one of those not due becomes due, 0 when none.
bool qo_outbox_take_due(int64_t now_ns, qo_outbox_alert &alert, int64_t *next_ns);
// The instant (monotonic) after which alert is given up.
int64_t qo_outbox_deadline_ns(const qo_outbox_alert &alert);
// The call for alert seq ended: delivered (ok), or failed for reason, when it is
// tried again 10, 20, 40, then every 60 seconds, until QoSenderRetryTime has passed
// since it was raised; then one error line names it and it leaves the outbox, and
// so do the alerts that close it.
void qo_outbox_call_ended(long long seq, bool ok, const std::string &reason, int64_t now_ns);

// The first checked minute of alerts 1 and of alerts 2 still waiting (0: none).
void qo_outbox_first_waiting(time_t &load_minute, time_t &start_minute);

// Appends the lines of the outbox to text (see record.cpp for their form): the
// alerts waiting, then those delivered since the last record; the seq of the newest
// alert written, 0 for none.
long long qo_outbox_put(std::string &text);
// qo_outbox_put for the record that the worker's stop writes again: text, left
// untouched until the next call, is what qo_outbox_write_at_stop writes from then on.
long long qo_outbox_put_at_stop(std::string &text);
// For the worker's stop, in its signal handler: writes to fd the text of the last
// qo_outbox_put_at_stop, each alert delivered since as a "sent" line; plain system
// calls and reads of memory only. 0, or -1 with errno (EINVAL: no text was put).
int qo_outbox_write_at_stop(int fd);
// Takes one outbox line of a record ("alert" or "sent"), as raised wall_ms_now -
// now_ns ago by the wall clock; 1 taken, 0 not an outbox line, -1 malformed.
int qo_outbox_take_line(std::string_view line, int64_t now_ns, int64_t wall_ms_now);

// Gives up, with one line that counts them, the alerts a full outbox left out since
// the last call; what the cycle calls before it writes the record.
void qo_outbox_report_full();

qo_outbox_counts qo_outbox_counted();
// The alerts in the outbox; safe to call from a signal handler.
long qo_outbox_waiting();
