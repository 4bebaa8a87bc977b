// alertmanager: the native Alertmanager client (QoAlertmanagerURL): every followed finding posted again each cycle, closed ones ended, one request per cycle and Alertmanager.
#include "alerts/alertmanager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include <curl/curl.h>

#include "alerts/quiet.h"
#include "alerts/sender.h"
#include "checks/checks.h"
#include "checks/coverage.h"
#include "checks/followup.h"
#include "checks/replay.h"
#include "checks/timestamp.h"
#include "common/files.h"
#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "settings/settings.h"

constexpr int64_t NS_PER_SECOND = 1000000000;

namespace {

struct curl_cleanup {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct slist_cleanup {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// One Alertmanager: its handle, kept for its connection, and its counts.
struct manager {
  qo_am_counts counts;
  std::unique_ptr<CURL, curl_cleanup> handle;
};

// A finding that closed: its alert is posted ended to each Alertmanager until one post
// of it was taken there, or until its last firing post has run out anyway.
struct ended {
  qo_finding finding;      // the alert 1 or 2 it closes
  std::string start_time;  // the run's start time of a late start, else empty
  time_t closed = 0;       // wall clock of the first post after the close
  std::vector<bool> owed;  // by Alertmanager: no post of it taken there yet
  bool fresh = true;       // closed since the last post
};

// What a monitor taking over in its group still has to read of one check: the
// instants first to last (empty when last < first).
struct takeover_part {
  time_t first = 0;
  time_t last = -1;
};

}  // namespace

static std::vector<manager> managers;
// Made once, by whichever thread asks first (the worker, or the status file's writer).
static std::once_flag managers_made;
// The counts are read for the status file, which another thread may write.
static std::mutex counts_lock;
static std::vector<ended> ends;
static long last_posted;
static bool token_failing;  // the token file could not be read at the last try

// The takeover: owed at the next active cycle in a group, what it still reads, what it took.
static bool takeover_owed = true;
static takeover_part taking_load, taking_start;
static size_t taking_found;
// The first coverage this monitor knew of, recorded or taken from the active monitor,
// by check; 0 while none: nothing before it was checked while this monitor looked on.
static time_t known_load_first, known_start_first;

std::vector<std::string> qo_am_urls()
{
  std::vector<std::string> urls;
  const std::string_view text = CONFIG_ALERTMANAGER_URL != nullptr ? CONFIG_ALERTMANAGER_URL : "";
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(" \t,", at);
    const std::string_view word = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!word.empty()) {
      std::string url(word);
      while (!url.empty() && url.back() == '/')
        url.pop_back();
      urls.push_back(url);
    }
    if (end == std::string_view::npos)
      break;
    at = end + 1;
  }
  return urls;
}

bool qo_am_enabled()
{
  return !qo_am_urls().empty();
}

static void make_managers()
{
  std::call_once(managers_made, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const std::string &url : qo_am_urls()) {
      manager m;
      m.counts.url = url;
      managers.push_back(std::move(m));
    }
  });
}

std::vector<qo_am_counts> qo_am_counted()
{
  make_managers();
  std::vector<qo_am_counts> out;
  const std::lock_guard<std::mutex> guard(counts_lock);
  for (const manager &m : managers)
    out.push_back(m.counts);
  return out;
}

long qo_am_last_posted()
{
  return last_posted;
}

/******************************************************************************
 * The body                                                                   *
 ******************************************************************************/

// text as a JSON string: quote, backslash and control characters escaped, and every
// byte that is not part of valid UTF-8 written as U+FFFD, since Alertmanager takes
// only valid UTF-8 (the job tables' texts may be in another encoding).
static void json_text(std::string &out, std::string_view text)
{
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      mrl_json_ascii(out, c);
      i++;
      continue;
    }
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; k++)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (valid && len == 3) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
    } else if (valid && len == 4) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      i++;
    }
  }
  out += '"';
}

static void json_member(std::string &out, const char *name, std::string_view value)
{
  if (out.back() != '{')
    out += ',';
  json_text(out, name);
  out += ':';
  json_text(out, value);
}

// Instant t as RFC 3339: in UTC ("Z"), or in local time with its offset.
static std::string rfc3339(time_t t, bool utc)
{
  struct tm tm;
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char text[40];
  strftime(text, sizeof(text), utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = text;
  if (!utc && s.size() >= 5)
    s.insert(s.size() - 2, ":");  // +0900 -> +09:00
  return s;
}

// The 12 digits YYYYMMDDHHMM of a finding's minute, as its alert line shows it.
static std::string minute_digits(time_t minute)
{
  struct tm tm;
  localtime_r(&minute, &tm);
  char text[16];
  strftime(text, sizeof(text), "%Y%m%d%H%M", &tm);
  return text;
}

static void add_alert(std::string &out, const qo_am_alert &a)
{
  const qo_finding &f = *a.finding;
  const bool load = f.alert == 1;
  const std::string digits = minute_digits(f.minute);
  out += "{\"labels\":{";
  json_member(out, "alertname", load ? "QorvJobnetNotLoaded" : "QorvJobnetNotStarted");
  json_member(out, "code", load ? "QOMONITOR200001" : "QOMONITOR200002");
  if (!f.jobnet_id.empty())
    json_member(out, "jobnet", f.jobnet_id);
  if (!f.schedule_id.empty())
    json_member(out, "schedule", f.schedule_id);
  if (!f.calendar_id.empty())
    json_member(out, "calendar", f.calendar_id);
  if (!f.user_name.empty())
    json_member(out, "user", f.user_name);
  json_member(out, "scheduled_time", digits);
  json_member(out, "monitor", CONFIG_QO_NAME != nullptr ? CONFIG_QO_NAME : "");
  json_member(out, "severity", "error");
  out += "},\"annotations\":{";
  const std::string line = qo_alert_line(f.alert, f.schedule_id.c_str(), f.jobnet_id.c_str(), f.scheduled_time.c_str(),
                                         f.start_time.c_str(), f.calendar_id.c_str(), f.user_name.c_str());
  const std::string shown = qo_shown_time(f.minute, false);
  json_member(out, "summary",
              load ? "jobnet " + f.jobnet_id + " was not loaded for " + shown
                   : "jobnet " + f.jobnet_id + " has not started (scheduled " + shown + ")");
  json_member(out, "description", line);
  json_member(out, "scheduled_at", rfc3339(f.minute, false));
  if (a.start_time != nullptr && *a.start_time != '\0')
    json_member(out, "start_time", a.start_time);
  out += "},\"startsAt\":\"" + rfc3339(a.starts_at, true) + "\",\"endsAt\":\"" + rfc3339(a.ends_at, true) + "\"}";
}

std::string qo_am_body(const std::vector<qo_am_alert> &alerts, size_t first, size_t count)
{
  std::string out = "[";
  out.reserve(count * 700);
  for (size_t i = first; i < first + count && i < alerts.size(); i++) {
    if (i > first)
      out += ',';
    add_alert(out, alerts[i]);
  }
  out += ']';
  return out;
}

/******************************************************************************
 * The requests                                                               *
 ******************************************************************************/

// Keeps the first 64 KiB of an answer: enough for a status, and a refusal's reason.
static size_t keep_answer(char *data, size_t size, size_t n, void *arg)
{
  constexpr size_t KEPT = 65536;
  std::string *answer = static_cast<std::string *>(arg);
  if (answer->size() < KEPT)
    answer->append(data, std::min(size * n, KEPT - answer->size()));
  return size * n;
}

// The bearer token of QoAlertmanagerTokenFile, its first line; empty when none. A
// file that cannot be read is warned about (its name only).
static std::string bearer_token()
{
  if (CONFIG_ALERTMANAGER_TOKEN_FILE == nullptr || *CONFIG_ALERTMANAGER_TOKEN_FILE == '\0')
    return "";
  FILE *f = fopen(CONFIG_ALERTMANAGER_TOKEN_FILE, "re");
  if (f == nullptr) {
    // Once while it stays unreadable: the file is tried for every request.
    if (!token_failing)
      merlon_log(LEVEL_WARNING, "cannot read QoAlertmanagerTokenFile '%s': %s", CONFIG_ALERTMANAGER_TOKEN_FILE,
                 strerror(errno));
    token_failing = true;
    return "";
  }
  token_failing = false;
  char buf[4096];
  std::string token;
  if (fgets(buf, sizeof(buf), f) != nullptr)
    token = buf;
  fclose(f);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  return token;
}

// One request: method GET (body null) or POST of body to url with the deployment's
// settings; the HTTP status, or 0 with why in error when there was none.
static long request(manager &m, const std::string &url, const std::string *body, std::string &answer,
                    std::string &error)
{
  if (!m.handle)
    m.handle.reset(curl_easy_init());
  CURL *c = m.handle.get();
  if (c == nullptr) {
    error = "cannot make an HTTP handle";
    return 0;
  }
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(CONFIG_ALERTMANAGER_TIMEOUT));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(CONFIG_ALERTMANAGER_TIMEOUT));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (CONFIG_ALERTMANAGER_CA_FILE != nullptr && *CONFIG_ALERTMANAGER_CA_FILE != '\0')
    curl_easy_setopt(c, CURLOPT_CAINFO, CONFIG_ALERTMANAGER_CA_FILE);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  std::unique_ptr<curl_slist, slist_cleanup> headers;
  auto add_header = [&](const std::string &h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add_header("Content-Type: application/json");
  // No "Expect: 100-continue" for a large body: a server that does not answer it
  // would hold every post for a second.
  add_header("Expect:");
  const std::string token = bearer_token();
  if (!token.empty())
    add_header("Authorization: Bearer " + token);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Posts the alerts to one Alertmanager in batches; logs the first failure of an
// outage and the first success after one. Whether every batch was taken.
static bool post_to(manager &m, const std::vector<qo_am_alert> &alerts, time_t now)
{
  const std::string url = m.counts.url + "/api/v2/alerts";
  for (size_t first = 0; first < alerts.size() || first == 0; first += QO_AM_BATCH) {
    const std::string body = qo_am_body(alerts, first, std::min(QO_AM_BATCH, alerts.size() - first));
    std::string answer, error;
    const long status = request(m, url, &body, answer, error);
    const std::lock_guard<std::mutex> guard(counts_lock);
    if (status >= 200 && status < 300) {
      m.counts.posts++;
      m.counts.last_ok = now;
      if (!m.counts.up)
        merlon_log(LEVEL_INFORMATION, "Alertmanager %s takes posts again", m.counts.url.c_str());
      m.counts.up = 1;
    } else {
      m.counts.failures++;
      if (status != 0) {
        // The reason on one line, cut: the answer is the server's text.
        answer.resize(std::min<size_t>(answer.size(), 300));
        std::replace_if(answer.begin(), answer.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
        while (!answer.empty() && answer.back() == ' ')
          answer.pop_back();
        error = "HTTP status " + std::to_string(status) + (answer.empty() ? "" : ": " + answer);
      }
      if (m.counts.up)
        merlon_log(LEVEL_WARNING,
                   "cannot post %zu alerts to Alertmanager %s: %s; the open ones are posted again every cycle",
                   alerts.size(), m.counts.url.c_str(), error.c_str());
      m.counts.up = 0;
      return false;
    }
    if (alerts.empty())
      break;
  }
  return true;
}

// How long an open alert stays firing after a post without the next: several
// cycles, and long enough for a standby to take over, which takes the server up to
// DBTimeout to let the lock of a dead host's session go, and as long again for a
// session that hangs (see the group's session settings); 5 minutes more for the
// new active monitor's first cycle.
static time_t firing_for()
{
  return 3 * static_cast<time_t>(CONFIG_QOMONITOR_INTERVAL) + 2 * static_cast<time_t>(CONFIG_DB_TIMEOUT) + 300;
}

static bool same_alert(const qo_finding &a, const qo_finding &b)
{
  return a.alert == b.alert && a.jobnet_id == b.jobnet_id && a.scheduled_time == b.scheduled_time &&
         a.schedule_id == b.schedule_id;
}

void qo_am_closed(const std::vector<qo_finding> &closing)
{
  if (!qo_am_enabled())
    return;
  for (const qo_finding &c : closing) {
    if (c.alert != 3 && c.alert != 4)
      continue;
    qo_finding opened = c;
    opened.alert = c.alert == 3 ? 2 : 1;
    std::erase_if(ends, [&](const ended &e) { return same_alert(e.finding, opened); });
    ends.push_back(ended{opened, c.alert == 3 ? c.start_time : "", 0, {}, true});
  }
}

// The first coverage seen of each check, recorded at the start or taken over.
static void note_coverage()
{
  if (known_load_first == 0)
    known_load_first = qo_coverage_load_last();
  if (known_start_first == 0)
    known_start_first = qo_coverage_start_last();
}

void qo_am_start()
{
  if (!qo_am_enabled())
    return;
  // What the record read at the start says was checked, before a standby's first
  // poll takes the active monitor's coverage over it.
  note_coverage();
  make_managers();
  if (CONFIG_FOLLOW_UP_TIME <= 0)
    merlon_log(LEVEL_WARNING, "QoAlertmanagerURL needs QoFollowUpTime above 0: without it no finding is followed, and "
                              "Alertmanager is told of none");
}

void qo_am_post(int64_t now_ns, time_t now)
{
  if (!qo_am_enabled()) {
    ends.clear();
    return;
  }
  make_managers();
  // Every followed finding, firing, and each closed one ended, to each Alertmanager
  // that has not taken its end yet; one that closed in this cycle and is still
  // followed (the follow-up did not match its close) is posted ended only. One
  // closed earlier and followed again was raised anew: it fires.
  std::vector<qo_finding> open;
  std::vector<time_t> open_since;
  qo_followup_each([&](const qo_finding &f, int64_t since_ns) {
    open.push_back(f);
    open_since.push_back(now - static_cast<time_t>(std::max<int64_t>(0, now_ns - since_ns) / NS_PER_SECOND));
  });
  std::erase_if(ends, [&](const ended &e) {
    return !e.fresh && std::any_of(open.begin(), open.end(), [&](const qo_finding &f) { return same_alert(e.finding, f); });
  });
  std::vector<qo_am_alert> firing;
  firing.reserve(open.size());
  for (size_t i = 0; i < open.size(); i++) {
    if (std::any_of(ends.begin(), ends.end(), [&](const ended &e) { return e.fresh && same_alert(e.finding, open[i]); }))
      continue;
    firing.push_back(qo_am_alert{&open[i], open_since[i], now + firing_for(), nullptr});
  }
  for (ended &e : ends) {
    if (e.owed.empty()) {
      e.owed.assign(managers.size(), true);
      e.closed = now;
    }
  }
  last_posted = 0;
  for (size_t m = 0; m < managers.size(); m++) {
    std::vector<qo_am_alert> alerts = firing;
    for (const ended &e : ends)
      if (e.owed[m])
        alerts.push_back(qo_am_alert{&e.finding, now, now, e.start_time.c_str()});
    last_posted = std::max(last_posted, static_cast<long>(alerts.size()));
    if (post_to(managers[m], alerts, now))
      for (ended &e : ends)
        e.owed[m] = false;
  }
  // An end no Alertmanager still owes, or whose last firing post has run out, is done.
  std::erase_if(ends, [&](const ended &e) {
    return std::none_of(e.owed.begin(), e.owed.end(), [](bool owed) { return owed; }) || now >= e.closed + firing_for();
  });
  for (ended &e : ends)
    e.fresh = false;
}

void qo_am_standby()
{
  note_coverage();
  takeover_owed = true;
}

// Reads what the database holds of part (step: 60 for minutes, 1 for instants) with
// check into found and moves the part past it; -1 when the check failed or was not
// made under the group's lock (held).
static int take_part(takeover_part &part, long step, qo_span (*upto)(qo_span),
                     int (*check)(time_t, time_t, std::vector<qo_finding> &), bool (*held)(),
                     std::vector<qo_finding> &found)
{
  if (part.last < part.first)
    return 0;
  const qo_span span = upto(qo_span{part.first, part.last});
  if (span.last < span.first)
    return 0;
  const size_t before = found.size();
  if (check(span.first, span.last, found) != 0 || !held()) {
    found.resize(before);
    return -1;
  }
  part.first = span.last + step;
  return 0;
}

int qo_am_takeover(time_t load_current, time_t start_current, int64_t now_ns, time_t now, bool (*held)())
{
  if (!qo_am_enabled() || CONFIG_FOLLOW_UP_TIME <= 0 || CONFIG_HA_GROUP == nullptr || *CONFIG_HA_GROUP == '\0')
    return 0;
  const time_t span = static_cast<time_t>(CONFIG_FOLLOW_UP_TIME) * 60;
  if (takeover_owed) {
    // What the group checked over the last QoFollowUpTime minutes, as far as this
    // monitor knows: from the first coverage it saw (nothing when it saw none) up to
    // the coverage it holds now; the minutes after it are this cycle's to check.
    takeover_owed = false;
    note_coverage();
    taking_load = known_load_first == 0
                      ? takeover_part{}
                      : takeover_part{std::max(known_load_first, load_current - span),
                                      std::min(qo_coverage_load_last(), load_current)};
    taking_start = known_start_first == 0
                       ? takeover_part{}
                       : takeover_part{std::max(known_start_first, start_current - span),
                                       std::min(qo_coverage_start_last(), start_current)};
    taking_found = 0;
    if (taking_load.last < taking_load.first && taking_start.last < taking_start.first)
      return 0;
  } else if (taking_load.last < taking_load.first && taking_start.last < taking_start.first) {
    return 0;
  }
  // On a standby database only what it has replayed; the rest at a later cycle.
  std::vector<qo_finding> found;
  int ret = take_part(taking_load, 60, qo_replay_load_upto, qo_check_load, held, found);
  // What is still open: a run that has started since, late or not, is not (the
  // follow-up closes it), so no deadline as on a standby's own start check.
  const auto still_not_started = [](time_t first, time_t last, std::vector<qo_finding> &out) {
    return qo_check_start(first, last, out);
  };
  if (take_part(taking_start, 1, qo_replay_start_upto, still_not_started, held, found) != 0)
    ret = -1;
  // The other monitor logged the quiet ones, and handed none of them on.
  qo_quiet_filter_silent(found);
  // Each as followed since the cycle that raised it (the look-ahead minute of alert 1
  // came that far before it, the start window of alert 2 that far after); one older
  // than QoFollowUpTime has been dropped by the monitor that raised it.
  for (const qo_finding &f : found) {
    const time_t raised = f.alert == 1 ? f.minute - (load_current - now) : f.minute + (now - start_current);
    const int64_t age = now > raised ? static_cast<int64_t>(now - raised) : 0;
    if (age >= static_cast<int64_t>(span))
      continue;
    const size_t before = qo_followup_open_findings();
    qo_followup_add({f}, now_ns - age * NS_PER_SECOND);
    taking_found += qo_followup_open_findings() - before;
  }
  if (taking_load.last < taking_load.first && taking_start.last < taking_start.first)
    merlon_log(LEVEL_INFORMATION,
               "active in group: %zu findings of the last %d minutes still open taken into the follow-up", taking_found,
               CONFIG_FOLLOW_UP_TIME);
  return ret;
}

// The text of member name after the first member within in the answer of a status
// request; "?" when there is none.
static std::string json_value(const std::string &answer, const char *within, const char *name)
{
  size_t at = answer.find("\"" + std::string(within) + "\"");
  if (at != std::string::npos)
    at = answer.find("\"" + std::string(name) + "\":\"", at);
  if (at == std::string::npos)
    return "?";
  const size_t from = at + strlen(name) + 4;
  const size_t end = answer.find('"', from);
  return end == std::string::npos ? "?" : answer.substr(from, end - from);
}

int qo_am_config_check()
{
  if (!qo_am_enabled())
    return 0;
  int problems = 0;
  if (CONFIG_FOLLOW_UP_TIME <= 0) {
    mrl_error("QoAlertmanagerURL needs QoFollowUpTime above 0: without it no finding is followed, and "
              "Alertmanager would be told of none");
    problems++;
  }
  if (CONFIG_ALERTMANAGER_TOKEN_FILE != nullptr && *CONFIG_ALERTMANAGER_TOKEN_FILE != '\0' &&
      access(CONFIG_ALERTMANAGER_TOKEN_FILE, R_OK) != 0) {
    mrl_error("QoAlertmanagerTokenFile '%s' cannot be read: %s", CONFIG_ALERTMANAGER_TOKEN_FILE, strerror(errno));
    problems++;
  }
  make_managers();
  for (manager &m : managers) {
    std::string answer, error;
    const long status = request(m, m.counts.url + "/api/v2/status", nullptr, answer, error);
    if (status == 200) {
      printf("Alertmanager %s: reached, version %s, cluster %s\n", m.counts.url.c_str(),
             json_value(answer, "versionInfo", "version").c_str(), json_value(answer, "cluster", "status").c_str());
    } else {
      mrl_error("Alertmanager %s is not reached: %s", m.counts.url.c_str(),
                status != 0 ? ("HTTP status " + std::to_string(status)).c_str() : error.c_str());
      problems++;
    }
  }
  fflush(stdout);
  return problems;
}
