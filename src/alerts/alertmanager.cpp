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

#include "alerts/sender.h"
#include "checks/checks.h"
#include "checks/followup.h"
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

// A finding closed since the last post: its alert is posted ended once more.
struct ended {
  qo_finding finding;   // the alert 1 or 2 it closes
  std::string start_time;  // the run's start time of a late start, else empty
};

}  // namespace

static std::vector<manager> managers;
static bool managers_made;
// The counts are read for the status file, which another thread may write.
static std::mutex counts_lock;
static std::vector<ended> ends;
static long last_posted;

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
  if (managers_made)
    return;
  managers_made = true;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const std::string &url : qo_am_urls()) {
    manager m;
    m.counts.url = url;
    managers.push_back(std::move(m));
  }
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
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char esc[8];
        mrl_snprintf(esc, sizeof(esc), "\\u%04x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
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
    merlon_log(LEVEL_WARNING, "cannot read QoAlertmanagerTokenFile '%s': %s", CONFIG_ALERTMANAGER_TOKEN_FILE,
               strerror(errno));
    return "";
  }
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
// outage and the first success after one.
static void post_to(manager &m, const std::vector<qo_am_alert> &alerts, time_t now)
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
      return;
    }
    if (alerts.empty())
      return;
  }
}

// How long an open alert stays firing after a post without the next: several
// cycles, and long enough for a standby to take over.
static time_t firing_for()
{
  return 3 * static_cast<time_t>(CONFIG_QOMONITOR_INTERVAL) + 300;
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
    ends.push_back(ended{opened, c.alert == 3 ? c.start_time : ""});
  }
}

void qo_am_post(int64_t now_ns, time_t now)
{
  if (!qo_am_enabled()) {
    ends.clear();
    return;
  }
  make_managers();
  // Every followed finding, firing, and each closed one once more, ended now; a
  // closed one that is still followed (the follow-up did not match its close) is
  // posted ended only.
  std::vector<qo_am_alert> alerts;
  std::vector<qo_finding> open;
  std::vector<time_t> open_since;
  qo_followup_each([&](const qo_finding &f, int64_t since_ns) {
    open.push_back(f);
    open_since.push_back(now - static_cast<time_t>(std::max<int64_t>(0, now_ns - since_ns) / NS_PER_SECOND));
  });
  alerts.reserve(open.size() + ends.size());
  for (size_t i = 0; i < open.size(); i++) {
    if (std::any_of(ends.begin(), ends.end(), [&](const ended &e) { return same_alert(e.finding, open[i]); }))
      continue;
    alerts.push_back(qo_am_alert{&open[i], open_since[i], now + firing_for(), nullptr});
  }
  for (const ended &e : ends)
    alerts.push_back(qo_am_alert{&e.finding, now, now, e.start_time.c_str()});
  last_posted = static_cast<long>(alerts.size());
  for (manager &m : managers)
    post_to(m, alerts, now);
  ends.clear();
}

int qo_am_takeover(time_t load_last, time_t start_last, int64_t now_ns, time_t now)
{
  if (!qo_am_enabled() || CONFIG_FOLLOW_UP_TIME <= 0)
    return 0;
  const time_t span = static_cast<time_t>(CONFIG_FOLLOW_UP_TIME) * 60;
  std::vector<qo_finding> found;
  int ret = 0;
  if (qo_check_load(load_last - span, load_last, found) != 0)
    ret = -1;
  if (qo_check_start(start_last - span, start_last, found) != 0)
    ret = -1;
  // Each as followed since its minute (a late finding longer than the span is not
  // taken), so that it is dropped when it would have been on the monitor that raised it.
  size_t taken = 0;
  for (const qo_finding &f : found) {
    const int64_t age = now > f.minute ? static_cast<int64_t>(now - f.minute) : 0;
    const size_t before = qo_followup_open_findings();
    qo_followup_add({f}, now_ns - age * NS_PER_SECOND);
    taken += qo_followup_open_findings() - before;
  }
  merlon_log(LEVEL_INFORMATION, "active in group: %zu findings of the last %d minutes still open taken into the follow-up",
             taken, CONFIG_FOLLOW_UP_TIME);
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
