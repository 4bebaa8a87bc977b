// once: the one-shot check (--once, --at): one cycle in the foreground, now or at a given local time, its findings on standard output in the monitoring-plugins convention.
#include "app/once.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/misc.h"
#include "common/str.h"
#include "daemon/daemon.h"
#include "db/db.h"
#include "db/standby.h"
#include "log/log.h"
#include "checks/checks.h"
#include "checks/qoschedule.h"
#include "alerts/sender.h"
#include "settings/settings.h"
#include "checks/timestamp.h"
#include "checks/window.h"

// True while the configuration is read: the reader ends the process on a bad file,
// and a check's caller must then see UNKNOWN, not the reader's status.
static bool reading_configuration = false;

// text as one line of the output: control characters escaped, and "|", which would
// begin performance data, written as "\x7c".
static std::string output_text(std::string_view text)
{
  std::string out;
  for (char c : mrl_escaped(text)) {
    if (c == '|')
      out += "\\x7c";
    else
      out += c;
  }
  return out;
}

[[noreturn]] static void unknown(const std::string &why)
{
  printf("QORV UNKNOWN - %s\n", output_text(mrl_one_line(why)).c_str());
  fflush(stdout);
  _exit(QO_ONCE_UNKNOWN);
}

static void configuration_refused()
{
  if (reading_configuration)
    unknown("the configuration file cannot be used (see the message above)");
}

// The local time of "YYYY-MM-DD HH:MM", or -1 when text is not one, names a day that
// does not exist, or a time the clock skips (the hour put forward in spring).
static time_t read_local_time(const char *text)
{
  static constexpr char LAYOUT[] = "dddd-dd-dd dd:dd";
  for (size_t i = 0; i < sizeof(LAYOUT) - 1; i++) {
    const char c = text[i];
    if (LAYOUT[i] == 'd' ? c < '0' || c > '9' : c != LAYOUT[i])
      return -1;
  }
  if (text[sizeof(LAYOUT) - 1] != '\0')
    return -1;
  struct tm tm {};
  sscanf(text, "%4d-%2d-%2d %2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min);
  const struct tm asked = tm;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // mktime moves a time that does not exist (February 30th, 25:00, 02:30 of the
  // spring change) to one that does.
  if (t == -1 || tm.tm_year != asked.tm_year - 1900 || tm.tm_mon != asked.tm_mon - 1 || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min)
    return -1;
  return t;
}


// Started by root, the check runs as a start would: as QoExecutionUser.
static void take_start_account()
{
  const char *failed = nullptr;
  if (daemon_switch_account(&failed) >= 0)
    return;
  const std::string user = daemon_account_name();
  if (failed == nullptr)
    unknown("user " + user + " does not exist: the check does not run as root");
  unknown(std::string("cannot ") + failed + " to " + user + ": " + strerror_from_system());
}

int qo_check_once(const char *file, const char *at)
{
  // Whatever goes wrong is said in the summary line; the log stays shut.
  merlon_open_log(LOG_SINK_NONE, LEVEL_NONE, nullptr);

  time_t now = time(nullptr);
  if (at != nullptr && (now = read_local_time(at)) == -1)
    unknown(std::string("--at wants a local time as YYYY-MM-DD HH:MM, not \"") + at + "\"");

  atexit(configuration_refused);
  reading_configuration = true;
  qo_load_config(file);
  reading_configuration = false;
  take_start_account();

  // One attempt, and no statement waits for a server that went away: the check ends
  // with its error instead.
  mrl_db_reconnect = 0;
  if (DBconnect(2) != MRL_DB_OK)
    unknown(std::string("database unreachable: ") + DBconnect_error());
  CONFIG_SPAN_TIME = qo_schedule_load_span();
  // A standby is judged as of the moment it has replayed its primary up to, never later.
  if (const time_t replayed = mrl_standby_refresh(now); replayed < now) {
    if (!mrl_standby().known)
      unknown(std::string("cannot tell whether the database server is a primary or a standby: ") + mrl_db_last_error());
    if (replayed == 0)
      unknown("the database server is a standby that does not tell how far it has replayed its primary");
    now = replayed;
  }

  // The minute and the window a cycle at now looks at.
  const qo_cycle_window window = qo_window_at(now);
  const time_t minute = window.load_minute;
  std::vector<qo_finding> findings;
  if (qo_check_load(minute, minute, findings) != 0)
    unknown(std::string("the load check failed: ") + mrl_db_last_error());
  const size_t not_loaded = findings.size();
  // On a standby a run started after its deadline counts as not started, as a poll
  // on the primary at its deadline would have counted it.
  const time_t deadline = mrl_standby().standby ? qo_window_start_deadline() : 0;
  if (qo_check_start(window.start_first, window.start_last, findings, deadline) != 0)
    unknown(std::string("the start check failed: ") + mrl_db_last_error());
  DBclose();

  const size_t total = findings.size();
  const std::string what = "at " + qo_shown_time(now, false) + " (load check of " + qo_shown_time(minute, false) + ", start window " +
                           qo_shown_time(window.start_first, true) + " to " + qo_shown_time(window.start_last, true) +
                           ")";
  if (total == 0)
    printf("QORV OK - no findings %s | findings=0 not_loaded=0 not_started=0\n", what.c_str());
  else
    printf("QORV CRITICAL - %zu finding%s %s: %zu not loaded, %zu not started | findings=%zu not_loaded=%zu "
           "not_started=%zu\n",
           total, total == 1 ? "" : "s", what.c_str(), not_loaded, total - not_loaded, total, not_loaded,
           total - not_loaded);
  for (const qo_finding &f : findings)
    printf("%s\n", output_text(qo_alert_line(f.alert, f.schedule_id.c_str(), f.jobnet_id.c_str(),
                                             f.scheduled_time.c_str(), f.start_time.c_str(), f.calendar_id.c_str(),
                                             f.user_name.c_str()))
                       .c_str());
  fflush(stdout);
  return total == 0 ? QO_ONCE_OK : QO_ONCE_CRITICAL;
}
