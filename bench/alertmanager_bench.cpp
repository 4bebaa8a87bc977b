// alertmanager_bench: a storm of 2 000 open findings posted by the Alertmanager client to a local HTTP endpoint;
// exits 1 when a cycle's post takes longer than 1 s or its rate is below 100 times that of a 50 ms sender script,
// measured here as the cycle calls it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "alerts/alertmanager.h"
#include "alerts/sender.h"
#include "checks/checks.h"
#include "checks/followup.h"
#include "common/idle.h"
#include "log/log.h"
#include "settings/settings.h"
#include "support/alertmanager.h"
#include "support/run.h"

// The targets, for every timed cycle.
constexpr double MAX_POST_SECONDS = 1.0;  // one cycle's post of the storm
constexpr double MIN_SPEEDUP = 100.0;     // alerts per second over the sender script of SCRIPT_MS, called as the cycle calls it

constexpr int SCRIPT_MS = 50;
constexpr int SCRIPT_CALLS = 20;
constexpr long STORM = 2000;
constexpr int ROUNDS = 7;

static double seconds_since(int64_t ns)
{
  return static_cast<double>(mrl_monotonic_ns() - ns) / 1e9;
}

// Alerts per second of a sender script that sleeps SCRIPT_MS, each call waited for
// as a cycle with QoSenderRetryTime=0 waits for it.
static double script_rate(const std::string &dir)
{
  const std::string script = dir + "/sender.sh";
  write_file(script, "#!/bin/sh\nsleep " + std::to_string(SCRIPT_MS / 1000.0) + "\n", 0755);
  CONFIG_SENDER_SCRIPT = const_cast<char *>(script.c_str());
  const int64_t began = mrl_monotonic_ns();
  for (int i = 0; i < SCRIPT_CALLS; i++) {
    const std::string jobnet = "JN" + std::to_string(i);
    if (qo_sender_known(1, "S1", jobnet.c_str(), "202406121305", "", "CAL1", "admin") != 0) {
      fprintf(stderr, "qorv_alertmanager_bench: the sender script failed\n");
      exit(2);
    }
  }
  const double took = seconds_since(began);
  CONFIG_SENDER_SCRIPT = nullptr;
  return SCRIPT_CALLS / took;
}

int main()
{
  // The log in a file (the script's calls log a line each at information level) and
  // only its warnings: the run's output is the figures.
  const std::string dir = make_temp_dir("alertmanager-bench");
  const std::string log = dir + "/bench.log";
  merlon_open_log(LOG_SINK_FILE, LEVEL_WARNING, log.c_str());
  const double script = script_rate(dir);

  test_webhook endpoint;
  const std::string url = endpoint.url("");
  CONFIG_ALERTMANAGER_URL = const_cast<char *>(url.c_str());
  CONFIG_FOLLOW_UP_TIME = 60;
  CONFIG_QO_NAME = const_cast<char *>("bench");

  const time_t now = time(nullptr);
  const time_t minute = now - now % 60 - 120;
  std::vector<qo_finding> storm;
  for (long i = 0; i < STORM; i++)
    storm.push_back(qo_finding{i % 2 == 0 ? 1 : 2, minute, "S1", "JN" + std::to_string(i), "202406121305",
                               i % 2 == 0 ? "" : "0", "CAL1", "admin"});
  qo_followup_add(storm, mrl_monotonic_ns());
  if (qo_followup_open_findings() != static_cast<size_t>(STORM)) {
    fprintf(stderr, "qorv_alertmanager_bench: %zu findings followed, not %ld\n", qo_followup_open_findings(), STORM);
    return 2;
  }

  std::vector<double> took;
  for (int r = 0; r < ROUNDS; r++) {
    const int64_t began = mrl_monotonic_ns();
    qo_am_post(mrl_monotonic_ns(), time(nullptr));
    took.push_back(seconds_since(began));
  }
  const std::vector<qo_am_counts> counts = qo_am_counted();
  const std::vector<std::string> bodies = endpoint.bodies();
  if (counts.size() != 1 || counts[0].posts != ROUNDS || bodies.size() != static_cast<size_t>(ROUNDS) ||
      qo_am_last_posted() != STORM) {
    fprintf(stderr, "qorv_alertmanager_bench: %zu requests taken for %d cycles, %ld alerts in the last\n",
            bodies.size(), ROUNDS, qo_am_last_posted());
    return 2;
  }
  // A server that does not answer "Expect: 100-continue" would hold every post of
  // the storm for a second; the test endpoint answers it, so it is looked for here.
  for (const test_http_request &r : endpoint.requests())
    if (r.headers.count("expect") != 0) {
      fprintf(stderr, "qorv_alertmanager_bench: a post asks for \"Expect: %s\"\n", r.headers.at("expect").c_str());
      return 2;
    }
  std::vector<double> sorted = took;
  std::sort(sorted.begin(), sorted.end());
  const double slowest = sorted.back();
  const double rate = static_cast<double>(STORM) / slowest;
  printf("sender script of %d ms, called %d times one after another: %.1f alerts/s\n", SCRIPT_MS, SCRIPT_CALLS,
         script);
  printf("post of %ld alerts in one request: median %.3f s, slowest %.3f s; at the slowest %.0f alerts/s, %.0f times "
         "the script; body %zu bytes\n",
         STORM, sorted[ROUNDS / 2], slowest, rate, rate / script, bodies.back().size());
  bool ok = true;
  for (int r = 0; r < ROUNDS; r++) {
    if (took[r] > MAX_POST_SECONDS) {
      printf("MISSED: cycle %d's post takes %.3f s, more than %.1f s\n", r + 1, took[r], MAX_POST_SECONDS);
      ok = false;
    }
    if (static_cast<double>(STORM) / took[r] < MIN_SPEEDUP * script) {
      printf("MISSED: cycle %d posts %.0f alerts/s, less than %.0f times the script's %.1f\n", r + 1,
             static_cast<double>(STORM) / took[r], MIN_SPEEDUP, script);
      ok = false;
    }
  }
  remove_tree(dir);
  return ok ? 0 : 1;
}
