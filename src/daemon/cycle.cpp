// cycle: the worker's body: the follow-up, the load and start checks of one monitor cycle, repeated on a steady cadence.
#include "daemon/cycle.h"

#include <cstdlib>

#include "common/idle.h"
#include "common/str.h"
#include "db/db.h"
#include "db/standby.h"
#include "log/log.h"
#include "checks/checks.h"
#include "checks/clockchange.h"
#include "checks/coverage.h"
#include "checks/followup.h"
#include "service/group.h"
#include "checks/qoschedule.h"
#include "checks/replay.h"
#include "checks/window.h"
#include "alerts/alertmanager.h"
#include "alerts/delivery.h"
#include "alerts/outbox.h"
#include "alerts/quiet.h"
#include "alerts/record.h"
#include "alerts/sender.h"
#include "settings/settings.h"
#include "service/status.h"
#include "daemon/worker.h"

constexpr int64_t NS_PER_SECOND = 1000000000;

static time_t system_wall()
{
  return time(nullptr);
}

qo_cycle_clock qo_cycle_clocks = {mrl_monotonic_ns, mrl_idle_sleep_until_ns, system_wall};

// The reason a check of the cycle did not count.
static const char *check_failure()
{
  return qo_group_held() ? mrl_db_last_error() : QO_GROUP_LOST_REASON;
}

// The followed findings of earlier cycles whose cause has cleared since: their
// closing alerts (3 and 4), to be raised as the findings of the checks are.
static void follow_up(std::vector<qo_finding> &closing)
{
  if (qo_followup_check(closing) != 0) {
    merlon_log(LEVEL_WARNING, "follow-up of %zu findings failed: %s; checked again at the next cycle",
               qo_followup_open_findings(), check_failure());
    closing.clear();
    return;
  }
  if (!qo_group_held()) {
    closing.clear();
    return;
  }
  qo_am_closed(closing);
  qo_followup_closed(closing);
}

// Raises the findings of a check; each alert remembers the minute that raised it,
// so that the coverage a group's standbys see stops before what is not delivered.
static void send_findings_of_minutes(const std::vector<qo_finding> &findings)
{
  for (size_t i = 0, j; i < findings.size(); i = j) {
    for (j = i + 1; j < findings.size() && findings[j].minute == findings[i].minute;)
      j++;
    qo_outbox_minute(findings[i].minute);
    qo_send_findings(std::vector<qo_finding>(findings.begin() + static_cast<long>(i), findings.begin() + static_cast<long>(j)));
  }
  qo_outbox_minute(0);
}

void process_monitor(time_t now)
{
  const int64_t now_ns = qo_cycle_clocks.monotonic_ns();
  // The look-ahead minute and the start window of now.
  const qo_cycle_window window = qo_window_at(now);
  qo_quiet_cycle(now);
  // On a standby, how far it has replayed its primary: the checks wait for that.
  qo_replay_refresh(now);
  // A standby of a group checks nothing; it keeps what the active one covered, and
  // what it raised itself while it was active until QoFollowUpTime ends.
  if (!qo_group_begin_cycle(window.load_minute, window.start_last)) {
    qo_am_standby();
    qo_followup_expire(now_ns);
    qo_record_save(now_ns, now);
    qo_status_coverage(qo_coverage_pending_minutes(), qo_coverage_given_up_minutes());
    return;
  }
  // Taking over in a group, what the other monitor raised and is still open is
  // followed from here on, for Alertmanager to keep it firing.
  qo_am_takeover(window.load_minute, window.start_last, now_ns, now, qo_group_held);
  // The alerts of the cycle are raised after its post to Alertmanager: a sender
  // script that the cycle waits for does not hold the post back.
  std::vector<qo_finding> closing, load_found, start_found;
  if (CONFIG_FOLLOW_UP_TIME > 0)
    follow_up(closing);

  // Findings read after the group's lock was lost are not this monitor's to raise.
  // Each check looks at the window of now and back at what no earlier cycle
  // checked, as far as coverage says.
  const qo_span load = qo_replay_load_span(qo_coverage_load_span(window.load_minute));
  std::vector<qo_finding> findings;
  if (qo_check_load(load.first, load.last, findings) == 0 && qo_group_held()) {
    qo_clock_once(findings);
    qo_quiet_filter(findings);
    qo_followup_add(findings, now_ns);
    load_found.swap(findings);
    qo_coverage_load_done(load);
    qo_clock_skipped(load);
  } else {
    qo_coverage_load_failed(load, check_failure());
    qo_status_check_failed(QO_CHECK_LOAD);
  }

  // A standby is read after the moment a poll on the primary would have checked a
  // run: one started after its deadline counts as not started there, as that poll
  // would have counted it.
  const qo_span start = qo_replay_start_span(qo_coverage_start_span(window.start_last));
  const time_t deadline = mrl_standby().standby ? qo_window_start_deadline() : 0;
  findings.clear();
  if (qo_check_start(start.first, start.last, findings, deadline) == 0 && qo_group_held()) {
    qo_clock_once(findings);
    qo_quiet_filter(findings);
    qo_followup_add(findings, now_ns);
    start_found.swap(findings);
    qo_coverage_start_done(start);
  } else {
    qo_coverage_start_failed(start, check_failure());
    qo_status_check_failed(QO_CHECK_START);
  }
  // The minutes count as checked on disk in the same write as their alerts and
  // followed findings: a record that cannot be written keeps the one before, so that
  // a restart checks those minutes again.
  qo_followup_expire(now_ns);
  if (qo_group_held())
    qo_am_post(now_ns, now);
  qo_send_findings(closing);
  send_findings_of_minutes(load_found);
  send_findings_of_minutes(start_found);
  qo_record_save(now_ns, now);
  // Pending: what failed, and what waits for a standby's replay.
  qo_status_coverage(qo_coverage_pending_minutes() + qo_replay_held_minutes(), qo_coverage_given_up_minutes());
  qo_group_end_cycle();
}

// Where the steady cadence stands: cycle number count after the one that began at first_ns.
struct cadence {
  int64_t first_ns;
  int64_t count;
};

// Runs one cycle and waits for the next one's turn.
static void cycle_and_wait(cadence &c)
{
  const int64_t began = qo_cycle_clocks.monotonic_ns();
  const time_t now = qo_cycle_clocks.wall();
  const long alerts_before = qo_sender_alerts_total();
  // Sender scripts left running in the background are ended once past their time,
  // even in a cycle without alerts.
  qo_sender_reap();
  process_monitor(now);
  const int64_t ended = qo_cycle_clocks.monotonic_ns();
  qo_status_cycle_done(now + static_cast<time_t>((ended - began) / NS_PER_SECOND),
                       static_cast<double>(ended - began) / NS_PER_SECOND,
                       static_cast<int>(qo_sender_alerts_total() - alerts_before));

  const int64_t interval_ns = static_cast<int64_t>(CONFIG_QOMONITOR_INTERVAL) * NS_PER_SECOND;
  const int64_t next = c.first_ns + (c.count + 1) * interval_ns;
  if (ended < next) {
    c.count++;
    qo_cycle_clocks.sleep_until_ns(next);
    return;
  }
  // The cycle used up its turn: the next one begins now and the count starts again from it.
  if (ended - began > interval_ns)
    merlon_log(LEVEL_WARNING, "monitor cycle took %ld seconds, longer than QoMonitorInterval %d",
               static_cast<long>((ended - began + NS_PER_SECOND - 1) / NS_PER_SECOND), CONFIG_QOMONITOR_INTERVAL);
  c.first_ns = ended;
  c.count = 0;
}

void qo_monitor_cycles(long count)
{
  cadence c{qo_cycle_clocks.monotonic_ns(), 0};
  for (long i = 0; i < count; i++)
    cycle_and_wait(c);
}

void monitor_thread(void *args)
{
  worker_args *worker = static_cast<worker_args *>(args);
  merlon_log(LEVEL_INFORMATION, "qorv_monitor #%d started [monitor]", worker->worker_num);
  free(worker);

  // Without TZ the C library looks at /etc/localtime again on every mktime (a
  // stat per timestamp read, two per run row and cycle); naming the same file
  // once makes it read the zone a single time. A change of the system's zone
  // then takes effect at the next start, as the load span does.
  setenv("TZ", ":/etc/localtime", 0);
  tzset();

  qo_record_open(qo_cycle_clocks.monotonic_ns(), qo_cycle_clocks.wall());
  qo_delivery_start();
  qo_am_start();
  DBconnect(0);
  CONFIG_SPAN_TIME = qo_schedule_load_span();
  qo_group_start();

  cadence c{qo_cycle_clocks.monotonic_ns(), 0};
  for (;;)
    cycle_and_wait(c);
}
