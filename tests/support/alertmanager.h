// alertmanager: a real Alertmanager for tests (started on a free loopback port with its own storage, restarted, its alerts listed) and a webhook receiver it notifies.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The Debian package's program.
inline constexpr const char *ALERTMANAGER_PROGRAM = "/usr/bin/prometheus-alertmanager";

// An Alertmanager with configuration config (YAML) and storage under dir; the port is
// chosen free at the first start and kept for later ones. Stopped when it goes.
struct test_alertmanager {
  std::string dir;
  int port = 0;
  pid_t pid = -1;
  std::string scheme = "http";          // "https" with a web configuration that serves TLS
  std::vector<std::string> extra_args;  // more arguments of the program (--web.config.file=...)

  explicit test_alertmanager(std::string work_dir,
                             const std::string &config = "route:\n  receiver: nowhere\nreceivers:\n  - name: nowhere\n");
  ~test_alertmanager();
  // Starts it and waits until it answers as ready; false when it does not within 30 s
  // (a first start tries another free port up to three times).
  bool start();
  // Ends it (SIGTERM, SIGKILL after 5 s) and waits for it.
  void stop();
  std::string url(const std::string &path) const;
  std::string log() const;
  // The alerts it lists (GET /api/v2/alerts), each as "label.<name>",
  // "annotation.<name>", "startsAt", "endsAt" and "state" -> value; empty when the
  // request failed.
  std::vector<std::map<std::string, std::string>> alerts() const;
};

// One HTTP request a test_webhook took.
struct test_http_request {
  std::string request_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// An HTTP receiver on a free loopback port that answers every request with status
// (a 100 Continue first when asked) and keeps each, as Alertmanager's webhook
// notifications or a sender script's posts.
struct test_webhook {
  int fd = -1;
  int port = 0;
  explicit test_webhook(int status = 200);
  ~test_webhook();
  std::string url(const std::string &path) const;
  // The requests taken so far, and their bodies.
  std::vector<test_http_request> requests();
  std::vector<std::string> bodies();
  // The first request taken, or an empty one.
  test_http_request first();

private:
  void serve();
  int status;
  std::mutex lock;
  std::vector<test_http_request> got;
  bool ending = false;
  std::thread thread;
};
