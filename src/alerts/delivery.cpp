// delivery: the thread beside the checks that calls the sender script for the alerts of the outbox, QoSenderParallel at a time, oldest first, again after a failure.
#include "alerts/delivery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alerts/outbox.h"
#include "alerts/sender.h"
#include "common/child.h"
#include "common/idle.h"
#include "common/misc.h"
#include "log/log.h"
#include "settings/settings.h"

static constexpr int64_t NS_PER_MS = 1000000;
static constexpr int64_t NS_PER_SECOND = 1000 * NS_PER_MS;

static std::thread thread;
// The process groups of the calls running now, for a stop signal's handler; 0 free.
static std::atomic<pid_t> running_groups[64];
static int wake_fd = -1;
static std::atomic<bool> stopping{false};
// Set by a stop signal's handler: no call is started any more.
static std::atomic<bool> ending_calls{false};

namespace {

// Why a running call is ended.
enum call_end {
  END_TIMEOUT,  // it ran longer than QoSenderTimeout
  END_MINUTE,   // QoSenderTimeout is 0: it ran a minute, the back-off's longest step
  END_RETRY,    // QoSenderRetryTime has passed since its alert was raised
};

// A call that delivery waits for.
struct running_call {
  qo_outbox_alert alert;
  qo_sender_call call;
  int pidfd = -1;        // readable once the shell has ended; -1: looked at every 10 ms
  mrl_group_ending ending;  // its group's end, once it is ended (see end_of)
  call_end why = END_TIMEOUT;  // why it was ended
};

// A minute of delivery's clock (the back-off's longest step), in nanoseconds.
static int64_t minute_ns()
{
  return 60LL * qo_outbox_second_ms * NS_PER_MS;
}

// When a running call is ended, and why: after QoSenderTimeout, or a minute after
// it started when that is 0, so that a hung call never holds its slot for long and
// the retries go on within about a minute of the receiver's return; and at the
// latest once QoSenderRetryTime has passed since its alert was raised, the last
// try, made at that end, having a minute.
static int64_t end_of(const running_call &r, call_end *why)
{
  const int64_t retry_end = std::max<int64_t>(qo_outbox_deadline_ns(r.alert), r.call.started_ns + minute_ns());
  if (CONFIG_SENDER_TIMEOUT > 0) {
    const int64_t timeout = r.call.started_ns + CONFIG_SENDER_TIMEOUT * NS_PER_SECOND;
    if (timeout <= retry_end) {
      *why = END_TIMEOUT;
      return timeout;
    }
  } else if (r.call.started_ns + minute_ns() < retry_end) {
    *why = END_MINUTE;
    return r.call.started_ns + minute_ns();
  }
  *why = END_RETRY;
  return retry_end;
}

}  // namespace

void qo_delivery_wake()
{
  if (wake_fd != -1) {
    const uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof(one));
  }
}

// Forgets the group of a call before its shell is reaped (and its id may pass on);
// false when a stop's handler has taken it to end it: the call is the stop's then.
static bool forget_group(pid_t pid)
{
  for (std::atomic<pid_t> &slot : running_groups) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0))
      return true;
  }
  return false;
}

// A slot for the group of a call about to start; there is one for each of the
// QoSenderParallel calls at most.
static std::atomic<pid_t> *free_slot()
{
  for (std::atomic<pid_t> &slot : running_groups)
    if (slot.load() == 0)
      return &slot;
  return nullptr;
}

void qo_delivery_end_calls()
{
  ending_calls = true;
  // Once closed, no call starts, and one being started has its group in its slot.
  mrl_children_close();
  pid_t pids[sizeof(running_groups) / sizeof(running_groups[0])];
  int count = 0;
  for (std::atomic<pid_t> &slot : running_groups) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0)
      pids[count++] = pid;
  }
  if (count == 0)
    return;
  merlon_log(LEVEL_WARNING,
             "In %s() the worker stops while %d sender script%s of the outbox %s running; their process groups are ended",
             "qo_sender", count, count == 1 ? "" : "s", count == 1 ? "is" : "are");
  mrl_groups_end_now(pids, count, qo_sender_kill_wait);
}

// The end of a call's group and its shell, once its shell has ended; true when done
// (the alert's result is reported), false while it goes on.
static bool settle(running_call &r, int64_t now_ns)
{
  const pid_t pid = r.call.pid;
  if (r.ending.leader == -1) {
    if (mrl_child_ended(pid)) {
      // Ended by the stop (which took it from its slot): not a failure of the call;
      // its alert stays in the outbox for the next start.
      if (!forget_group(pid))
        return false;
      const int status = mrl_child_reap(pid);
      if (status == 0) {
        qo_outbox_call_ended(r.alert.seq, true, "", mrl_monotonic_ns());
      } else {
        const std::string why = qo_sender_call_failed(r.call, status);
        qo_outbox_call_ended(r.alert.seq, false, why, mrl_monotonic_ns());
      }
      return true;
    }
    if (now_ns >= end_of(r, &r.why)) {
      r.ending = mrl_group_end_begin(pid, qo_sender_kill_wait);
      if (r.why == END_RETRY)
        merlon_log(LEVEL_WARNING,
                   "In %s() the call for alert %d for jobnet_id '%s' on schedule_time '%s' is ended: QoSenderRetryTime "
                   "%d seconds have passed since the alert was raised",
                   "qo_sender", r.alert.id, r.alert.args[3].c_str(), r.alert.scheduled_time.c_str(),
                   CONFIG_SENDER_RETRY_TIME);
      else if (r.why == END_MINUTE)
        merlon_log(LEVEL_WARNING,
                   "In %s() the call for alert %d for jobnet_id '%s' on schedule_time '%s' is ended: it ran 60 seconds, "
                   "the longest a call of the outbox runs with QoSenderTimeout 0",
                   "qo_sender", r.alert.id, r.alert.args[3].c_str(), r.alert.scheduled_time.c_str());
      else
        qo_sender_call_timed_out(r.alert.id, r.alert.args[3], r.alert.scheduled_time, now_ns - r.call.started_ns);
    }
    return false;
  }
  if (!mrl_group_end_step(r.ending, now_ns))
    return false;
  forget_group(pid);
  char why[96];
  if (r.why == END_RETRY)
    snprintf(why, sizeof(why), "ended after QoSenderRetryTime %d seconds", CONFIG_SENDER_RETRY_TIME);
  else if (r.why == END_MINUTE)
    snprintf(why, sizeof(why), "ended after 60 seconds with QoSenderTimeout 0");
  else
    snprintf(why, sizeof(why), "ended after QoSenderTimeout %d seconds", CONFIG_SENDER_TIMEOUT);
  qo_outbox_call_ended(r.alert.seq, false, why, mrl_monotonic_ns());
  return true;
}

// True while the loop waits on the call's descriptor: until its shell has ended.
static bool watched(const running_call &r)
{
  return r.pidfd != -1 && !r.ending.reaped;
}

// The wait of the loop, in milliseconds: until the next alert is due, a waiting one
// is given up, a running call reaches its end or the next look at the end of its
// group, and at most a second.
static int wait_ms(const std::vector<running_call> &calls, int64_t next_due_ns, bool room, int64_t give_up_ns)
{
  int64_t wait = 1000;
  const int64_t now_ns = mrl_monotonic_ns();
  if (room && next_due_ns != 0)
    wait = std::min(wait, std::max<int64_t>((next_due_ns - now_ns) / NS_PER_MS + 1, 0));
  if (give_up_ns != 0)
    wait = std::min(wait, std::max<int64_t>((give_up_ns - now_ns) / NS_PER_MS + 1, 0));
  for (const running_call &r : calls) {
    if (r.pidfd == -1)
      wait = std::min<int64_t>(wait, 10);
    int64_t until_ns;
    if (r.ending.leader != -1) {
      until_ns = mrl_group_end_next_ns(r.ending, now_ns);
    } else {
      call_end why;
      until_ns = end_of(r, &why);
    }
    wait = std::min(wait, std::max<int64_t>((until_ns - now_ns) / NS_PER_MS + 1, 0));
  }
  return static_cast<int>(wait);
}

static void delivery_loop()
{
  std::vector<running_call> calls;
  std::vector<pid_t> loggers;
  // The outbox is written by the cycle, in its record: delivery writes no file.
  while (!stopping) {
    if (ending_calls) {
      // The stop's handler ends the calls; nothing here touches them any more.
      poll(nullptr, 0, 100);
      continue;
    }
    int64_t next_due = 0;
    // Alerts past their time are given up on every pass, also while every call hangs.
    const int64_t give_up_at = qo_outbox_expire(mrl_monotonic_ns());
    // Oldest first, as many at once as QoSenderParallel allows.
    while (static_cast<int>(calls.size()) < CONFIG_SENDER_PARALLEL && !ending_calls) {
      running_call r;
      if (!qo_outbox_take_due(mrl_monotonic_ns(), r.alert, &next_due))
        break;
      std::string reason;
      std::atomic<pid_t> *slot = free_slot();
      const int started = qo_sender_call_start(r.alert.args, slot, r.call, reason);
      if (r.call.logger != -1)
        loggers.push_back(r.call.logger);
      if (started != 0) {
        qo_outbox_call_ended(r.alert.seq, false, reason, mrl_monotonic_ns());
        continue;
      }
      r.pidfd = static_cast<int>(syscall(SYS_pidfd_open, r.call.pid, 0));
      calls.push_back(std::move(r));
    }
    std::vector<pollfd> fds;
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    for (const running_call &r : calls)
      if (watched(r))
        fds.push_back(pollfd{r.pidfd, POLLIN, 0});
    const bool room = static_cast<int>(calls.size()) < CONFIG_SENDER_PARALLEL;
    const int wait = wait_ms(calls, next_due, room, give_up_at);
    poll(fds.data(), fds.size(), std::max(wait, 0));
    uint64_t woken;
    (void)!read(wake_fd, &woken, sizeof(woken));

    const int64_t now_ns = mrl_monotonic_ns();
    std::vector<running_call> still;
    for (running_call &r : calls) {
      if (settle(r, now_ns)) {
        if (r.pidfd != -1)
          close(r.pidfd);
      } else {
        still.push_back(std::move(r));
      }
    }
    calls.swap(still);
    // A logger ends once every writer of its pipe is gone.
    std::vector<pid_t> left;
    for (pid_t logger : loggers) {
      int status;
      if (waitpid(logger, &status, WNOHANG) == 0)
        left.push_back(logger);
    }
    loggers.swap(left);
  }
  // Stopped: what still runs is ended at once; its alerts stay in the outbox.
  std::vector<pid_t> left;
  for (running_call &r : calls) {
    forget_group(r.call.pid);
    if (!r.ending.reaped)
      left.push_back(r.call.pid);
    if (r.pidfd != -1)
      close(r.pidfd);
  }
  mrl_groups_end_now(left.data(), static_cast<int>(left.size()), 0);
  for (pid_t logger : loggers)
    mrl_child_reap(logger);
}

std::string qo_delivery_reach_note()
{
  const bool script = CONFIG_SENDER_SCRIPT != nullptr && *CONFIG_SENDER_SCRIPT != '\0';
  const bool state = CONFIG_STATE_FILE != nullptr && *CONFIG_STATE_FILE != '\0';
  const bool group = CONFIG_HA_GROUP != nullptr && *CONFIG_HA_GROUP != '\0';
  if (CONFIG_SENDER_RETRY_TIME <= 0 || !script || (!state && !group) ||
      CONFIG_SENDER_RETRY_TIME <= static_cast<long>(CONFIG_CATCH_UP_TIME) * 60)
    return "";
  const std::string who = state && group ? "a restart after failed writes of the state file, or a standby taking over,"
                          : state        ? "a restart after failed writes of the state file"
                                         : "a standby taking over";
  const std::string reach = CONFIG_CATCH_UP_TIME == 0 ? std::string("the current minute")
                                                      : "the last " + std::to_string(CONFIG_CATCH_UP_TIME) + " minutes";
  return "QoSenderRetryTime " + std::to_string(CONFIG_SENDER_RETRY_TIME) + " seconds is longer than QoCatchUpTime " +
         std::to_string(CONFIG_CATCH_UP_TIME) + " minutes: " + who + " checks again only " + reach +
         ", and alerts of older minutes still undelivered here are not raised again";
}

int qo_delivery_start()
{
  const bool script = CONFIG_SENDER_SCRIPT != nullptr && *CONFIG_SENDER_SCRIPT != '\0';
  if (CONFIG_SENDER_RETRY_TIME <= 0 || !script) {
    qo_outbox_enable(false);
    const long waiting = qo_outbox_waiting();
    if (waiting > 0)
      merlon_log(LEVEL_WARNING, "the outbox of state file %s holds %ld alerts, kept as they are: %s; they are not sent",
                 CONFIG_STATE_FILE, waiting, script ? "QoSenderRetryTime is 0" : "no QoSenderScript is set");
    return -1;
  }
  if (thread.joinable())
    return 0;
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd == -1) {
    merlon_log(LEVEL_ERROR, "cannot start the delivery of alerts: %s; the cycle sends them", strerror_from_system());
    return -1;
  }
  stopping = false;
  // Signals stay with the worker's own thread: the delivery thread blocks them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread = std::thread(delivery_loop);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  qo_outbox_enable(true);
  qo_delivery_wake();
  const std::string note = qo_delivery_reach_note();
  if (!note.empty())
    merlon_log(LEVEL_WARNING, "%s", note.c_str());
  return 0;
}

void qo_delivery_stop()
{
  qo_outbox_enable(false);
  if (!thread.joinable())
    return;
  stopping = true;
  qo_delivery_wake();
  thread.join();
  close(wake_fd);
  wake_fd = -1;
}
