// The example sender scripts: the webhook one against a real HTTP listener on
// loopback, the mail one against a stand-in mailer; the received JSON and mail
// are read back with Python's own parsers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

namespace {

const std::string senders_dir = std::string(QORV_SOURCE_DIR) + "/dist/senders";

// One HTTP request taken by the listener.
struct http_request {
  std::string request_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Listens on a free loopback port, serves one request with the given status
// and keeps what it received. Gives up after 30 seconds without a client.
struct http_listener {
  int fd = -1;
  int port = 0;
  int status = 200;
  bool served = false;
  http_request got;
  std::thread thread;

  explicit http_listener(int answer_status) : status(answer_status)
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~http_listener()
  {
    if (thread.joinable())
      thread.join();
    close(fd);
  }
  void wait() { thread.join(); }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  void serve()
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1)
      return;
    int c = accept(fd, nullptr, nullptr);
    if (c < 0)
      return;
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t length = 0;
    bool continued = false;
    for (;;) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length)
        break;
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) != 1)
        break;
      ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0)
        break;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        parse_head(data.substr(0, head_end));
        length = std::stoul(got.headers.count("content-length") ? got.headers["content-length"] : "0");
        if (!continued && got.headers.count("expect")) {
          const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)!write(c, cont, sizeof(cont) - 1);
          continued = true;
        }
      }
    }
    if (head_end != std::string::npos) {
      got.body = data.substr(head_end + 4);
      served = true;
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  }

  void parse_head(const std::string &head)
  {
    size_t pos = head.find("\r\n");
    got.request_line = head.substr(0, pos);
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        got.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = next;
    }
  }
};

// Runs a small Python program on a file and splits its output, a sequence of
// NUL-terminated texts, into name/value pairs.
std::map<std::string, std::string> python_pairs(const std::string &program, const std::string &file)
{
  run_result r = run_program({"/usr/bin/env", "python3", "-c", program, file}, 30);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> parts;
  size_t start = 0, nul;
  while ((nul = r.out.find('\0', start)) != std::string::npos) {
    parts.push_back(r.out.substr(start, nul - start));
    start = nul + 1;
  }
  std::map<std::string, std::string> pairs;
  for (size_t i = 0; i + 1 < parts.size(); i += 2)
    pairs[parts[i]] = parts[i + 1];
  return pairs;
}

// Every member of the JSON object (strictly parsed: a raw control character
// in a string is an error), as name -> "type:value".
std::map<std::string, std::string> json_members(const std::string &file)
{
  static const char program[] =
      "import json, sys\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "for k, v in d.items():\n"
      "    sys.stdout.buffer.write(k.encode() + b'\\0' + (type(v).__name__ + ':' + str(v)).encode() + b'\\0')\n";
  return python_pairs(program, file);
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

std::vector<std::string> with_args(std::vector<std::string> argv, const std::vector<std::string> &more)
{
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

class SenderScripts : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override { dir = make_temp_dir("senders"); }
  void TearDown() override { remove_tree(dir); }
};

TEST_F(SenderScripts, WebhookPostsEveryValueIntactAsJson)
{
  http_listener hook(200);
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-webhook", hook.url("/hooks/a1?x=1&y=2")},
                                       awkward_alert),
                             60, {"QORV_WEBHOOK_URL=http://127.0.0.1:1/not-this-one"});
  hook.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(hook.served);
  EXPECT_EQ(hook.got.request_line, "POST /hooks/a1?x=1&y=2 HTTP/1.1");
  EXPECT_EQ(hook.got.headers["content-type"], "application/json; charset=utf-8");

  write_file(dir + "/body.json", hook.got.body);
  auto m = json_members(dir + "/body.json");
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
  EXPECT_NE(hook.got.body.find(awkward_alert[4]), std::string::npos);
}

TEST_F(SenderScripts, WebhookTakesUrlAndHeaderFromTheEnvironment)
{
  http_listener hook(204);
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-webhook"},
                                       {"1", "CAL1", "S1", "JN1", "admin", "2024/01/15 10:00", ""}),
                             60, {"QORV_WEBHOOK_URL=" + hook.url("/env"), "QORV_WEBHOOK_HEADER=Authorization: Bearer t0k\"en"});
  hook.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hook.got.request_line, "POST /env HTTP/1.1");
  EXPECT_EQ(hook.got.headers["authorization"], "Bearer t0k\"en");
  write_file(dir + "/body.json", hook.got.body);
  auto m = json_members(dir + "/body.json");
  EXPECT_EQ(m["alert_id"], "int:1");
  EXPECT_EQ(m["start_time"], "str:");
  EXPECT_EQ(m["user_name"], "str:admin");
}

TEST_F(SenderScripts, WebhookFailsOnAnErrorStatusOrBadArguments)
{
  http_listener hook(500);
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-webhook", hook.url("/")}, awkward_alert), 60);
  hook.wait();
  EXPECT_TRUE(hook.served);
  EXPECT_EQ(r.status, 22) << r.err;  // curl --fail: the monitor logs the failed send

  struct Case {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"no URL anywhere", {"1", "C", "S", "J", "U", "T", ""}},
      {"unknown alert id", {"http://127.0.0.1:1/", "9", "C", "S", "J", "U", "T", ""}},
      {"too few arguments", {"http://127.0.0.1:1/", "1", "C"}},
      {"URL with a line break", {"http://127.0.0.1:1/\nHost: x", "1", "C", "S", "J", "U", "T", ""}},
  };
  for (const auto &c : cases) {
    run_result bad = run_program(with_args({"/usr/bin/env", "-u", "QORV_WEBHOOK_URL", senders_dir + "/qorv-alert-webhook"},
                                           c.args),
                                 30);
    EXPECT_EQ(bad.status, 2) << c.what << ": " << bad.err;
    EXPECT_FALSE(bad.err.empty()) << c.what;
  }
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
  static const char program[] =
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "out = [('headers', ','.join(k.lower() for k in m.keys())), ('to', str(m['to'])),\n"
      "       ('subject', str(m['subject'])), ('auto', str(m['auto-submitted'])),\n"
      "       ('body', m.get_content()), ('defects', str(len(m.defects)))]\n"
      "for k, v in out:\n"
      "    sys.stdout.buffer.write(k.encode() + b'\\0' + v.encode() + b'\\0')\n";
  return python_pairs(program, file);
}

TEST_F(SenderScripts, MailKeepsAlertValuesOutOfTheHeaders)
{
  std::string sendmail = fake_sendmail(dir, 0);
  run_result r = run_program(with_args({senders_dir + "/qorv-alert-mail", "ops@example.com", "duty@example.com"},
                                       awkward_alert),
                             60, {"QORV_SENDMAIL=" + sendmail, "QORV_MAIL_TO=not-this@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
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
  EXPECT_NE(m["body"].find("  Start time:      0\n"), std::string::npos) << m["body"];
}

TEST_F(SenderScripts, MailEncodesANonAsciiSubjectAndReadsRecipientsFromTheEnvironment)
{
  std::string sendmail = fake_sendmail(dir, 0);
  std::string jobnet = "\xe5\xa4\x9c\xe9\x96\x93\xe3\x83\x90\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xa2\xe3\x83\x83\xe3\x83\x97"
                       "_\xe6\x9d\xb1\xe4\xba\xac_\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xbf";
  run_result r = run_program({senders_dir + "/qorv-alert-mail", "1", "CAL1", "S1", jobnet, "admin", "2024/01/15 10:00", ""},
                             60, {"QORV_SENDMAIL=" + sendmail, "QORV_MAIL_TO= a@example.com ,b@example.com",
                                  "QORV_MAIL_FROM=monitor@example.com", "QORV_MAIL_SUBJECT_TAG=[prod]"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string raw = read_file(dir + "/message");
  std::string head = raw.substr(0, raw.find("\n\n"));
  for (unsigned char ch : head)
    ASSERT_LT(ch, 0x80) << "raw header bytes must be ASCII:\n" << head;
  auto m = mail_parts(dir + "/message");
  EXPECT_EQ(m["defects"], "0");
  EXPECT_EQ(m["to"], "a@example.com, b@example.com");
  EXPECT_EQ(m["subject"], "[prod] QOMONITOR200001 jobnet " + jobnet + " not loaded for 2024/01/15 10:00");
  EXPECT_NE(m["headers"].find("from"), std::string::npos);
}

TEST_F(SenderScripts, MailReportsAFailingMailerAndMissingRecipients)
{
  std::string failing = fake_sendmail(dir, 75);
  run_result r = run_program({senders_dir + "/qorv-alert-mail", "ops@example.com", "1", "C", "S", "J", "U", "T", ""}, 30,
                             {"QORV_SENDMAIL=" + failing});
  EXPECT_EQ(r.status, 75);

  run_result none = run_program({"/usr/bin/env", "-u", "QORV_MAIL_TO", senders_dir + "/qorv-alert-mail", "1", "C", "S",
                                 "J", "U", "T", ""},
                                30, {"QORV_SENDMAIL=" + failing});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage"), std::string::npos) << none.err;
}

}  // namespace
