// micro_bench: the helpers a cycle calls per row or per statement: timestamp reading, escaping, formatting
// into a new allocation, and one log line to the file sink against plain stdio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/misc.h"
#include "common/str.h"
#include "db/db.h"
#include "log/log.h"
#include "settings/settings.h"
#include "checks/timestamp.h"

static std::string bench_dir;
static std::string log_path;

// The alert line the cycle writes most, with the values of a typical row.
#define ALERT_FORMAT                                                                                                 \
  "[QOMONITOR200001] In %s() jobnet_id '%s' can not be not loaded on schedule_time '%s'. calendar_id: %s, "          \
  "schedule_id: %s, user_name: %s"
#define ALERT_VALUES "qo_sender", "JN000123_0", "202406121304", "CALO3", "SCH000123", "user23"

// The start check reads two of these per run row; "0" is a run that has not started.
static constexpr const char *TIMESTAMPS[] = {"202406121204", "20240612120435", "0"};

static void BM_str2timestamp(benchmark::State &state)
{
  const char *text = TIMESTAMPS[state.range(0)];
  state.SetLabel(text);
  for (auto _ : state)
    benchmark::DoNotOptimize(qo_str2timestamp(text));
}
BENCHMARK(BM_str2timestamp)->DenseRange(0, 2);

static constexpr const char *ESCAPED[] = {"JN000123_4", "it's a \\path\\ with\r\n'quotes' and more text than an id"};

static void BM_dyn_escape_string(benchmark::State &state)
{
  const char *text = ESCAPED[state.range(0)];
  state.SetLabel(state.range(0) == 0 ? "id" : "quotes, backslashes, carriage return");
  for (auto _ : state) {
    char *escaped = DBdyn_escape_string(text);
    benchmark::DoNotOptimize(static_cast<const char *>(escaped));
    free(escaped);
  }
}
BENCHMARK(BM_dyn_escape_string)->DenseRange(0, 1);

static void BM_dsprintf(benchmark::State &state)
{
  for (auto _ : state) {
    char *sql = mrl_dsprintf(nullptr,
                             "select calendar_id from qo_schedule_detail_table"
                             " where schedule_id = '%s' and update_date = '%s' and boot_time = '%s'",
                             "SCH000123", "20240101090000", "1304");
    benchmark::DoNotOptimize(static_cast<const char *>(sql));
    free(sql);
  }
}
BENCHMARK(BM_dsprintf);

// One line through the file sink: open, lock, size check (LogFileSize 1 MB, so it
// rotates now and then), write, close. After a rotation the sink points standard
// output and error at the new log file, as a daemon wants; the report does not.
static void BM_log_line_file_sink(benchmark::State &state)
{
  const int out = dup(STDOUT_FILENO);
  const int err = dup(STDERR_FILENO);
  for (auto _ : state)
    merlon_log(LEVEL_ERROR, ALERT_FORMAT, ALERT_VALUES);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  close(out);
  close(err);
}
BENCHMARK(BM_log_line_file_sink);

// A debug line below the threshold, as every statement and lookup writes one.
static void BM_log_line_below_level(benchmark::State &state)
{
  for (auto _ : state)
    merlon_log(LEVEL_DEBUG, ALERT_FORMAT, ALERT_VALUES);
}
BENCHMARK(BM_log_line_below_level);

// The same line with fprintf to a file held open; flush_each writes it out at once,
// as the log does.
static void BM_fprintf_open_file(benchmark::State &state)
{
  const bool flush_each = state.range(0) != 0;
  state.SetLabel(flush_each ? "fflush each line" : "buffered");
  FILE *f = fopen((bench_dir + "/plain.log").c_str(), "a");
  if (f == nullptr) {
    state.SkipWithError("cannot open the plain file");
    return;
  }
  for (auto _ : state) {
    fprintf(f, "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld [ERROR] " ALERT_FORMAT "\n", static_cast<long>(getpid()), 2024, 6,
            12, 12, 5, 30, 123L, ALERT_VALUES);
    if (flush_each)
      fflush(f);
  }
  fclose(f);
  // Keep the file small between runs, as the log's rotation does.
  remove((bench_dir + "/plain.log").c_str());
}
BENCHMARK(BM_fprintf_open_file)->Arg(0)->Arg(1);

int main(int argc, char **argv)
{
  progname = "qorv_micro_bench";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorv-micro-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  bench_dir = templ;
  log_path = bench_dir + "/monitor.log";
  // A configuration file, as the program always has one.
  const std::string conf = bench_dir + "/monitor.conf";
  fclose(fopen(conf.c_str(), "w"));
  CONFIG_FILE = mrl_strdup(nullptr, conf.c_str());
  merlon_open_log(LOG_SINK_FILE, LEVEL_WARNING, log_path.c_str());

  benchmark::RunSpecifiedBenchmarks();

  merlon_close_log();
  for (const char *name : {"/monitor.log", "/monitor.log.old", "/monitor.conf", "/plain.log"})
    remove((bench_dir + name).c_str());
  rmdir(bench_dir.c_str());
  benchmark::Shutdown();
  return 0;
}
