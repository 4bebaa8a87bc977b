// cycle_bench: one monitor cycle at a fixed instant per data size, timed against a plain libpq replay of its
// statements and, at one size, against the row-by-row checks and a span of an hour, with the worker's memory;
// exits 1 when a target is missed.
//
// The program runs itself as a child process for every measurement ("--worker MODE ..."),
// so that each worker starts with a fresh heap and its resident memory is its own. The
// parent owns a throwaway PostgreSQL cluster on a loopback port, fills one database per
// size and reads what the workers print on standard output, one "key value" line each.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bench_data.h"
#include "bench_replay.h"
#include "common/misc.h"
#include "db/db.h"
#include "db/standby.h"
#include "log/log.h"
#include "checks/checks.h"
#include "checks/coverage.h"
#include "daemon/cycle.h"
#include "checks/qoschedule.h"
#include "alerts/sender.h"
#include "settings/settings.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "oracle/oracle.h"

// The targets.
constexpr double MAX_CHECKS_TO_REPLAY = 1.20;      // the checks (statements and reading) over the replay of their statements
constexpr double MAX_ALERT_US = 40;                // what the cycle adds per alert line over its checks
constexpr double MIN_SPEEDUP = 50;                 // row-by-row checks over the cycle, at the comparison size
constexpr double MAX_LARGEST_CYCLE_MS = 1500;      // median cycle, largest mixed size and every all-due shape
constexpr double MAX_SPAN_TO_MINUTE = 2.0;         // a span of SPAN_MINUTES over one minute, at the comparison size
constexpr double MAX_HISTORY_TO_NONE = 1.20;       // the cycle with the run history over the cycle without (median of
                                                   // the rounds' ratios), largest mixed size and every all-due shape
constexpr long MAX_RSS_GROWTH_KB = 1024;           // resident memory, after all cycles over after the first few
constexpr long MAX_PEAK_RSS_KB = 64 * 1024;        // peak resident memory, at the same sizes

constexpr int SPAN_MINUTES = 60;
constexpr int MAX_ROUNDS = 100;
constexpr int ROWWISE_ROUNDS = 3;   // the row-by-row checks take seconds a round at the comparison size
constexpr int PAIRS_PER_ROUND = 10; // cycles and spans timed after each row-by-row round
constexpr int MIN_PAIRED_ROUNDS = 11;  // rounds of the cycle without and with the history in turns
constexpr int WORKER_TIMEOUT_SEC = 900;
constexpr int LOAD_TIMEOUT_SEC = 3600;  // filling a database: 10 000 000 rows of history on a busy machine

// ---------------------------------------------------------------- worker side

// Where a worker prints its results: standard output as it was at the start. The file
// sink points standard output and error at the log once it rotates the log, as a
// daemon wants; after each cycle standard error is put back for the messages here.
static FILE *report = stdout;
static int saved_stderr = -1;

// The ways of checking one cycle's minutes that the benchmark runs.
enum check_path {
  CYCLE,    // the monitor's cycle: the set-based checks of one minute, as process_monitor runs them
  ROWWISE,  // the same minute checked row by row, each alert's calendar and owner looked up as it is sent
  SPAN,     // the set-based checks over the SPAN_MINUTES minutes that end at the cycle's own
  CHECKS,   // the cycle's set-based checks alone: its statements and their reading, no alert sent
};

// 0 and *path for the name a worker call gives; -1 for another name.
static int path_named(std::string_view name, check_path *path)
{
  constexpr struct {
    std::string_view name;
    check_path path;
  } PATHS[] = {{"cycle", CYCLE}, {"rowwise", ROWWISE}, {"span", SPAN}};
  for (const auto &p : PATHS) {
    if (p.name == name) {
      *path = p.path;
      return 0;
    }
  }
  return -1;
}

// The look-ahead minute and the end of the start window of the cycle at now, as the cycle reckons them.
static time_t look_ahead_of(time_t now)
{
  return qo_minute_of(now + (CONFIG_SPAN_TIME - CONFIG_LOAD_SHIFT_TIME - 1) * 60);
}

static time_t start_window_end_of(time_t now)
{
  return now - (CONFIG_RUN_SHIFT_TIME + 1) * 60;
}

// Findings of the checks run without sending, so that their work cannot be left out.
static size_t benchmark_found = 0;

// The cycle at now over minutes minutes: its look-ahead minute and start window and
// those of the minutes - 1 cycles before it, in one statement per check; the
// findings are sent as the cycle sends them, or, without send, only counted.
static void span_cycle(time_t now, int minutes, bool send)
{
  const time_t ahead = look_ahead_of(now);
  std::vector<qo_finding> findings;
  if (qo_check_load(ahead - (minutes - 1) * 60, ahead, findings) != 0)
    merlon_log(LEVEL_WARNING, "the load check over %d minutes failed", minutes);
  if (send)
    qo_send_findings(findings);
  else
    benchmark_found += findings.size();

  const time_t end = start_window_end_of(now);
  findings.clear();
  if (qo_check_start(end - minutes * 60 + 1, end, findings) != 0)
    merlon_log(LEVEL_WARNING, "the start check over %d minutes failed", minutes);
  if (send)
    qo_send_findings(findings);
  else
    benchmark_found += findings.size();
}

// The cycle at now row by row, as the monitor once ran it: the statements grow with
// the rows, and every finding looks up its calendar and owner (three statements).
// The row-by-row checks make those lookups themselves, so the alerts are sent with
// what they found; sending through qo_sender would look everything up a second time.
static void rowwise_cycle(time_t now)
{
  const time_t ahead = look_ahead_of(now);
  std::vector<qo_finding> findings;
  if (qo_check_load_rowwise(ahead, ahead, findings) != 0)
    merlon_log(LEVEL_WARNING, "the row-by-row load check failed");
  qo_send_findings(findings);

  const time_t end = start_window_end_of(now);
  findings.clear();
  if (qo_check_start_rowwise(end - 59, end, findings) != 0)
    merlon_log(LEVEL_WARNING, "the row-by-row start check failed");
  qo_send_findings(findings);
}

static void run_path(check_path path)
{
  switch (path) {
  case CYCLE:
    process_monitor(qo_bench_now());
    break;
  case ROWWISE:
    rowwise_cycle(qo_bench_now());
    break;
  case SPAN:
    span_cycle(qo_bench_now(), SPAN_MINUTES, true);
    break;
  case CHECKS:
    span_cycle(qo_bench_now(), 1, false);
    break;
  }
  dup2(saved_stderr, STDERR_FILENO);
}

static int64_t clock_ns(clockid_t clock)
{
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
static long proc_status_kb(std::string_view field)
{
  const std::string status = read_file("/proc/self/status");
  const std::string key = std::string(field) + ":";
  const size_t at = status.find(key);
  if (at == std::string::npos)
    return -1;
  return strtol(status.c_str() + at + key.size(), nullptr, 10);
}

// What the worker process does before its first cycle: the time zone read once as
// the monitor's worker reads it, settings from the file, the file sink, the coverage
// (no state file: every cycle at the benchmark's fixed instant checks its own minute
// and window), the connection (giving up at once when the server does not answer),
// whether the server is a standby (asked once per login, by the first cycle after it:
// asked here, a captured or timed cycle holds only what every cycle runs) and the
// load span.
static void worker_open(const char *conf)
{
  setenv("TZ", ":/etc/localtime", 0);
  tzset();
  CONFIG_FILE = mrl_strdup(nullptr, conf);
  qo_load_config(conf);
  merlon_open_log(LOG_SINK_FILE, CONFIG_LOG_LEVEL, CONFIG_LOG_FILE);
  qo_coverage_open();
  if (DBconnect(2) != MRL_DB_OK) {
    fprintf(stderr, "%s: cannot connect to database %s on %s:%d\n", progname, CONFIG_DBNAME, CONFIG_DBHOST,
            CONFIG_DBPORT);
    merlon_close_log();
    exit(2);
  }
  mrl_standby_refresh(time(nullptr));
  CONFIG_SPAN_TIME = qo_schedule_load_span();
}

// The worker's orderly end: the connection, then the log.
static void worker_close()
{
  DBclose();
  merlon_close_log();
}

static size_t file_size(const char *path)
{
  FILE *f = fopen(path, "rb");
  if (f == nullptr)
    return 0;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

static long count_of(std::string_view text, std::string_view needle)
{
  long n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    n++;
  return n;
}

// The text in line between the first from after at and the next to; at moves past it.
static std::string_view between(std::string_view line, std::string_view from, std::string_view to, size_t &at)
{
  const size_t begin = line.find(from, at);
  if (begin == std::string_view::npos)
    return {};
  const size_t first = begin + from.size();
  const size_t end = to.empty() ? line.size() : line.find(to, first);
  if (end == std::string_view::npos)
    return {};
  at = end;
  return line.substr(first, end - first);
}

// The alert lines of log in the form of qo_bench_alert_key, sorted.
static std::vector<std::string> alerts_in_log(std::string_view log)
{
  constexpr std::string_view code = "[QOMONITOR20000";
  std::vector<std::string> alerts;
  for (const std::string_view line : qo_bench_lines(log)) {
    const size_t at_code = line.find(code);
    if (at_code == std::string_view::npos || at_code + code.size() >= line.size())
      continue;
    size_t at = at_code;
    const std::string_view jobnet = between(line, "jobnet_id '", "' can not", at);
    const std::string_view scheduled = between(line, "time '", "'. calendar_id: ", at);
    const std::string_view calendar = between(line, "'. calendar_id: ", ", schedule_id: ", at);
    const std::string_view schedule = between(line, ", schedule_id: ", ", user_name: ", at);
    const std::string_view user = between(line, ", user_name: ", "", at);
    alerts.push_back(qo_bench_alert_key(line[at_code + code.size()], jobnet, scheduled, calendar, schedule, user));
  }
  std::sort(alerts.begin(), alerts.end());
  return alerts;
}

// Alerts in one sorted list and not the other, counted with their repeats; *first is one of them.
static long alerts_differing(const std::vector<std::string> &got, const std::vector<std::string> &want,
                             std::string *first)
{
  std::vector<std::string> odd;
  std::set_symmetric_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(odd));
  *first = odd.empty() ? "" : odd.front();
  return static_cast<long>(odd.size());
}

// One cycle of path with the debug log: the statements go to out, one a line, and
// what the cycle found is printed for the parent to compare with what the data holds.
static int worker_capture(const char *conf, const char *out, check_path path, const qo_bench_shape &shape)
{
  worker_open(conf);
  const size_t mark = file_size(CONFIG_LOG_FILE);
  run_path(path);
  const std::string all = read_file(CONFIG_LOG_FILE);
  const std::string_view log = std::string_view(all).substr(std::min(mark, all.size()));

  const std::vector<std::string> statements = qo_bench_statements_in_log(log);
  std::string text;
  for (const std::string &s : statements)
    text += s + "\n";
  write_file(out, text, 0600);

  std::string first_odd;
  const long odd = alerts_differing(alerts_in_log(log), qo_bench_expected_alerts(shape), &first_odd);
  fprintf(report, "statements %zu\n", statements.size());
  fprintf(report, "alerts_load %ld\n", count_of(log, "[QOMONITOR200001]"));
  fprintf(report, "alerts_start %ld\n", count_of(log, "[QOMONITOR200002]"));
  fprintf(report, "alerts_differing %ld\n", odd);
  fprintf(report, "first_differing %s\n", first_odd.c_str());
  fprintf(report, "db_errors %ld\n", count_of(log, "[ERROR] [M"));
  fprintf(report, "warnings %ld\n", count_of(log, "[WARN] "));
  worker_close();
  return 0;
}

struct timed {
  int64_t wall_ns;
  int64_t cpu_ns;
};

static timed time_path(check_path path)
{
  const int64_t wall = clock_ns(CLOCK_MONOTONIC);
  const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  run_path(path);
  return {clock_ns(CLOCK_MONOTONIC) - wall, clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu};
}

// The bytes of the values the statements return, as the last replay read them.
static size_t result_bytes = 0;

static int time_replay(PGconn *conn, const std::vector<std::string> &statements, timed *t)
{
  const int64_t wall = clock_ns(CLOCK_MONOTONIC);
  const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  unsigned long checksum = 0;
  if (qo_bench_replay(conn, statements, &checksum, &result_bytes) != 0)
    return -1;
  *t = {clock_ns(CLOCK_MONOTONIC) - wall, clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu};
  return checksum != 0 ? 0 : -1;
}

static void print_series(const char *name, const std::vector<timed> &series, bool cpu)
{
  fprintf(report, "%s", name);
  for (const timed &t : series)
    fprintf(report, " %lld", static_cast<long long>(cpu ? t.cpu_ns : t.wall_ns));
  fprintf(report, "\n");
}

// The cycle and the replay of its statements, each warmed up once (the cycle's warm-up
// has run before), then in rounds that alternate which of the two goes first; after
// both, the cycle's checks without sending, which tells the statements and their
// reading from the alert lines.
static int time_rounds(PGconn *conn, const std::vector<std::string> &statements, const timed &warm_cycle,
                       int min_rounds, long budget_ms)
{
  timed warm_replay;
  if (time_replay(conn, statements, &warm_replay) != 0)
    return 1;
  const int64_t slower = std::max(warm_cycle.wall_ns, warm_replay.wall_ns);
  const long wanted = static_cast<long>(std::ceil(static_cast<double>(budget_ms) * 1e6 / static_cast<double>(slower)));
  const int rounds = static_cast<int>(std::clamp<long>(wanted, min_rounds, std::max(min_rounds, MAX_ROUNDS)));

  std::vector<timed> cycles, replays, checks;
  for (int r = 0; r < rounds; r++) {
    timed replay;
    if (r % 2 == 0)
      cycles.push_back(time_path(CYCLE));
    if (time_replay(conn, statements, &replay) != 0)
      return 1;
    replays.push_back(replay);
    if (r % 2 == 1)
      cycles.push_back(time_path(CYCLE));
    checks.push_back(time_path(CHECKS));
  }
  print_series("cycle_ns", cycles, false);
  print_series("replay_ns", replays, false);
  print_series("checks_ns", checks, false);
  fprintf(report, "checks_found %zu\n", benchmark_found);
  print_series("cycle_cpu_ns", cycles, true);
  print_series("replay_cpu_ns", replays, true);
  fprintf(report, "result_bytes %zu\n", result_bytes);
  return 0;
}

// The statements of a capture, one a line.
static std::vector<std::string> statements_in_file(const std::string &path)
{
  const std::string text = read_file(path);
  const std::vector<std::string_view> lines = qo_bench_lines(text);
  return std::vector<std::string>(lines.begin(), lines.end());
}

// Times the cycle against the replay. Both use the same server, database and connection
// parameters, and run in this one process, one after the other. The first cycle runs
// before anything of the replay exists, so the peak resident memory after it is the
// worker's own: start-up and one cycle.
static int worker_timing(const char *conf, const char *statements_file, int min_rounds, long budget_ms)
{
  worker_open(conf);
  fprintf(report, "rss_before_kb %ld\n", proc_status_kb("VmRSS"));
  const timed warm_cycle = time_path(CYCLE);
  fprintf(report, "peak_kb %ld\n", proc_status_kb("VmHWM"));

  const std::vector<std::string> statements = statements_in_file(statements_file);
  PGconn *conn = qo_bench_replay_connect(CONFIG_DBHOST, CONFIG_DBPORT, CONFIG_DBNAME, CONFIG_DBUSER,
                                         CONFIG_DBPASSWORD);
  const int ret = conn != nullptr ? time_rounds(conn, statements, warm_cycle, min_rounds, budget_ms) : 1;
  PQfinish(conn);
  worker_close();
  return ret;
}

// The cycle against the row-by-row checks and against the span, in one process:
// each round runs the row-by-row checks once, then cycles and spans in pairs that
// alternate which goes first, so that a change of load meets all three alike.
// Cycle and span are warmed up once; the row-by-row checks take seconds, which
// swamps what a cold start adds.
static int worker_compare(const char *conf, int rounds, int pairs)
{
  worker_open(conf);
  time_path(CYCLE);
  time_path(SPAN);
  std::vector<timed> rowwise, cycles, spans;
  for (int r = 0; r < rounds; r++) {
    rowwise.push_back(time_path(ROWWISE));
    for (int p = 0; p < pairs; p++) {
      const bool cycle_first = p % 2 == 0;
      (cycle_first ? cycles : spans).push_back(time_path(cycle_first ? CYCLE : SPAN));
      (cycle_first ? spans : cycles).push_back(time_path(cycle_first ? SPAN : CYCLE));
    }
  }
  print_series("rowwise_ns", rowwise, false);
  print_series("cycle_ns", cycles, false);
  print_series("span_ns", spans, false);
  worker_close();
  return 0;
}

// The cycle on the database of conf and on other_db (the same rows and the run
// history) in turns, rounds times, each warmed up once; the connection changes
// between cycles, outside the timed part, and the order alternates, so that a change
// of load on the machine meets both alike.
static int worker_paired(const char *conf, const char *other_db, int rounds)
{
  worker_open(conf);
  char *const dbs[2] = {CONFIG_DBNAME, mrl_strdup(nullptr, other_db)};
  int current = 0;
  auto use = [&](int which) {
    if (which == current)
      return;
    DBclose();
    CONFIG_DBNAME = dbs[which];
    if (DBconnect(2) != MRL_DB_OK) {
      fprintf(stderr, "%s: cannot connect to database %s\n", progname, CONFIG_DBNAME);
      exit(2);
    }
    mrl_standby_refresh(time(nullptr));
    current = which;
  };
  std::vector<timed> times[2];
  for (int r = -1; r < rounds; r++) {
    for (int k = 0; k < 2; k++) {
      const int which = (r + k) % 2 == 0 ? 0 : 1;
      use(which);
      const timed t = time_path(CYCLE);
      if (r >= 0)
        times[which].push_back(t);
    }
  }
  print_series("plain_ns", times[0], false);
  print_series("history_ns", times[1], false);
  use(0);
  worker_close();
  return 0;
}

// Resident memory after the first cycles and after all of them.
static int worker_growth(const char *conf, long first, long total)
{
  worker_open(conf);
  long done = 0;
  for (; done < first; done++)
    run_path(CYCLE);
  fprintf(report, "rss_first_kb %ld\n", proc_status_kb("VmRSS"));
  for (; done < total; done++)
    run_path(CYCLE);
  fprintf(report, "rss_last_kb %ld\n", proc_status_kb("VmRSS"));
  worker_close();
  return 0;
}

static int worker_main(int argc, char **argv)
{
  const int fd = dup(STDOUT_FILENO);
  saved_stderr = dup(STDERR_FILENO);
  if (fd == -1 || saved_stderr == -1 || (report = fdopen(fd, "w")) == nullptr) {
    fprintf(stderr, "%s: cannot keep standard output: %s\n", progname, strerror(errno));
    return 2;
  }
  const std::string_view mode = argc > 0 ? argv[0] : "";
  check_path path;
  qo_bench_shape shape;
  if (mode == "capture" && argc == 5 && path_named(argv[3], &path) == 0 && qo_bench_shape_parse(argv[4], &shape) == 0)
    return worker_capture(argv[1], argv[2], path, shape);
  if (mode == "timing" && argc == 5)
    return worker_timing(argv[1], argv[2], atoi(argv[3]), atol(argv[4]));
  if (mode == "compare" && argc == 4)
    return worker_compare(argv[1], atoi(argv[2]), atoi(argv[3]));
  if (mode == "paired" && argc == 4)
    return worker_paired(argv[1], argv[2], atoi(argv[3]));
  if (mode == "growth" && argc == 4)
    return worker_growth(argv[1], atol(argv[2]), atol(argv[3]));
  fprintf(stderr, "%s: unknown worker call\n", progname);
  return 2;
}

// ---------------------------------------------------------------- parent side

struct options {
  // The mixed rows at four sizes, then the 20 000 due jobnets of a job system whose
  // schedules start 20 jobnets each, and of one whose schedules start one each.
  std::vector<qo_bench_shape> sizes{{1000, 0}, {10000, 0}, {100000, 0}, {1000000, 0}, {20000, 20}, {20000, 1}};
  long compare_rows = 100000;
  long growth_rows = 100;
  long growth_first = 10;
  long growth_cycles = 1000;
  int min_rounds = 5;
  long budget_ms = 10000;
  long history_days = 10;       // of the mixed rows: 4 runs a day of every jobnet
  long due_history_days = 250;  // of the all-due shapes: 2 runs a day of every jobnet
  bool explain = false;
};

// Best and median of timed rounds. The best round is the one nearest to the cost of
// the work itself, since what else runs on the machine only ever adds time; the
// median shows how much the rounds spread.
struct round_times {
  int rounds = 0;
  int64_t best_ns = 0;
  int64_t median_ns = 0;
};

struct size_result {
  qo_bench_shape shape{};
  std::string name;           // "1000000 rows", "1000 schedules x 20 jobnets, all due"
  long rows = 0;
  long history_rows = 0;      // past runs added to the run table before this measurement
  round_times paired_plain, paired_history;  // with history: the cycle without and with it, in turns
  double paired_ratio_best = 0;    // of the best rounds of the two
  double paired_ratio_median = 0;  // median of each round's ratio, with history over without
  qo_bench_expect expect{};
  double load_s = 0;
  long statements = 0;        // as captured from the debug log
  long result_bytes = 0;      // of the values the statements return
  round_times cycle, replay;  // the cycle and the replay of its statements
  round_times checks;         // the cycle's checks without sending the alerts
  int64_t cycle_cpu_ns = 0;   // CPU time of the benchmark process itself, median of the rounds
  int64_t replay_cpu_ns = 0;
  long peak_kb = 0;
  long rss_before_kb = 0;
  // At the comparison size: the row-by-row checks, and the cycle and the span timed beside them.
  bool compared = false;
  long rowwise_statements = 0;
  round_times rowwise, paired_cycle, span;
};

using worker_output = std::map<std::string, std::string>;

static const int64_t started_ns = clock_ns(CLOCK_MONOTONIC);

// A progress line on standard error with the seconds since the start.
__attribute__((format(printf, 1, 2))) static void progress(const char *fmt, ...)
{
  fprintf(stderr, "[%6.1f s] ", static_cast<double>(clock_ns(CLOCK_MONOTONIC) - started_ns) / 1e9);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
}

static std::string self_path()
{
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    throw std::runtime_error("cannot read /proc/self/exe");
  buf[n] = '\0';
  return buf;
}

static worker_output run_worker(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {self_path(), "--worker"};
  argv.insert(argv.end(), args.begin(), args.end());
  const run_result r = run_program(argv, WORKER_TIMEOUT_SEC);
  if (r.status != 0)
    throw std::runtime_error("worker " + args[0] + " ended with status " + std::to_string(r.status) + ": " + r.err);
  worker_output out;
  for (const std::string_view line : qo_bench_lines(r.out)) {
    const size_t space = line.find(' ');
    if (space != std::string_view::npos)
      out[std::string(line.substr(0, space))] = line.substr(space + 1);
  }
  return out;
}

static long number(const worker_output &out, const std::string &key)
{
  const auto it = out.find(key);
  if (it == out.end())
    throw std::runtime_error("worker output lacks " + key);
  return atol(it->second.c_str());
}

static std::vector<int64_t> series(const worker_output &out, const std::string &key)
{
  const auto it = out.find(key);
  if (it == out.end())
    throw std::runtime_error("worker output lacks " + key);
  std::vector<int64_t> values;
  const char *p = it->second.c_str();
  char *end;
  for (long long v = strtoll(p, &end, 10); end != p; v = strtoll(p, &end, 10)) {
    values.push_back(v);
    p = end;
  }
  return values;
}

template <typename T> static T median_of(std::vector<T> v)
{
  std::sort(v.begin(), v.end());
  if (v.empty())
    throw std::runtime_error("no timed rounds");
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

static std::string trimmed(std::string text)
{
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

static double seconds_since(int64_t start_ns)
{
  return static_cast<double>(clock_ns(CLOCK_MONOTONIC) - start_ns) / 1e9;
}

// A configuration file for database db: the file sink at level, no sender script, the
// shifts at 0. The file holds the password, so only this account may read it.
static std::string write_config(const std::string &dir, const std::string &name, const std::string &db, int level,
                                const char *extra)
{
  const std::string path = dir + "/" + name + ".conf";
  write_file(path,
             pg_config_lines(db) + "DebugLevel=" + std::to_string(level) + "\nQoLogFile=" + dir + "/" + name +
                 ".log\nQoLoadShiftTime=0\nQoRunShiftTime=0\nQoMonitorInterval=60\n" + extra,
             0600);
  return path;
}

static void load_database(const std::string &db, const qo_bench_shape &shape)
{
  pg_create_db(db);
  pg_psql(db, qo_bench_shape_sql(shape), LOAD_TIMEOUT_SEC);
  pg_psql(db, "VACUUM ANALYZE;", LOAD_TIMEOUT_SEC);
}

// What a capture must find: the statements of its path and exactly the alerts the data holds.
static long check_capture(const worker_output &out, const std::string &what, const std::string &size,
                          long statements, const qo_bench_expect &e)
{
  const struct {
    const char *key;
    long want;
  } checks[] = {{"statements", statements}, {"alerts_load", e.alerts_load}, {"alerts_start", e.alerts_start},
                {"alerts_differing", 0},    {"db_errors", 0},             {"warnings", 0}};
  for (const auto &c : checks) {
    const long got = number(out, c.key);
    if (got != c.want) {
      const auto odd = out.find("first_differing");
      throw std::runtime_error(what + " at " + size + " found " + c.key + " " +
                               std::to_string(got) + ", the data holds " + std::to_string(c.want) +
                               (odd != out.end() && !odd->second.empty() ? " (one of them: " + odd->second + ")" : ""));
    }
  }
  return number(out, "statements");
}

static round_times times_of(const std::vector<int64_t> &series)
{
  if (series.empty())
    throw std::runtime_error("a worker timed no rounds");
  return {static_cast<int>(series.size()), *std::min_element(series.begin(), series.end()), median_of(series)};
}

// One capture of path at DebugLevel 4 with its log and statements removed afterwards.
static worker_output capture(const std::string &dir, const std::string &db, const std::string &tag, const char *path,
                             const qo_bench_shape &shape, const std::string &statements)
{
  // The debug log is not rotated, so that it holds every statement of the cycle.
  const std::string name = std::string("capture-") + path + "-" + tag;
  const std::string conf = write_config(dir, name, db, LEVEL_DEBUG, "LogFileSize=0\n");
  const worker_output out = run_worker({"capture", conf, statements, path, qo_bench_shape_name(shape)});
  remove((dir + "/" + name + ".log").c_str());
  return out;
}

// The row-by-row checks, and the cycle against the span of an hour, at the comparison size.
static void compare_paths(const std::string &dir, const std::string &db, const std::string &conf, size_result *r)
{
  const std::string tag = qo_bench_shape_name(r->shape);
  const std::string scratch = dir + "/statements-other-" + tag + ".sql";
  progress("%s: capturing the row-by-row checks and the span of %d minutes", r->name.c_str(), SPAN_MINUTES);
  r->rowwise_statements = check_capture(capture(dir, db, tag, "rowwise", r->shape, scratch), "the row-by-row checks",
                                        r->name, r->expect.rowwise_statements, r->expect);
  // The data holds no other alert within the hour before the cycle's minutes.
  check_capture(capture(dir, db, tag, "span", r->shape, scratch), "the span", r->name, r->expect.statements,
                r->expect);
  remove(scratch.c_str());

  progress("%s: timing the row-by-row checks, the cycle and the span", r->name.c_str());
  const worker_output out =
      run_worker({"compare", conf, std::to_string(ROWWISE_ROUNDS), std::to_string(PAIRS_PER_ROUND)});
  r->compared = true;
  r->rowwise = times_of(series(out, "rowwise_ns"));
  r->paired_cycle = times_of(series(out, "cycle_ns"));
  r->span = times_of(series(out, "span_ns"));
}

// Prints the plan of every captured statement as the server ran it, in a session set up as the monitor's.
static void explain_statements(const std::string &db, const std::string &what, const std::string &statements_file)
{
  for (const std::string &sql : statements_in_file(statements_file)) {
    printf("\n%s: %s\n%s\n", what.c_str(), sql.c_str(),
           pg_psql(db, "SET jit = off; EXPLAIN (ANALYZE, BUFFERS) " + sql + ";").c_str());
  }
  fflush(stdout);
}

// The cycle of one database: its statements captured (and explained), then the cycle,
// the replay and the checks timed; tag names the files of this measurement.
static void measure_cycle(const std::string &dir, const std::string &db, const std::string &tag, const options &o,
                          size_result *r)
{
  const std::string what =
      r->name + (r->history_rows > 0 ? " and " + std::to_string(r->history_rows) + " rows of history" : "");
  progress("%s: capturing the statements of one cycle", what.c_str());
  const std::string statements = dir + "/statements-" + tag + ".sql";
  r->statements = check_capture(capture(dir, db, tag, "cycle", r->shape, statements), "the cycle", what,
                                r->expect.statements, r->expect);

  if (o.explain)
    explain_statements(db, what, statements);

  const std::string conf = write_config(dir, "cycle-" + tag, db, LEVEL_WARNING, "");
  progress("%s: timing the cycle and the replay", what.c_str());
  const worker_output timing =
      run_worker({"timing", conf, statements, std::to_string(o.min_rounds), std::to_string(o.budget_ms)});
  r->peak_kb = number(timing, "peak_kb");
  r->rss_before_kb = number(timing, "rss_before_kb");
  const std::vector<int64_t> cycles = series(timing, "cycle_ns");
  const std::vector<int64_t> replays = series(timing, "replay_ns");
  if (cycles.size() != replays.size())
    throw std::runtime_error("the timing worker gave unequal rounds");
  r->cycle = times_of(cycles);
  r->replay = times_of(replays);
  r->checks = times_of(series(timing, "checks_ns"));
  const long found = number(timing, "checks_found");
  if (found != r->checks.rounds * (r->expect.alerts_load + r->expect.alerts_start))
    throw std::runtime_error("the checks timed without sending at " + what + " found " + std::to_string(found) +
                             " in " + std::to_string(r->checks.rounds) + " rounds");
  r->cycle_cpu_ns = median_of(series(timing, "cycle_cpu_ns"));
  r->replay_cpu_ns = median_of(series(timing, "replay_cpu_ns"));
  r->result_bytes = number(timing, "result_bytes");
  remove(statements.c_str());
}

static double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }
static double ratio(int64_t a, int64_t b) { return static_cast<double>(a) / static_cast<double>(b); }

// "1000000 rows" or "1000 schedules x 20 jobnets, all due".
static std::string name_of(const qo_bench_shape &shape)
{
  if (shape.jobnets > 0)
    return std::to_string(shape.rows / shape.jobnets) + " schedules x " + std::to_string(shape.jobnets) +
           (shape.jobnets == 1 ? " jobnet" : " jobnets") + ", all due";
  return std::to_string(shape.rows) + " rows";
}

// With history and without: the median of each round's ratio of the two cycles.
static double median_ratio(const std::vector<int64_t> &with, const std::vector<int64_t> &without)
{
  std::vector<double> ratios;
  for (size_t i = 0; i < with.size() && i < without.size(); i++)
    ratios.push_back(static_cast<double>(with[i]) / static_cast<double>(std::max<int64_t>(1, without[i])));
  return median_of(ratios);
}

// One size: loaded and measured; with a history, measured once more after the past
// runs were added to a copy of its database (into *history).
static void measure_size(const std::string &dir, const qo_bench_shape &shape, const options &o, size_result *r,
                         std::vector<size_result> *history)
{
  const std::string tag = qo_bench_shape_name(shape);
  const std::string db = "qorv_bench_" + tag;
  r->shape = shape;
  r->name = name_of(shape);
  r->rows = shape.rows;
  r->expect = qo_bench_expected(shape);

  progress("%s: loading", r->name.c_str());
  const int64_t start = clock_ns(CLOCK_MONOTONIC);
  load_database(db, shape);
  r->load_s = seconds_since(start);
  measure_cycle(dir, db, tag, o, r);

  if (shape.jobnets == 0 && shape.rows == o.compare_rows)
    compare_paths(dir, db, write_config(dir, "cycle-" + tag, db, LEVEL_WARNING, ""), r);

  const long days = shape.jobnets > 0 ? o.due_history_days : o.history_days;
  if (days > 0) {
    // A copy of the database with the history added, so that both can be timed in turns.
    size_result &h = history->emplace_back();
    h.shape = shape;
    h.name = r->name;
    h.rows = r->rows;
    h.expect = r->expect;
    h.history_rows = qo_bench_history_rows(shape, days);
    h.expect.run_rows += h.history_rows;
    progress("%s: adding %ld days of history, %ld rows, to a copy", r->name.c_str(), days, h.history_rows);
    const std::string hdb = db + "_history";
    const int64_t added = clock_ns(CLOCK_MONOTONIC);
    pg_psql("postgres", "DROP DATABASE IF EXISTS " + hdb + " WITH (FORCE); CREATE DATABASE " + hdb + " TEMPLATE " + db + " STRATEGY FILE_COPY;",
            LOAD_TIMEOUT_SEC);
    pg_psql(hdb, qo_bench_history_sql(shape, days), LOAD_TIMEOUT_SEC);
    h.load_s = seconds_since(added);
    measure_cycle(dir, hdb, tag + "-history", o, &h);

    const int64_t pair_ns = std::max<int64_t>(1, r->cycle.best_ns + h.cycle.best_ns);
    const long wanted = static_cast<long>(static_cast<double>(o.budget_ms) * 1e6 / static_cast<double>(pair_ns));
    const int fewest = std::max(o.min_rounds, MIN_PAIRED_ROUNDS);
    const int rounds = static_cast<int>(std::clamp<long>(wanted, fewest, std::max(fewest, MAX_ROUNDS)));
    progress("%s: timing the cycle without and with the history in turns, %d rounds", r->name.c_str(), rounds);
    const worker_output paired = run_worker(
        {"paired", write_config(dir, "cycle-" + tag, db, LEVEL_WARNING, ""), hdb, std::to_string(rounds)});
    const std::vector<int64_t> plain = series(paired, "plain_ns"), with = series(paired, "history_ns");
    h.paired_plain = times_of(plain);
    h.paired_history = times_of(with);
    h.paired_ratio_best = ratio(h.paired_history.best_ns, h.paired_plain.best_ns);
    h.paired_ratio_median = median_ratio(with, plain);
    pg_psql("postgres", "DROP DATABASE IF EXISTS " + hdb + " WITH (FORCE);");
  }
  pg_psql("postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE);");
}

static double mib(long kb) { return static_cast<double>(kb) / 1024.0; }
static double replay_ratio(const size_result &r) { return ratio(r.cycle.best_ns, r.replay.best_ns); }

static void print_tables(const std::vector<size_result> &results)
{
  printf("\n| size | run rows | load s | statements | result kB | alert 1 | alert 2 | rounds | cycle ms best / median"
         " | replay ms best / median | cycle/replay | checks ms best / median | checks/replay | CPU ms cycle / replay"
         " | RSS MiB start / peak |\n");
  printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const size_result &r : results)
    printf("| %s | %ld | %.1f | %ld | %.0f | %ld | %ld | %d | %.1f / %.1f | %.1f / %.1f | %.3f | %.1f / %.1f | %.3f"
           " | %.1f / %.1f | %.1f / %.1f |\n",
           qo_bench_shape_name(r.shape).c_str(), r.expect.run_rows, r.load_s, r.statements, static_cast<double>(r.result_bytes) / 1024.0,
           r.expect.alerts_load, r.expect.alerts_start, r.cycle.rounds, ms(r.cycle.best_ns), ms(r.cycle.median_ns),
           ms(r.replay.best_ns), ms(r.replay.median_ns), replay_ratio(r), ms(r.checks.best_ns),
           ms(r.checks.median_ns), ratio(r.checks.best_ns, r.replay.best_ns), ms(r.cycle_cpu_ns), ms(r.replay_cpu_ns),
           mib(r.rss_before_kb), mib(r.peak_kb));
  printf("\nsize: schedule-jobnet rows of the mixed data, or schedules x jobnets of each, all due at the minute;"
         " result kB: the values the statements return; checks: the cycle's two checks without sending the alerts;"
         " ratios: of the best rounds; CPU: median of the rounds, the benchmark process's own.\n");

  for (const size_result &r : results) {
    if (!r.compared)
      continue;
    printf("\n| rows | row by row: statements | rounds | s best / median | cycle: rounds | ms best / median"
           " | row by row / cycle | span of %d min: ms best / median | span / cycle |\n",
           SPAN_MINUTES);
    printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    printf("| %ld | %ld | %d | %.2f / %.2f | %d | %.1f / %.1f | %.0f | %.1f / %.1f | %.2f |\n", r.rows,
           r.rowwise_statements, r.rowwise.rounds, ms(r.rowwise.best_ns) / 1e3, ms(r.rowwise.median_ns) / 1e3,
           r.paired_cycle.rounds, ms(r.paired_cycle.best_ns), ms(r.paired_cycle.median_ns),
           ratio(r.rowwise.best_ns, r.paired_cycle.best_ns), ms(r.span.best_ns), ms(r.span.median_ns),
           ratio(r.span.best_ns, r.paired_cycle.best_ns));
    printf("\nrow by row, cycle and span timed in one worker, in turns; the ratios are of the best rounds.\n");
  }
}

// The sizes measured again with the run history, beside their cycle without.
static void print_history(const std::vector<size_result> &history)
{
  if (history.empty())
    return;
  printf("\n| size | history rows | adding s | in turns: rounds | cycle ms without: best / median"
         " | with: best / median | with / without: best / median ratio | alone with: cycle ms best / median"
         " | replay ms best / median | checks/replay | CPU ms cycle |\n");
  printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const size_result &h : history) {
    printf("| %s | %ld | %.1f | %d | %.1f / %.1f | %.1f / %.1f | %.3f / %.3f | %.1f / %.1f | %.1f / %.1f | %.3f | %.1f |\n",
           qo_bench_shape_name(h.shape).c_str(), h.history_rows, h.load_s, h.paired_plain.rounds,
           ms(h.paired_plain.best_ns), ms(h.paired_plain.median_ns), ms(h.paired_history.best_ns),
           ms(h.paired_history.median_ns), h.paired_ratio_best, h.paired_ratio_median, ms(h.cycle.best_ns),
           ms(h.cycle.median_ns),
           ms(h.replay.best_ns), ms(h.replay.median_ns), ratio(h.checks.best_ns, h.replay.best_ns),
           ms(h.cycle_cpu_ns));
  }
  printf("\nhistory: past runs of every jobnet, started, outside every checked span, added to a copy of the size's"
         " database; in turns: one worker times a cycle on each database in turn; alone: the timing of the copy as"
         " at every size; with / without: of the best rounds, and the median of each round's ratio.\n");
}

static bool verdict(bool ok, const std::string &what)
{
  printf("%s  %s\n", ok ? "pass" : "FAIL", what.c_str());
  return ok;
}

static void skipped(const std::string &what)
{
  printf("skip  %s\n", what.c_str());
}

__attribute__((format(printf, 1, 2))) static std::string text_of(const char *fmt, ...)
{
  char buf[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  return buf;
}

// Checks every target and prints one line for each; true when all are met.
static bool check_targets(const std::vector<size_result> &results, const std::vector<size_result> &history,
                          const options &o, long rss_first_kb, long rss_last_kb)
{
  bool ok = true;
  printf("\ntargets\n");
  std::vector<const size_result *> measured;
  for (const std::vector<size_result> *v : {&results, &history})
    for (const size_result &r : *v)
      measured.push_back(&r);
  // "1000 rows" or "1000 rows + 20000 of history".
  auto size_of = [](const size_result &r) {
    return r.name + (r.history_rows > 0 ? " + " + std::to_string(r.history_rows) + " of history" : "");
  };
  // The largest size of the mixed rows, and the shapes of all-due schedules: those the
  // targets of the cycle time, the memory and the history are checked at.
  const size_result *large = nullptr;
  std::vector<const size_result *> held;
  for (const size_result &r : results) {
    if (r.shape.jobnets > 0)
      held.push_back(&r);
    else if (large == nullptr || r.rows > large->rows)
      large = &r;
  }
  if (large != nullptr)
    held.insert(held.begin(), large);
  if (measured.size() >= 2) {
    std::string counts;
    bool same = true;
    for (const size_result *r : measured) {
      counts += text_of("%s%ld at %s", counts.empty() ? "" : ", ", r->statements, size_of(*r).c_str());
      same &= r->statements == results.front().statements;
    }
    ok &= verdict(same, "statements per cycle the same at every size: " + counts);
  } else {
    skipped("statements per cycle the same at every size: one size measured");
  }
  for (const size_result *m : measured) {
    const size_result &r = *m;
    const double checks = ratio(r.checks.best_ns, r.replay.best_ns);
    ok &= verdict(checks <= MAX_CHECKS_TO_REPLAY,
                  text_of("%s: the checks take %.3f x the replay of their statements (at most %.2f)",
                          size_of(r).c_str(), checks, MAX_CHECKS_TO_REPLAY));
    const long alerts = r.expect.alerts_load + r.expect.alerts_start;
    if (alerts > 0) {
      const double per_alert_us = static_cast<double>(r.cycle.best_ns - r.checks.best_ns) / 1e3 / static_cast<double>(alerts);
      ok &= verdict(per_alert_us <= MAX_ALERT_US,
                    text_of("%s: the cycle adds %.1f us per alert line to its checks (at most %.0f us)",
                            size_of(r).c_str(), per_alert_us, MAX_ALERT_US));
    }
  }
  for (const size_result *r : held) {
    const auto with = std::find_if(history.begin(), history.end(),
                                   [&](const size_result &h) { return h.shape.rows == r->shape.rows && h.shape.jobnets == r->shape.jobnets; });
    if (with == history.end()) {
      skipped(r->name + ": the cycle with a run history: none added");
      continue;
    }
    ok &= verdict(with->paired_ratio_median <= MAX_HISTORY_TO_NONE,
                  text_of("%s: a cycle with %ld rows of history takes %.3f x the cycle without, median of %d rounds"
                          " in turns (best rounds %.1f ms against %.1f ms, %.3f x; at most %.2f)",
                          r->name.c_str(), with->history_rows, with->paired_ratio_median, with->paired_plain.rounds,
                          ms(with->paired_history.best_ns), ms(with->paired_plain.best_ns), with->paired_ratio_best,
                          MAX_HISTORY_TO_NONE));
  }

  const auto compared = std::find_if(results.begin(), results.end(), [](const size_result &r) { return r.compared; });
  if (compared != results.end()) {
    const size_result &r = *compared;
    const double speedup = ratio(r.rowwise.best_ns, r.paired_cycle.best_ns);
    ok &= verdict(speedup >= MIN_SPEEDUP,
                  text_of("%ld rows: the cycle is %.0f x faster than the row-by-row checks, %.1f ms against %.0f ms"
                          " (at least %.0f x)",
                          r.rows, speedup, ms(r.paired_cycle.best_ns), ms(r.rowwise.best_ns), MIN_SPEEDUP));
    const double span = ratio(r.span.best_ns, r.paired_cycle.best_ns);
    ok &= verdict(span <= MAX_SPAN_TO_MINUTE,
                  text_of("%ld rows: a span of %d minutes takes %.2f x one minute, %.1f ms against %.1f ms (at most %.1f)",
                          r.rows, SPAN_MINUTES, span, ms(r.span.best_ns), ms(r.paired_cycle.best_ns),
                          MAX_SPAN_TO_MINUTE));
  } else {
    skipped(text_of("the row-by-row checks and the span of %d minutes: %ld rows not among the sizes", SPAN_MINUTES,
                    o.compare_rows));
  }

  for (const size_result *r : held) {
    ok &= verdict(ms(r->cycle.median_ns) <= MAX_LARGEST_CYCLE_MS,
                  text_of("%s: a cycle takes %.1f ms, median of %d (at most %.0f ms)", r->name.c_str(),
                          ms(r->cycle.median_ns), r->cycle.rounds, MAX_LARGEST_CYCLE_MS));
    ok &= verdict(r->peak_kb < MAX_PEAK_RSS_KB,
                  text_of("%s: peak resident memory %.1f MiB (below %.0f MiB)", r->name.c_str(), mib(r->peak_kb),
                          mib(MAX_PEAK_RSS_KB)));
  }
  const long growth_kb = std::labs(rss_last_kb - rss_first_kb);
  ok &= verdict(growth_kb <= MAX_RSS_GROWTH_KB,
                text_of("resident memory at %ld rows: %ld kB after %ld cycles, %ld kB after %ld (within %ld kB)",
                        o.growth_rows, rss_first_kb, o.growth_first, rss_last_kb, o.growth_cycles, MAX_RSS_GROWTH_KB));
  return ok;
}

[[noreturn]] static void usage(int status)
{
  fprintf(status == 0 ? stdout : stderr,
          "usage: %s [--sizes SIZE,SIZE,...] [--compare-rows N] [--growth-rows N] [--growth-cycles N] [--rounds N]"
          " [--budget-ms MS] [--history-days N] [--due-history-days N] [--explain]\n"
          "  --sizes          the job systems measured: N schedule-jobnet rows of the mixed data (a multiple of 20),\n"
          "                   or SxJ, S schedules of J jobnets each, all due at the minute\n"
          "                   (1000,10000,100000,1000000,1000x20,20000x1)\n"
          "  --compare-rows   the size, one of --sizes, at which the row-by-row checks and a span of %d minutes\n"
          "                   are timed beside the cycle (100000)\n"
          "  --growth-rows    rows of the memory growth run (100)\n"
          "  --growth-cycles  cycles of the memory growth run (1000; the first reading is after 10)\n"
          "  --rounds         fewest timed rounds of cycle and replay per size (5)\n"
          "  --budget-ms      time per size and side that decides further rounds, up to %d (10000)\n"
          "  --history-days   after each size of the mixed data, add N days of past runs of every jobnet (4 a day:\n"
          "                   N x the size's rows) and measure the cycle again; the largest size's cycle must stay\n"
          "                   within %.1f x (median of the rounds' ratios; 10; 0: none)\n"
          "  --due-history-days  the same for each SxJ size, 2 runs a day (250: 10 000 000 rows at 1000x20;\n"
          "                   0: none); each one's cycle must stay within the same\n"
          "  --explain        print the plan of each statement of the cycle at each size, with its times\n",
          progname, SPAN_MINUTES, MAX_ROUNDS, MAX_HISTORY_TO_NONE);
  exit(status);
}

static long positive(const char *text)
{
  char *end;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v <= 0)
    usage(2);
  return v;
}

static options parse_options(int argc, char **argv)
{
  options o;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help")
      usage(0);
    if (a == "--explain") {
      o.explain = true;
      continue;
    }
    if (i + 1 >= argc)
      usage(2);
    const char *value = argv[++i];
    if (a == "--sizes") {
      o.sizes.clear();
      const std::string_view list = value;
      for (size_t begin = 0, end; begin <= list.size(); begin = end + 1) {
        end = std::min(list.find(',', begin), list.size());
        qo_bench_shape shape;
        if (qo_bench_shape_parse(list.substr(begin, end - begin), &shape) != 0)
          usage(2);
        o.sizes.push_back(shape);
      }
      // The mixed data by size, smallest first, then the all-due shapes as given.
      std::stable_sort(o.sizes.begin(), o.sizes.end(), [](const qo_bench_shape &x, const qo_bench_shape &y) {
        return x.jobnets == 0 && (y.jobnets > 0 || x.rows < y.rows);
      });
    } else if (a == "--compare-rows") {
      o.compare_rows = positive(value);
    } else if (a == "--growth-rows") {
      o.growth_rows = positive(value);
      if (qo_bench_rows_valid(o.growth_rows) != 0)
        usage(2);
    } else if (a == "--growth-cycles") {
      o.growth_cycles = std::max(positive(value), o.growth_first);
    } else if (a == "--rounds") {
      o.min_rounds = static_cast<int>(std::min(positive(value), static_cast<long>(MAX_ROUNDS)));
    } else if (a == "--budget-ms") {
      o.budget_ms = positive(value);
    } else if (a == "--history-days") {
      o.history_days = strcmp(value, "0") == 0 ? 0 : positive(value);
    } else if (a == "--due-history-days") {
      o.due_history_days = strcmp(value, "0") == 0 ? 0 : positive(value);
    } else {
      usage(2);
    }
  }
  return o;
}

// Removes the benchmark's own directory (configurations, logs, statements) on every way out.
struct temp_dir_guard {
  std::string path;
  ~temp_dir_guard() { remove_tree(path); }
};

static int run_benchmark(const options &o)
{
  const temp_dir_guard guard{make_temp_dir("bench")};
  const std::string &dir = guard.path;
  const pg_cluster_info &cluster = pg_cluster();
  // The test cluster keeps its shared buffers small; a job-system server has at least
  // PostgreSQL's default, which holds the largest size's tables and indexes.
  pg_psql("postgres", "ALTER SYSTEM SET shared_buffers = '128MB';");
  pg_server_stop();
  pg_server_start();
  progress("PostgreSQL cluster on %s:%d, shared_buffers %s", cluster.host.c_str(), cluster.port,
           trimmed(pg_psql("postgres", "SHOW shared_buffers;")).c_str());
  const std::string load_at_start = trimmed(read_file("/proc/loadavg"));

  std::vector<size_result> results, history;
  for (const qo_bench_shape &shape : o.sizes) {
    results.emplace_back();
    measure_size(dir, shape, o, &results.back(), &history);
  }

  progress("%ld rows: memory over %ld cycles", o.growth_rows, o.growth_cycles);
  const std::string db = "qorv_bench_growth";
  load_database(db, {o.growth_rows, 0});
  const worker_output growth = run_worker({"growth", write_config(dir, "growth", db, LEVEL_WARNING, ""),
                                           std::to_string(o.growth_first), std::to_string(o.growth_cycles)});

  print_tables(results);
  print_history(history);
  // Other work on the machine shows in the spread of the rounds; the load says how much there was.
  printf("load average (/proc/loadavg) at the start: %s; at the end: %s; %ld cores\n", load_at_start.c_str(),
         trimmed(read_file("/proc/loadavg")).c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  const auto large = std::max_element(results.begin(), results.end(), [](const size_result &a, const size_result &b) {
    return (a.shape.jobnets == 0 ? a.rows : 0) < (b.shape.jobnets == 0 ? b.rows : 0);
  });
  if (large != results.end() && large->shape.jobnets == 0) {
    const double row_us = ms(large->cycle.median_ns) * 1e3 / static_cast<double>(large->rows);
    printf("a cycle over %ld rows takes %.1f ms (median), %.2f us per row: at that rate a cycle of 60 s covers about"
           " %.0f schedule-jobnet rows of this shape\n",
           large->rows, ms(large->cycle.median_ns), row_us, 60e6 / row_us);
  }
  const bool ok = check_targets(results, history, o, number(growth, "rss_first_kb"), number(growth, "rss_last_kb"));
  printf("%s\n", ok ? "all targets met" : "a target was missed");
  return ok ? 0 : 1;
}

int main(int argc, char **argv)
{
  progname = "qorv_cycle_bench";
  if (argc >= 2 && strcmp(argv[1], "--worker") == 0)
    return worker_main(argc - 2, argv + 2);
  const options o = parse_options(argc, argv);
  try {
    return run_benchmark(o);
  } catch (const std::exception &e) {
    fprintf(stderr, "%s: %s\n", progname, e.what());
    return 2;
  }
}
