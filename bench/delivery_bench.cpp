// delivery_bench: the outbox's delivery rate with a sender script of 50 ms at QoSenderParallel 1 and 8, and the
// cycle's time while 2 000 alerts are being delivered beside it; exits 1 when a target is missed.
//
// One process: the delivery thread runs as in the worker, the outbox kept in a file
// beside a state file as the installed configuration keeps it. The cycle runs at the
// cycle benchmark's fixed instant over its data (a throwaway PostgreSQL cluster).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "alerts/delivery.h"
#include "alerts/outbox.h"
#include "alerts/sender.h"
#include "bench_data.h"
#include "checks/coverage.h"
#include "checks/qoschedule.h"
#include "common/idle.h"
#include "common/misc.h"
#include "daemon/cycle.h"
#include "db/db.h"
#include "log/log.h"
#include "settings/settings.h"
#include "support/pg_cluster.h"
#include "support/run.h"

// The targets.
constexpr double MIN_PARALLEL_SPEEDUP = 6.0;   // alerts per second at QoSenderParallel 8 over 1
constexpr double MAX_CYCLE_SLOWDOWN = 1.10;    // median cycle while 2 000 alerts are delivered, over without

constexpr int SCRIPT_MS = 50;
constexpr long STORM = 2000;
constexpr long DATA_ROWS = 100000;

static double seconds_since(int64_t ns)
{
  return static_cast<double>(mrl_monotonic_ns() - ns) / 1e9;
}

// Raises count alerts as the cycle's dispatch does (log line, outbox) and waits until
// every one was delivered; alerts per second from the first raised to the last delivered.
static double delivery_rate(int parallel, long count)
{
  CONFIG_SENDER_PARALLEL = parallel;
  unlink((std::string(CONFIG_STATE_FILE) + ".outbox").c_str());
  if (qo_delivery_start() != 0) {
    fprintf(stderr, "qorv_delivery_bench: delivery did not start\n");
    exit(2);
  }
  const int64_t began = mrl_monotonic_ns();
  for (long i = 0; i < count; i++) {
    const std::string jobnet = "JN" + std::to_string(i);
    qo_sender_known(1, "S1", jobnet.c_str(), "202406121305", "", "CAL1", "admin");
  }
  while (qo_outbox_counted().delivered < count) {
    if (seconds_since(began) > 600) {
      fprintf(stderr, "qorv_delivery_bench: %ld of %ld alerts delivered after 600 s\n", qo_outbox_counted().delivered,
              count);
      exit(2);
    }
    usleep(2000);
  }
  const double took = seconds_since(began);
  qo_delivery_stop();
  return static_cast<double>(count) / took;
}

// Median of the cycle at the fixed instant, in milliseconds, over rounds cycles.
// The instant of the timed cycles: two hours after the cycle benchmark's, when its
// data holds due schedules, all loaded, and runs, all started: the checks do their
// whole work and raise nothing, so that only the storm's alerts are delivered.
static time_t cycle_instant()
{
  return qo_bench_now() + 2 * 3600;
}

static double median_cycle_ms(int rounds)
{
  std::vector<double> ms;
  for (int i = 0; i < rounds; i++) {
    const int64_t began = mrl_monotonic_ns();
    process_monitor(cycle_instant());
    ms.push_back(seconds_since(began) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int main()
{
  progname = "qorv_delivery_bench";
  try {
    const std::string dir = make_temp_dir("delivery-bench");
    const pg_cluster_info &cluster = pg_cluster();
    const std::string db = "qorv_bench_delivery";
    fprintf(stderr, "filling %ld rows into %s on %s:%d\n", DATA_ROWS, db.c_str(), cluster.host.c_str(), cluster.port);
    pg_create_db(db);
    pg_psql(db, qo_bench_data_sql(DATA_ROWS));
    pg_use_db(db);

    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    const std::string log = dir + "/monitor.log";
    write_file(log, "");
    CONFIG_FILE = mrl_strdup(nullptr, log.c_str());
    CONFIG_LOG_FILE_SIZE = 0;
    merlon_open_log(LOG_SINK_FILE, LEVEL_WARNING, log.c_str());
    const std::string script = dir + "/sender.sh";
    write_file(script, "#!/bin/sh\nsleep 0.05\n", 0755);
    CONFIG_SENDER_SCRIPT = mrl_strdup(nullptr, script.c_str());
    CONFIG_SENDER_RETRY_TIME = 3600;
    CONFIG_STATE_FILE = mrl_strdup(nullptr, (dir + "/monitor.state").c_str());
    qo_coverage_open();

    // 1. Delivery rate, in the same run at both settings.
    fprintf(stderr, "delivery rate with a script of %d ms\n", SCRIPT_MS);
    const double rate1 = delivery_rate(1, 100);
    const double rate8 = delivery_rate(8, 800);

    // 2. The cycle without, then with 2 000 alerts being delivered.
    if (DBconnect(2) != MRL_DB_OK) {
      fprintf(stderr, "qorv_delivery_bench: cannot connect\n");
      return 2;
    }
    CONFIG_SPAN_TIME = qo_schedule_load_span();
    CONFIG_SENDER_PARALLEL = 8;
    unlink((std::string(CONFIG_STATE_FILE) + ".outbox").c_str());
    qo_delivery_start();
    const long alerts_before = qo_sender_alerts_total();
    median_cycle_ms(3);  // warm-up
    const double quiet_ms = median_cycle_ms(25);
    if (qo_sender_alerts_total() != alerts_before)
      fprintf(stderr, "note: the timed cycles raised %ld alerts\n", qo_sender_alerts_total() - alerts_before);
    for (long i = 0; i < STORM; i++) {
      const std::string jobnet = "JS" + std::to_string(i);
      qo_sender_known(1, "S9", jobnet.c_str(), "202406121305", "", "CAL1", "admin");
    }
    const int64_t storm_began = mrl_monotonic_ns();
    std::vector<double> busy;
    int cycles_during = 0;
    while (qo_outbox_waiting() > 100) {
      const int64_t began = mrl_monotonic_ns();
      process_monitor(cycle_instant());
      busy.push_back(seconds_since(began) * 1e3);
      cycles_during++;
    }
    const double storm_s = seconds_since(storm_began);
    std::sort(busy.begin(), busy.end());
    const double busy_ms = busy.empty() ? 0 : busy[busy.size() / 2];
    qo_delivery_stop();
    DBclose();

    printf("| Measure | Value |\n|---|---|\n");
    printf("| delivery rate, QoSenderParallel 1 (script %d ms) | %.1f alerts/s |\n", SCRIPT_MS, rate1);
    printf("| delivery rate, QoSenderParallel 8 | %.1f alerts/s |\n", rate8);
    printf("| speed-up 8 over 1 | %.2fx (target >= %.1fx) |\n", rate8 / rate1, MIN_PARALLEL_SPEEDUP);
    printf("| cycle over %ld rows, nothing delivered (median of 25) | %.1f ms |\n", DATA_ROWS, quiet_ms);
    printf("| cycle while %ld alerts are delivered (median of %d, over %.1f s) | %.1f ms |\n", STORM, cycles_during,
           storm_s, busy_ms);
    printf("| cycle slow-down | %.3f (target <= %.2f) |\n", busy_ms / quiet_ms, MAX_CYCLE_SLOWDOWN);
    printf("load average (/proc/loadavg) at the end: %s", read_file("/proc/loadavg").c_str());
    bool ok = true;
    if (rate8 / rate1 < MIN_PARALLEL_SPEEDUP) {
      printf("FAIL delivery at QoSenderParallel 8 is %.2f times the rate at 1, below %.1f\n", rate8 / rate1,
             MIN_PARALLEL_SPEEDUP);
      ok = false;
    }
    if (busy.empty() || busy_ms / quiet_ms > MAX_CYCLE_SLOWDOWN) {
      printf("FAIL the cycle took %.3f times as long while alerts were delivered, above %.2f\n", busy_ms / quiet_ms,
             MAX_CYCLE_SLOWDOWN);
      ok = false;
    }
    printf("%s\n", ok ? "all delivery targets met" : "a delivery target was missed");
    merlon_close_log();
    remove_tree(dir);
    return ok ? 0 : 1;
  } catch (const std::exception &e) {
    fprintf(stderr, "qorv_delivery_bench: %s\n", e.what());
    return 2;
  }
}
