// sender: the alert dispatch: the coded alert line in the log and one run of the sender script per alert.
#include "alerts/sender.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <ctime>
#include <vector>

#include "alerts/delivery.h"
#include "alerts/outbox.h"
#include "common/child.h"
#include "common/misc.h"
#include "common/idle.h"
#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "checks/checks.h"
#include "checks/qoschedule.h"
#include "settings/settings.h"
#include "checks/timestamp.h"

// The longest picture of a call the log shows, in characters.
constexpr size_t QO_SENDER_CMD_SHOWN = 4095;

// text between single quotes, each single quote inside written as '\'' so that the
// shell would hand the script exactly this text as one argument, whatever it holds.
static std::string shell_quoted(std::string_view text)
{
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string qo_sender_command(const char *const (&args)[7])
{
  std::string cmd = CONFIG_SENDER_SCRIPT != nullptr ? CONFIG_SENDER_SCRIPT : "";
  for (const char *arg : args) {
    cmd += ' ';
    cmd += shell_quoted(arg);
  }
  if (cmd.size() > QO_SENDER_CMD_SHOWN) {
    const size_t whole = cmd.size();
    cmd.resize(QO_SENDER_CMD_SHOWN);
    cmd += "... (cut at " + std::to_string(QO_SENDER_CMD_SHOWN) + " of " + std::to_string(whole) +
           " characters; the script gets its arguments whole)";
  }
  return cmd;
}

pid_t qo_sender_script_start(const char *const (&args)[7], const char *after, int in_fd, int out_fd,
                             std::atomic<pid_t> *slot)
{
  // The arguments are the shell's own, not a part of its command text: no length of
  // a command line limits them and no quoting is needed.
  const std::string text = std::string(CONFIG_SENDER_SCRIPT) + " \"$@\"" + after;
  return mrl_shell_start(text.c_str(), std::span<const char *const>(args, 7), in_fd, out_fd, slot);
}

static qo_sender_counts counted;
// The counts change in the cycle and in delivery's thread.
static std::mutex counted_lock;

static void count(long qo_sender_counts::*what)
{
  std::lock_guard<std::mutex> guard(counted_lock);
  counted.*what += 1;
}

qo_sender_counts qo_sender_counted()
{
  std::lock_guard<std::mutex> guard(counted_lock);
  return counted;
}

long qo_sender_alerts_total()
{
  std::lock_guard<std::mutex> guard(counted_lock);
  long total = 0;
  for (long n : counted.alerts)
    total += n;
  return total;
}

static constexpr int64_t NS_PER_SECOND = 1000000000;

static int64_t seconds_ns(int seconds) { return static_cast<int64_t>(seconds) * NS_PER_SECOND; }

// What the timeout line names of an alert.
struct qo_sender_alert {
  int id;
  std::string jobnet_id;
  std::string scheduled_time;
};

// A run of the script with LogType=system, which the cycle does not wait for:
// its shell (the leader of its group) stays unreaped until it is collected here,
// so that the group's id cannot pass to another process meanwhile.
struct background_run {
  pid_t pid;
  int64_t started_ns;
  mrl_group_ending ending;  // once it ran longer than QoSenderTimeout
  qo_sender_alert alert;
};
static std::vector<background_run> background;

int qo_sender_kill_wait = 5;
// run_and_wait's result for a script that was ended.
constexpr int TIMED_OUT = -2;

// The scripts running now, each with what its alert is, in fixed slots that the
// worker's stop reads from a signal handler: a slot's text is written before its
// pid (which the start stores), and the pid cleared before the script is reaped.
struct running_script {
  std::atomic<pid_t> pid{0};
  char alert[192];
};
static running_script running_scripts[QO_SENDER_SLOTS];

// A free slot for a script of alert, its text written; nullptr when all are taken.
static std::atomic<pid_t> *script_slot(const qo_sender_alert &alert)
{
  for (running_script &slot : running_scripts) {
    if (slot.pid.load() != 0)
      continue;
    mrl_snprintf(slot.alert, sizeof(slot.alert), "alert %d for jobnet_id '%s' on schedule_time '%s'", alert.id,
                 alert.jobnet_id.c_str(), alert.scheduled_time.c_str());
    return &slot.pid;
  }
  return nullptr;
}

// With QoSenderTimeout 0 (no run is ended for its time), the longest a run waits for
// a free slot before it is not started.
constexpr int SLOT_WAIT_SECONDS = 60;

// A free slot for a script of alert, as script_slot, after waiting for one when all
// are taken (runs in the background, LogType=system): the runs that end are collected
// and those past QoSenderTimeout ended, so that every run started has a slot for the
// stop to find. Waits at most until the oldest run is ended by QoSenderTimeout
// (SLOT_WAIT_SECONDS without one); nullptr when no slot came free.
static std::atomic<pid_t> *wait_for_slot(const qo_sender_alert &alert);

static void script_gone(pid_t pid)
{
  for (running_script &slot : running_scripts) {
    pid_t mine = pid;
    if (slot.pid.compare_exchange_strong(mine, 0))
      return;
  }
}

void qo_sender_end_running()
{
  mrl_children_close();
  int count = 0;
  pid_t pids[sizeof(running_scripts) / sizeof(running_scripts[0])];
  for (running_script &slot : running_scripts) {
    const pid_t pid = slot.pid.exchange(0);
    if (pid <= 0)
      continue;
    merlon_log(LEVEL_WARNING,
               "In %s() the worker stops while the sender script of %s is still running; its process group %d is ended",
               "qo_sender", slot.alert, static_cast<int>(pid));
    pids[count++] = pid;
  }
  mrl_groups_end_now(pids, count, qo_sender_kill_wait);
}

static void log_timeout(const qo_sender_alert &alert, int64_t took_ns)
{
  merlon_log(LEVEL_ERROR,
             "In %s() the sender script of alert %d for jobnet_id '%s' on schedule_time '%s' ran longer than "
             "QoSenderTimeout %d seconds; it was ended after %ld seconds",
             "qo_sender", alert.id, alert.jobnet_id.c_str(), alert.scheduled_time.c_str(), CONFIG_SENDER_TIMEOUT,
             static_cast<long>((took_ns + NS_PER_SECOND / 2) / NS_PER_SECOND));
  count(&qo_sender_counts::sender_timeouts);
}

// Runs the script with the seven arguments in a process group of its own and waits
// for it, at most QoSenderTimeout seconds; past that the whole group is ended. The
// shell's wait status, -1 when it could not be started, TIMED_OUT when it was ended.
static int run_and_wait(const char *const (&args)[7], const qo_sender_alert &alert)
{
  const int64_t started = mrl_monotonic_ns();
  const pid_t pid = qo_sender_script_start(args, "", -1, -1, script_slot(alert));
  if (pid == -1)
    return -1;
  const int64_t deadline = CONFIG_SENDER_TIMEOUT > 0 ? started + seconds_ns(CONFIG_SENDER_TIMEOUT) : 0;
  if (mrl_child_wait_until(pid, deadline)) {
    script_gone(pid);
    return mrl_child_reap(pid);
  }
  mrl_group_end(pid, qo_sender_kill_wait);
  script_gone(pid);
  log_timeout(alert, mrl_monotonic_ns() - started);
  return TIMED_OUT;
}

// The alert's fields: the calendar id and the user name as they are shown and handed on.
struct alert_fields {
  char calendar_id[33] = "";
  char user_name[101] = "";
};

static int send_alert(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                      const char *start_time, const alert_fields &fields);

static bool refused(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                    const char *start_time)
{
  return id < 1 || id > QO_ALERT_KINDS || schedule_id == nullptr || jobnet_id == nullptr || scheduled_time == nullptr ||
         start_time == nullptr;
}

// The coded line of an alert, as the log shows it after its prefix. The times in it
// are the texts as found, not their display forms.
static std::string alert_line(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                              const char *start_time, const alert_fields &fields)
{
  qo_text text;
  switch (id) {
  case 1:
    text.reset(mrl_dsprintf(nullptr,
                            "[QOMONITOR200001] In %s() jobnet_id '%s' can not be not loaded on schedule_time '%s'. "
                            "calendar_id: %s, schedule_id: %s, user_name: %s",
                            "qo_sender", jobnet_id, scheduled_time, fields.calendar_id, schedule_id, fields.user_name));
    break;
  case 2:
    text.reset(mrl_dsprintf(nullptr,
                            "[QOMONITOR200002] In %s() jobnet_id '%s' can not be not run on schedule time '%s'. "
                            "calendar_id: %s, schedule_id: %s, user_name: %s",
                            "qo_sender", jobnet_id, scheduled_time, fields.calendar_id, schedule_id, fields.user_name));
    break;
  case 4:
    text.reset(mrl_dsprintf(nullptr,
                            "[QOMONITOR200004] In %s() jobnet_id '%s' was loaded late for schedule_time '%s'. "
                            "calendar_id: %s, schedule_id: %s, user_name: %s",
                            "qo_sender", jobnet_id, scheduled_time, fields.calendar_id, schedule_id, fields.user_name));
    break;
  default:
    text.reset(mrl_dsprintf(nullptr, "[QOMONITOR200003] In %s() jobnet_id '%s' start time '%s' is late than schedule time '%s'",
                            "qo_sender", jobnet_id, start_time, scheduled_time));
    break;
  }
  return text.get();
}

// The fields of an alert whose calendar and owner are known, cut to their sizes.
static alert_fields known_fields(const char *calendar_id, const char *user_name)
{
  alert_fields fields;
  mrl_snprintf(fields.calendar_id, sizeof(fields.calendar_id), "%s", calendar_id != nullptr ? calendar_id : "");
  mrl_snprintf(fields.user_name, sizeof(fields.user_name), "%s", user_name != nullptr ? user_name : "");
  return fields;
}

std::string qo_alert_line(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                          const char *start_time, const char *calendar_id, const char *user_name)
{
  if (refused(id, schedule_id, jobnet_id, scheduled_time, start_time))
    return "";
  return alert_line(id, schedule_id, jobnet_id, scheduled_time, start_time, known_fields(calendar_id, user_name));
}

int qo_sender(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
              const char *start_time)
{
  if (refused(id, schedule_id, jobnet_id, scheduled_time, start_time))
    return -1;
  merlon_log(LEVEL_DEBUG, "In %s() id: %d, schedule_id: %s, jobnet_id: %s", "qo_sender", id, schedule_id, jobnet_id);

  alert_fields fields;
  if (*schedule_id != '\0')
    qo_schedule_get_calendar_id(schedule_id, fields.calendar_id, sizeof(fields.calendar_id));
  qo_jobnet_get_user_name(jobnet_id, fields.user_name, sizeof(fields.user_name));
  return send_alert(id, schedule_id, jobnet_id, scheduled_time, start_time, fields);
}

int qo_sender_known(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                    const char *start_time, const char *calendar_id, const char *user_name)
{
  if (refused(id, schedule_id, jobnet_id, scheduled_time, start_time))
    return -1;
  merlon_log(LEVEL_DEBUG, "In %s() id: %d, schedule_id: %s, jobnet_id: %s", "qo_sender", id, schedule_id, jobnet_id);

  return send_alert(id, schedule_id, jobnet_id, scheduled_time, start_time, known_fields(calendar_id, user_name));
}

// Logs the alert line and runs the script with the seven arguments.
static int send_alert(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                      const char *start_time, const alert_fields &fields)
{
  const char *const calendar_id = fields.calendar_id;
  const char *const user_name = fields.user_name;
  char scheduled_display[17];
  char start_display[20];
  mrl_snprintf(scheduled_display, sizeof(scheduled_display), "%s", scheduled_time);
  mrl_snprintf(start_display, sizeof(start_display), "%s", start_time);
  qo_format_timestamp(scheduled_time, scheduled_display, sizeof(scheduled_display));
  qo_format_timestamp(start_time, start_display, sizeof(start_display));

  merlon_log(LEVEL_ERROR, "%s", alert_line(id, schedule_id, jobnet_id, scheduled_time, start_time, fields).c_str());

  if (id >= 1 && id <= QO_ALERT_KINDS) {
    std::lock_guard<std::mutex> guard(counted_lock);
    counted.alerts[id - 1]++;
  }

  if (CONFIG_SENDER_SCRIPT == nullptr || *CONFIG_SENDER_SCRIPT == '\0')
    return 0;

  char alert_id[12];
  mrl_snprintf(alert_id, sizeof(alert_id), "%d", id);
  const char *const args[7] = {alert_id,  calendar_id,       schedule_id,  jobnet_id,
                               user_name, scheduled_display, start_display};
  if (qo_outbox_enabled()) {
    // Delivery calls the script beside the checks, as often as it takes.
    qo_outbox_alert queued;
    queued.raised_ms = qo_outbox_now_ms();
    queued.id = id;
    for (int i = 0; i < 7; i++)
      queued.args[i] = args[i];
    queued.scheduled_time = scheduled_time;
    queued.line = alert_line(id, schedule_id, jobnet_id, scheduled_time, start_time, fields);
    if (qo_outbox_add(std::move(queued)))
      qo_delivery_wake();
    else
      merlon_log(LEVEL_DEBUG, "In %s() the alert is in the outbox already", "qo_sender");
    return 0;
  }
  const std::string cmd = qo_sender_command(args);
  merlon_log(LEVEL_INFORMATION, "In %s() cmd: %s", "qo_sender", cmd.c_str());
  qo_sender_reap();

  const qo_sender_alert alert{id, jobnet_id, scheduled_time};
  if (log_sink == LOG_SINK_SYSTEM) {
    // The script's output goes to the system log; the pipeline runs on its own,
    // so the cycle does not wait for it and the script's own status is not seen.
    std::atomic<pid_t> *slot = wait_for_slot(alert);
    if (slot == nullptr)
      errno = EAGAIN;
    const pid_t pid = slot == nullptr ? -1 : qo_sender_script_start(args, " 2>&1 | logger", -1, -1, slot);
    if (pid == -1) {
      merlon_log(LEVEL_ERROR, "In %s() can not start the command: %s: %s", "qo_sender", cmd.c_str(),
                 strerror_from_system());
      count(&qo_sender_counts::sender_failures);
      return -1;
    }
    background.push_back({pid, mrl_monotonic_ns(), mrl_group_ending{}, alert});
    return 0;
  }
  const int status = run_and_wait(args, alert);
  if (status == 0 || status == TIMED_OUT)
    return status == 0 ? 0 : -1;

  // Ended by a signal, or not started at all (-1): the whole status; else the exit code.
  const int ret = (status & 0x7f) != 0 ? status : (status >> 8) & 0xff;
  merlon_log(LEVEL_ERROR, "In %s() can not execute the command: %s, ret: %d", "qo_sender", cmd.c_str(), ret);
  count(&qo_sender_counts::sender_failures);
  return -1;
}

int qo_sender_call_start(const std::string (&args)[7], std::atomic<pid_t> *slot, qo_sender_call &call,
                         std::string &reason)
{
  const char *const argv[7] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
                               args[4].c_str(), args[5].c_str(), args[6].c_str()};
  call = qo_sender_call{};
  call.cmd = qo_sender_command(argv);
  merlon_log(LEVEL_INFORMATION, "In %s() cmd: %s", "qo_sender", call.cmd.c_str());
  int out = -1;
  if (log_sink == LOG_SINK_SYSTEM) {
    // The script's output goes to the system log as before, through logger; but the
    // script is a child of its own, so its status is its own, not the pipeline's.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      call.logger = mrl_shell_start("exec logger", {}, fds[0], -1);
      close(fds[0]);
      if (call.logger != -1)
        out = fds[1];
      else
        close(fds[1]);
    }
  }
  call.started_ns = mrl_monotonic_ns();
  call.pid = qo_sender_script_start(argv, "", -1, out, slot);
  const int err = errno;
  if (out != -1)
    close(out);
  if (call.pid == -1) {
    merlon_log(LEVEL_ERROR, "In %s() can not execute the command: %s, ret: %d", "qo_sender", call.cmd.c_str(), -1);
    count(&qo_sender_counts::sender_failures);
    reason = std::string("not started: ") + mrl_strerror(err);
    return -1;
  }
  return 0;
}

std::string qo_sender_call_failed(const qo_sender_call &call, int status)
{
  const int ret = (status & 0x7f) != 0 ? status : (status >> 8) & 0xff;
  merlon_log(LEVEL_ERROR, "In %s() can not execute the command: %s, ret: %d", "qo_sender", call.cmd.c_str(), ret);
  count(&qo_sender_counts::sender_failures);
  char why[64];
  if (status == -1)
    mrl_snprintf(why, sizeof(why), "not waited for");
  else if ((status & 0x7f) != 0)
    mrl_snprintf(why, sizeof(why), "ended by signal %d", status & 0x7f);
  else
    mrl_snprintf(why, sizeof(why), "exit status %d", ret);
  return why;
}

void qo_sender_call_timed_out(int id, const std::string &jobnet_id, const std::string &scheduled_time,
                              int64_t took_ns)
{
  log_timeout(qo_sender_alert{id, jobnet_id, scheduled_time}, took_ns);
}

void qo_sender_reap()
{
  const int64_t now = mrl_monotonic_ns();
  std::vector<background_run> running;
  for (background_run &run : background) {
    if (run.ending.leader == -1) {
      if (mrl_child_ended(run.pid)) {
        script_gone(run.pid);
        mrl_child_reap(run.pid);
        continue;
      }
      if (CONFIG_SENDER_TIMEOUT > 0 && now - run.started_ns >= seconds_ns(CONFIG_SENDER_TIMEOUT)) {
        run.ending = mrl_group_end_begin(run.pid, qo_sender_kill_wait);
        log_timeout(run.alert, now - run.started_ns);
      }
    }
    if (run.ending.leader != -1 && mrl_group_end_step(run.ending, now)) {
      script_gone(run.pid);
      continue;
    }
    running.push_back(run);
  }
  background.swap(running);
}

void qo_send_findings(const std::vector<qo_finding> &findings)
{
  for (const qo_finding &f : findings) {
    if (f.alert == 1)
      merlon_log(LEVEL_DEBUG, "In %s() schedule_id: %s, jobnet_id: %s, date: %.8s, time: %s", "process_monitor",
                 f.schedule_id.c_str(), f.jobnet_id.c_str(), f.scheduled_time.c_str(), f.scheduled_time.c_str() + 8);
    qo_sender_known(f.alert, f.schedule_id.c_str(), f.jobnet_id.c_str(), f.scheduled_time.c_str(),
                    f.start_time.c_str(), f.calendar_id.c_str(), f.user_name.c_str());
  }
}

static std::atomic<pid_t> *wait_for_slot(const qo_sender_alert &alert)
{
  constexpr int64_t STEP_NS = 50 * 1000000;
  const int wait_seconds = CONFIG_SENDER_TIMEOUT > 0 ? CONFIG_SENDER_TIMEOUT + qo_sender_kill_wait + 1 : SLOT_WAIT_SECONDS;
  const int64_t give_up = mrl_monotonic_ns() + seconds_ns(wait_seconds);
  for (;;) {
    if (std::atomic<pid_t> *slot = script_slot(alert))
      return slot;
    const int64_t now = mrl_monotonic_ns();
    if (now >= give_up || background.empty())
      return nullptr;
    // The oldest run is the first to reach its time; another one may end before it.
    const background_run &oldest = background.front();
    int64_t until = std::min(give_up, now + STEP_NS);
    if (oldest.ending.leader != -1)
      until = std::min(until, mrl_group_end_next_ns(oldest.ending, now));
    else if (CONFIG_SENDER_TIMEOUT > 0)
      until = std::min(until, oldest.started_ns + seconds_ns(CONFIG_SENDER_TIMEOUT));
    if (oldest.ending.leader == -1 || !oldest.ending.reaped)
      mrl_child_wait_until(oldest.pid, std::max(until, now + 1));
    else
      mrl_idle_sleep_until_ns(until);
    qo_sender_reap();
  }
}
