// cycle_bench: one monitor cycle at a fixed instant per data size, timed against a plain libpq replay of its
// statements, with the worker's memory; exits 1 when a target is missed.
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
#include "log/log.h"
#include "monitor/cycle.h"
#include "monitor/qoschedule.h"
#include "monitor/settings.h"
#include "support/pg_cluster.h"
#include "support/run.h"

// The targets.
constexpr double MAX_CYCLE_TO_REPLAY = 1.10;   // cycle time over the replay of its statements
constexpr double MAX_ROW_COST_GROWTH = 1.5;    // time per row, largest size over smallest
constexpr long MAX_RSS_GROWTH_KB = 1024;       // resident memory, after all cycles over after the first few
constexpr long MAX_PEAK_RSS_KB = 64 * 1024;    // peak resident memory at the largest size

constexpr int MAX_ROUNDS = 25;
constexpr int WORKER_TIMEOUT_SEC = 900;

// ---------------------------------------------------------------- worker side

// Where a worker prints its results: standard output as it was at the start. The file
// sink points standard output and error at the log once it rotates the log, as a
// daemon wants; after each cycle standard error is put back for the messages here.
static FILE *report = stdout;
static int saved_stderr = -1;

static void cycle_at_now()
{
  process_monitor(qo_bench_now());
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

// What the worker process does before its first cycle: settings from the file, the
// file sink, the connection (giving up at once when the server does not answer) and
// the load span.
static void worker_open(const char *conf)
{
  CONFIG_FILE = mrl_strdup(nullptr, conf);
  qo_load_config(conf);
  merlon_open_log(LOG_SINK_FILE, CONFIG_LOG_LEVEL, CONFIG_LOG_FILE);
  if (DBconnect(2) != MRL_DB_OK) {
    fprintf(stderr, "%s: cannot connect to database %s on %s:%d\n", progname, CONFIG_DBNAME, CONFIG_DBHOST,
            CONFIG_DBPORT);
    merlon_close_log();
    exit(2);
  }
  CONFIG_SPAN_TIME = qo_schedule_load_span();
}

// Closing the log removes the semaphore set that opening it made.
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

// One cycle with the debug log: the statements go to out, one a line, and what the
// cycle found is printed for the parent to compare with what the data holds.
static int worker_capture(const char *conf, const char *out)
{
  worker_open(conf);
  const size_t mark = file_size(CONFIG_LOG_FILE);
  cycle_at_now();
  const std::string all = read_file(CONFIG_LOG_FILE);
  const std::string_view log = std::string_view(all).substr(std::min(mark, all.size()));

  const std::vector<std::string> statements = qo_bench_statements_in_log(log);
  std::string text;
  for (const std::string &s : statements)
    text += s + "\n";
  write_file(out, text, 0600);

  fprintf(report, "statements %zu\n", statements.size());
  fprintf(report, "due %ld\n", count_of(log, "In process_monitor() schedule_id: "));
  fprintf(report, "alerts_load %ld\n", count_of(log, "[QOMONITOR200001]"));
  fprintf(report, "alerts_start %ld\n", count_of(log, "[QOMONITOR200002]"));
  fprintf(report, "db_errors %ld\n", count_of(log, "[ERROR] [M"));
  fprintf(report, "warnings %ld\n", count_of(log, "[WARN] "));
  worker_close();
  return 0;
}

struct timed {
  int64_t wall_ns;
  int64_t cpu_ns;
};

static timed time_cycle()
{
  const int64_t wall = clock_ns(CLOCK_MONOTONIC);
  const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  process_monitor(qo_bench_now());
  const timed t = {clock_ns(CLOCK_MONOTONIC) - wall, clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu};
  dup2(saved_stderr, STDERR_FILENO);
  return t;
}

static int time_replay(PGconn *conn, const std::vector<std::string> &statements, timed *t)
{
  const int64_t wall = clock_ns(CLOCK_MONOTONIC);
  const int64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  unsigned long checksum = 0;
  if (qo_bench_replay(conn, statements, &checksum) != 0)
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
// has run before), then in rounds that alternate which of the two goes first.
static int time_rounds(PGconn *conn, const std::vector<std::string> &statements, const timed &warm_cycle,
                       int min_rounds, long budget_ms)
{
  timed warm_replay;
  if (time_replay(conn, statements, &warm_replay) != 0)
    return 1;
  const int64_t slower = std::max(warm_cycle.wall_ns, warm_replay.wall_ns);
  const long wanted = static_cast<long>(std::ceil(static_cast<double>(budget_ms) * 1e6 / static_cast<double>(slower)));
  const int rounds = static_cast<int>(std::clamp<long>(wanted, min_rounds, std::max(min_rounds, MAX_ROUNDS)));

  std::vector<timed> cycles, replays;
  for (int r = 0; r < rounds; r++) {
    timed replay;
    if (r % 2 == 0)
      cycles.push_back(time_cycle());
    if (time_replay(conn, statements, &replay) != 0)
      return 1;
    replays.push_back(replay);
    if (r % 2 == 1)
      cycles.push_back(time_cycle());
  }
  print_series("cycle_ns", cycles, false);
  print_series("replay_ns", replays, false);
  print_series("cycle_cpu_ns", cycles, true);
  print_series("replay_cpu_ns", replays, true);
  return 0;
}

// Times the cycle against the replay. Both use the same server, database and connection
// parameters, and run in this one process, one after the other. The first cycle runs
// before anything of the replay exists, so the peak resident memory after it is the
// worker's own: start-up and one cycle.
static int worker_timing(const char *conf, const char *statements_file, int min_rounds, long budget_ms)
{
  worker_open(conf);
  fprintf(report, "rss_before_kb %ld\n", proc_status_kb("VmRSS"));
  const timed warm_cycle = time_cycle();
  fprintf(report, "peak_kb %ld\n", proc_status_kb("VmHWM"));

  std::vector<std::string> statements;
  {
    const std::string text = read_file(statements_file);
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
      statements.push_back(text.substr(begin, end - begin));
  }
  PGconn *conn = qo_bench_replay_connect(CONFIG_DBHOST, CONFIG_DBPORT, CONFIG_DBNAME, CONFIG_DBUSER,
                                         CONFIG_DBPASSWORD);
  const int ret = conn != nullptr ? time_rounds(conn, statements, warm_cycle, min_rounds, budget_ms) : 1;
  PQfinish(conn);
  worker_close();
  return ret;
}

// Resident memory after the first cycles and after all of them.
static int worker_growth(const char *conf, long first, long total)
{
  worker_open(conf);
  long done = 0;
  for (; done < first; done++)
    cycle_at_now();
  fprintf(report, "rss_first_kb %ld\n", proc_status_kb("VmRSS"));
  for (; done < total; done++)
    cycle_at_now();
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
  if (mode == "capture" && argc == 3)
    return worker_capture(argv[1], argv[2]);
  if (mode == "timing" && argc == 5)
    return worker_timing(argv[1], argv[2], atoi(argv[3]), atol(argv[4]));
  if (mode == "growth" && argc == 4)
    return worker_growth(argv[1], atol(argv[2]), atol(argv[3]));
  fprintf(stderr, "%s: unknown worker call\n", progname);
  return 2;
}

// ---------------------------------------------------------------- parent side

struct options {
  std::vector<long> sizes{1000, 10000, 100000};
  long growth_rows = 100;
  long growth_first = 10;
  long growth_cycles = 1000;
  int min_rounds = 3;
  long budget_ms = 10000;
};

struct size_result {
  long rows = 0;
  qo_bench_expect expect{};
  double load_s = 0;
  // Best of the rounds: what else runs on the machine only ever adds time, so the
  // fastest round is the one nearest to the cost of the work itself.
  int64_t cycle_ns = 0;
  int64_t replay_ns = 0;
  // Medians of the rounds, for how much the rounds spread.
  int64_t cycle_median_ns = 0;
  int64_t replay_median_ns = 0;
  int64_t cycle_cpu_ns = 0;   // CPU time of the benchmark process itself
  int64_t replay_cpu_ns = 0;
  int rounds = 0;
  long peak_kb = 0;
  long rss_before_kb = 0;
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
  size_t begin = 0;
  for (size_t end; (end = r.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = r.out.substr(begin, end - begin);
    const size_t space = line.find(' ');
    if (space != std::string::npos)
      out[line.substr(0, space)] = line.substr(space + 1);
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

static void load_database(const std::string &db, long rows)
{
  pg_create_db(db);
  pg_psql(db, qo_bench_data_sql(rows));
  pg_psql(db, "VACUUM ANALYZE;");
}

// The cycle must find exactly what the data was built to hold.
static void check_capture(const worker_output &out, const qo_bench_expect &e)
{
  const struct {
    const char *key;
    long want;
  } checks[] = {{"statements", e.statements}, {"due", e.due},          {"alerts_load", e.alerts_load},
                {"alerts_start", e.alerts_start}, {"db_errors", 0},     {"warnings", 0}};
  for (const auto &c : checks) {
    const long got = number(out, c.key);
    if (got != c.want)
      throw std::runtime_error("at " + std::to_string(e.rows) + " rows the cycle found " + c.key + " " +
                               std::to_string(got) + ", the data holds " + std::to_string(c.want));
  }
}

static void measure_size(const std::string &dir, long rows, const options &o, size_result *r)
{
  const std::string db = "qorv_bench_" + std::to_string(rows);
  const std::string tag = std::to_string(rows);
  r->rows = rows;
  r->expect = qo_bench_expected(rows);

  progress("%ld rows: loading", rows);
  const int64_t start = clock_ns(CLOCK_MONOTONIC);
  load_database(db, rows);
  r->load_s = seconds_since(start);

  progress("%ld rows: capturing the statements of one cycle", rows);
  // The debug log is not rotated, so that it holds every statement of the cycle.
  const std::string capture_conf = write_config(dir, "capture-" + tag, db, LEVEL_DEBUG, "LogFileSize=0\n");
  const std::string statements = dir + "/statements-" + tag + ".sql";
  check_capture(run_worker({"capture", capture_conf, statements}), r->expect);
  remove((dir + "/capture-" + tag + ".log").c_str());

  const std::string conf = write_config(dir, "cycle-" + tag, db, LEVEL_WARNING, "");
  progress("%ld rows: timing the cycle and the replay", rows);
  const worker_output timing =
      run_worker({"timing", conf, statements, std::to_string(o.min_rounds), std::to_string(o.budget_ms)});
  r->peak_kb = number(timing, "peak_kb");
  r->rss_before_kb = number(timing, "rss_before_kb");
  const std::vector<int64_t> cycles = series(timing, "cycle_ns");
  const std::vector<int64_t> replays = series(timing, "replay_ns");
  const std::vector<int64_t> cycle_cpu = series(timing, "cycle_cpu_ns");
  const std::vector<int64_t> replay_cpu = series(timing, "replay_cpu_ns");
  if (cycles.empty() || cycles.size() != replays.size())
    throw std::runtime_error("the timing worker gave unequal rounds");
  r->rounds = static_cast<int>(cycles.size());
  r->cycle_ns = *std::min_element(cycles.begin(), cycles.end());
  r->replay_ns = *std::min_element(replays.begin(), replays.end());
  r->cycle_median_ns = median_of(cycles);
  r->replay_median_ns = median_of(replays);
  r->cycle_cpu_ns = median_of(cycle_cpu);
  r->replay_cpu_ns = median_of(replay_cpu);

  remove(statements.c_str());
  pg_psql("postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE);");
}

static double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }
static double mib(long kb) { return static_cast<double>(kb) / 1024.0; }
static double us_per_row(const size_result &r) { return static_cast<double>(r.cycle_ns) / 1e3 / r.rows; }
static double ratio_of(const size_result &r) { return static_cast<double>(r.cycle_ns) / static_cast<double>(r.replay_ns); }

static void print_table(const std::vector<size_result> &results)
{
  printf("\n| rows | load s | statements | due | alert 1 | alert 2 | run rows | rounds | cycle ms | replay ms"
         " | cycle/replay | median ms cycle / replay | CPU ms cycle / replay | us/row | RSS MiB start / peak |\n");
  printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const size_result &r : results)
    printf("| %ld | %.1f | %ld | %ld | %ld | %ld | %ld | %d | %.1f | %.1f | %.3f | %.1f / %.1f | %.1f / %.1f | %.1f"
           " | %.1f / %.1f |\n",
           r.rows, r.load_s, r.expect.statements, r.expect.due, r.expect.alerts_load, r.expect.alerts_start,
           r.expect.start_rows, r.rounds, ms(r.cycle_ns), ms(r.replay_ns), ratio_of(r), ms(r.cycle_median_ns),
           ms(r.replay_median_ns), ms(r.cycle_cpu_ns), ms(r.replay_cpu_ns), us_per_row(r), mib(r.rss_before_kb),
           mib(r.peak_kb));
  printf("\ncycle ms, replay ms, their ratio and us/row: best of the rounds; CPU: median of the rounds, the benchmark"
         " process's own.\n");
}

static bool verdict(bool ok, const std::string &what)
{
  printf("%s  %s\n", ok ? "pass" : "FAIL", what.c_str());
  return ok;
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
static bool check_targets(const std::vector<size_result> &results, long growth_rows, long first, long total,
                          long rss_first_kb, long rss_last_kb)
{
  bool ok = true;
  printf("\ntargets\n");
  for (const size_result &r : results) {
    ok &= verdict(ratio_of(r) <= MAX_CYCLE_TO_REPLAY,
                  text_of("%ld rows: the cycle takes %.3f x the replay of its statements (at most %.2f)", r.rows,
                          ratio_of(r), MAX_CYCLE_TO_REPLAY));
  }
  if (results.size() >= 2) {
    const size_result &small = results.front();
    const size_result &large = results.back();
    const double growth = us_per_row(large) / us_per_row(small);
    ok &= verdict(growth <= MAX_ROW_COST_GROWTH,
                  text_of("time per row at %ld rows over %ld rows: %.1f us / %.1f us = %.2f (at most %.1f)", large.rows,
                          small.rows, us_per_row(large), us_per_row(small), growth, MAX_ROW_COST_GROWTH));
  }
  const long growth_kb = std::labs(rss_last_kb - rss_first_kb);
  ok &= verdict(growth_kb <= MAX_RSS_GROWTH_KB,
                text_of("resident memory at %ld rows: %ld kB after %ld cycles, %ld kB after %ld (within %ld kB)",
                        growth_rows, rss_first_kb, first, rss_last_kb, total, MAX_RSS_GROWTH_KB));
  if (!results.empty()) {
    const size_result &large = results.back();
    ok &= verdict(large.peak_kb < MAX_PEAK_RSS_KB,
                  text_of("peak resident memory at %ld rows: %.1f MiB (below %.0f MiB)", large.rows,
                          mib(large.peak_kb), mib(MAX_PEAK_RSS_KB)));
  }
  return ok;
}

[[noreturn]] static void usage(int status)
{
  fprintf(status == 0 ? stdout : stderr,
          "usage: %s [--sizes N,N,...] [--growth-rows N] [--growth-cycles N] [--rounds N] [--budget-ms MS]\n"
          "  --sizes          schedule-jobnet rows per measured size, multiples of 20 (1000,10000,100000)\n"
          "  --growth-rows    rows of the memory growth run (100)\n"
          "  --growth-cycles  cycles of the memory growth run (1000; the first reading is after 10)\n"
          "  --rounds         fewest timed rounds of cycle and replay per size (3)\n"
          "  --budget-ms      time per size and side that decides further rounds, up to %d (10000)\n",
          progname, MAX_ROUNDS);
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
    if (i + 1 >= argc)
      usage(2);
    const char *value = argv[++i];
    if (a == "--sizes") {
      o.sizes.clear();
      std::string list = value;
      for (size_t begin = 0, end; begin <= list.size(); begin = end + 1) {
        end = list.find(',', begin);
        if (end == std::string::npos)
          end = list.size();
        const long rows = positive(list.substr(begin, end - begin).c_str());
        if (qo_bench_rows_valid(rows) != 0)
          usage(2);
        o.sizes.push_back(rows);
      }
      std::sort(o.sizes.begin(), o.sizes.end());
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

  std::vector<size_result> results;
  for (long rows : o.sizes) {
    results.emplace_back();
    measure_size(dir, rows, o, &results.back());
  }

  progress("%ld rows: memory over %ld cycles", o.growth_rows, o.growth_cycles);
  const std::string db = "qorv_bench_growth";
  load_database(db, o.growth_rows);
  const worker_output growth = run_worker({"growth", write_config(dir, "growth", db, LEVEL_WARNING, ""),
                                           std::to_string(o.growth_first), std::to_string(o.growth_cycles)});

  print_table(results);
  // Other work on the machine shows in the spread of the rounds; the load says how much there was.
  printf("load average (/proc/loadavg) at the start: %s; at the end: %s; %ld cores\n", load_at_start.c_str(),
         trimmed(read_file("/proc/loadavg")).c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  if (!results.empty()) {
    const double row_us = us_per_row(results.back());
    printf("at %.1f us per row a cycle of 60 s covers about %.0f schedule-jobnet rows of this shape\n", row_us,
           60e6 / row_us);
  }
  const bool ok = check_targets(results, o.growth_rows, o.growth_first, o.growth_cycles,
                                number(growth, "rss_first_kb"), number(growth, "rss_last_kb"));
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
