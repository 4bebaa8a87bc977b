// testalert: the test alert (--test-alert): one alert through the configured sender script, run as a start would run it, with its command, output and status shown.
#include "app/testalert.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "alerts/sender.h"
#include "common/child.h"
#include "common/idle.h"
#include "common/misc.h"
#include "common/str.h"
#include "daemon/daemon.h"
#include "log/log.h"
#include "checks/timestamp.h"
#include "settings/settings.h"

static constexpr const char *TEST_TEXT = "QORV_TEST";
static constexpr int64_t NS_PER_SECOND = 1000000000;

// Started by root, a start runs as QoExecutionUser; the test alert does the same.
// 0, or -1 after a line on standard error.
static int take_start_account()
{
  const char *failed = nullptr;
  if (daemon_switch_account(&failed) >= 0)
    return 0;
  if (failed == nullptr)
    mrl_error("user %s does not exist: a start by root would fail; no test alert sent", daemon_account_name());
  else
    mrl_error("cannot %s to %s: %s; no test alert sent", failed, daemon_account_name(), strerror_from_system());
  return -1;
}

// The name of the account the process runs as; its number when it has no name.
static std::string account_name()
{
  const passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

int qo_test_alert(const char *file)
{
  // Nothing goes to the log: the test is seen on the terminal only.
  merlon_open_log(LOG_SINK_NONE, LEVEL_NONE, nullptr);
  qo_load_config(file);

  if (CONFIG_SENDER_SCRIPT == nullptr || *CONFIG_SENDER_SCRIPT == '\0') {
    printf("No test alert sent: QoSenderScript is not set in %s\n", file);
    return 1;
  }
  if (take_start_account() != 0)
    return 1;

  // The current minute as the dispatch shows a scheduled time: YYYY/MM/DD HH:MM.
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char minute[13];
  strftime(minute, sizeof(minute), "%Y%m%d%H%M", &tm);
  char shown[17];
  qo_format_timestamp(minute, shown, sizeof(shown));
  const std::string user = account_name();
  const char *const args[7] = {"1", TEST_TEXT, TEST_TEXT, TEST_TEXT, user.c_str(), shown, ""};
  const std::string cmd = qo_sender_command(args);

  printf("Sending a test alert as user %s: %s\n", user.c_str(), cmd.c_str());
  fflush(stdout);
  fflush(stderr);
  const int64_t started = mrl_monotonic_ns();
  const pid_t pid = qo_sender_script_start(args, "", -1, -1, nullptr);
  if (pid == -1) {
    printf("The sender script could not be started: %s\n", strerror_from_system());
    return 1;
  }
  const int64_t deadline =
      CONFIG_SENDER_TIMEOUT > 0 ? started + static_cast<int64_t>(CONFIG_SENDER_TIMEOUT) * NS_PER_SECOND : 0;
  int status;
  if (mrl_child_wait_until(pid, deadline)) {
    status = mrl_child_reap(pid);
  } else {
    mrl_group_end(pid, qo_sender_kill_wait);
    printf("The sender script ran longer than QoSenderTimeout %d seconds and was ended\n", CONFIG_SENDER_TIMEOUT);
    return 1;
  }
  if (status == -1) {
    printf("The sender script could not be waited for: %s\n", strerror_from_system());
    return 1;
  }
  if (WIFEXITED(status)) {
    printf("The sender script ended with status %d: the test alert %s\n", WEXITSTATUS(status),
           WEXITSTATUS(status) == 0 ? "was sent" : "failed");
    return WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  printf("The sender script was ended by signal %d: the test alert failed\n",
         WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return 1;
}
