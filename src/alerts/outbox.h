// outbox: the alerts raised and not yet delivered (their seven script arguments and log line, attempts, next try), their counts, and the file <QoStateFile>.outbox that keeps them across restarts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// One alert waiting for a successful call of the sender script.
struct qo_outbox_alert {
  long long seq = 0;           // the order of raising in this process
  int64_t raised_ms = 0;       // wall clock when raised, in milliseconds since the epoch
  int id = 0;                  // alert id (QOMONITOR20000<id>)
  std::string args[7];         // the script's seven arguments, as handed to it
  std::string scheduled_time;  // the scheduled time as found, for the timeout line
  std::string line;            // the coded alert line, as logged when it was raised
  int attempts = 0;            // calls made that did not succeed
  int64_t next_ms = 0;         // wall clock of the next try; 0: at once
  std::string last_reason;     // why the last call failed
};

// What the outbox holds and what delivery has done since the process started.
struct qo_outbox_counts {
  long waiting = 0;          // alerts in the outbox
  time_t oldest_raised = 0;  // when the oldest of them was raised; 0 when empty
  long delivered = 0;        // alerts whose call succeeded
  long failed = 0;           // calls that failed (a status other than 0, ended, not started)
  long given_up = 0;         // alerts dropped after QoSenderRetryTime
};

// Milliseconds that one second of the back-off and of QoSenderRetryTime lasts: 1000
// in the shipped program; only tests lower it.
extern int qo_outbox_second_ms;

// The wall clock in milliseconds since the epoch.
int64_t qo_outbox_now_ms();

// <QoStateFile>.outbox; empty without a state file.
std::string qo_outbox_path();

// Empties the outbox and takes the alerts of <QoStateFile>.outbox when one is set and
// present (a file that cannot be read or parsed is reported and moved aside); the
// number of alerts taken.
long qo_outbox_open();
// From now on alerts go to the outbox (true) or are sent by the cycle (false).
void qo_outbox_enable(bool on);
bool qo_outbox_enabled();

// Puts an alert at the end of the outbox, due at once; false when it was not put in:
// until the first qo_outbox_recorded after qo_outbox_open, an alert that the file
// named (waiting, or delivered before the state file recorded its minutes).
bool qo_outbox_add(qo_outbox_alert alert);
// The cycle recorded its minutes in the state file: the alerts delivered so far need
// no longer be told from alerts raised again.
void qo_outbox_recorded();

// Takes the oldest alert due at now_ms that no call is running for, and marks it as
// being called; false when there is none. *next_ms (when not null) gets the earliest
// time one of those not due becomes due, 0 when none.
bool qo_outbox_take_due(int64_t now_ms, qo_outbox_alert &alert, int64_t *next_ms);
// The call for alert seq ended: delivered (ok), or failed for reason, when it is
// tried again 10, 20, 40, then every 60 seconds, until QoSenderRetryTime has passed
// since it was raised; then one error line names it and it leaves the outbox.
void qo_outbox_call_ended(long long seq, bool ok, const std::string &reason, int64_t now_ms);

// Writes the outbox to <QoStateFile>.outbox, if one is set and anything changed since
// the last write, by replacing it atomically; 0, or -1 after a warning.
int qo_outbox_save();
// qo_outbox_save when an alert was added since the last write, else 0 at once: what
// the cycle calls before it records its minutes (delivery writes what it removes).
int qo_outbox_save_added();

qo_outbox_counts qo_outbox_counted();
// The alerts in the outbox; safe to call from a signal handler.
long qo_outbox_waiting();
