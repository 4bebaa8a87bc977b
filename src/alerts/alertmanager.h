// alertmanager: the native Alertmanager client (QoAlertmanagerURL): every followed finding posted again each cycle, closed ones ended, one request per cycle and Alertmanager.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct qo_finding;

// Alerts of one request at most; a cycle with more posts several.
constexpr size_t QO_AM_BATCH = 5000;

// What the client has done for one Alertmanager since the process started.
struct qo_am_counts {
  std::string url;      // its base URL, as configured
  long posts = 0;       // requests it took (a 2xx answer)
  long failures = 0;    // requests that failed or were refused
  int up = 1;           // whether its last request was taken
  time_t last_ok = 0;   // wall-clock time of its last taken request, 0 before one
};
// The Alertmanagers of QoAlertmanagerURL with their counts, in the configured order.
std::vector<qo_am_counts> qo_am_counted();
// Alerts in the last cycle's post (open and ended ones together).
long qo_am_last_posted();

// The base URLs of QoAlertmanagerURL (blanks or commas between them); empty when off.
std::vector<std::string> qo_am_urls();
// Whether the client is on (QoAlertmanagerURL holds a URL).
bool qo_am_enabled();

// At the worker's start: warns when the client is on without QoFollowUpTime (it
// would post nothing but empty lists).
void qo_am_start();
// The closing findings (alerts 3 and 4) of a follow-up, once raised: the alerts they
// close are posted ended from the next qo_am_post on, and no longer posted firing.
void qo_am_closed(const std::vector<qo_finding> &closing);
// Posts every followed finding with endsAt ahead, and the ends of the closed ones, to
// every Alertmanager: one request each (more only above QO_AM_BATCH). An end is
// posted again to an Alertmanager that did not take it, until one post of it is taken
// there or its last firing post has run out. Failures are logged once per outage and
// counted. now_ns: monotonic, now: wall clock.
void qo_am_post(int64_t now_ns, time_t now);
// A cycle of a group's standby (after it took the active monitor's coverage): the
// next active cycle takes over.
void qo_am_standby();
// In a group, at each active cycle whose look-ahead minute is load_current and whose
// start window ends at start_current: at the first one after a start or a standby
// cycle, the monitor takes over the findings still open in the job tables that the
// group checked over the last QoFollowUpTime minutes as far as this monitor knows
// (from the first coverage it recorded or took from the active monitor, none when it
// knew none, up to the coverage it holds), without an alert of their own and without
// those its quiet windows hold, so that they are posted and their end too. On a
// standby database only what it has replayed is read, the rest at later cycles.
// held: whether the group's lock is still held (what was read without it is read
// again). 0, or -1 when a check failed (read again at the next cycle).
int qo_am_takeover(time_t load_current, time_t start_current, int64_t now_ns, time_t now, bool (*held)());

// The JSON body of one post: the alerts of findings open (endsAt ends_at) and of
// ended (endsAt now), each starting at its starts value. For tests and the benchmark.
struct qo_am_alert {
  const qo_finding *finding;  // alert 1 or 2
  time_t starts_at;
  time_t ends_at;
  const char *start_time;     // the start time text of an ended alert 2, or null
};
std::string qo_am_body(const std::vector<qo_am_alert> &alerts, size_t first, size_t count);

// For the configuration check (-t): a problem when Alertmanagers are set without
// QoFollowUpTime or with a token file that cannot be read; asks each Alertmanager's
// status endpoint and prints what it found on standard output, or a problem when it
// was not reached. Each problem is a line on standard error; returns their number.
int qo_am_config_check();
