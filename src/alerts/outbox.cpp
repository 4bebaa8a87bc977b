// outbox: the alerts raised and not yet delivered (their seven script arguments and log line, attempts, next try), their counts, and the file <QoStateFile>.outbox that keeps them across restarts.
#include "alerts/outbox.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checks/coverage.h"
#include "common/files.h"
#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "settings/settings.h"

// The outbox file, version 1: a comment line, "version 1", then one line per alert,
// oldest first, of tab-separated fields:
//
//   alert <raised> <attempts> <id> <scheduled_time> <arg 1> ... <arg 7> <line>
//
// raised is the wall clock of the alert in milliseconds since the epoch; attempts the
// failed calls so far; scheduled_time the time as found in the job system's table;
// arg 1 to 7 the script's arguments; line the coded alert line as logged. In a field
// a backslash, tab, line feed and carriage return are written \\, \t, \n and \r.
// Lines "sent" of the same fields name the alerts delivered since the cycle last
// recorded its minutes in the state file: a monitor that died before that record
// checks those minutes again after its start, and raises their alerts again; an alert
// named by a line of the file it started with is then not put in the outbox again.
static constexpr int OUTBOX_VERSION = 1;
static constexpr size_t ALERT_FIELDS = 12;  // after the word "alert"

int qo_outbox_second_ms = 1000;

namespace {

struct entry {
  qo_outbox_alert alert;
  bool calling = false;  // a call for it is running
};

}  // namespace

static std::mutex lock;        // everything below
static std::mutex save_lock;   // one write of the file at a time, in the order of their texts
static std::list<entry> alerts;
static std::vector<qo_outbox_alert> sent;  // delivered since the minutes were last recorded
static std::set<std::string> restored;     // the alerts of the file at the start, until the first record
static long long next_seq = 1;
static long generation = 0;     // changes of the outbox so far
static long saved_generation = 0;
static bool added_unsaved = false;  // an alert was added since the last write
static int save_errno = 0;
static qo_outbox_counts counts;
static std::atomic<long> waiting{0};
static std::atomic<bool> enabled{false};

int64_t qo_outbox_now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void qo_outbox_enable(bool on)
{
  enabled = on;
}

bool qo_outbox_enabled()
{
  return enabled;
}

long qo_outbox_waiting()
{
  return waiting;
}

// After a change, with lock held.
static void changed()
{
  generation++;
  waiting = static_cast<long>(alerts.size());
}

// What tells an alert from others: its id and its seven arguments.
static std::string key_of(const qo_outbox_alert &a)
{
  std::string key = std::to_string(a.id);
  for (const std::string &arg : a.args) {
    key += '\0';
    key += arg;
  }
  return key;
}

bool qo_outbox_add(qo_outbox_alert alert)
{
  std::lock_guard<std::mutex> guard(lock);
  if (!restored.empty() && restored.count(key_of(alert)) != 0)
    return false;
  alert.seq = next_seq++;
  alerts.push_back(entry{std::move(alert), false});
  added_unsaved = true;
  changed();
  return true;
}

void qo_outbox_recorded()
{
  std::lock_guard<std::mutex> guard(lock);
  restored.clear();
  if (!sent.empty()) {
    sent.clear();
    changed();
  }
}

bool qo_outbox_take_due(int64_t now_ms, qo_outbox_alert &alert, int64_t *next_ms)
{
  std::lock_guard<std::mutex> guard(lock);
  int64_t earliest = 0;
  for (entry &e : alerts) {
    if (e.calling)
      continue;
    if (e.alert.next_ms <= now_ms) {
      e.calling = true;
      alert = e.alert;
      return true;
    }
    if (earliest == 0 || e.alert.next_ms < earliest)
      earliest = e.alert.next_ms;
  }
  if (next_ms != nullptr)
    *next_ms = earliest;
  return false;
}

// Seconds before the next try after attempts failed calls.
static int backoff_seconds(int attempts)
{
  return attempts <= 1 ? 10 : attempts == 2 ? 20 : attempts == 3 ? 40 : 60;
}

void qo_outbox_call_ended(long long seq, bool ok, const std::string &reason, int64_t now_ms)
{
  std::lock_guard<std::mutex> guard(lock);
  auto it = alerts.begin();
  while (it != alerts.end() && it->alert.seq != seq)
    ++it;
  if (it == alerts.end())
    return;
  qo_outbox_alert &a = it->alert;
  if (ok) {
    counts.delivered++;
    sent.push_back(std::move(a));
    alerts.erase(it);
    changed();
    return;
  }
  counts.failed++;
  a.attempts++;
  a.last_reason = reason;
  const int64_t deadline = a.raised_ms + static_cast<int64_t>(CONFIG_SENDER_RETRY_TIME) * qo_outbox_second_ms;
  if (now_ms >= deadline) {
    merlon_log(LEVEL_ERROR,
               "In %s() alert %d for jobnet_id '%s' on schedule_time '%s' given up after %d attempts in "
               "QoSenderRetryTime %d seconds; the last one: %s",
               "qo_sender", a.id, a.args[3].c_str(), a.scheduled_time.c_str(), a.attempts, CONFIG_SENDER_RETRY_TIME,
               a.last_reason.c_str());
    counts.given_up++;
    alerts.erase(it);
  } else {
    const int64_t next = now_ms + static_cast<int64_t>(backoff_seconds(a.attempts)) * qo_outbox_second_ms;
    a.next_ms = next < deadline ? next : deadline;
    it->calling = false;
  }
  changed();
}

qo_outbox_counts qo_outbox_counted()
{
  std::lock_guard<std::mutex> guard(lock);
  qo_outbox_counts c = counts;
  c.waiting = static_cast<long>(alerts.size());
  c.oldest_raised = 0;
  for (const entry &e : alerts) {
    const time_t raised = static_cast<time_t>(e.alert.raised_ms / 1000);
    if (c.oldest_raised == 0 || raised < c.oldest_raised)
      c.oldest_raised = raised;
  }
  return c;
}

/******************************************************************************
 * The file                                                                   *
 ******************************************************************************/

std::string qo_outbox_path()
{
  if (CONFIG_STATE_FILE == nullptr || *CONFIG_STATE_FILE == '\0')
    return "";
  return std::string(CONFIG_STATE_FILE) + ".outbox";
}

static void put_field(std::string &out, std::string_view field)
{
  out += '\t';
  for (char c : field) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    default: out += c; break;
    }
  }
}

// The fields of one line after "alert"; false for a bad escape.
static bool split_fields(std::string_view text, std::vector<std::string> &fields)
{
  fields.assign(1, "");
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\') {
      if (++i == text.size())
        return false;
      switch (text[i]) {
      case '\\': fields.back() += '\\'; break;
      case 't': fields.back() += '\t'; break;
      case 'n': fields.back() += '\n'; break;
      case 'r': fields.back() += '\r'; break;
      default: return false;
      }
    } else {
      fields.back() += c;
    }
  }
  return true;
}

static bool parse_number(const std::string &text, long long min, long long max, long long &value)
{
  if (text.empty() || text.size() > 19)
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  value = atoll(text.c_str());
  return value >= min && value <= max;
}

// Reads a whole outbox file's text; false for anything but version 1 and its lines.
static bool parse_outbox(const std::string &text, std::vector<qo_outbox_alert> &out,
                         std::vector<qo_outbox_alert> &done)
{
  bool version = false;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos)
      return false;  // a last line without its end
    const std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    if (!version) {
      if (line != "version " + std::to_string(OUTBOX_VERSION))
        return false;
      version = true;
      continue;
    }
    const bool is_sent = line.substr(0, 5) == "sent\t";
    if (line.substr(0, 6) != "alert\t" && !is_sent)
      return false;
    std::vector<std::string> f;
    long long raised, attempts, id;
    if (!split_fields(line.substr(is_sent ? 5 : 6), f) || f.size() != ALERT_FIELDS || !parse_number(f[0], 1, INT64_MAX / 2, raised) ||
        !parse_number(f[1], 0, 1000000, attempts) || !parse_number(f[2], 1, 9, id))
      return false;
    qo_outbox_alert a;
    a.raised_ms = raised;
    a.attempts = static_cast<int>(attempts);
    a.id = static_cast<int>(id);
    a.scheduled_time = f[3];
    for (int i = 0; i < 7; i++)
      a.args[i] = f[4 + static_cast<size_t>(i)];
    a.line = f[11];
    (is_sent ? done : out).push_back(std::move(a));
  }
  return version;
}

static void move_aside(const std::string &path, const char *why)
{
  qo_state_move_aside("outbox file", path.c_str(), why, "its alerts are not sent");
}

long qo_outbox_open()
{
  std::lock_guard<std::mutex> saving(save_lock);
  std::lock_guard<std::mutex> guard(lock);
  alerts.clear();
  sent.clear();
  restored.clear();
  counts = qo_outbox_counts{};
  generation = saved_generation = 0;
  save_errno = 0;
  waiting = 0;
  const std::string path = qo_outbox_path();
  if (path.empty())
    return 0;

  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    if (errno != ENOENT) {
      const std::string why = std::string("cannot be read: ") + strerror_from_system();
      move_aside(path, why.c_str());
    }
    return 0;
  }
  std::string text;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, got);
  const bool read_error = ferror(f) != 0;
  fclose(f);
  std::vector<qo_outbox_alert> taken, done;
  if (read_error || !parse_outbox(text, taken, done)) {
    move_aside(path, read_error ? "cannot be read" : "cannot be parsed");
    return 0;
  }
  for (const qo_outbox_alert &a : done)
    restored.insert(key_of(a));
  sent = std::move(done);
  for (qo_outbox_alert &a : taken) {
    restored.insert(key_of(a));
    a.seq = next_seq++;
    alerts.push_back(entry{std::move(a), false});
  }
  waiting = static_cast<long>(alerts.size());
  merlon_log(LEVEL_INFORMATION, "outbox file %s: %zu alerts to deliver", path.c_str(), alerts.size());
  return static_cast<long>(alerts.size());
}

int qo_outbox_save_added()
{
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!added_unsaved)
      return 0;
  }
  return qo_outbox_save();
}

int qo_outbox_save()
{
  const std::string path = qo_outbox_path();
  if (path.empty())
    return 0;
  std::lock_guard<std::mutex> saving(save_lock);
  std::string text = "# qorv_monitor outbox: alerts raised and not yet delivered, oldest first\nversion ";
  text += std::to_string(OUTBOX_VERSION);
  text += '\n';
  long taken;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (generation == saved_generation)
      return 0;
    taken = generation;
    added_unsaved = false;
    auto put = [&text](const char *kind, const qo_outbox_alert &a) {
      text += kind;
      put_field(text, std::to_string(static_cast<long long>(a.raised_ms)));
      put_field(text, std::to_string(a.attempts));
      put_field(text, std::to_string(a.id));
      put_field(text, a.scheduled_time);
      for (const std::string &arg : a.args)
        put_field(text, arg);
      put_field(text, a.line);
      text += '\n';
    };
    for (const entry &e : alerts)
      put("alert", e.alert);
    for (const qo_outbox_alert &a : sent)
      put("sent", a);
  }
  if (mrl_replace_file(path.c_str(), text, 0644) != 0) {
    const int err = errno;
    if (err != save_errno)
      merlon_log(LEVEL_WARNING, "cannot write outbox file %s: %s", path.c_str(), mrl_strerror(err));
    save_errno = err;
    std::lock_guard<std::mutex> guard(lock);
    added_unsaved = true;
    return -1;
  }
  save_errno = 0;
  std::lock_guard<std::mutex> guard(lock);
  saved_generation = taken;
  return 0;
}
