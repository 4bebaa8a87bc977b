// followup: the raised findings followed until their cause clears (alert 3 for a late start, alert 4 for a late load), dropped after QoFollowUpTime, bounded, and their lines in the record of the cycle.
#include "checks/followup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string_view>

#include "checks/coverage.h"
#include "common/misc.h"
#include "common/str.h"
#include "db/db.h"
#include "log/log.h"
#include "settings/settings.h"
#include "checks/checks.h"
#include "checks/qoschedule.h"
#include "checks/timestamp.h"

// The follow-up file of earlier versions, version 1: a comment line, "version 1",
// "saved <seconds since the epoch> <the same instant for people>", then one line per
// followed finding, the form the record of the cycle keeps them in as well:
//
//   finding <alert> <seconds followed> <minute> <schedule_id> <jobnet_id> <scheduled_time> <start_time> <calendar_id> <user_name>
//
// alert is 1 or 2, the id of the alert raised; seconds followed counts up to the
// save; minute is the finding's minute in seconds since the epoch. The six texts are
// written with every byte that is not a visible ASCII character, and the percent sign
// itself, as %XX (hexadecimal); an empty text as "-", a text "-" as %2D.

constexpr int64_t NS_PER_SECOND = 1000000000;

namespace {

struct followed {
  qo_finding finding;  // as raised: alert 1 or 2
  int64_t since_ns;    // the monotonic instant it was raised at
};

}  // namespace

static std::vector<followed> following;
static qo_followup_counts counted;

const qo_followup_counts &qo_followup_counted()
{
  return counted;
}

size_t qo_followup_open_findings()
{
  return following.size();
}

// Whether two findings of the same alert are the same finding.
static bool same_finding(const qo_finding &a, const qo_finding &b)
{
  return a.alert == b.alert && a.jobnet_id == b.jobnet_id && a.scheduled_time == b.scheduled_time &&
         a.schedule_id == b.schedule_id;
}

// Drops the oldest followed findings beyond QO_FOLLOWED_LIMIT, with one line that counts them.
static void keep_limit()
{
  if (following.size() <= static_cast<size_t>(QO_FOLLOWED_LIMIT))
    return;
  const size_t over = following.size() - static_cast<size_t>(QO_FOLLOWED_LIMIT);
  following.erase(following.begin(), following.begin() + static_cast<long>(over));
  counted.dropped_full += static_cast<long>(over);
  merlon_log(LEVEL_WARNING, "follow-up of %zu finding%s dropped, oldest first: at most %ld findings are followed", over,
             over == 1 ? "" : "s", QO_FOLLOWED_LIMIT);
}

void qo_followup_add(const std::vector<qo_finding> &raised, int64_t now_ns)
{
  if (CONFIG_FOLLOW_UP_TIME <= 0)
    return;
  for (const qo_finding &f : raised) {
    if (f.alert != 1 && f.alert != 2)
      continue;
    if (std::any_of(following.begin(), following.end(),
                    [&](const followed &o) { return same_finding(o.finding, f); }))
      continue;
    following.push_back(followed{f, now_ns});
    counted.followed++;
  }
  keep_limit();
}

/******************************************************************************
 * The check                                                                  *
 ******************************************************************************/

// text as a JSON string literal: quote, backslash and the control characters escaped;
// other bytes pass as they are (the texts came from the database in its encoding).
static void json_string(std::string &out, std::string_view text)
{
  out += '"';
  for (unsigned char c : text)
    if (c < 0x80)
      mrl_json_ascii(out, c);
    else
      out += static_cast<char>(c);
  out += '"';
}

// The statement of the follow-up. %s: a JSON array with the jobnet id and the
// scheduled time of every followed finding, in the order followed; each element
// becomes a record of the run table, so that each value is compared in its column's
// own type, as the checks compare theirs. Every run of run type 0 of a followed
// jobnet and scheduled time answers, with its start time; whether that reads as a
// time the reader decides.
static constexpr const char *FOLLOWUP_SQL =
    "with followed as materialized ("
    "select e.ord, p.jobnet_id, p.scheduled_time"
    " from jsonb_array_elements('%s'::jsonb) with ordinality as e(v, ord),"
    " lateral jsonb_populate_record(null::qo_run_jobnet_summary_table, e.v) as p)"
    " select f.ord, r.start_time from followed f join qo_run_jobnet_summary_table r"
    " on r.jobnet_id = f.jobnet_id and r.scheduled_time = f.scheduled_time and r.run_type = 0"
    " order by f.ord, r.start_time";

// For each followed finding: whether a run answered, and the first start time of
// those that read as a time.
struct followup_answer {
  bool loaded = false;
  bool started = false;
  std::string start_time;
};

// The element of the statement's array for f.
static std::string element_of(const followed &f)
{
  std::string element = "{\"jobnet_id\":";
  json_string(element, f.finding.jobnet_id);
  element += ",\"scheduled_time\":";
  json_string(element, f.finding.scheduled_time);
  element += '}';
  return element;
}

// Asks for the followed findings from first on, as many as one statement takes (at
// most QO_FOLLOWUP_STATEMENT_FINDINGS, and QO_FOLLOWUP_STATEMENT_BYTES of literal
// unless a single one is larger); the number asked for, 0 when the statement failed.
static size_t check_part(size_t first, std::vector<followup_answer> &answers)
{
  std::string array = "[";
  size_t literal = 1;  // the array's bytes in the statement, quotes doubled
  size_t count = 0;
  while (first + count < following.size() && count < QO_FOLLOWUP_STATEMENT_FINDINGS) {
    const std::string element = element_of(following[first + count]);
    const size_t bytes = element.size() + static_cast<size_t>(std::count(element.begin(), element.end(), '\'')) + 1;
    if (count > 0 && literal + bytes > QO_FOLLOWUP_STATEMENT_BYTES)
      break;
    if (count > 0)
      array += ',';
    array += element;
    literal += bytes;
    count++;
  }
  array += ']';
  const qo_text escaped = qo_escaped(array.c_str());
  counted.statements++;
  qo_result_guard result(DBselect(FOLLOWUP_SQL, escaped.get()));
  if (result.result == nullptr)
    return 0;
  while (db_row row = DBfetch(result.result)) {
    const long ord = strtol(qo_row_text(row, 0), nullptr, 10);
    if (ord < 1 || static_cast<size_t>(ord) > count)
      continue;
    followup_answer &a = answers[first + static_cast<size_t>(ord - 1)];
    a.loaded = true;
    const char *start = qo_row_text(row, 1);
    if (!a.started && qo_str2timestamp(start) != 0) {
      a.started = true;
      a.start_time = start;
    }
  }
  return count;
}

int qo_followup_check(std::vector<qo_finding> &out)
{
  if (following.empty())
    return 0;
  // Statements of bounded size, however many findings are followed and however
  // long their ids; start times that cannot be read are warned about as in a check.
  std::vector<followup_answer> answers(following.size());
  qo_timestamp_warnings_begin();
  bool done = true;
  for (size_t first = 0; done && first < following.size();) {
    const size_t asked = check_part(first, answers);
    done = asked > 0;
    first += asked;
  }
  qo_timestamp_warnings_end();
  if (!done)
    return -1;

  for (size_t i = 0; i < following.size(); i++) {
    const qo_finding &f = following[i].finding;
    const followup_answer &a = answers[i];
    if (f.alert == 2 && a.started)
      out.push_back(qo_finding{3, f.minute, f.schedule_id, f.jobnet_id, f.scheduled_time, a.start_time,
                               f.calendar_id, f.user_name});
    else if (f.alert == 1 && a.loaded)
      out.push_back(qo_finding{4, f.minute, f.schedule_id, f.jobnet_id, f.scheduled_time, a.start_time,
                               f.calendar_id, f.user_name});
  }
  return 0;
}

void qo_followup_closed(const std::vector<qo_finding> &closing)
{
  for (const qo_finding &c : closing) {
    if (c.alert != 3 && c.alert != 4)
      continue;
    qo_finding opened = c;
    opened.alert = c.alert == 3 ? 2 : 1;
    const auto found = std::find_if(following.begin(), following.end(),
                                    [&](const followed &o) { return same_finding(o.finding, opened); });
    if (found == following.end())
      continue;
    following.erase(found);
    counted.closed[c.alert - 3]++;
  }
}

void qo_followup_expire(int64_t now_ns)
{
  const int64_t limit = static_cast<int64_t>(CONFIG_FOLLOW_UP_TIME) * 60 * NS_PER_SECOND;
  std::vector<followed> kept;
  for (followed &f : following) {
    if (now_ns - f.since_ns < limit) {
      kept.push_back(std::move(f));
      continue;
    }
    merlon_log(LEVEL_DEBUG,
               "follow-up of alert %d for jobnet_id '%s' on schedule_time '%s' dropped: still open after "
               "QoFollowUpTime %d minutes",
               f.finding.alert, f.finding.jobnet_id.c_str(), f.finding.scheduled_time.c_str(), CONFIG_FOLLOW_UP_TIME);
    counted.dropped++;
  }
  following.swap(kept);
}

/******************************************************************************
 * The follow-up file                                                         *
 ******************************************************************************/

std::string qo_followup_path()
{
  return std::string(CONFIG_STATE_FILE != nullptr ? CONFIG_STATE_FILE : "") + ".followup";
}

static bool followup_file_used()
{
  return CONFIG_FOLLOW_UP_TIME > 0 && CONFIG_STATE_FILE != nullptr && *CONFIG_STATE_FILE != '\0';
}

static void put_text(std::string &out, std::string_view text)
{
  out += ' ';
  if (text.empty()) {
    out += '-';
    return;
  }
  if (text == "-") {
    out += "%2D";
    return;
  }
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      char hex[4];
      mrl_snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

static int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Reads a text written by put_text; false for a malformed one.
static bool get_text(std::string_view field, std::string &text)
{
  text.clear();
  if (field == "-")
    return true;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] != '%') {
      text += field[i];
      continue;
    }
    if (i + 2 >= field.size())
      return false;
    const int hi = hex_value(field[i + 1]), lo = hex_value(field[i + 2]);
    if (hi < 0 || lo < 0)
      return false;
    text += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Reads a whole number of at least min; false for anything else.
static bool get_number(std::string_view field, long long min, long long &value)
{
  if (field.empty() || field.size() > 18)
    return false;
  value = 0;
  for (char c : field) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return value >= min;
}

// The fields of a line, split at single blanks.
static std::vector<std::string_view> fields_of(std::string_view line)
{
  std::vector<std::string_view> fields;
  size_t from = 0;
  for (;;) {
    const size_t blank = line.find(' ', from);
    fields.push_back(line.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from));
    if (blank == std::string_view::npos)
      break;
    from = blank + 1;
  }
  return fields;
}

// Reads one "finding" line; false for anything but the documented form.
static bool parse_finding(std::string_view line, qo_finding &q, long long &seconds)
{
  const std::vector<std::string_view> f = fields_of(line);
  long long alert, minute;
  if (f.size() != 10 || f[0] != "finding" || !get_number(f[1], 1, alert) || alert > 2 || !get_number(f[2], 0, seconds) ||
      !get_number(f[3], 0, minute))
    return false;
  q = qo_finding{static_cast<int>(alert), static_cast<time_t>(minute), "", "", "", "", "", ""};
  return get_text(f[4], q.schedule_id) && get_text(f[5], q.jobnet_id) && get_text(f[6], q.scheduled_time) &&
         get_text(f[7], q.start_time) && get_text(f[8], q.calendar_id) && get_text(f[9], q.user_name);
}

// Follows q, followed seconds before now_ns already, unless it is followed.
static void take(qo_finding q, long long seconds, int64_t now_ns)
{
  if (std::any_of(following.begin(), following.end(), [&](const followed &o) { return same_finding(o.finding, q); }))
    return;
  following.push_back(followed{std::move(q), now_ns - seconds * NS_PER_SECOND});
}

void qo_followup_reset()
{
  following.clear();
}

int qo_followup_take_line(std::string_view line, int64_t now_ns, long long away)
{
  if (line.substr(0, 8) != "finding ")
    return 0;
  qo_finding q;
  long long seconds;
  if (!parse_finding(line, q, seconds))
    return -1;
  if (CONFIG_FOLLOW_UP_TIME > 0)
    take(std::move(q), seconds + away, now_ns);
  return 1;
}

void qo_followup_put(std::string &text, int64_t now_ns)
{
  for (const followed &f : following) {
    const int64_t age_ns = now_ns > f.since_ns ? now_ns - f.since_ns : 0;
    text += "finding " + std::to_string(f.finding.alert) + ' ' + std::to_string(age_ns / NS_PER_SECOND) + ' ' +
            std::to_string(static_cast<long long>(f.finding.minute));
    put_text(text, f.finding.schedule_id);
    put_text(text, f.finding.jobnet_id);
    put_text(text, f.finding.scheduled_time);
    put_text(text, f.finding.start_time);
    put_text(text, f.finding.calendar_id);
    put_text(text, f.finding.user_name);
    text += '\n';
  }
}

// Reads the whole file text of version 1; false for anything but the documented form.
static bool parse_followup(const std::string &text, time_t &saved, std::vector<std::pair<qo_finding, long long>> &found)
{
  bool version = false, saved_seen = false;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos)
      return false;  // a last line without its line feed: cut short
    const std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    const std::vector<std::string_view> f = fields_of(line);
    long long value;
    if (f[0] == "version") {
      if (version || f.size() != 2 || !get_number(f[1], 0, value) || value != 1)
        return false;
      version = true;
    } else if (f[0] == "saved" && version && !saved_seen) {
      if (f.size() < 2 || !get_number(f[1], 1, value))
        return false;
      saved = static_cast<time_t>(value);
      saved_seen = true;
    } else if (f[0] == "finding" && saved_seen) {
      qo_finding q;
      long long seconds;
      if (!parse_finding(line, q, seconds))
        return false;
      found.emplace_back(std::move(q), seconds);
    } else {
      return false;
    }
  }
  return saved_seen;
}

static void move_aside(const std::string &path, const char *why)
{
  qo_state_move_aside("follow-up file", path.c_str(), why, "no finding is followed from before the start");
}

int qo_followup_read_old(int64_t now_ns, time_t wall_now)
{
  if (!followup_file_used())
    return -1;
  const std::string path = qo_followup_path();
  // A symbolic link in its place is not followed, as the state file's is not: it is
  // moved aside like a file that cannot be read.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE *f = fd != -1 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    if (fd != -1) {
      const int err = errno;
      close(fd);
      errno = err;
    }
    if (errno == ENOENT)
      return -1;
    const std::string why = errno == ELOOP ? std::string("is a symbolic link, which is not followed")
                                           : std::string("cannot be read: ") + strerror_from_system();
    move_aside(path, why.c_str());
    return -1;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
    text.append(buffer, n);
  const bool failed = ferror(f) != 0;
  fclose(f);
  time_t saved = 0;
  std::vector<std::pair<qo_finding, long long>> found;
  if (failed || !parse_followup(text, saved, found)) {
    move_aside(path, "cannot be parsed");
    return -1;
  }
  // The time the monitor was stopped counts as followed, by the wall clock.
  const long long stopped = wall_now > saved ? static_cast<long long>(wall_now - saved) : 0;
  for (auto &[q, seconds] : found)
    take(std::move(q), seconds + stopped, now_ns);
  keep_limit();
  merlon_log(LEVEL_INFORMATION, "follow-up file %s: %zu findings followed", path.c_str(), following.size());
  return 0;
}

void qo_followup_each(const std::function<void(const qo_finding &, int64_t)> &visit)
{
  for (const followed &f : following)
    visit(f.finding, f.since_ns);
}
