// status: the worker's health figures, the status file for Prometheus (QoStatusFile) and the service manager's status line.
#include "service/status.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include "common/files.h"
#include "common/misc.h"
#include "common/str.h"
#include "service/notify.h"
#include "alerts/alertmanager.h"
#include "alerts/outbox.h"
#include "alerts/quiet.h"
#include "alerts/record.h"
#include "alerts/sender.h"
#include "checks/followup.h"
#include "log/log.h"
#include "settings/settings.h"
#include "version.h"

namespace {

// Keeps the worker's health figures in one static struct and shows them in two forms, a Prometheus
// text file and a one-line status for the service manager. The qo_status_ functions store what the
// worker reports, and those that call status_renew push out both forms at once. qo_status_start
// must come first for that, since status_renew returns early until it has run. For the file,
// status_text joins the struct with counts fetched from other modules, such as the sender and the
// outbox, and named then labels the samples. Nothing here locks, so the calls belong on one
// thread.
struct figures {
  time_t started = 0;
  time_t last_end = 0;  // 0: no cycle completed yet
  double last_seconds = 0;
  int last_findings = 0;
  long cycles = 0;
  long load_check_failures = 0;
  long start_check_failures = 0;
  // Replaced by each qo_status_coverage call, not added to; kept in minutes and multiplied by 60
  // on output.
  long minutes_pending = 0;
  long minutes_given_up = 0;
  // Three states: the status line tells them apart, while the file's gauge shows both -1 and 0 as
  // 0.
  int db_up = -1;  // -1: no connection attempt yet
  int db_standby = 0;
  double standby_lag = 0;  // seconds; +inf unknown
  std::string group;  // empty: not in a group
  int group_active = 0;
  int group_foreign = 0;  // a session of another database role holds the group's lock
};

}  // namespace

static figures status;
// False until qo_status_start. The setters store their figures either way, but nothing is written
// or sent while this is false.
static bool status_reporting = false;
static std::string status_path;
// Whether the last write of the file failed, so that a log message marks a change and not every
// attempt.
static bool status_write_failed = false;

// Appends the printf-style text to out.
__attribute__((format(printf, 2, 3))) static void append(std::string &out, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  // The formatted text is allocated for this call and belongs to it: out takes a copy, then the
  // buffer is freed.
  char *text = mrl_dvsprintf(nullptr, fmt, args);
  va_end(args);
  out += text;
  free(text);
}

// text as a label value of the exposition format: backslash, quote and line feed escaped.
static std::string label_value(std::string_view text)
{
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += '\\';
    // A line feed becomes a backslash and the letter n, so a sample stays on one line. named
    // relies on this when it splits the text at line feeds.
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Whole seconds, with the fraction cut off: 12.9 gives "12". Infinity is handled first because
// converting it to an integer is undefined, and "+Inf" is the spelling the exposition format uses.
static std::string lag_sample(double lag)
{
  if (std::isinf(lag))
    return "+Inf";
  return std::to_string(static_cast<long long>(lag));
}

// Writes the two header lines of a metric; its samples must follow directly. help goes in
// unescaped, so it must hold no line feed or backslash.
static void family(std::string &out, const char *name, const char *type, const char *help)
{
  append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The status file's text: the Prometheus text exposition format, version 0.0.4.
// The figures of the Alertmanager client (QoAlertmanagerURL), by Alertmanager.
static void alertmanager_figures(std::string &out)
{
  // Fetched once, so that the families below list the same Alertmanagers in the same order.
  const std::vector<qo_am_counts> managers = qo_am_counted();
  // Writes one family with a sample for each Alertmanager. The loop over Alertmanagers sits inside
  // the family because the format wants all samples of a metric together under its header. The
  // cast lets one format string serve whatever integer type value returns.
  auto by_alertmanager = [&](const char *name, const char *type, const char *help, auto value) {
    family(out, name, type, help);
    for (const qo_am_counts &m : managers)
      append(out, "%s{alertmanager=\"%s\"} %lld\n", name, label_value(m.url).c_str(),
             static_cast<long long>(value(m)));
  };
  by_alertmanager("qorv_monitor_alertmanager_posts_total", "counter",
                  "Posts of alerts an Alertmanager took, by Alertmanager.", [](const qo_am_counts &m) { return m.posts; });
  by_alertmanager("qorv_monitor_alertmanager_failures_total", "counter",
                  "Posts of alerts that failed or an Alertmanager refused, by Alertmanager.",
                  [](const qo_am_counts &m) { return m.failures; });
  by_alertmanager("qorv_monitor_alertmanager_up", "gauge", "Whether an Alertmanager took the last post.",
                  [](const qo_am_counts &m) { return m.up; });
  // Before the first success the start time stands in for 0. An alert on "now minus this value"
  // then measures the time since the start, not since 1970.
  by_alertmanager("qorv_monitor_alertmanager_last_success_timestamp_seconds", "gauge",
                  "When an Alertmanager last took a post, in seconds since the epoch; the worker's start before the first.",
                  [](const qo_am_counts &m) { return m.last_ok != 0 ? m.last_ok : status.started; });
  family(out, "qorv_monitor_alertmanager_last_cycle_alerts", "gauge",
         "Alerts in the last cycle's post to Alertmanager: the open findings and the ends of closed ones.");
  append(out, "qorv_monitor_alertmanager_last_cycle_alerts %ld\n", qo_am_last_posted());
}

// Builds the whole text anew from the current figures and changes none of them. The samples carry
// no name label yet; named adds it. The Alertmanager and group families appear only where those
// features are in use.
static std::string status_text()
{
  std::string out;
  family(out, "qorv_monitor_build_info", "gauge", "Version and source revision of the monitor; always 1.");
  append(out, "qorv_monitor_build_info{version=\"%s\",revision=\"%s\"} 1\n", label_value(QORV_VERSION).c_str(),
         label_value(QORV_REVISION).c_str());
  family(out, "qorv_monitor_start_time_seconds", "gauge", "When the worker started, in seconds since the epoch.");
  append(out, "qorv_monitor_start_time_seconds %lld\n", static_cast<long long>(status.started));
  family(out, "qorv_monitor_last_cycle_end_timestamp_seconds", "gauge",
         "When the last completed cycle ended, in seconds since the epoch; 0 before the first.");
  append(out, "qorv_monitor_last_cycle_end_timestamp_seconds %lld\n", static_cast<long long>(status.last_end));
  family(out, "qorv_monitor_last_cycle_duration_seconds", "gauge", "How long the last completed cycle took.");
  append(out, "qorv_monitor_last_cycle_duration_seconds %.6f\n", status.last_seconds);
  family(out, "qorv_monitor_last_cycle_findings", "gauge", "Findings of the last completed cycle.");
  append(out, "qorv_monitor_last_cycle_findings %d\n", status.last_findings);
  family(out, "qorv_monitor_cycles_total", "counter", "Cycles completed.");
  append(out, "qorv_monitor_cycles_total %ld\n", status.cycles);
  family(out, "qorv_monitor_check_failures_total", "counter", "Checks of a cycle that did not complete, by check.");
  // Both checks get a sample even at 0, so the series exist before the first failure and a rate
  // over them sees the step from 0 to 1.
  append(out, "qorv_monitor_check_failures_total{check=\"load\"} %ld\n", status.load_check_failures);
  append(out, "qorv_monitor_check_failures_total{check=\"start\"} %ld\n", status.start_check_failures);
  family(out, "qorv_monitor_alerts_total", "counter", "Alerts raised, by message code.");
  const qo_sender_counts &sent = qo_sender_counted();
  // The index counts from 0 and the codes from 1: alerts[0] goes out as QOMONITOR200001. The code
  // keeps its length only while there are at most nine kinds.
  for (int i = 0; i < QO_ALERT_KINDS; i++)
    append(out, "qorv_monitor_alerts_total{code=\"QOMONITOR20000%d\"} %ld\n", i + 1, sent.alerts[i]);
  family(out, "qorv_monitor_sender_failures_total", "counter",
         "Sender script runs that failed: a status other than 0, or not started.");
  append(out, "qorv_monitor_sender_failures_total %ld\n", sent.sender_failures);
  family(out, "qorv_monitor_sender_timeouts_total", "counter", "Sender script runs stopped because they took too long.");
  append(out, "qorv_monitor_sender_timeouts_total %ld\n", sent.sender_timeouts);
  const qo_followup_counts &follow = qo_followup_counted();
  family(out, "qorv_monitor_followed_findings", "gauge",
         "Raised findings followed now until their cause clears (QoFollowUpTime).");
  append(out, "qorv_monitor_followed_findings %zu\n", qo_followup_open_findings());
  family(out, "qorv_monitor_findings_followed_total", "counter", "Raised findings taken into the follow-up.");
  append(out, "qorv_monitor_findings_followed_total %ld\n", follow.followed);
  family(out, "qorv_monitor_findings_closed_total", "counter", "Followed findings closed, by the code of the closing alert.");
  // The closing codes start at 3, so closed[0] belongs to QOMONITOR200003 and closed[1] to
  // QOMONITOR200004.
  append(out, "qorv_monitor_findings_closed_total{code=\"QOMONITOR200003\"} %ld\n", follow.closed[0]);
  append(out, "qorv_monitor_findings_closed_total{code=\"QOMONITOR200004\"} %ld\n", follow.closed[1]);
  family(out, "qorv_monitor_findings_dropped_total", "counter",
         "Followed findings dropped still open after QoFollowUpTime.");
  append(out, "qorv_monitor_findings_dropped_total %ld\n", follow.dropped);
  const qo_quiet_counts quiet = qo_quiet_counted();
  family(out, "qorv_monitor_quiet_findings_total", "counter",
         "Findings not raised because a quiet window (QoQuietFile) held them, by message code.");
  for (int i = 0; i < 2; i++)
    append(out, "qorv_monitor_quiet_findings_total{code=\"QOMONITOR20000%d\"} %ld\n", i + 1, quiet.quiet[i]);
  family(out, "qorv_monitor_quiet_window_active", "gauge",
         "Whether a quiet window (QoQuietFile) was in force at the start of the last cycle.");
  // in_force_until is the end time of the window, 0 for none; the gauge needs just the yes or no.
  append(out, "qorv_monitor_quiet_window_active %d\n", quiet.in_force_until != 0 ? 1 : 0);
  family(out, "qorv_monitor_findings_dropped_full_total", "counter",
         "Followed findings dropped, oldest first, because the follow-up holds at most 20000.");
  append(out, "qorv_monitor_findings_dropped_full_total %ld\n", follow.dropped_full);
  const qo_outbox_counts outbox = qo_outbox_counted();
  const time_t now = time(nullptr);
  family(out, "qorv_monitor_outbox_alerts", "gauge", "Alerts waiting in the outbox for a successful call of the sender script.");
  append(out, "qorv_monitor_outbox_alerts %ld\n", outbox.waiting);
  family(out, "qorv_monitor_outbox_oldest_age_seconds", "gauge",
         "How long the oldest alert in the outbox has waited since it was raised; 0 when it is empty.");
  // An empty outbox gives 0, and so does a clock set back: raised at 1000 with now at 990 shows 0,
  // not -10.
  append(out, "qorv_monitor_outbox_oldest_age_seconds %lld\n",
         static_cast<long long>(outbox.oldest_raised != 0 && now > outbox.oldest_raised ? now - outbox.oldest_raised : 0));
  family(out, "qorv_monitor_alerts_delivered_total", "counter", "Alerts of the outbox whose sender script call succeeded.");
  append(out, "qorv_monitor_alerts_delivered_total %ld\n", outbox.delivered);
  family(out, "qorv_monitor_delivery_failures_total", "counter",
         "Sender script calls for alerts of the outbox that failed and are tried again.");
  append(out, "qorv_monitor_delivery_failures_total %ld\n", outbox.failed);
  family(out, "qorv_monitor_alerts_given_up_total", "counter",
         "Alerts dropped from the outbox after QoSenderRetryTime without a successful call.");
  append(out, "qorv_monitor_alerts_given_up_total %ld\n", outbox.given_up);
  family(out, "qorv_monitor_alerts_given_up_full_total", "counter",
         "Alerts given up, oldest first, because the outbox holds at most 10000.");
  append(out, "qorv_monitor_alerts_given_up_full_total %ld\n", outbox.given_up_full);
  family(out, "qorv_monitor_state_write_failures_total", "counter",
         "Writes of the state file (the record of a cycle) that failed; the next cycle tries again.");
  append(out, "qorv_monitor_state_write_failures_total %ld\n", qo_record_write_failures());
  // Coverage comes in whole minutes and goes out in the base unit.
  family(out, "qorv_monitor_coverage_pending_seconds", "gauge",
         "Schedule time due for checking that no cycle has checked yet, in whole minutes.");
  append(out, "qorv_monitor_coverage_pending_seconds %ld\n", status.minutes_pending * 60);
  family(out, "qorv_monitor_coverage_given_up_seconds_total", "counter",
         "Schedule time given up without being checked, in whole minutes.");
  append(out, "qorv_monitor_coverage_given_up_seconds_total %ld\n", status.minutes_given_up * 60);
  family(out, "qorv_monitor_database_up", "gauge", "Whether the last connection attempt to the database succeeded.");
  // Before the first connection attempt db_up is -1, which is shown as 0, not up.
  append(out, "qorv_monitor_database_up %d\n", status.db_up == 1 ? 1 : 0);
  family(out, "qorv_monitor_database_standby", "gauge",
         "Whether the database server is a standby that replays a primary (the checks wait for its replay).");
  append(out, "qorv_monitor_database_standby %d\n", status.db_standby);
  family(out, "qorv_monitor_standby_lag_seconds", "gauge",
         "How far the standby's replay is behind its primary; 0 on a primary, +Inf while not known.");
  append(out, "qorv_monitor_standby_lag_seconds %s\n", lag_sample(status.standby_lag).c_str());
  if (qo_am_enabled())
    alertmanager_figures(out);
  // Outside a group the name is empty and both families are left out, so a monitor that runs alone
  // does not look like an inactive group member.
  if (!status.group.empty()) {
    family(out, "qorv_monitor_group_active", "gauge",
           "Whether this monitor is the active one of its group (it checks) or a standby.");
    append(out, "qorv_monitor_group_active{group=\"%s\"} %d\n", label_value(status.group).c_str(),
           status.group_active);
    family(out, "qorv_monitor_group_lock_foreign", "gauge",
           "Whether a session of another database role holds the group's lock (this monitor then checks alone).");
    append(out, "qorv_monitor_group_lock_foreign{group=\"%s\"} %d\n", label_value(status.group).c_str(),
           status.group_foreign);
  }
  return out;
}

// text with the label name="<QoName>" put first into every sample, so that the files
// of several monitors in one textfile directory never hold the same series. No label
// without a name (a process that read no configuration).
static std::string named(const std::string &text)
{
  if (CONFIG_QO_NAME == nullptr || *CONFIG_QO_NAME == '\0')
    return text;
  // Escaped like any label value, so a quote in the configured name cannot end the label early.
  const std::string label = "name=\"" + label_value(CONFIG_QO_NAME) + "\"";
  std::string out;
  // Room for about 64 labelled samples, to spare reallocations. It is no limit: the string grows
  // when there are more.
  out.reserve(text.size() + 64 * label.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Moves past the line feed, so that line keeps its own ending; a last line without one ends
    // with the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    start = end;
    // HELP and TYPE lines name the family without labels and are copied unchanged.
    if (line.empty() || line[0] == '#') {
      out += line;
      continue;
    }
    // The metric name ends at the first brace or blank, whichever comes first. Braces and blanks
    // inside label values come later in the line and do no harm.
    const size_t cut = line.find_first_of("{ ");
    out += line.substr(0, cut);
    // With name "jobs-a", a sample x{check="load"} 3 becomes x{name="jobs-a",check="load"} 3, and
    // x 3 becomes x{name="jobs-a"} 3. The comma is left out when the braces were empty.
    if (cut != std::string_view::npos && line[cut] == '{')
      out += "{" + label + (line.substr(cut + 1, 1) == "}" ? "" : ",");
    else
      out += "{" + label + "}";
    // An opening brace was already written above and is skipped; otherwise the copy resumes at the
    // blank before the value.
    if (cut != std::string_view::npos)
      out += line.substr(line[cut] == '{' ? cut + 1 : cut);
  }
  return out;
}

// Logs only when the outcome changes: success, failure, failure, success gives one warning at the
// first failure and one at the recovery. A failure never stops the worker, and the next renewal
// tries again.
static void status_write_file()
{
  if (status_path.empty())
    return;
  // Mode 0644 lets a collector that runs under another account read the file.
  if (mrl_replace_file(status_path.c_str(), named(status_text()), 0644) == 0) {
    if (status_write_failed)
      merlon_log(LEVEL_WARNING, "the status file [%s] is written again", status_path.c_str());
    status_write_failed = false;
    return;
  }
  // Once per spell of failures, not at every cycle.
  if (!status_write_failed)
    merlon_log(LEVEL_WARNING, "cannot write the status file [%s]: %s", status_path.c_str(), strerror_from_system());
  status_write_failed = true;
}

// Builds one "STATUS=" assignment, with parts joined by semicolons, such as "after 1.2 s with 1
// finding; database reachable". Parts on standby, outbox, quiet window and group appear only when
// they apply.
static void status_send_line()
{
  std::string line = "STATUS=";
  if (status.last_end == 0) {
    line += "No cycle completed yet";
  } else {
    struct tm tm;
    localtime_r(&status.last_end, &tm);
    char when[32];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    append(line, "Last cycle ended %s after %.1f s with %d finding%s", when, status.last_seconds,
           status.last_findings, status.last_findings == 1 ? "" : "s");
  }
  line += status.db_up == 1 ? "; database reachable" : status.db_up == 0 ? "; database unreachable"
                                                                          : "; database not connected yet";
  if (status.db_standby == 1) {
    // Infinity means the lag is not known and must not reach the integer conversion below.
    if (std::isinf(status.standby_lag))
      line += "; database is a standby, lag unknown";
    else
      append(line, "; database is a standby, lag %lld s", static_cast<long long>(status.standby_lag));
  }
  const qo_outbox_counts outbox = qo_outbox_counted();
  if (outbox.waiting > 0) {
    const time_t now = time(nullptr);
    append(line, "; outbox %ld alert%s, oldest %lld s", outbox.waiting, outbox.waiting == 1 ? "" : "s",
           static_cast<long long>(now > outbox.oldest_raised ? now - outbox.oldest_raised : 0));
  }
  const qo_quiet_counts quiet = qo_quiet_counted();
  if (quiet.in_force_until != 0)
    append(line, "; quiet window in force until %s", qo_quiet_shown(quiet.in_force_until).c_str());
  if (!status.group.empty())
    append(line, "; %s in group '%s'", status.group_active == 1 ? "active" : "standby", status.group.c_str());
  // The result is ignored: without a socket there is nobody to tell, and a dropped line is
  // replaced at the next renewal.
  mrl_notify(line.c_str());
}

// The single gate for output. The file and the line are independent, so a failed file write does
// not hold back the line.
static void status_renew()
{
  if (!status_reporting)
    return;
  status_write_file();
  status_send_line();
}

// The path and start time are set before the first renewal, which already uses both. An empty path
// turns off the file but not the status line.
void qo_status_start(const char *path)
{
  status_path = path != nullptr ? path : "";
  status.started = time(nullptr);
  status_reporting = true;
  status_renew();
}

// Failed checks and coverage do not renew the output themselves, so report them before this call
// or they miss this cycle's output.
void qo_status_cycle_done(time_t ended, double seconds, int findings)
{
  status.last_end = ended;
  status.last_seconds = seconds;
  status.last_findings = findings;
  status.cycles++;
  status_renew();
}

// Only counts; the new total shows at the next renewal. A kind other than the two constants is
// ignored.
void qo_status_check_failed(int kind)
{
  if (kind == QO_CHECK_LOAD)
    status.load_check_failures++;
  else if (kind == QO_CHECK_START)
    status.start_check_failures++;
}

void qo_status_db_reachable(int up)
{
  // Reduced to 0 or 1, so that two different nonzero values do not pass for a change. The first
  // call always renews, since db_up starts at -1.
  const int now = up != 0 ? 1 : 0;
  if (status.db_up == now)
    return;
  status.db_up = now;
  status_renew();
}

void qo_status_standby(int standby, double lag_seconds)
{
  const int now = standby != 0 ? 1 : 0;
  // Compared before the new role is stored. A changed lag alone does not renew, or a moving lag
  // could rewrite the file at every call.
  const bool changed = status.db_standby != now;
  status.db_standby = now;
  status.standby_lag = lag_seconds;
  if (changed)
    status_renew();
}

// Both values replace the old ones, so the caller passes a running total for the given-up minutes,
// not an increment.
void qo_status_coverage(long pending_minutes, long given_up_minutes_total)
{
  status.minutes_pending = pending_minutes;
  status.minutes_given_up = given_up_minutes_total;
}

// Renews when either the name or the role differs. group must not be null, because it is compared
// with and assigned to a std::string.
void qo_status_group(const char *group, int active)
{
  const int now = active != 0 ? 1 : 0;
  if (status.group == group && status.group_active == now)
    return;
  status.group = group;
  status.group_active = now;
  status_renew();
}

// The value reaches the file only once qo_status_group has set a group name; the status line does
// not mention it.
void qo_status_group_foreign(int held)
{
  const int now = held != 0 ? 1 : 0;
  if (status.group_foreign == now)
    return;
  status.group_foreign = now;
  status_renew();
}
