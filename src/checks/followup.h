// followup: the raised findings followed until their cause clears (alert 3 for a late start, alert 4 for a late load), dropped after QoFollowUpTime, bounded, and their lines in the record of the cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct qo_finding;

// At most this many findings are followed: beyond it the oldest are dropped.
constexpr long QO_FOLLOWED_LIMIT = 20000;
// One statement of the follow-up asks for at most this many findings, in a literal
// of at most about this many bytes (one finding larger than that goes alone).
constexpr size_t QO_FOLLOWUP_STATEMENT_FINDINGS = 1000;
constexpr size_t QO_FOLLOWUP_STATEMENT_BYTES = 1000000;

// What the follow-up has done since the process started.
struct qo_followup_counts {
  long followed = 0;       // findings taken into the follow-up
  long closed[2] = {0, 0}; // findings closed, by the closing alert: [0] alert 3, [1] alert 4
  long dropped = 0;        // findings still open after QoFollowUpTime
  long dropped_full = 0;   // findings dropped, oldest first, beyond QO_FOLLOWED_LIMIT
  long statements = 0;     // statements made to ask for the followed findings
};
const qo_followup_counts &qo_followup_counted();
// Findings followed now.
size_t qo_followup_open_findings();

// Takes the raised findings of alerts 1 and 2 into the follow-up, as raised at the
// monotonic instant now_ns (nanoseconds); one already followed stays as it was.
// Nothing when QoFollowUpTime is 0. Beyond QO_FOLLOWED_LIMIT the oldest are dropped
// with one line that counts them.
void qo_followup_add(const std::vector<qo_finding> &raised, int64_t now_ns);

// Checks every followed finding, in statements of at most
// QO_FOLLOWUP_STATEMENT_FINDINGS findings and QO_FOLLOWUP_STATEMENT_BYTES, and appends, in the order they were
// raised, the finding of the alert that closes it: alert 3 for an alert-2 run whose
// start time now reads as a time, alert 4 for an alert-1 jobnet and minute that now
// has a run of run type 0. The follow-up itself does not change; 0, or -1 when the
// statement failed (out then holds nothing new).
int qo_followup_check(std::vector<qo_finding> &out);
// Ends the follow-up of the findings that the closing findings close (alerts 3 and 4
// as qo_followup_check gave them, once raised), counting them.
void qo_followup_closed(const std::vector<qo_finding> &closing);
// Drops the findings followed for QoFollowUpTime or longer at now_ns, with a debug line.
void qo_followup_expire(int64_t now_ns);

// The follow-up file of earlier versions: "<QoStateFile>.followup".
std::string qo_followup_path();
// Forgets every followed finding.
void qo_followup_reset();
// Takes the findings of the follow-up file of earlier versions when QoFollowUpTime
// is above 0 and QoStateFile is set: each followed for what the file says plus the
// wall-clock time from its writing to wall_now (never less). A file that cannot be
// read or parsed is reported and moved aside. 0 when findings were taken, -1 otherwise.
int qo_followup_read_old(int64_t now_ns, time_t wall_now);
// Takes one "finding" line of the record, followed away seconds more than it says
// (taken only with QoFollowUpTime above 0); 1 taken, 0 not such a line, -1 malformed.
int qo_followup_take_line(std::string_view line, int64_t now_ns, long long away);
// Appends a "finding" line for every followed finding, as followed at now_ns.
void qo_followup_put(std::string &text, int64_t now_ns);

// Calls visit with every followed finding, in the order followed, and the monotonic
// instant (nanoseconds) it was raised at; read only.
void qo_followup_each(const std::function<void(const qo_finding &, int64_t)> &visit);
