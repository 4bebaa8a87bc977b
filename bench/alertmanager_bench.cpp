// alertmanager_bench: a storm of 2 000 open findings posted by the Alertmanager client to a local HTTP endpoint;
// exits 1 when one cycle's post takes longer than 1 s or its rate is below 100 times that of a 50 ms sender script.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "alerts/alertmanager.h"
#include "checks/checks.h"
#include "checks/followup.h"
#include "common/idle.h"
#include "log/log.h"
#include "settings/settings.h"
#include "support/alertmanager.h"

// The targets.
constexpr double MAX_POST_SECONDS = 1.0;  // one cycle's post of the storm
constexpr double MIN_SPEEDUP = 100.0;     // alerts per second over a sender script of SCRIPT_MS, called one at a time

constexpr int SCRIPT_MS = 50;
constexpr long STORM = 2000;
constexpr int ROUNDS = 7;

int main()
{
  merlon_open_log(LOG_SINK_NONE, LEVEL_NONE, nullptr);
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
    took.push_back(static_cast<double>(mrl_monotonic_ns() - began) / 1e9);
  }
  const std::vector<qo_am_counts> counts = qo_am_counted();
  const std::vector<std::string> bodies = endpoint.bodies();
  if (counts.size() != 1 || counts[0].posts != ROUNDS || bodies.size() != static_cast<size_t>(ROUNDS) ||
      qo_am_last_posted() != STORM) {
    fprintf(stderr, "qorv_alertmanager_bench: %zu requests taken for %d cycles, %ld alerts in the last\n",
            bodies.size(), ROUNDS, qo_am_last_posted());
    return 2;
  }
  std::sort(took.begin(), took.end());
  const double median = took[ROUNDS / 2];
  const double rate = static_cast<double>(STORM) / median;
  const double script_rate = 1000.0 / SCRIPT_MS;
  printf("post of %ld alerts in one request: median %.3f s (slowest %.3f s), %.0f alerts/s, %.0f times a %d ms script "
         "(%.0f alerts/s); body %zu bytes\n",
         STORM, median, took.back(), rate, rate / script_rate, SCRIPT_MS, script_rate, bodies.back().size());
  bool ok = true;
  if (median > MAX_POST_SECONDS) {
    printf("MISSED: the post takes %.3f s, more than %.1f s\n", median, MAX_POST_SECONDS);
    ok = false;
  }
  if (rate < MIN_SPEEDUP * script_rate) {
    printf("MISSED: %.0f alerts/s, less than %.0f times the script's %.0f\n", rate, MIN_SPEEDUP, script_rate);
    ok = false;
  }
  return ok ? 0 : 1;
}
