// outbox: the alerts raised and not yet delivered (their seven script arguments and log line, attempts, next try), in the order an incident needs, bounded, their counts, and their lines in the record of the cycle.
#include "alerts/outbox.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "checks/coverage.h"
#include "common/idle.h"
#include "common/files.h"
#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "settings/settings.h"

// The lines of the outbox in the record, and in the outbox file of earlier versions
// (version 1, without the minute field), tab-separated:
//
//   alert <raised> <attempts> <id> <minute> <scheduled_time> <arg 1> ... <arg 7> <line>
//   sent  (the same fields)
//
// raised is the wall clock of the alert in milliseconds since the epoch; attempts the
// failed calls so far; minute the checked minute that raised it (seconds since the
// epoch, 0 for none); scheduled_time the time as found in the job system's table;
// arg 1 to 7 the script's arguments; line the coded alert line as logged. In a field
// a backslash, tab, line feed and carriage return are written \\, \t, \n and \r.
// "sent" lines name the alerts delivered since the record before: a monitor that
// stops before the next record checks the current minutes again after its start,
// and an alert the record named is then not put in the outbox again.
static constexpr size_t OLD_FIELDS = 12;  // after the word, in the outbox file of version 1
static constexpr size_t ALERT_FIELDS = 13;
// The alerts given up whose closing alerts are given up too when they come later.
static constexpr size_t GIVEN_UP_KEPT = 1000;

int qo_outbox_second_ms = 1000;

namespace {

struct entry {
  qo_outbox_alert alert;
  bool calling = false;  // a call for it is running
  std::string fields;    // its fields in the record, made when they change, not at every record
  std::string opener;    // alerts 1 and 2: their own opener key; 3 and 4: that of the alert they close
  long long delivered_no = 0;  // in sent: the order of delivery
};

}  // namespace

static std::mutex lock;        // everything below
static std::list<entry> alerts;
// The alerts 1 and 2 in alerts (waiting or being called) by opener key, and the
// alerts 3 and 4 by the opener key of the alert they close: a close looks up its
// opener, and a give-up its closes, without a walk through the outbox.
static std::map<std::string, long> openers;
static std::multimap<std::string, std::list<entry>::iterator> closers;
static std::vector<entry> sent;  // delivered since the record before
static long long next_delivered_no = 1;
static long long sent_copied = 0;  // the delivered_no of the newest of sent that the last record copied
static std::set<std::string> restored;     // the alerts of the record at the start, until both checks completed
static std::deque<std::string> given_up_openers;  // the opener keys of alerts 1 and 2 given up, newest last
static long long next_seq = 1;
static long full_unreported = 0;  // alerts left out of a full outbox since the last report
static qo_outbox_counts counts;
static std::atomic<long> waiting{0};
static std::atomic<bool> enabled{false};
static time_t adding_minute = 0;

static int64_t system_wall_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t (*qo_outbox_wall_ms)() = system_wall_ms;

int64_t qo_outbox_now_ms()
{
  return qo_outbox_wall_ms();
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

void qo_outbox_minute(time_t minute)
{
  adding_minute = minute;
}

static void mark_delivered_at_stop();

// After a change, with lock held.
static void changed()
{
  waiting = static_cast<long>(alerts.size());
  mark_delivered_at_stop();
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

// The finding an alert is about (schedule, jobnet, scheduled time), whatever its id.
static std::string finding_of(const qo_outbox_alert &a)
{
  return a.args[2] + '\0' + a.args[3] + '\0' + a.scheduled_time;
}

// The alert id that alert id closes (3 closes 2, 4 closes 1); 0 for an alert that closes nothing.
static int closed_by(int id)
{
  return id == 3 ? 2 : id == 4 ? 1 : 0;
}

static bool opens(int id)
{
  return id == 1 || id == 2;
}

// What tells an alert 1 or 2 from others: its id and its finding. A close has the
// key of the alert it closes.
static std::string opener_key(int id, const qo_outbox_alert &a)
{
  return std::to_string(id) + '\0' + finding_of(a);
}

// Appends e to the outbox and to the index, with lock held.
static void put_in(entry e)
{
  const int id = e.alert.id;
  if (opens(id) || closed_by(id) != 0)
    e.opener = opener_key(opens(id) ? id : closed_by(id), e.alert);
  alerts.push_back(std::move(e));
  const auto it = std::prev(alerts.end());
  if (opens(id))
    openers[it->opener]++;
  else if (closed_by(id) != 0)
    closers.emplace(it->opener, it);
}

// Takes it out of the index, with lock held; it stays in the outbox.
static void unindex(std::list<entry>::iterator it)
{
  if (opens(it->alert.id)) {
    const auto found = openers.find(it->opener);
    if (found != openers.end() && --found->second == 0)
      openers.erase(found);
  } else if (closed_by(it->alert.id) != 0) {
    const auto range = closers.equal_range(it->opener);
    for (auto c = range.first; c != range.second; ++c) {
      if (c->second == it) {
        closers.erase(c);
        break;
      }
    }
  }
}

// Takes it out of the outbox, with lock held; the entry after it.
static std::list<entry>::iterator take_out(std::list<entry>::iterator it)
{
  unindex(it);
  return alerts.erase(it);
}

int64_t qo_outbox_deadline_ns(const qo_outbox_alert &a)
{
  return a.raised_ns + static_cast<int64_t>(CONFIG_SENDER_RETRY_TIME) * qo_outbox_second_ms * 1000000;
}

// Takes an alert out, with lock held; what closes it (waiting, not called) goes with
// it, each with a line; it is remembered so that a close still to come goes too.
static std::list<entry>::iterator give_up(std::list<entry>::iterator it, const char *why)
{
  const int id = it->alert.id;
  const std::string key = it->opener;
  it = take_out(it);
  counts.given_up++;
  if (!opens(id))
    return it;
  given_up_openers.push_back(key);
  if (given_up_openers.size() > GIVEN_UP_KEPT)
    given_up_openers.pop_front();
  // Its closes, oldest first.
  std::vector<std::list<entry>::iterator> gone;
  const auto range = closers.equal_range(key);
  for (auto c = range.first; c != range.second; ++c)
    if (!c->second->calling)
      gone.push_back(c->second);
  std::sort(gone.begin(), gone.end(), [](const auto &x, const auto &y) { return x->alert.seq < y->alert.seq; });
  for (const auto c : gone) {
    merlon_log(LEVEL_ERROR, "In %s() alert %d for jobnet_id '%s' on schedule_time '%s' given up with alert %d it closes (%s)",
               "qo_sender", c->alert.id, c->alert.args[3].c_str(), c->alert.scheduled_time.c_str(), id, why);
    counts.given_up++;
    if (c == it)
      it = take_out(c);
    else
      take_out(c);
  }
  return it;
}

static std::string fields_of(const qo_outbox_alert &a);

bool qo_outbox_add(qo_outbox_alert alert)
{
  if (alert.minute == 0 && (alert.id == 1 || alert.id == 2))
    alert.minute = adding_minute;
  std::string fields = fields_of(alert);
  std::lock_guard<std::mutex> guard(lock);
  if (!restored.empty() && restored.count(key_of(alert)) != 0)
    return false;
  if (closed_by(alert.id) != 0) {
    const std::string key = opener_key(closed_by(alert.id), alert);
    for (const std::string &k : given_up_openers) {
      if (k == key) {
        merlon_log(LEVEL_ERROR, "In %s() alert %d for jobnet_id '%s' on schedule_time '%s' given up: alert %d it closes was given up",
                   "qo_sender", alert.id, alert.args[3].c_str(), alert.scheduled_time.c_str(), closed_by(alert.id));
        counts.given_up++;
        return true;
      }
    }
  }
  // Full: the oldest alerts no call runs for make room.
  for (auto it = alerts.begin(); static_cast<long>(alerts.size()) >= QO_OUTBOX_LIMIT && it != alerts.end();) {
    if (it->calling) {
      ++it;
      continue;
    }
    const size_t before = alerts.size();
    it = give_up(it, "the outbox was full");
    const long gone = static_cast<long>(before - alerts.size());
    counts.given_up -= gone;
    counts.given_up_full += gone;
    full_unreported += gone;
  }
  if (alert.raised_ns == 0)
    alert.raised_ns = mrl_monotonic_ns();
  alert.seq = next_seq++;
  put_in(entry{std::move(alert), false, std::move(fields), "", 0});
  changed();
  return true;
}

void qo_outbox_report_full()
{
  long gone;
  {
    std::lock_guard<std::mutex> guard(lock);
    gone = full_unreported;
    full_unreported = 0;
  }
  if (gone > 0)
    merlon_log(LEVEL_ERROR, "In %s() %ld alert%s given up, oldest first: the outbox holds at most %ld alerts",
               "qo_sender", gone, gone == 1 ? "" : "s", QO_OUTBOX_LIMIT);
}

void qo_outbox_recorded(bool checked)
{
  std::lock_guard<std::mutex> guard(lock);
  if (checked)
    restored.clear();
  // Those delivered while the record was written are named by the next one.
  size_t copied = 0;
  while (copied < sent.size() && sent[copied].delivered_no <= sent_copied)
    copied++;
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(copied));
}

// Whether the alert that the close e closes waits in the outbox or is being called, with lock held.
static bool opener_waits(const entry &e)
{
  return openers.count(e.opener) != 0;
}

// Gives up the alerts no call runs for whose QoSenderRetryTime has passed at now_ns
// (never tried since, or waiting for a free call), with lock held; the earliest
// instant one of the others is given up at, 0 for none.
static int64_t expire(int64_t now_ns)
{
  int64_t earliest = 0;
  for (auto it = alerts.begin(); it != alerts.end();) {
    const qo_outbox_alert &a = it->alert;
    // An alert whose last try falls on its deadline keeps it for a minute to find a
    // free call; the call's end gives it up. A close never tried waits for its one
    // call however late its alert was delivered, and one whose alert still waits
    // goes with that alert.
    const bool closes = closed_by(a.id) != 0;
    if (it->calling || (closes && (a.attempts == 0 || opener_waits(*it)))) {
      ++it;
      continue;
    }
    const int64_t deadline = qo_outbox_deadline_ns(a);
    const int64_t end = a.next_ns >= deadline ? deadline + 60LL * qo_outbox_second_ms * 1000000 : deadline;
    if (now_ns < end) {
      if (earliest == 0 || end < earliest)
        earliest = end;
      ++it;
      continue;
    }
    merlon_log(LEVEL_ERROR,
               "In %s() alert %d for jobnet_id '%s' on schedule_time '%s' given up after %d attempts in "
               "QoSenderRetryTime %d seconds; the last one: %s",
               "qo_sender", a.id, a.args[3].c_str(), a.scheduled_time.c_str(), a.attempts, CONFIG_SENDER_RETRY_TIME,
               a.attempts == 0 ? "none was started" : a.last_reason.c_str());
    it = give_up(it, "given up after QoSenderRetryTime");
  }
  changed();
  return earliest;
}

int64_t qo_outbox_expire(int64_t now_ns)
{
  std::lock_guard<std::mutex> guard(lock);
  return expire(now_ns);
}

bool qo_outbox_take_due(int64_t now_ns, qo_outbox_alert &alert, int64_t *next_ns)
{
  std::lock_guard<std::mutex> guard(lock);
  expire(now_ns);
  int64_t earliest = 0;
  for (entry &e : alerts) {
    if (e.calling || (closed_by(e.alert.id) != 0 && opener_waits(e)))
      continue;
    if (e.alert.next_ns <= now_ns) {
      e.calling = true;
      alert = e.alert;
      return true;
    }
    if (earliest == 0 || e.alert.next_ns < earliest)
      earliest = e.alert.next_ns;
  }
  if (next_ns != nullptr)
    *next_ns = earliest;
  return false;
}

// Seconds before the next try after attempts failed calls.
static int backoff_seconds(int attempts)
{
  return attempts <= 1 ? 10 : attempts == 2 ? 20 : attempts == 3 ? 40 : 60;
}

void qo_outbox_call_ended(long long seq, bool ok, const std::string &reason, int64_t now_ns)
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
    unindex(it);
    it->delivered_no = next_delivered_no++;
    sent.push_back(std::move(*it));
    // While the record cannot be written they gather: as many as the outbox holds.
    if (static_cast<long>(sent.size()) > QO_OUTBOX_LIMIT)
      sent.erase(sent.begin());
    alerts.erase(it);
    changed();
    return;
  }
  counts.failed++;
  a.attempts++;
  a.last_reason = reason;
  it->fields = fields_of(a);
  const int64_t deadline = qo_outbox_deadline_ns(a);
  if (now_ns >= deadline) {
    merlon_log(LEVEL_ERROR,
               "In %s() alert %d for jobnet_id '%s' on schedule_time '%s' given up after %d attempts in "
               "QoSenderRetryTime %d seconds; the last one: %s",
               "qo_sender", a.id, a.args[3].c_str(), a.scheduled_time.c_str(), a.attempts, CONFIG_SENDER_RETRY_TIME,
               a.last_reason.c_str());
    it->calling = false;
    give_up(it, "given up after QoSenderRetryTime");
  } else {
    const int64_t next = now_ns + static_cast<int64_t>(backoff_seconds(a.attempts)) * qo_outbox_second_ms * 1000000;
    a.next_ns = next < deadline ? next : deadline;
    it->calling = false;
  }
  changed();
}

void qo_outbox_first_waiting(time_t &load_minute, time_t &start_minute)
{
  std::lock_guard<std::mutex> guard(lock);
  load_minute = start_minute = 0;
  for (const entry &e : alerts) {
    time_t &first = e.alert.id == 1 ? load_minute : e.alert.id == 2 ? start_minute : load_minute;
    if (e.alert.minute == 0 || (e.alert.id != 1 && e.alert.id != 2))
      continue;
    if (first == 0 || e.alert.minute < first)
      first = e.alert.minute;
  }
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

void qo_outbox_reset()
{
  std::lock_guard<std::mutex> guard(lock);
  alerts.clear();
  openers.clear();
  closers.clear();
  sent.clear();
  sent_copied = 0;
  restored.clear();
  given_up_openers.clear();
  full_unreported = 0;
  counts = qo_outbox_counts{};
  waiting = 0;
}

/******************************************************************************
 * The lines                                                                  *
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

// The fields of an alert's line after its word.
static std::string fields_of(const qo_outbox_alert &a)
{
  std::string text;
  put_field(text, std::to_string(static_cast<long long>(a.raised_ms)));
  put_field(text, std::to_string(a.attempts));
  put_field(text, std::to_string(a.id));
  put_field(text, std::to_string(static_cast<long long>(a.minute)));
  put_field(text, a.scheduled_time);
  for (const std::string &arg : a.args)
    put_field(text, arg);
  put_field(text, a.line);
  return text;
}

static long long put_lines(std::string &text, long long upto)
{
  long long newest = 0;
  for (const entry &e : alerts) {
    if (upto != 0 && e.alert.seq > upto)
      continue;
    text += "alert";
    text += e.fields;
    text += '\n';
    newest = std::max(newest, e.alert.seq);
  }
  for (const entry &e : sent) {
    if (upto == 0 || e.alert.seq <= upto) {
      text += "sent";
      text += e.fields;
      text += '\n';
    }
  }
  return newest;
}

long long qo_outbox_put(std::string &text)
{
  std::lock_guard<std::mutex> guard(lock);
  sent_copied = next_delivered_no - 1;
  return put_lines(text, 0);
}

// The fields of one line after its word; false for a bad escape.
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

// One line of either form (fields: 12 of version 1, 13 of the record); 1, 0, -1 as qo_outbox_take_line.
static int take_line(std::string_view line, size_t fields, int64_t now_ns, int64_t wall_ms_now)
{
  const bool is_sent = line.substr(0, 5) == "sent\t";
  if (line.substr(0, 6) != "alert\t" && !is_sent)
    return 0;
  std::vector<std::string> f;
  long long raised, attempts, id, minute = 0;
  if (!split_fields(line.substr(is_sent ? 5 : 6), f) || f.size() != fields || !parse_number(f[0], 1, INT64_MAX / 2, raised) ||
      !parse_number(f[1], 0, 1000000, attempts) || !parse_number(f[2], 1, 9, id))
    return -1;
  size_t at = 3;
  if (fields == ALERT_FIELDS && !parse_number(f[at++], 0, INT64_MAX / 2, minute))
    return -1;
  qo_outbox_alert a;
  a.raised_ms = raised;
  // Its age by the wall clock, never in the future: the monotonic clock starts anew with the machine.
  const int64_t age_ms = wall_ms_now > raised ? wall_ms_now - raised : 0;
  a.raised_ns = now_ns - age_ms * 1000000;
  a.attempts = static_cast<int>(attempts);
  a.id = static_cast<int>(id);
  a.minute = static_cast<time_t>(minute);
  a.scheduled_time = f[at++];
  for (int i = 0; i < 7; i++)
    a.args[i] = f[at++];
  a.line = f[at];
  // One whose QoSenderRetryTime passed while the monitor was stopped gets one more try.
  if (!is_sent && now_ns >= qo_outbox_deadline_ns(a))
    a.next_ns = qo_outbox_deadline_ns(a);
  std::string own = fields_of(a);
  std::lock_guard<std::mutex> guard(lock);
  restored.insert(key_of(a));
  a.seq = next_seq++;
  if (is_sent) {
    sent.push_back(entry{std::move(a), false, std::move(own), "", 0});
    sent.back().delivered_no = next_delivered_no++;
  } else {
    put_in(entry{std::move(a), false, std::move(own), "", 0});
    changed();
  }
  return 1;
}

int qo_outbox_take_line(std::string_view line, int64_t now_ns, int64_t wall_ms_now)
{
  return take_line(line, ALERT_FIELDS, now_ns, wall_ms_now);
}

long qo_outbox_read_old(const std::string &path)
{
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    if (errno != ENOENT) {
      const std::string why = std::string("cannot be read: ") + strerror_from_system();
      qo_state_move_aside("outbox file", path.c_str(), why.c_str(), "its alerts are not sent");
    }
    return -1;
  }
  std::string text;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
    text.append(buf, got);
  const bool read_error = ferror(f) != 0;
  fclose(f);
  // Parsed whole before any alert is taken.
  std::vector<std::string> lines;
  bool version = false, good = !read_error;
  for (size_t from = 0; good && from < text.size();) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) {
      good = false;
      break;
    }
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    if (!version) {
      good = version = line == "version 1";
      continue;
    }
    std::vector<std::string> fields;
    good = (line.rfind("alert\t", 0) == 0 || line.rfind("sent\t", 0) == 0) &&
           split_fields(std::string_view(line).substr(line[0] == 'a' ? 6 : 5), fields) && fields.size() == OLD_FIELDS;
    lines.push_back(line);
  }
  if (!good || !version) {
    qo_state_move_aside("outbox file", path.c_str(), read_error ? "cannot be read" : "cannot be parsed",
                        "its alerts are not sent");
    return -1;
  }
  const int64_t now_ns = mrl_monotonic_ns(), wall_ms = qo_outbox_now_ms();
  long taken = 0;
  for (const std::string &line : lines)
    if (take_line(line, OLD_FIELDS, now_ns, wall_ms) == 1 && line[0] == 'a')
      taken++;
  merlon_log(LEVEL_INFORMATION, "outbox file %s: %ld alerts to deliver", path.c_str(), taken);
  return taken;
}

/******************************************************************************
 * The record the stop writes                                                 *
 ******************************************************************************/

namespace {

// The text of the record last put with qo_outbox_put_at_stop and its alert lines: the
// alert of each, where it starts, and whether it was delivered since.
struct stop_record {
  const char *text = nullptr;
  size_t size = 0;
  std::vector<long long> seqs;  // ascending, as the outbox holds its alerts
  std::vector<size_t> starts;
  std::unique_ptr<std::atomic<bool>[]> delivered;
  size_t room = 0;           // of delivered
  long delivered_seen = 0;   // counts.delivered when last looked at
};

}  // namespace

// Two, taking turns: the one published is left as it is but for its marks.
static stop_record stop_records[2];
static std::atomic<stop_record *> stop_published{nullptr};

// Where the alert lines from text[from] on start, one for each alert of the outbox in
// its order, with lock held; false when the lines are not those of the alerts (the
// outbox changed since they were put).
static bool index_lines(stop_record &r, const std::string &text, size_t from)
{
  r.seqs.clear();
  r.starts.clear();
  size_t at = from;
  for (const entry &e : alerts) {
    const size_t size = 5 + e.fields.size() + 1;
    if (at + size > text.size() || text.compare(at, 5, "alert") != 0 ||
        text.compare(at + 5, e.fields.size(), e.fields) != 0 || text[at + size - 1] != '\n' ||
        (!r.seqs.empty() && e.alert.seq <= r.seqs.back()))
      return false;
    r.seqs.push_back(e.alert.seq);
    r.starts.push_back(at);
    at += size;
  }
  return at == text.size() || text.compare(at, 5, "sent\t") == 0;
}

long long qo_outbox_put_at_stop(std::string &text)
{
  const size_t from = text.size();
  for (int attempt = 1;; attempt++) {
    const long long newest = qo_outbox_put(text);
    std::lock_guard<std::mutex> guard(lock);
    stop_record &r = stop_records[stop_published.load() == &stop_records[0] ? 1 : 0];
    const bool indexed = index_lines(r, text, from);
    if (!indexed && attempt < 3) {
      text.resize(from);  // a call ended in between: put again
      continue;
    }
    if (!indexed) {
      // Written as put, without marks: the alerts delivered since come again after a start.
      r.seqs.clear();
      r.starts.clear();
    }
    if (r.room < r.seqs.size()) {
      r.room = std::max<size_t>(r.seqs.size(), static_cast<size_t>(QO_OUTBOX_LIMIT));
      r.delivered = std::make_unique<std::atomic<bool>[]>(r.room);
    }
    for (size_t i = 0; i < r.seqs.size(); i++)
      r.delivered[i] = false;
    r.text = text.data();
    r.size = text.size();
    r.delivered_seen = counts.delivered;
    stop_published = &r;
    return newest;
  }
}

// Marks the alerts delivered since the last look, with lock held: the newest of
// "sent", one for each delivery counted since.
static void mark_delivered_at_stop()
{
  stop_record *r = stop_published.load();
  if (r == nullptr)
    return;
  long fresh = counts.delivered - r->delivered_seen;
  r->delivered_seen = counts.delivered;
  for (auto it = sent.rbegin(); fresh > 0 && it != sent.rend(); ++it, --fresh) {
    const auto found = std::lower_bound(r->seqs.begin(), r->seqs.end(), it->alert.seq);
    if (found != r->seqs.end() && *found == it->alert.seq)
      r->delivered[static_cast<size_t>(found - r->seqs.begin())] = true;
  }
}

int qo_outbox_write_at_stop(int fd)
{
  const stop_record *r = stop_published.load();
  if (r == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The text as put, each alert delivered since as a "sent" line: the same fields
  // after another word.
  size_t at = 0;
  for (size_t i = 0; i < r->seqs.size(); i++) {
    if (!r->delivered[i].load())
      continue;
    const size_t line = r->starts[i];
    if (mrl_write_all(fd, std::string_view(r->text + at, line - at)) != 0 || mrl_write_all(fd, "sent") != 0)
      return -1;
    at = line + 5;
  }
  return mrl_write_all(fd, std::string_view(r->text + at, r->size - at));
}
