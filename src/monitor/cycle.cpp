// cycle: the worker's body: the load and start checks of one monitor cycle, repeated on a steady cadence.
#include "monitor/cycle.h"

#include <cstdlib>

#include "common/idle.h"
#include "common/str.h"
#include "db/db.h"
#include "log/log.h"
#include "monitor/qoschedule.h"
#include "monitor/sender.h"
#include "monitor/settings.h"
#include "monitor/timestamp.h"
#include "monitor/worker.h"

constexpr int64_t NS_PER_SECOND = 1000000000;

static time_t system_wall()
{
  return time(nullptr);
}

qo_cycle_clock qo_cycle_clocks = {mrl_monotonic_ns, mrl_idle_sleep_until_ns, system_wall};

// Alert 1 for every jobnet that a schedule in force starts at the look-ahead minute
// (date YYYYMMDD, time HHMM) and that has no run of run type 0 for that minute.
static void load_check(const char *date, const char *hhmm)
{
  qo_result_guard list(DBselect("select schedule_id, jobnet_id, update_date from qo_schedule_jobnet_table"));
  while (db_row row = DBfetch(list.result)) {
    const char *schedule_id = qo_row_text(row, 0);
    const char *jobnet_id = qo_row_text(row, 1);
    const char *update_date = qo_row_text(row, 2);
    if (qo_schedule_check_time(schedule_id, update_date, date, hhmm) != 0)
      continue;
    merlon_log(LEVEL_DEBUG, "In %s() schedule_id: %s, jobnet_id: %s, date: %s, time: %s", "process_monitor",
               schedule_id, jobnet_id, date, hhmm);

    const qo_text jobnet = qo_escaped(jobnet_id);
    qo_result_guard run(DBselect("select start_time from qo_run_jobnet_summary_table"
                                 " where jobnet_id = '%s' and scheduled_time = '%s%s' and run_type = %d",
                                 jobnet.get(), date, hhmm, 0));
    if (DBfetch(run.result) == nullptr) {
      char scheduled_time[13];
      mrl_snprintf(scheduled_time, sizeof(scheduled_time), "%s%s", date, hhmm);
      qo_sender(1, schedule_id, jobnet_id, scheduled_time, "");
    }
  }
}

// Alert 2 for every run of run type 0 whose scheduled instant lies in the 60 seconds
// ending at reference and that has not started.
static void start_check(time_t reference)
{
  qo_result_guard list(DBselect("select start_time, scheduled_time, jobnet_id, schedule_id"
                                " from qo_run_jobnet_summary_table where run_type = %d and start_pending_flag = %d",
                                0, 0));
  while (db_row row = DBfetch(list.result)) {
    const char *start_time = qo_row_text(row, 0);
    const char *scheduled_time = qo_row_text(row, 1);
    const time_t started = qo_str2timestamp(start_time);
    const time_t scheduled = qo_str2timestamp(scheduled_time);
    if (scheduled <= reference && reference <= scheduled + 59 && started == 0)
      qo_sender(2, qo_row_text(row, 3), qo_row_text(row, 2), scheduled_time, start_time);
  }
}

void process_monitor(time_t now)
{
  const int ahead = (CONFIG_SPAN_TIME - CONFIG_LOAD_SHIFT_TIME - 1) * 60;
  const time_t look_ahead = now + ahead;
  struct tm tm;
  localtime_r(&look_ahead, &tm);
  char date[9];
  char hhmm[5];
  mrl_snprintf(date, sizeof(date), "%.4d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  mrl_snprintf(hhmm, sizeof(hhmm), "%.2d%.2d", tm.tm_hour, tm.tm_min);
  load_check(date, hhmm);

  const int behind = (CONFIG_RUN_SHIFT_TIME + 1) * 60;
  start_check(now - behind);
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
  process_monitor(qo_cycle_clocks.wall());
  const int64_t ended = qo_cycle_clocks.monotonic_ns();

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

  DBconnect(0);
  CONFIG_SPAN_TIME = qo_schedule_load_span();

  cadence c{qo_cycle_clocks.monotonic_ns(), 0};
  for (;;)
    cycle_and_wait(c);
}
