// delivery_bench: the outbox's delivery rate with a sender script of 50 ms at QoSenderParallel 1 and 8, and the
// cycle's time while 2 000 alerts are being delivered beside it, against the cycle beside the same calls made by
// another process with a record of the same size; exits 1 when a target is missed. It also shows what the calls'
// own CPU and the record's write take of a cycle.
//
// One process: the delivery thread runs as in the worker, the outbox kept in the
// record of a state file as the installed configuration keeps it (each cycle writes
// the record, its alerts included, and flushes it to disk). The cycle runs at the
// cycle benchmark's fixed instant over its data (a throwaway PostgreSQL cluster).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "alerts/delivery.h"
#include "alerts/outbox.h"
#include "alerts/record.h"
#include "alerts/sender.h"
#include "bench_data.h"
#include "checks/qoschedule.h"
#include "common/child.h"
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
// The median cycle while 2 000 alerts are delivered, over the median cycle beside the same calls made by another
// process with the record holding as many alerts: what delivery itself (its thread, lock and starts) adds to the
// cycle, beyond the CPU of the calls and the size of the record.
constexpr double MAX_CYCLE_SLOWDOWN = 1.10;

constexpr int SCRIPT_MS = 50;
constexpr long STORM = 2000;
constexpr long DATA_ROWS = 100000;
constexpr int QUIET_ROUNDS = 1000;

static double seconds_since(int64_t ns)
{
  return static_cast<double>(mrl_monotonic_ns() - ns) / 1e9;
}

// Raises count alerts as the cycle's dispatch does (log line, outbox) and waits until
// every one was delivered; alerts per second from the first raised to the last delivered.
static double delivery_rate(int parallel, long count)
{
  CONFIG_SENDER_PARALLEL = parallel;
  if (qo_delivery_start() != 0) {
    fprintf(stderr, "qorv_delivery_bench: delivery did not start\n");
    exit(2);
  }
  // The count goes on from the run before.
  const long before = qo_outbox_counted().delivered;
  const int64_t began = mrl_monotonic_ns();
  for (long i = 0; i < count; i++) {
    const std::string jobnet = "JN" + std::to_string(i);
    qo_sender_known(1, "S1", jobnet.c_str(), "202406121305", "", "CAL1", "admin");
  }
  while (qo_outbox_counted().delivered - before < count) {
    if (seconds_since(began) > 600) {
      fprintf(stderr, "qorv_delivery_bench: %ld of %ld alerts delivered after 600 s\n",
              qo_outbox_counted().delivered - before, count);
      exit(2);
    }
    usleep(2000);
  }
  const double took = seconds_since(began);
  qo_delivery_stop();
  return static_cast<double>(count) / took;
}

// The instant of the timed cycles: two hours after the cycle benchmark's, when its
// data holds due schedules, all loaded, and runs, all started: the checks do their
// whole work and raise nothing, so that only the storm's alerts are delivered.
static time_t cycle_instant()
{
  return qo_bench_now() + 2 * 3600;
}

static double median(std::vector<double> ms)
{
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

// Alert 1 number i of the storm, as the cycle's dispatch puts it in the outbox.
static qo_outbox_alert storm_alert(long i)
{
  qo_outbox_alert a;
  a.raised_ms = qo_outbox_now_ms();
  a.id = 1;
  const std::string jobnet = "JS" + std::to_string(i);
  const char *const args[7] = {"1", "CAL1", "S9", jobnet.c_str(), "admin", "2024/06/12 13:05", ""};
  for (int k = 0; k < 7; k++)
    a.args[k] = args[k];
  a.scheduled_time = "202406121305";
  a.line = qo_alert_line(1, "S9", jobnet.c_str(), "202406121305", "", "CAL1", "admin");
  return a;
}

// Median of the record's write (text, write, flush to disk) with what the outbox holds, in milliseconds.
static double median_save_ms(int rounds)
{
  std::vector<double> ms;
  for (int i = 0; i < rounds; i++) {
    const int64_t began = mrl_monotonic_ns();
    qo_record_save(mrl_monotonic_ns(), cycle_instant());
    ms.push_back(seconds_since(began) * 1e3);
  }
  return median(ms);
}

// Runs rounds cycles at the fixed instant, adding the time of each to ms, in milliseconds.
static void time_cycles(int rounds, std::vector<double> &ms)
{
  for (int i = 0; i < rounds; i++) {
    const int64_t began = mrl_monotonic_ns();
    process_monitor(cycle_instant());
    ms.push_back(seconds_since(began) * 1e3);
  }
}

// CPU seconds (user and system) of who (RUSAGE_SELF, RUSAGE_CHILDREN) so far.
static double cpu_seconds(int who)
{
  struct rusage u {};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
    qo_record_open(mrl_monotonic_ns(), time(nullptr));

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
    qo_delivery_start();
    const long alerts_before = qo_sender_alerts_total();
    std::vector<double> quiet;
    time_cycles(3, quiet);  // warm-up
    quiet.clear();
    // Quiet cycles just before and just after the storm: a machine whose load changes
    // meanwhile moves both alike.
    time_cycles(QUIET_ROUNDS, quiet);
    if (qo_sender_alerts_total() != alerts_before)
      fprintf(stderr, "note: the timed cycles raised %ld alerts\n", qo_sender_alerts_total() - alerts_before);
    const long delivered_before = qo_outbox_counted().delivered;
    for (long i = 0; i < STORM; i++) {
      const std::string jobnet = "JS" + std::to_string(i);
      qo_sender_known(1, "S9", jobnet.c_str(), "202406121305", "", "CAL1", "admin");
    }
    const double storm_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const int64_t storm_began = mrl_monotonic_ns();
    std::vector<double> busy;
    std::vector<double> waiting;  // the outbox at each cycle of the storm
    while (qo_outbox_waiting() > 100) {
      waiting.push_back(static_cast<double>(qo_outbox_waiting()));
      time_cycles(1, busy);
    }
    const double storm_s = seconds_since(storm_began);
    const double storm_cpu = cpu_seconds(RUSAGE_CHILDREN) - storm_cpu_before;
    while (qo_outbox_counted().delivered - delivered_before < STORM && seconds_since(storm_began) < 600)
      usleep(2000);
    time_cycles(QUIET_ROUNDS, quiet);
    qo_delivery_stop();

    // 3. The same without the program's delivery: the record holding as many alerts as
    // the storm's median cycle found (nobody delivers them), first alone, then beside
    // the same calls (2 000 of the script, 8 at a time, each through a shell as
    // delivery starts it) made by another process.
    const long held = static_cast<long>(median(waiting));
    for (long i = 0; i < held; i++)
      qo_outbox_add(storm_alert(i));
    std::vector<double> record_only;
    time_cycles(QUIET_ROUNDS, record_only);
    const std::string calls = "seq 1 " + std::to_string(STORM) + " | xargs -P 8 -n 1 sh -c '\"$0\" \"$@\"' '" +
                              script + "'";
    const double beside_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const int64_t beside_began = mrl_monotonic_ns();
    const pid_t caller = mrl_shell_start(calls.c_str());
    std::vector<double> beside;
    while (caller > 0 && !mrl_child_ended(caller))
      time_cycles(1, beside);
    const double beside_s = seconds_since(beside_began);
    if (caller > 0)
      mrl_child_reap(caller);
    const double beside_cpu = cpu_seconds(RUSAGE_CHILDREN) - beside_cpu_before;
    DBclose();

    // 4. What the record's write takes of a cycle: without alerts, and with the storm's 2 000.
    qo_outbox_reset();
    const double save_quiet_ms = median_save_ms(25);
    for (long i = 0; i < STORM; i++)
      qo_outbox_add(storm_alert(i));
    const double save_storm_ms = median_save_ms(25);
    const long record_kb = static_cast<long>(read_file(CONFIG_STATE_FILE).size() / 1024);

    const double quiet_ms = median(quiet);
    const double busy_ms = median(busy);
    const double record_ms = median(record_only);
    const double beside_ms = median(beside);
    printf("| Measure | Value |\n|---|---|\n");
    printf("| delivery rate, QoSenderParallel 1 (script %d ms) | %.1f alerts/s |\n", SCRIPT_MS, rate1);
    printf("| delivery rate, QoSenderParallel 8 | %.1f alerts/s |\n", rate8);
    printf("| speed-up 8 over 1 | %.2fx (target >= %.1fx) |\n", rate8 / rate1, MIN_PARALLEL_SPEEDUP);
    printf("| cycle over %ld rows, nothing delivered (median of %zu, before and after the storm) | %.2f ms |\n",
           DATA_ROWS, quiet.size(), quiet_ms);
    printf("| cycle while %ld alerts are delivered (median of %zu, over %.1f s) | %.2f ms |\n", STORM, busy.size(),
           storm_s, busy_ms);
    printf("| cycle slow-down, storm over quiet | %.3f |\n", busy_ms / quiet_ms);
    printf("| CPU of the storm's calls | %.2f s, %.2f of a core |\n", storm_cpu, storm_cpu / storm_s);
    printf("| cycle, the record holding %ld alerts, nothing delivered (median of %zu) | %.2f ms |\n", held,
           record_only.size(), record_ms);
    printf("| cycle, the same record, beside the same calls from another process (median of %zu, over %.1f s) | "
           "%.2f ms |\n",
           beside.size(), beside_s, beside_ms);
    printf("| CPU of those calls | %.2f s, %.2f of a core |\n", beside_cpu, beside_cpu / beside_s);
    printf("| cycle slow-down, storm over beside the same calls and record | %.3f (target <= %.2f) |\n",
           busy_ms / beside_ms, MAX_CYCLE_SLOWDOWN);
    printf("| the record written and flushed, no alert waiting (median of 25) | %.2f ms |\n", save_quiet_ms);
    printf("| the same with %ld alerts waiting (%ld KB, median of 25) | %.2f ms |\n", STORM, record_kb, save_storm_ms);
    printf("load average (/proc/loadavg) at the end: %s", read_file("/proc/loadavg").c_str());
    bool ok = true;
    if (rate8 / rate1 < MIN_PARALLEL_SPEEDUP) {
      printf("FAIL delivery at QoSenderParallel 8 is %.2f times the rate at 1, below %.1f\n", rate8 / rate1,
             MIN_PARALLEL_SPEEDUP);
      ok = false;
    }
    if (busy.empty() || beside.empty() || busy_ms / beside_ms > MAX_CYCLE_SLOWDOWN) {
      printf("FAIL the cycle took %.3f times as long while alerts were delivered as beside the same calls and record, "
             "above %.2f\n",
             busy_ms / beside_ms, MAX_CYCLE_SLOWDOWN);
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
