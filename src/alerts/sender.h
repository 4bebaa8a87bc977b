// sender: the alert dispatch: the coded alert line in the log and one run of the sender script per alert.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct qo_finding;
// Alert kinds the dispatch knows, ids 1 to QO_ALERT_KINDS (message code QOMONITOR20000<id>).
constexpr int QO_ALERT_KINDS = 4;
// What the dispatch has done since the process started.
struct qo_sender_counts {
  long alerts[QO_ALERT_KINDS] = {0, 0, 0, 0}; // alerts raised, by id
  long sender_failures = 0;  // script runs ended with a status other than 0, or not started
  long sender_timeouts = 0;  // script runs stopped because they took too long
};
// A copy: delivery counts from a thread of its own.
qo_sender_counts qo_sender_counted();
// Alerts raised so far, all ids together.
long qo_sender_alerts_total();

// The runs of the script the stop can end at once, and so the most that run at a time.
constexpr int QO_SENDER_SLOTS = 128;

// Seconds between SIGTERM and SIGKILL to the process group of a script that ran
// longer than QoSenderTimeout. 5 in the shipped program; only tests lower it.
extern int qo_sender_kill_wait;

// With the outbox enabled (QoSenderRetryTime above 0) the dispatch logs the alert and
// puts it in the outbox instead of running the script; delivery then calls it.

// Logs alert id (1 not loaded, 2 not started, 3 started late, 4 loaded late) and runs the sender
// script, if one is set, with its seven arguments; 0 when done, -1 for refused
// arguments, a script whose shell did not end with status 0, or one ended after
// QoSenderTimeout. With LogType=system the script runs on without being waited for,
// at most QO_SENDER_SLOTS runs at a time: one more waits until one of them ends or is ended past
// QoSenderTimeout (at most 60 seconds with QoSenderTimeout 0), else it is not started.
int qo_sender(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
              const char *start_time);

// qo_sender for an alert whose calendar and owner are known already (a check found
// them with the finding): no lookup; both are cut to the alert's fields as there.
int qo_sender_known(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                    const char *start_time, const char *calendar_id, const char *user_name);
// Raises the alert of every finding, in the order given: at debug level the line of a
// due jobnet (alert 1), then qo_sender_known. The closing findings of the follow-up
// (alerts 3 and 4) go the same way.
void qo_send_findings(const std::vector<qo_finding> &findings);
// Collects the runs of the script that qo_sender did not wait for (LogType=system)
// once they have ended, and ends those running longer than QoSenderTimeout;
// never waits. qo_sender calls it before each run; a caller may call it at any time.
void qo_sender_reap();

// For the worker's stop, from its signal handler: closes starts for good
// (mrl_children_close), then ends the process group of every sender script still
// running (SIGTERM, SIGKILL to what is left after qo_sender_kill_wait seconds), with
// a line naming the alert of each; plain system calls and the log's handler mode only.
void qo_sender_end_running();

// The log's picture of a call of the sender script with the seven arguments args: the
// script text and each argument quoted for the shell, cut after 4095 characters
// with a note that says so. The call itself does not go through it.
std::string qo_sender_command(const char *const (&args)[7]);
// Starts QoSenderScript (which must be set) through the shell with the seven arguments
// whole, as the shell's own arguments, and the shell text after behind them; in_fd,
// out_fd and slot as mrl_shell_start takes them. The shell's id, or -1 with errno.
pid_t qo_sender_script_start(const char *const (&args)[7], const char *after, int in_fd, int out_fd,
                             std::atomic<pid_t> *slot);

// The coded line of the alert qo_sender_known would raise, as the log shows it after
// its prefix; logs and runs nothing. Empty for refused arguments.
std::string qo_alert_line(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                          const char *start_time, const char *calendar_id, const char *user_name);

// A call of the script for an alert of the outbox, which delivery waits for itself.
struct qo_sender_call {
  pid_t pid = -1;          // the script's shell, leader of its process group
  pid_t logger = -1;       // with LogType=system: the logger that reads its output
  int64_t started_ns = 0;  // monotonic clock at its start
  std::string cmd;         // the log's picture of it (qo_sender_command)
};
// Logs the "cmd:" line of the seven arguments and starts the script without waiting,
// its id stored in slot (for the stop) as it starts; with LogType=system its output
// goes to logger through a pipe, and the status seen later is the script's own. 0, or
// -1 (logged and counted) with why in reason.
int qo_sender_call_start(const std::string (&args)[7], std::atomic<pid_t> *slot, qo_sender_call &call,
                         std::string &reason);
// Logs and counts the failure line of a call that ended with wait status status
// (not 0); why it failed.
std::string qo_sender_call_failed(const qo_sender_call &call, int status);
// Logs and counts a call of alert id ended because it ran longer than QoSenderTimeout.
void qo_sender_call_timed_out(int id, const std::string &jobnet_id, const std::string &scheduled_time,
                              int64_t took_ns);
