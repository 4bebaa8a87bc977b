// The example sender scripts: the webhook one against a real HTTP listener on
// loopback in each of its forms and against a real Alertmanager, the mail one
// against a stand-in mailer; the received JSON and mail are read back with
// Python's own parsers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alerts/sender.h"
#include "support/account.h"
#include "support/alertmanager.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/wait.h"

namespace {

// The scripts are run straight from the source tree, so these tests check what the tree holds and
// need no installed package.
const std::string senders_dir = std::string(QORV_SOURCE_DIR) + "/dist/senders";

using http_request = test_http_request;

// Both lists keep their order, so what is passed as argv stays in front: the script, then its
// options or URL, then the alert's arguments. argv is taken by value, which leaves the caller's
// list as it was.
std::vector<std::string> with_args(std::vector<std::string> argv, const std::vector<std::string> &more)
{
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Runs a small Python program on files and splits its output, a sequence of
// NUL-terminated texts, into name/value pairs.
std::map<std::string, std::string> python_pairs(const std::string &program, const std::vector<std::string> &files)
{
  // The interpreter is looked up through env, so it may be anywhere on the PATH. The status check
  // is an EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failed run the caller still gets the pairs that were
  // printed before it.
  run_result r = run_program(with_args({"/usr/bin/env", "python3", "-c", program}, files), 30);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> parts;
  size_t start = 0, nul;
  // NUL separates the texts because the values themselves hold line breaks and tabs. An empty text
  // between two NULs is kept, which holds names and values in step: "a", NUL, NUL gives the parts
  // "a" and "" and so the pair a -> "". Bytes after the last NUL are dropped.
  while ((nul = r.out.find('\0', start)) != std::string::npos) {
    parts.push_back(r.out.substr(start, nul - start));
    start = nul + 1;
  }
  std::map<std::string, std::string> pairs;
  // A name without a value at the end is left out by the i + 1 bound, and of two equal names the
  // later value wins.
  for (size_t i = 0; i + 1 < parts.size(); i += 2)
    pairs[parts[i]] = parts[i + 1];
  return pairs;
}

// Every member of each JSON text (strictly parsed: bytes that are not UTF-8 or
// a raw control character in a string are errors), as path -> "type:value";
// the path of a nested member is "a.b", of a list element "a[0]". Each object
// also gives "path{}" -> "keys:" and its member names in order, each list
// "path[]" -> "len:" and its length. One Python run reads them all.
std::vector<std::map<std::string, std::string>> json_members_of(const std::string &dir,
                                                                 const std::vector<std::string> &texts)
{
  // Each name starts with the index of its file, so one output can carry all the bodies. A second
  // body {"payload":{"severity":"error"}} prints "1/{}" -> "keys:payload", "1/payload{}" ->
  // "keys:severity" and "1/payload.severity" -> "str:error". The type in front of the value keeps
  // the number 2 ("int:2") apart from the text "2" ("str:2"), and null from an empty text.
  static const char program[] =
      "import json, sys\n"
      "def put(k, v):\n"
      "    sys.stdout.buffer.write(k.encode() + b'\\0' + v.encode() + b'\\0')\n"
      "def walk(i, p, v):\n"
      "    if isinstance(v, dict):\n"
      "        put(i + p + '{}', 'keys:' + ','.join(v))\n"
      "        for k, x in v.items(): walk(i, p + '.' + k if p else k, x)\n"
      "    elif isinstance(v, list):\n"
      "        put(i + p + '[]', 'len:' + str(len(v)))\n"
      "        for n, x in enumerate(v): walk(i, p + '[' + str(n) + ']', x)\n"
      "    else:\n"
      "        put(i + p, type(v).__name__ + ':' + str(v))\n"
      "for i, f in enumerate(sys.argv[1:]):\n"
      "    walk(str(i) + '/', '', json.load(open(f, encoding='utf-8')))\n";
  std::vector<std::string> files;
  for (size_t i = 0; i < texts.size(); i++) {
    files.push_back(dir + "/body" + std::to_string(i) + ".json");
    write_file(files.back(), texts[i]);
  }
  // There is one map for each text from the start, so a caller can index the result even when
  // Python failed. A member that was not read then shows up as an empty string and fails its
  // comparison.
  std::vector<std::map<std::string, std::string>> members(texts.size());
  for (const auto &[key, value] : python_pairs(program, files)) {
    // Only the first slash separates the index, since a member's name may hold slashes too:
    // "0/a/b" is the member "a/b" of text 0. An index beyond the texts makes at() throw.
    size_t slash = key.find('/');
    members.at(std::stoul(key.substr(0, slash)))[key.substr(slash + 1)] = value;
  }
  return members;
}

std::map<std::string, std::string> json_members(const std::string &dir, const std::string &text)
{
  // The body is written to body0.json in dir, so a later call with the same dir replaces the file.
  // The members are returned by value and do not depend on it.
  return json_members_of(dir, {text})[0];
}

// The seven alert arguments of an alert whose texts need every kind of care.
const std::vector<std::string> awkward_alert = {
    "2",
    "CAL \"main\"",
    "S\\1",
    "JN'1; rm -rf /\n\tx\x01y\x1f",
    "J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac",
    "2024/01/15 10:00",
    "0",
};

class SenderScripts : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override { dir = make_temp_dir("senders"); }
  void TearDown() override { remove_tree(dir); }
};

// The URL is given twice, as an argument and in the environment, with different addresses. A
// request that reaches the listener therefore shows that the argument wins. The "&" in the query
// would end a command if the script let a shell read the URL again.
TEST_F(SenderScripts, WebhookPostsEveryValueIntactAsJson)
{
  // The listener has to exist before the script starts, because the URL handed to the script comes
  // from it.
  test_webhook hook(200);
  // The script stamps raised_at with date(1), in whole seconds: bounded from below
  // by the coarse clock and from above by the precise one (see whole_seconds).
  const time_t before = whole_seconds(CLOCK_REALTIME_COARSE);
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-webhook", hook.url("/hooks/a1?x=1&y=2")},
                                       awkward_alert),
                             60, {"QORV_WEBHOOK_URL=http://127.0.0.1:1/not-this-one", "TZ=JST-9"});
  // Read after the script has ended, so that raised_at must lie between before and after, both
  // ends included.
  const time_t after = whole_seconds(CLOCK_REALTIME);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(!hook.requests().empty());
  EXPECT_EQ(hook.first().request_line, "POST /hooks/a1?x=1&y=2 HTTP/1.1");
  EXPECT_EQ(hook.first().headers["content-type"], "application/json; charset=utf-8");

  // From here the values are compared after JSON decoding: the quotes, the backslash, the line
  // break and the control characters of awkward_alert must come back byte for byte, however the
  // script escaped them.
  auto m = json_members(dir, hook.first().body);
  EXPECT_EQ(m["alert_id"], "int:2");
  EXPECT_EQ(m["message_code"], "str:QOMONITOR200002");
  EXPECT_EQ(m["calendar_id"], "str:" + awkward_alert[1]);
  EXPECT_EQ(m["schedule_id"], "str:" + awkward_alert[2]);
  EXPECT_EQ(m["jobnet_id"], "str:" + awkward_alert[3]);
  EXPECT_EQ(m["user_name"], "str:" + awkward_alert[4]);
  EXPECT_EQ(m["scheduled_time"], "str:" + awkward_alert[5]);
  EXPECT_EQ(m["start_time"], "str:" + awkward_alert[6]);
  EXPECT_NE(m["text"].find("QOMONITOR200002: jobnet " + awkward_alert[3] + " has not started"), std::string::npos)
      << m["text"];
  // Non-ASCII text travels as UTF-8, not as \u escapes.
  EXPECT_NE(hook.first().body.find(awkward_alert[4]), std::string::npos);

  EXPECT_EQ(m["severity"], "str:error");
  // The key is the message code, the jobnet id and the digits of the scheduled time, joined by
  // colons: "2024/01/15 10:00" without its separators is 202401151000. The jobnet id goes in
  // unchanged, line break included.
  EXPECT_EQ(m["dedup_key"], "str:QOMONITOR200002:" + awkward_alert[3] + ":202401151000");
  EXPECT_EQ(m["scheduled_at"], "str:2024-01-15T10:00:00+09:00");
  // Sent now, in the local zone (JST, UTC+9).
  struct tm tm {};
  const std::string raised = m["raised_at"];
  // The offset is literal text in the format, so a stamp with any other zone does not parse, and
  // the check on *end rejects anything that follows it. strptime leaves the offset out of tm,
  // which is why nine hours are taken off below: 10:00 read by timegm as UTC becomes 01:00 UTC.
  // The zone of the test process plays no part.
  const char *end = strptime(raised.c_str(), "str:%Y-%m-%dT%H:%M:%S+09:00", &tm);
  ASSERT_TRUE(end != nullptr && *end == '\0') << raised;
  EXPECT_LE(before, timegm(&tm) - 9 * 3600) << raised;
  EXPECT_GE(after, timegm(&tm) - 9 * 3600) << raised;
}

// Without a URL argument the first word is already the alert id. The quote inside the header value
// has to reach the listener unchanged, although the script passes it on from an environment
// variable.
TEST_F(SenderScripts, WebhookTakesUrlAndHeaderFromTheEnvironment)
{
  test_webhook hook(204);
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-webhook"},
                                       {"1", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", ""}),
                             60, {"QORV_WEBHOOK_URL=" + hook.url("/env"), "QORV_WEBHOOK_HEADER=Authorization: Bearer t0k\"en"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hook.first().request_line, "POST /env HTTP/1.1");
  EXPECT_EQ(hook.first().headers["authorization"], "Bearer t0k\"en");
  auto m = json_members(dir, hook.first().body);
  EXPECT_EQ(m["alert_id"], "int:1");
  // An empty start time stays an empty string and does not become null, unlike scheduled_at, which
  // is null when its text is no time.
  EXPECT_EQ(m["start_time"], "str:");
  EXPECT_EQ(m["user_name"], "str:admin");
}

// Two kinds of failure have different statuses: a send that the server refused gives curl's 22,
// and a call that the script itself rejects gives 2.
TEST_F(SenderScripts, WebhookFailsOnAnErrorStatusOrBadArguments)
{
  test_webhook hook(500);
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-webhook", hook.url("/")}, awkward_alert), 60);
  // A request did arrive, so the status below comes from the server's answer of 500 and not from a
  // failed connection.
  EXPECT_TRUE(!hook.requests().empty());
  EXPECT_EQ(r.status, 22) << r.err;  // curl --fail: the monitor logs the failed send

  // Each case has to be rejected before anything is sent. The URLs name port 1 of loopback, where
  // no listener is set up, so a script that went on to send would end with a status of curl's and
  // not with 2.
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"no URL anywhere", {"1", "C", "S", "J", "U", "T", ""}, {}},
      {"unknown alert id", {"http://127.0.0.1:1/", "9", "C", "S", "J", "U", "T", ""}, {}},
      {"too few arguments", {"http://127.0.0.1:1/", "1", "C"}, {}},
      {"URL with a line break", {"http://127.0.0.1:1/\nHost: x", "1", "C", "S", "J", "U", "T", ""}, {}},
      {"unknown format", {"--format=xml", "http://127.0.0.1:1/", "1", "C", "S", "J", "U", "T", ""}, {}},
      {"unknown format from the environment", {"http://127.0.0.1:1/", "1", "C", "S", "J", "U", "T", ""},
       {"QORV_WEBHOOK_FORMAT=yaml"}},
      {"pagerduty without a routing key", {"--format=pagerduty", "1", "C", "S", "J", "U", "T", ""}, {}},
      {"unknown severity", {"http://127.0.0.1:1/", "1", "C", "S", "J", "U", "T", ""}, {"QORV_WEBHOOK_SEVERITY=urgent"}},
  };
  for (const auto &c : cases) {
    // The two variables are removed because the shell that runs the tests may have them set, which
    // would turn the cases without a URL or a routing key into valid calls. env removes them after
    // c.env has been applied, so a case that needs one of them set cannot pass it through c.env.
    run_result bad = run_program(with_args({"/usr/bin/env", "-u", "QORV_WEBHOOK_URL", "-u", "QORV_WEBHOOK_ROUTING_KEY",
                                            senders_dir + "/qorv-alert-webhook"},
                                           c.args),
                                 30, c.env);
    EXPECT_EQ(bad.status, 2) << c.what << ": " << bad.err;
    EXPECT_FALSE(bad.err.empty()) << c.what;
  }
}

// What one run of the webhook script sent to a loopback listener.
struct posted {
  // post_alert does not check the status, so a caller asserts on it before it relies on the
  // request.
  run_result run;
  // A copy, which stays valid after the listener is gone.
  http_request request;
};

// Runs the webhook script with the fixed words, a listener's URL and the
// alert's seven arguments.
posted post_alert(const std::vector<std::string> &fixed, const std::vector<std::string> &alert,
                  const std::vector<std::string> &env = {})
{
  // Every call has a listener of its own that lives until the return, so requests of different
  // runs cannot mix. The order of the words is that of a configured sender command: the fixed
  // words first, then the URL, and the alert's arguments at the end.
  test_webhook hook(200);
  std::vector<std::string> argv = with_args({senders_dir + "/qorv-alert-webhook"}, fixed);
  argv.push_back(hook.url("/hook"));
  posted p;
  p.run = run_program(with_args(argv, alert), 60, env);
  p.request = hook.first();
  return p;
}

// The members of each body the runs sent.
std::vector<std::map<std::string, std::string>> bodies_of(const std::string &dir, const std::vector<posted> &runs)
{
  // Element i of the result belongs to runs[i]. The bodies are collected first and read together,
  // which costs one start of Python instead of one for each run.
  std::vector<std::string> texts;
  for (const auto &p : runs)
    texts.push_back(p.request.body);
  return json_members_of(dir, texts);
}

std::string host_name()
{
  // The buffer starts as zeros and the call may fill all but its last byte, so the name is
  // terminated even if it was cut. If gethostname fails before writing anything, the result is an
  // empty string.
  char name[256] = "";
  gethostname(name, sizeof(name) - 1);
  return name;
}

TEST_F(SenderScripts, WebhookGivesTheScheduledTimeInRfc3339WithTheLocalZone)
{
  // In a POSIX TZ string the sign is reversed: JST-9 lies nine hours east of UTC, and <-0330>3:30
  // three and a half hours west. The two EST5EDT rows have the same zone but differ in offset,
  // -04:00 in July and -05:00 in December, so the offset must be that of the scheduled date and
  // not of the day the test runs.
  struct Case {
    const char *tz, *scheduled;
    const char *at;  // nullptr: null, the text is no time
    // The digits of the text, at most 12, as they end the key. They are kept even when the text is
    // no time: 2024/02/30 gives null for scheduled_at but 202402301000 here, and the 13 digits of
    // 2024011509595 are cut to 202401150959.
    const char *minute;
  } cases[] = {
      {"JST-9", "2024/01/15 10:00", "2024-01-15T10:00:00+09:00", "202401151000"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024/07/01 12:30", "2024-07-01T12:30:00-04:00", "202407011230"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024/12/31 23:59", "2024-12-31T23:59:00-05:00", "202412312359"},
      {"<-0330>3:30", "2024/01/15 10:00", "2024-01-15T10:00:00-03:30", "202401151000"},
      {"UTC0", "2024/01/15", "2024-01-15T00:00:00+00:00", "20240115"},
      {"UTC0", "2024/01/15 10", "2024-01-15T10:00:00+00:00", "2024011510"},
      {"UTC0", "2024/02/30 10:00", nullptr, "202402301000"},
      {"UTC0", "0", nullptr, "0"},
      {"UTC0", "2024011509595", nullptr, "202401150959"},
      {"UTC0", "", nullptr, ""},
  };
  std::vector<posted> runs;
  for (const auto &c : cases) {
    // TZ is set for the script alone. The zone of the test process stays as it is, so the cases
    // cannot affect one another.
    runs.push_back(post_alert({}, {"1", "CAL1", "S1", "JN1", "admin", c.scheduled, ""}, {"TZ=" + std::string(c.tz)}));
    ASSERT_EQ(runs.back().run.status, 0) << c.tz << " " << c.scheduled << ": " << runs.back().run.err;
  }
  // One read after all the runs. The cases are then checked with EXPECT, so a wrong row does not
  // hide the rows after it.
  auto bodies = bodies_of(dir, runs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(std::string(c.tz) + " [" + c.scheduled + "]");
    EXPECT_EQ(bodies[i]["scheduled_at"], c.at != nullptr ? "str:" + std::string(c.at) : "NoneType:None");
    EXPECT_EQ(bodies[i]["scheduled_time"], "str:" + std::string(c.scheduled));
    EXPECT_EQ(bodies[i]["dedup_key"], "str:QOMONITOR200001:JN1:" + std::string(c.minute));
  }
}

TEST_F(SenderScripts, WebhookReplacesBytesThatAreNotUtf8)
{
  const std::string R = "\xef\xbf\xbd";  // U+FFFD, once for each piece that cannot be completed
  // A piece is the longest start of a valid character. E6 9D lacks just its last byte, so the two
  // bytes together give one U+FFFD. After E0 the second byte must be A0 to BF, so in E0 80 AF no
  // two bytes belong together and three marks come out. The same holds for ED A0, which would
  // start a surrogate, and for F4 90, which lies past U+10FFFF.
  struct Case {
    const char *what;
    std::string in, out;
  } cases[] = {
      {"2-, 3- and 4-byte characters", "\xc3\xbc \xe6\x9d\xb1 \xf0\x9f\x98\x80", "\xc3\xbc \xe6\x9d\xb1 \xf0\x9f\x98\x80"},
      {"Latin-1", "J\xfcrgen", "J" + R + "rgen"},
      {"lone continuation bytes", "a\x80\xbf", "a" + R + R},
      {"overlong NUL", "\xc0\x80", R + R},
      {"overlong slash", "\xe0\x80\xaf", R + R + R},
      {"a surrogate", "\xed\xa0\x80", R + R + R},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"bytes never in UTF-8", "\xf5\xfe\xff", R + R + R},
      {"a character cut short", "\xe6\x9d" "x\xf0\x9f\x98" "y", R + "x" + R + "y"},
      {"cut short at the end", "z\xf0\x9f\x98", "z" + R},
  };
  std::vector<posted> runs;
  for (const auto &c : cases) {
    // The bytes are placed in three members with different neighbours: alone, after a control
    // character and before a quote. A replacement that consumed or skipped a neighbour would break
    // the JSON escape next to it.
    runs.push_back(post_alert({}, {"2", "C\x01" + c.in, "S", c.in, c.in + "\"", "2024/01/15 10:00", "0"}));
    ASSERT_EQ(runs.back().run.status, 0) << c.what << ": " << runs.back().run.err;
  }
  // Each body is read as strict UTF-8 JSON: one that is not fails the whole read.
  auto bodies = bodies_of(dir, runs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bodies[i]["jobnet_id"], "str:" + c.out);
    EXPECT_EQ(bodies[i]["calendar_id"], "str:C\x01" + c.out);
    EXPECT_EQ(bodies[i]["user_name"], "str:" + c.out + "\"");
    // The key is built from the repaired text, not from the raw bytes.
    EXPECT_EQ(bodies[i]["dedup_key"], "str:QOMONITOR200002:" + c.out + ":202401151000");
    EXPECT_NE(bodies[i]["text"].find(" jobnet " + c.out + " has not started"), std::string::npos) << bodies[i]["text"];
  }
}

TEST_F(SenderScripts, PagerDutyEventAndChatMessageHaveTheirShape)
{
  // The expected texts contain the name of this machine, which the script must find out for
  // itself, as no argument carries it.
  const std::string host = host_name();
  // The fixed --format wins over the environment's.
  posted p = post_alert({"--format=pagerduty"}, awkward_alert,
                        {"QORV_WEBHOOK_ROUTING_KEY=R0ut1ng\"key", "QORV_WEBHOOK_FORMAT=chat", "TZ=JST-9"});
  ASSERT_EQ(p.run.status, 0) << p.run.err;
  EXPECT_EQ(p.request.request_line, "POST /hook HTTP/1.1");
  EXPECT_EQ(p.request.headers["content-type"], "application/json; charset=utf-8");

  // PagerDuty takes at most 1024 characters of summary and 255 of key: a long
  // jobnet id is cut in the summary (at 1024 bytes, whole characters only) and
  // hashed in the key.
  std::string jobnet;
  // 400 characters of 3 bytes each are 1200 bytes, which is past the limit of the summary and that
  // of the key at once.
  for (int i = 0; i < 400; i++)
    jobnet += "\xe6\x9d\xb1";
  // The schedule id and the user name are empty here, which also tests how optional parts are left
  // out.
  posted l = post_alert({"--format=pagerduty"}, {"1", "C", "", jobnet, "", "2024/01/15 10:00", ""},
                        {"QORV_WEBHOOK_ROUTING_KEY=k", "QORV_WEBHOOK_SEVERITY=critical"});
  ASSERT_EQ(l.run.status, 0) << l.run.err;

  posted c = post_alert({}, awkward_alert, {"QORV_WEBHOOK_FORMAT=chat"});
  ASSERT_EQ(c.run.status, 0) << c.run.err;

  auto bodies = bodies_of(dir, {p, l, c});
  auto &b = bodies[0];
  // Python keeps the members of an object in the order they were read, so this compares their
  // order as well as their names, and an additional member fails it.
  EXPECT_EQ(b["{}"], "keys:routing_key,event_action,dedup_key,client,payload");
  EXPECT_EQ(b["routing_key"], "str:R0ut1ng\"key");
  EXPECT_EQ(b["event_action"], "str:trigger");
  EXPECT_EQ(b["dedup_key"], "str:QOMONITOR200002:" + awkward_alert[3] + ":202401151000");
  EXPECT_EQ(b["client"], "str:qorv_monitor");
  EXPECT_EQ(b["payload{}"], "keys:summary,source,severity,timestamp,component,group,class,custom_details");
  EXPECT_EQ(b["payload.summary"], "str:[" + host + "] QOMONITOR200002: jobnet " + awkward_alert[3] +
                                      " has not started (scheduled 2024/01/15 10:00), schedule S\\1, owner " +
                                      awkward_alert[4]);
  EXPECT_EQ(b["payload.source"], "str:" + host);
  EXPECT_EQ(b["payload.severity"], "str:error");
  EXPECT_EQ(b["payload.component"], "str:" + awkward_alert[3]);
  EXPECT_EQ(b["payload.group"], "str:" + awkward_alert[2]);
  EXPECT_EQ(b["payload.class"], "str:QOMONITOR200002");
  // The timestamp is the moment of sending, so only its start and its zone are compared. The zone
  // follows from the TZ given to this run.
  EXPECT_EQ(b["payload.timestamp"].substr(0, 6), "str:20") << b["payload.timestamp"];
  EXPECT_EQ(b["payload.timestamp"].substr(b["payload.timestamp"].size() - 6), "+09:00") << b["payload.timestamp"];
  EXPECT_EQ(b["payload.custom_details{}"], "keys:alert_id,message_code,jobnet_id,schedule_id,calendar_id,user_name,"
                                           "scheduled_time,scheduled_at,start_time,host");
  EXPECT_EQ(b["payload.custom_details.alert_id"], "int:2");
  EXPECT_EQ(b["payload.custom_details.calendar_id"], "str:" + awkward_alert[1]);
  EXPECT_EQ(b["payload.custom_details.user_name"], "str:" + awkward_alert[4]);
  EXPECT_EQ(b["payload.custom_details.scheduled_at"], "str:2024-01-15T10:00:00+09:00");
  EXPECT_EQ(b["payload.custom_details.start_time"], "str:0");

  auto &long_one = bodies[1];
  // Drops the "str:" that json_members_of puts in front, so that the sizes below are those of the
  // summary alone.
  const std::string summary = long_one["payload.summary"].substr(4);
  EXPECT_LE(summary.size(), 1024u);
  // The lower bound shows that the text was cut near the limit and not far before it. Whole
  // characters of 3 bytes can leave up to 2 of the 1024 bytes unused, and 1020 allows for that.
  EXPECT_GE(summary.size(), 1020u);
  EXPECT_EQ(summary.rfind("[" + host + "] QOMONITOR200001: jobnet \xe6\x9d\xb1\xe6\x9d\xb1", 0), 0u) << summary;
  // The last six bytes are one whole character and the ellipsis U+2026, so the cut did not fall
  // inside a character.
  EXPECT_EQ(summary.substr(summary.size() - 6), "\xe6\x9d\xb1\xe2\x80\xa6") << summary;  // "東…"
  // sha256sum digests the whole file, so the file has to hold the id alone: a line break at its
  // end would give another hash. The first 64 characters of the output are the digest, and the
  // file's name follows them.
  write_file(dir + "/jobnet", jobnet);
  run_result digest = run_program({"/usr/bin/sha256sum", dir + "/jobnet"}, 30);
  ASSERT_EQ(digest.status, 0);
  EXPECT_EQ(long_one["dedup_key"], "str:QOMONITOR200001:sha256-" + digest.out.substr(0, 64) + ":202401151000");
  EXPECT_EQ(long_one["payload.severity"], "str:critical");
  EXPECT_EQ(long_one["payload{}"], "keys:summary,source,severity,timestamp,component,class,custom_details")
      << "no group for an empty schedule id";

  auto &chat = bodies[2];
  EXPECT_EQ(chat["{}"], "keys:text");
  // This equality holds because awkward_alert has no "&", "<", ">" or "@", which the chat form
  // would rewrite. The zone of the two runs differs, but the summary shows the scheduled time as
  // it was given.
  EXPECT_EQ(chat["text"], b["payload.summary"]);
}

// A jobnet id made to ping a channel or post a link under the monitor's name: the
// chat message shows it as text, "&", "<" and ">" as entities and every "@" made
// inert by a zero-width space; the other forms still carry it unchanged.
TEST_F(SenderScripts, ChatMessageNeutralisesMarkupAndMentions)
{
  // The text holds a special mention, plain mentions, a labelled link, a user reference and a
  // channel reference, with a bare "&" between them.
  const std::string hostile = "JN <!here> @channel & <https://evil.example|click> @everyone <@U123> <#C1>";
  const std::string zwsp = "\xe2\x80\x8b";
  // "<@U123>" becomes "&lt;@", the zero-width space and "U123&gt;". The ampersands of the entities
  // must not be escaped again: replacing "&" after "<" would turn "&lt;" into "&amp;lt;" and fail
  // here.
  const std::string shown = "JN &lt;!here&gt; @" + zwsp + "channel &amp; &lt;https://evil.example|click&gt; @" + zwsp +
                            "everyone &lt;@" + zwsp + "U123&gt; &lt;#C1&gt;";
  // The schedule id and the user name carry markup too, since the chat message shows them beside
  // the jobnet id. The calendar id is not part of that message.
  const std::vector<std::string> alert = {"1", "C@L", "S<1>", hostile, "@here", "2024/01/15 10:00", ""};
  posted c = post_alert({"--format=chat"}, alert);
  ASSERT_EQ(c.run.status, 0) << c.run.err;
  posted j = post_alert({}, alert);
  ASSERT_EQ(j.run.status, 0) << j.run.err;
  auto bodies = bodies_of(dir, {c, j});
  EXPECT_EQ(bodies[0]["{}"], "keys:text");
  EXPECT_EQ(bodies[0]["text"], "str:[" + host_name() + "] QOMONITOR200001: jobnet " + shown +
                                   " was not loaded for 2024/01/15 10:00, schedule S&lt;1&gt;, owner @" + zwsp + "here");
  EXPECT_EQ(bodies[1]["jobnet_id"], "str:" + hostile);
  EXPECT_EQ(bodies[1]["user_name"], "str:@here");
}

// The alerts an Alertmanager lists, by alertname: "<name>.labels" -> the label
// names in order, "<name>.label.<label>", "<name>.annotation.<name>",
// "<name>.startsAt", and "count".
std::map<std::string, std::string> listed_alerts(const std::string &file)
{
  // The alertname starts every name, so two alerts with the same alertname would overwrite each
  // other's values, although count would still include both. The label names are sorted, which
  // makes a comparison independent of the order in which Alertmanager returns them.
  static const char program[] =
      "import json, sys\n"
      "alerts = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "out = [('count', str(len(alerts)))]\n"
      "for a in alerts:\n"
      "    n = a['labels'].get('alertname', '?')\n"
      "    out.append((n + '.labels', ','.join(sorted(a['labels']))))\n"
      "    out += [(n + '.label.' + k, v) for k, v in a['labels'].items()]\n"
      "    out += [(n + '.annotation.' + k, v) for k, v in a.get('annotations', {}).items()]\n"
      "    out.append((n + '.startsAt', a['startsAt']))\n"
      "for k, v in out:\n"
      "    sys.stdout.buffer.write(k.encode() + b'\\0' + v.encode() + b'\\0')\n";
  return python_pairs(program, {file});
}

TEST_F(SenderScripts, AlertmanagerListsTheAlertWithItsLabels)
{
  const std::string program = "/usr/bin/prometheus-alertmanager";
  // As root a lacking Alertmanager is a failure, because the test script can install it then. An
  // ordinary user cannot do that, so the test is skipped.
  if (access(program.c_str(), X_OK) != 0) {
    if (geteuid() == 0)
      FAIL() << "no " << program << ": scripts/test installs the Debian package prometheus-alertmanager";
    GTEST_SKIP() << "no " << program << " (Debian package prometheus-alertmanager), and no root to install it";
  }
  test_alertmanager am(dir);
  ASSERT_TRUE(am.start()) << "Alertmanager did not start:\n" << am.log();

  // Alert 1 is about a minute ahead (the monitor looks ahead by the load span):
  // Alertmanager must accept it all the same.
  const time_t later = time(nullptr) + 3600;
  // No TZ is passed to the script in this test, so the time is laid out in the local zone, the one
  // the script has to assume. An hour ahead also keeps the scheduled time in the future however
  // slow the machine is.
  struct tm local {};
  localtime_r(&later, &local);
  char scheduled[32], scheduled_at[40];
  // The alert carries whole minutes, so the seconds of the expected RFC 3339 text are a literal 00
  // and not those of the clock.
  strftime(scheduled, sizeof(scheduled), "%Y/%m/%d %H:%M", &local);
  strftime(scheduled_at, sizeof(scheduled_at), "%Y-%m-%dT%H:%M:00%z", &local);
  std::string at = scheduled_at;
  at.insert(at.size() - 2, ":");  // +0900 -> +09:00

  const std::string jobnet = "JN \"night\"\t\x01 J\xfcrgen \xe6\x9d\xb1\xe4\xba\xac";
  // Just the Latin-1 byte FC is replaced. The quotes, the tab, the control character and the valid
  // UTF-8 must appear in the labels unchanged.
  const std::string jobnet_shown = "JN \"night\"\t\x01 J\xef\xbf\xbdrgen \xe6\x9d\xb1\xe4\xba\xac";
  // The address is Alertmanager's base, here with a slash at its end and in the second run without
  // one. The script has to add the API path itself and get it right both times.
  run_result first = run_program({senders_dir + "/qorv-alert-webhook", "--format=alertmanager", am.url("/"), "1",
                                  "CAL \"main\"", "S\\1", jobnet, "J\xc3\xbcrgen", scheduled, ""},
                                 60);
  ASSERT_EQ(first.status, 0) << first.err << am.log();
  // Format and address from the environment; the empty values become no labels.
  run_result second = run_program({senders_dir + "/qorv-alert-webhook", "2", "", "", "JN2", "", "2024/01/15 10:00", "0"},
                                   60, {"QORV_WEBHOOK_FORMAT=alertmanager", "QORV_WEBHOOK_URL=" + am.url("")});
  ASSERT_EQ(second.status, 0) << second.err << am.log();

  run_result list = run_program({"/usr/bin/curl", "-sS", "--fail", "-o", dir + "/alerts.json", am.url("/api/v2/alerts")}, 30);
  ASSERT_EQ(list.status, 0) << list.err;
  auto a = listed_alerts(dir + "/alerts.json");
  // Both alerts are listed separately, also the one whose scheduled time is long past.
  EXPECT_EQ(a["count"], "2");

  const std::string host = host_name();
  EXPECT_EQ(a["QorvJobnetNotLoaded.labels"], "alertname,calendar,code,instance,jobnet,schedule,scheduled_time,severity,user");
  // Each minute is an alert of its own: the label holds its 12 digits.
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.scheduled_time"],
            std::string(scheduled).substr(0, 4) + std::string(scheduled).substr(5, 2) +
                std::string(scheduled).substr(8, 2) + std::string(scheduled).substr(11, 2) +
                std::string(scheduled).substr(14, 2));
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.code"], "QOMONITOR200001");
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.jobnet"], jobnet_shown);
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.schedule"], "S\\1");
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.calendar"], "CAL \"main\"");
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.user"], "J\xc3\xbcrgen");
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.severity"], "error");
  EXPECT_EQ(a["QorvJobnetNotLoaded.label.instance"], host);
  EXPECT_EQ(a["QorvJobnetNotLoaded.annotation.summary"],
            "jobnet " + jobnet_shown + " was not loaded for " + std::string(scheduled));
  EXPECT_EQ(a["QorvJobnetNotLoaded.annotation.scheduled_at"], at);
  // The pieces are taken around the separators: from "2024/01/15 10:00" the offsets 0, 5, 8, 11
  // and 14 give 2024, 01, 15, 10 and 00, together 202401151000. The jobnet id in the key is the
  // repaired one, as in the label.
  EXPECT_EQ(a["QorvJobnetNotLoaded.annotation.dedup_key"],
            "QOMONITOR200001:" + jobnet_shown + ":" + std::string(scheduled).substr(0, 4) +
                std::string(scheduled).substr(5, 2) + std::string(scheduled).substr(8, 2) +
                std::string(scheduled).substr(11, 2) + std::string(scheduled).substr(14, 2));
  EXPECT_FALSE(a["QorvJobnetNotLoaded.startsAt"].empty());

  // The calendar, schedule and user of this alert are empty, and their labels are absent rather
  // than empty. The severity is there although the call did not name one.
  EXPECT_EQ(a["QorvJobnetNotStarted.labels"], "alertname,code,instance,jobnet,scheduled_time,severity");
  EXPECT_EQ(a["QorvJobnetNotStarted.label.scheduled_time"], "202401151000");
  EXPECT_EQ(a["QorvJobnetNotStarted.label.code"], "QOMONITOR200002");
  EXPECT_EQ(a["QorvJobnetNotStarted.label.jobnet"], "JN2");
  EXPECT_EQ(a["QorvJobnetNotStarted.annotation.start_time"], "0");
}

// A stand-in for sendmail that keeps its arguments and the message.
std::string fake_sendmail(const std::string &dir, int status)
{
  std::string path = dir + "/sendmail";
  write_file(path,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$*\" > '" + dir + "/args'\n"
             "cat > '" + dir + "/message'\n"
             "exit " + std::to_string(status) + "\n",
             0755);
  return path;
}

// Headers and body of a mail, decoded as a mail reader would.
std::map<std::string, std::string> mail_parts(const std::string &file)
{
  // The default policy decodes encoded words in the headers and the transfer encoding of the body,
  // so the tests compare plain text. A header that is absent reads as "None". The count of defects
  // is the parser's own list of what it found malformed.
  static const char program[] =
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "out = [('headers', ','.join(k.lower() for k in m.keys())), ('to', str(m['to'])),\n"
      "       ('subject', str(m['subject'])), ('auto', str(m['auto-submitted'])),\n"
      "       ('body', m.get_content()), ('defects', str(len(m.defects)))]\n"
      "for k, v in out:\n"
      "    sys.stdout.buffer.write(k.encode() + b'\\0' + v.encode() + b'\\0')\n";
  return python_pairs(program, {file});
}

TEST_F(SenderScripts, MailKeepsAlertValuesOutOfTheHeaders)
{
  std::string sendmail = fake_sendmail(dir, 0);
  // Recipients given as arguments come before the alert's seven and win over QORV_MAIL_TO, whose
  // address must not appear in the To header.
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-mail", "ops@example.com", "duty@example.com"},
                                       awkward_alert),
                             60, {"QORV_SENDMAIL=" + sendmail, "QORV_MAIL_TO=not-this@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With -t sendmail takes the recipients from the headers, so no address is on its command line.
  // With -oi a line holding a single dot does not end the message.
  EXPECT_EQ(read_file(dir + "/args"), "-oi -t\n");

  auto m = mail_parts(dir + "/message");
  // The jobnet id holds a line break and a would-be command: neither may add a
  // header or split a line.
  EXPECT_EQ(m["headers"], "to,subject,mime-version,content-type,content-transfer-encoding,auto-submitted");
  EXPECT_EQ(m["defects"], "0");
  EXPECT_EQ(m["to"], "ops@example.com, duty@example.com");
  EXPECT_EQ(m["auto"], "auto-generated");
  EXPECT_EQ(m["subject"], "[Qorvane] QOMONITOR200002 jobnet JN'1; rm -rf /??x?y? not started (scheduled 2024/01/15 10:00)");
  EXPECT_NE(m["body"].find("  Jobnet:          JN'1; rm -rf /??x?y?\n"), std::string::npos) << m["body"];
  EXPECT_NE(m["body"].find("  Owner:           " + awkward_alert[4] + "\n"), std::string::npos) << m["body"];
  EXPECT_NE(m["body"].find("  Calendar:        CAL \"main\"\n"), std::string::npos) << m["body"];
  // The start time "0" of the alert is shown in words.
  EXPECT_NE(m["body"].find("  Start time:      not started\n"), std::string::npos) << m["body"];
}

TEST_F(SenderScripts, MailFindsSendmailOnThePath)
{
  mkdir((dir + "/bin").c_str(), 0755);
  fake_sendmail(dir + "/bin", 0);
  run_result r = run_program({"/usr/bin/env", "-u", "QORV_SENDMAIL", "PATH=" + dir + "/bin:/usr/bin:/bin",
                              senders_dir + "/qorv-alert-mail", "ops@example.com", "1", "C", "S", "J", "U",
                              "2024/01/15 10:00", ""},
                             30);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir + "/bin/args"), "-oi -t\n");
  // An empty start time reads the same as "0" does in the mail.
  EXPECT_NE(read_file(dir + "/bin/message").find("  Start time:      not started\n"), std::string::npos);

  // With none anywhere (only where the machine has no mail transfer agent).
  for (const char *path : {"/usr/sbin/sendmail", "/usr/lib/sendmail", "/usr/bin/sendmail", "/bin/sendmail"})
    if (access(path, X_OK) == 0) {
      // The first half has been checked by now, so the test ends as passed with a note instead of
      // being marked as skipped.
      std::cout << path << " exists: the case without any sendmail is not run\n";
      return;
    }
  run_result none = run_program({"/usr/bin/env", "-u", "QORV_SENDMAIL", "PATH=/usr/bin:/bin", senders_dir + "/qorv-alert-mail",
                                 "ops@example.com", "1", "C", "S", "J", "U", "T", ""},
                                30);
  // The status is the one the scripts use for a wrong call, so it can be told from a status
  // returned by a mailer.
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no sendmail on the PATH"), std::string::npos) << none.err;
}

TEST_F(SenderScripts, MailEncodesANonAsciiSubjectAndReadsRecipientsFromTheEnvironment)
{
  std::string sendmail = fake_sendmail(dir, 0);
  // The id is 16 characters of 3 bytes and two underscores, 50 bytes. In base64 that is 68
  // characters, 80 with the 12 around them, while an encoded word may have 75. The subject
  // therefore has to be split and must join again without a gap. The underscores matter because
  // the Q encoding reads a bare one as a space.
  std::string jobnet = "\xe5\xa4\x9c\xe9\x96\x93\xe3\x83\x90\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xa2\xe3\x83\x83\xe3\x83\x97"
                       "_\xe6\x9d\xb1\xe4\xba\xac_\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xbf";
  run_result r = run_program({senders_dir + "/qorv-alert-mail", "1", "CAL1", "S1", jobnet, "admin", "2024/01/15 10:00", ""},
                             60, {"QORV_SENDMAIL=" + sendmail, "QORV_MAIL_TO= a@example.com ,b@example.com",
                                  "QORV_MAIL_FROM=monitor@example.com", "QORV_MAIL_SUBJECT_TAG=[prod]"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string raw = read_file(dir + "/message");
  std::string head = raw.substr(0, raw.find("\n\n"));
  // The loop variable is unsigned on purpose: where char is signed, a byte from 0x80 up would be
  // negative and pass the comparison.
  for (unsigned char ch : head)
    ASSERT_LT(ch, 0x80) << "raw header bytes must be ASCII:\n" << head;
  auto m = mail_parts(dir + "/message");
  EXPECT_EQ(m["defects"], "0");
  // The spaces around the addresses in QORV_MAIL_TO are gone, and the list is joined with a comma
  // and one space.
  EXPECT_EQ(m["to"], "a@example.com, b@example.com");
  EXPECT_EQ(m["subject"], "[prod] QOMONITOR200001 jobnet " + jobnet + " not loaded for 2024/01/15 10:00");
  EXPECT_NE(m["headers"].find("from"), std::string::npos);
}

TEST_F(SenderScripts, MailReportsAFailingMailerAndMissingRecipients)
{
  // 75 differs from the script's own failure status, 2, so the check shows that the mailer's
  // status is handed on to the caller.
  std::string failing = fake_sendmail(dir, 75);
  run_result r = run_program({senders_dir + "/qorv-alert-mail", "ops@example.com", "1", "C", "S", "J", "U", "T", ""}, 30,
                             {"QORV_SENDMAIL=" + failing});
  EXPECT_EQ(r.status, 75);

  run_result none = run_program({"/usr/bin/env", "-u", "QORV_MAIL_TO", senders_dir + "/qorv-alert-mail", "1", "C", "S",
                                 "J", "U", "T", ""},
                                30, {"QORV_SENDMAIL=" + failing});
  // The mailer given here would end with 75, so a status of 2 means that the script stopped before
  // calling it.
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage"), std::string::npos) << none.err;
}

TEST_F(SenderScripts, AlertsThreeAndFourCloseWhatTwoAndOneOpened)
{
  // Set for all the webhook runs of this test: a trigger and its resolve have to see the same
  // routing key and zone.
  const std::vector<std::string> env = {"QORV_WEBHOOK_ROUTING_KEY=k", "TZ=JST-9"};
  const std::string jobnet = "JN'1 \xe6\x9d\xb1";
  // A jobnet id too long for a plain key: the resolve hashes it as the trigger did.
  const std::string long_jobnet(300, 'J');
  // Alert 3 closes alert 2, and alert 4 closes alert 1. Alert 4 occurs both without a start time
  // and with one, because a late load may come before or after the run has started.
  struct Case {
    std::string opened, closing, jobnet, start;
  } cases[] = {
      {"2", "3", jobnet, "2024/01/15 10:02:00"},
      {"1", "4", jobnet, ""},
      {"1", "4", long_jobnet, "2024/01/15 10:00:30"},
  };
  for (const Case &c : cases) {
    // The opening alerts carry the start time as in the other tests: "0" for alert 2 and an empty
    // text for alert 1.
    const std::string first_start = c.opened == "2" ? "0" : "";
    posted trigger = post_alert({"--format=pagerduty"}, {c.opened, "CAL1", "S1", c.jobnet, "admin", "2024/01/15 10:00", first_start}, env);
    posted resolve = post_alert({"--format=pagerduty"}, {c.closing, "CAL1", "S1", c.jobnet, "admin", "2024/01/15 10:00", c.start}, env);
    ASSERT_EQ(resolve.run.status, 0) << resolve.run.err;
    auto bodies = bodies_of(dir, {trigger, resolve});
    EXPECT_EQ(bodies[0]["event_action"], "str:trigger");
    // A resolve is found by its key alone, so it has no payload, and the exact list of members
    // shows that none is sent.
    EXPECT_EQ(bodies[1]["{}"], "keys:routing_key,event_action,dedup_key") << c.closing;
    EXPECT_EQ(bodies[1]["event_action"], "str:resolve");
    // PagerDuty closes the incident whose key is equal, so the key of the closing alert must hold
    // the code of the opening one. A key with the code of alert 3 itself would leave the incident
    // open, which is why the code is checked separately below.
    EXPECT_EQ(bodies[1]["dedup_key"], bodies[0]["dedup_key"]) << c.closing;
    EXPECT_EQ(bodies[1]["dedup_key"].rfind("str:QOMONITOR20000" + c.opened + ":", 0), 0U) << bodies[1]["dedup_key"];
  }

  // json says when and how late, and which alert it closes; chat the same text.
  posted late = post_alert({}, {"3", "CAL1", "S1", jobnet, "admin", "2024/01/15 10:00", "2024/01/15 10:02:00"}, env);
  // This run started before its scheduled time although its load was late, the case in which the
  // lateness is negative.
  posted loaded = post_alert({"--format=json"}, {"4", "CAL1", "S1", jobnet, "admin", "2024/01/15 10:00", "2024/01/15 09:59:30"}, env);
  posted chat = post_alert({"--format=chat"}, {"3", "CAL1", "S1", jobnet, "admin", "2024/01/15 10:00", "2024/01/15 10:02:00"}, env);
  auto bodies = bodies_of(dir, {late, loaded, chat});
  EXPECT_EQ(bodies[0]["summary"], "str:jobnet " + jobnet + " started late at 2024/01/15 10:02:00, 2 minutes after its "
                                  "scheduled time (scheduled 2024/01/15 10:00)");
  EXPECT_EQ(bodies[0]["closes"], "str:QOMONITOR200002:" + jobnet + ":202401151000");
  // From 10:00 to 10:02:00 is 120 seconds, which the summary words as 2 minutes after. In the next
  // body 09:59:30 lies before 10:00, which gives -30 and "30 seconds before".
  EXPECT_EQ(bodies[0]["late_seconds"], "int:120");
  EXPECT_EQ(bodies[0]["severity"], "str:warning");
  EXPECT_EQ(bodies[1]["summary"], "str:jobnet " + jobnet + " was loaded late for 2024/01/15 10:00: started at "
                                  "2024/01/15 09:59:30, 30 seconds before its scheduled time");
  EXPECT_EQ(bodies[1]["closes"], "str:QOMONITOR200001:" + jobnet + ":202401151000");
  EXPECT_EQ(bodies[1]["late_seconds"], "int:-30");
  EXPECT_EQ(bodies[2]["text"], bodies[0]["text"]);

  // The mail's subject says it.
  const std::string sendmail = fake_sendmail(dir, 0);
  // Without a start time the subject of alert 4 ends after the scheduled time, so no empty
  // "started at" is left in it.
  struct Mail {
    std::string id, start, subject;
  } mails[] = {
      {"3", "2024/01/15 10:02:00", "[Qorvane] QOMONITOR200003 jobnet JN1 started late at 2024/01/15 10:02:00 (scheduled 2024/01/15 10:00)"},
      {"4", "", "[Qorvane] QOMONITOR200004 jobnet JN1 was loaded late for 2024/01/15 10:00"},
  };
  for (const Mail &m : mails) {
    run_result r = run_program({senders_dir + "/qorv-alert-mail", "ops@example.com", m.id, "CAL1", "S1", "JN1", "admin",
                                "2024/01/15 10:00", m.start},
                               60, {"QORV_SENDMAIL=" + sendmail});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mail_parts(dir + "/message")["subject"], m.subject);
  }
}

// The built program raises alert 2 through the shipped webhook sender into a real
// Alertmanager; the run starts late, and the next cycle's alert 3 has Alertmanager
// list it no longer (resolved at once, not after its resolve_timeout).
TEST_F(SenderScripts, AlertmanagerNoLongerListsAlertTwoOnceTheRunStartsLate)
{
  const std::string program = "/usr/bin/prometheus-alertmanager";
  if (access(program.c_str(), X_OK) != 0) {
    if (geteuid() == 0)
      FAIL() << "no " << program << ": scripts/test installs the Debian package prometheus-alertmanager";
    GTEST_SKIP() << "no " << program << " (Debian package prometheus-alertmanager), and no root to install it";
  }
  test_alertmanager am(dir);
  ASSERT_TRUE(am.start()) << "Alertmanager did not start:\n" << am.log();

  const std::string db = "senders_followup";
  pg_create_db(db);
  const time_t now = time(nullptr);
  // The minute that began 4 to 5 minutes ago. At 10:07:25 this is 10:03:00, the late start below
  // is 10:05:00, and the start in the state file is 09:57:25. The scheduled time thus lies after
  // the recorded start, and the late start is already in the past when it is written.
  const time_t m = now - now % 60 - 240;
  char minute[16], started[16];
  struct tm tm;
  localtime_r(&m, &tm);
  strftime(minute, sizeof(minute), "%Y%m%d%H%M", &tm);
  const time_t late = m + 120;
  localtime_r(&late, &tm);
  strftime(started, sizeof(started), "%Y%m%d%H%M%S", &tm);
  // A start time of '0' is how the table says that the run has not started. The row stays like
  // this until alert 2 has been seen.
  pg_psql(db, "INSERT INTO qo_jobnet_control_table VALUES ('JN3', 'v1', 1, 'admin');\n"
              "INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)"
              " VALUES ('JN3', 'S1', '" + std::string(minute) + "', '0');\n");

  std::string account;
  // As root the configuration names an ordinary account for the program. That account needs to
  // create the log, the pid file and the new state in this directory, hence the open mode here and
  // on the state file.
  if (geteuid() == 0) {
    account = "QoExecutionUser=nobody\n";
    chmod(dir.c_str(), 0777);
  }
  // The sender runs as that account: a copy in the test's directory, which it reaches.
  const std::string sender = copy_for_account(senders_dir + "/qorv-alert-webhook", dir);
  const int interval = 1;
  const std::string state = dir + "/monitor.state";
  write_file(state, "version 1\nstart " + std::to_string(now - 600) + "\n", 0666);
  const std::string log = dir + "/program.log";
  const std::string conf = dir + "/monitor.conf";
  // The sender line holds fixed words after the script, the format and the address. The alert's
  // arguments follow them, as in post_alert.
  write_file(conf, pg_config_lines(db) + account + "QoMonitorInterval=" + std::to_string(interval) +
                       "\nLogType=file\nQoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir +
                       "/monitor.pid\nQoStateFile=" + state + "\nQoFollowUpTime=5\nQoSenderScript=" + sender +
                       " --format=alertmanager " + am.url("") + "\n");
  // From here until the monitor has been stopped, results are stored and not asserted: an ASSERT
  // that failed would return at once and leave the monitor running.
  const pid_t monitor = fork();
  if (monitor == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(QORV_BINARY, QORV_BINARY, "-f", "-c", conf.c_str(), static_cast<char *>(nullptr));
    // Reached only if execl failed. _exit ends the child without running the exit handlers and
    // buffered output that it inherited from the test process.
    _exit(127);
  }
  ASSERT_GT(monitor, 0);
  // A failed query gives an empty map, whose "count" reads as "". That equals neither "1" nor "0",
  // so an Alertmanager that does not answer is not taken for one without alerts.
  auto listed = [&] {
    run_result list = run_program({"/usr/bin/curl", "-sS", "--fail", "-o", dir + "/alerts.json", am.url("/api/v2/alerts")}, 30);
    return list.status == 0 ? listed_alerts(dir + "/alerts.json") : std::map<std::string, std::string>{};
  };
  // Each change is the work of a cycle or two and a sender run (the webhook's
  // own curl gives up after 10 s); the first also of the program's start.
  auto listed_count_is = [&](const std::string &count) {
    // With an interval of 1 second the limit is 13 seconds. Each try makes a new query.
    return wait_for(3 * interval + 10, [&] { return listed()["count"] == count; });
  };
  const bool raised = listed_count_is("1");
  // The labels are kept before the table changes, because the alert is expected to vanish from the
  // list afterwards.
  auto a = listed();
  // The table has the one row inserted above, so the update needs no condition. The new start time
  // is two minutes after the scheduled one.
  pg_psql(db, "UPDATE qo_run_jobnet_summary_table SET start_time = '" + std::string(started) + "';\n");
  const bool resolved = listed_count_is("0");
  // The monitor is stopped whatever the two waits found, and the results are asserted after that.
  kill(monitor, SIGTERM);
  // The stop ends a sender run in flight within the kill wait.
  if (!wait_for_exit(monitor, qo_sender_kill_wait)) {
    ADD_FAILURE() << "the monitor did not stop";
    // The kill and the waitpid together make sure that neither a running monitor nor a zombie
    // outlives the test.
    kill(monitor, SIGKILL);
    waitpid(monitor, nullptr, 0);
  }
  ASSERT_TRUE(raised) << read_file(log) << am.log();
  EXPECT_EQ(a["QorvJobnetNotStarted.label.code"], "QOMONITOR200002");
  EXPECT_EQ(a["QorvJobnetNotStarted.label.jobnet"], "JN3");
  ASSERT_TRUE(resolved) << read_file(log) << am.log();
  const std::string text = read_file(log);
  // The log shows the start time in the 14-digit form of the database. This ties the disappearance
  // of the alert to alert 3, as a list that merely became empty would not show why.
  EXPECT_NE(text.find("[QOMONITOR200003] In qo_sender() jobnet_id 'JN3' start time '" + std::string(started) + "'"),
            std::string::npos)
      << text;
}

}  // namespace
