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

// An HTTP receiver on a free loopback port that answers 200 to every request and keeps
// the bodies of the POSTs, as Alertmanager's webhook notifications.
struct test_webhook {
  int fd = -1;
  int port = 0;
  test_webhook();
  ~test_webhook();
  std::string url(const std::string &path) const;
  // The bodies received so far.
  std::vector<std::string> bodies();
  // The heads (request line and headers) received so far.
  std::vector<std::string> heads();

private:
  void serve();
  std::mutex lock;
  std::vector<std::string> got, got_heads;
  bool ending = false;
  std::thread thread;
};
