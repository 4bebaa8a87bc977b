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

// The closing findings (alerts 3 and 4) of a follow-up, once raised: the alerts they
// close are posted ended at the next qo_am_post, and no longer posted after it.
void qo_am_closed(const std::vector<qo_finding> &closing);
// Posts every followed finding with endsAt ahead, and the ends of the closed ones, to
// every Alertmanager: one request each (more only above QO_AM_BATCH). Failures are
// logged once per outage and counted. now_ns: monotonic, now: wall clock.
void qo_am_post(int64_t now_ns, time_t now);
// The monitor has become active in its group: the findings still open in the job
// tables over the last QoFollowUpTime minutes up to the load minute load_last and the
// start instant start_last are taken into the follow-up (without an alert of their
// own) so that they are posted and their end too. 0, or -1 when a check failed.
int qo_am_takeover(time_t load_last, time_t start_last, int64_t now_ns, time_t now);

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
