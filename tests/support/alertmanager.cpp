// alertmanager: a real Alertmanager for tests (started on a free loopback port with its own storage, restarted, its alerts listed) and a webhook receiver it notifies.
#include "support/alertmanager.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pg_cluster.h"
#include "support/run.h"

test_alertmanager::test_alertmanager(std::string work_dir, const std::string &config) : dir(std::move(work_dir))
{
  write_file(dir + "/alertmanager.yml", config);
}

test_alertmanager::~test_alertmanager()
{
  stop();
}

std::string test_alertmanager::url(const std::string &path) const
{
  return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

std::string test_alertmanager::log() const
{
  return read_file(dir + "/alertmanager.log");
}

bool test_alertmanager::start()
{
  // Port 0 means no start was tried yet. Later starts keep the port, so URLs already handed out
  // stay valid, and they get a single attempt.
  const bool first = port == 0;
  for (int attempt = 0; attempt < (first ? 3 : 1); attempt++) {
    if (first)
      port = free_loopback_port();
    std::vector<std::string> args = {ALERTMANAGER_PROGRAM,
                                     "--config.file=" + dir + "/alertmanager.yml",
                                     "--storage.path=" + dir + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                     "--cluster.listen-address=",  // no cluster port on every interface
                                     "--log.level=warn"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid = fork();
    if (pid == 0) {
      // Appending keeps the output of earlier runs, so log() covers restarts too.
      const int out = open((dir + "/alertmanager.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char *> argv;
      for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached when execv fails; _exit skips the atexit handlers the child inherited from the
      // test program.
      _exit(127);
    }
    // The pauses add up to 300 x 100 ms = 30 s, with curl's own time on top. A failed fork (pid
    // -1) skips the loop.
    for (int i = 0; i < 300 && pid > 0; i++) {
      // The program ended early, for instance because its port was taken meanwhile. It is reaped
      // here, so pid is cleared to keep stop() from signalling a process id that is no longer
      // ours.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      // Ready is all that is asked here: its certificate is not checked.
      if (run_program({"/usr/bin/curl", "-sfk", "-o", "/dev/null", url("/-/ready")}, 10).status == 0)
        return true;
      usleep(100 * 1000);
    }
    stop();
  }
  return false;
}

void test_alertmanager::stop()
{
  // Makes a repeated stop() harmless, as when the destructor follows an explicit one. It also
  // keeps -1 away from kill(), which would signal every process the account may reach.
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  // waitpid gives 0 while the child runs, for at most 100 x 50 ms. Once this loop has reaped it,
  // the next waitpid returns -1, not 0, and SIGKILL is skipped.
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
    usleep(50 * 1000);
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

std::vector<std::map<std::string, std::string>> test_alertmanager::alerts() const
{
  // Flattens the JSON into key NUL value NUL pairs with a byte 1 after each alert, so values may
  // hold quotes or newlines without escaping.
  static const char program[] =
      "import json, sys\n"
      "out = sys.stdout.buffer\n"
      "for a in json.load(sys.stdin):\n"
      "    pairs = [('label.' + k, v) for k, v in a['labels'].items()]\n"
      "    pairs += [('annotation.' + k, v) for k, v in a.get('annotations', {}).items()]\n"
      "    pairs += [('startsAt', a['startsAt']), ('endsAt', a['endsAt']), ('state', a['status']['state'])]\n"
      "    for k, v in pairs:\n"
      "        out.write(k.encode() + b'\\0' + v.encode() + b'\\0')\n"
      "    out.write(b'\\1')\n";
  // The URL and the script travel as $0 and $1, so the shell does not parse the quotes in them.
  // The pipeline's status is python3's, which also fails when curl hands it no JSON.
  const run_result r =
      run_program({"/bin/sh", "-c", "curl -sfk \"$0\" | python3 -c \"$1\"", url("/api/v2/alerts"), program}, 30);
  std::vector<std::map<std::string, std::string>> out;
  if (r.status != 0)
    return out;
  std::map<std::string, std::string> one;
  size_t at = 0;
  while (at < r.out.size()) {
    // Looked for only where a key would begin, so a byte 1 inside a value does not end the alert.
    // For "label.a" NUL "b" NUL, k is 7, v is 9 and the next position 10 holds the end mark.
    if (r.out[at] == '\1') {
      out.push_back(std::move(one));
      one.clear();
      at++;
      continue;
    }
    const size_t k = r.out.find('\0', at);
    const size_t v = r.out.find('\0', k + 1);
    if (k == std::string::npos || v == std::string::npos)
      break;
    one[r.out.substr(at, k - at)] = r.out.substr(k + 1, v - k - 1);
    at = v + 1;
  }
  return out;
}

test_webhook::test_webhook(int answer_status) : status(answer_status)
{
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 in addr lets the kernel choose; getsockname then tells which port it was.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(addr.sin_port);
  // Started last because serve() uses fd at once. A client that connects earlier waits in the
  // listen backlog.
  thread = std::thread([this] { serve(); });
}

test_webhook::~test_webhook()
{
  {
    std::lock_guard<std::mutex> g(lock);
    ending = true;
  }
  // The join comes before the close so that serve() never polls a closed descriptor. An idle
  // thread notices the flag within about 200 ms, one busy with a connection only after finishing
  // it.
  thread.join();
  close(fd);
}

std::string test_webhook::url(const std::string &path) const
{
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::vector<test_http_request> test_webhook::requests()
{
  // The copy is made under the lock, so callers can walk it while serve() appends.
  std::lock_guard<std::mutex> g(lock);
  return got;
}

std::vector<std::string> test_webhook::bodies()
{
  std::vector<std::string> out;
  // Takes no lock here: requests() does, and the mutex is not recursive.
  for (const test_http_request &r : requests())
    out.push_back(r.body);
  return out;
}

test_http_request test_webhook::first()
{
  std::lock_guard<std::mutex> g(lock);
  return got.empty() ? test_http_request{} : got.front();
}

// The request line and the headers of head.
static test_http_request parse_head(const std::string &head)
{
  test_http_request r;
  size_t pos = head.find("\r\n");
  r.request_line = head.substr(0, pos);
  while (pos != std::string::npos) {
    // pos is at the line break before the header to read. In "POST / HTTP/1.1" it is 15, so the
    // first header starts at 17. The last header has no break after it and runs to the end.
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char &ch : name)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      const size_t value = line.find_first_not_of(' ', colon + 1);
      // A repeated header keeps its last value.
      r.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    pos = next;
  }
  return r;
}

// One request per connection (the answer closes it); each is kept before it is answered.
void test_webhook::serve()
{
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (ending)
        return;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) != 1)
      continue;
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0)
      continue;
    std::string data;
    char buf[8192];
    size_t head_end = std::string::npos, length = 0;
    test_http_request request;
    for (;;) {
      // With head_end 50 and a Content-Length of 10 the request is complete at 64 bytes. Without
      // that header, length stays 0 and the head alone completes it.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length)
        break;
      pollfd q{c, POLLIN, 0};
      // Ten seconds of silence end the reading; a request whose head is complete is still kept,
      // with the part of the body that came.
      if (poll(&q, 1, 10000) != 1)
        break;
      const ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0)
        break;
      data.append(buf, static_cast<size_t>(n));
      // Searches all data so far, since the blank line may be split between two reads.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        request = parse_head(data.substr(0, head_end));
        if (request.headers.count("content-length"))
          length = std::stoul(request.headers["content-length"]);
        // Such a client holds its body back until it gets this interim answer.
        if (request.headers.count("expect")) {
          const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
          (void)!write(c, cont, sizeof(cont) - 1);
        }
      }
    }
    if (head_end != std::string::npos) {
      request.body = data.substr(head_end + 4);
      // Stored before the answer goes out, so a client that has its answer can count on requests()
      // showing the request.
      std::lock_guard<std::mutex> g(lock);
      got.push_back(std::move(request));
    }
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  }
}
