// tcp_proxy: a loopback TCP proxy for tests that can fall silent, speak again and cut its connections.
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One proxied connection: the peer that connected to the proxy and the proxy's
// own connection to the target.
struct proxy_link {
  int peer = -1;
  int target = -1;
  int after_login = 0;  // the proxy's after-login mode when the link was made
  std::string seen;     // the last bytes from the target, while the login is watched
  bool frozen = false;  // logged in under a silent after-login: nothing passes
};

// The server's ReadyForQuery of an idle session: type 'Z', length 5, status 'I'.
const std::string READY_FOR_QUERY("Z\0\0\0\x05I", 6);

void close_link(const proxy_link &l)
{
  close(l.peer);
  if (l.target >= 0)
    close(l.target);
}

int connect_to(const std::string &host, int port)
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return -1;
  int fd = -1;
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Writes all of data; false when the socket failed.
bool send_all(int fd, const char *data, size_t size)
{
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Moves what is waiting on from to to; false at the end of the stream or an error.
// With seen, the bytes are also appended there (its last few kept).
bool pass_on(int from, int to, std::string *seen = nullptr)
{
  char buf[16384];
  ssize_t got;
  while ((got = recv(from, buf, sizeof(buf), 0)) < 0 && errno == EINTR) {
  }
  if (got > 0 && seen != nullptr) {
    seen->append(buf, static_cast<size_t>(got));
    if (seen->size() > 4096)
      seen->erase(0, seen->size() - 4096);
  }
  return got > 0 && send_all(to, buf, static_cast<size_t>(got));
}

}  // namespace

struct tcp_proxy::state {
  std::string host;
  int target_port = 0;
  int listener = -1;
  int port = 0;
  int wake[2] = {-1, -1};  // a byte here makes the thread look at the flags again

  mutable std::mutex lock;  // guards what follows; the thread forwards only while holding it
  std::condition_variable changed;
  std::vector<proxy_link> links;
  bool held = false;
  int after_login = 0;  // 0 off, 1 silent, 2 closed
  bool stopping = false;
  long cuts_asked = 0;
  long cuts_done = 0;
  std::thread thread;

  void poke() const
  {
    const char c = 0;
    while (write(wake[1], &c, 1) < 0 && errno == EINTR) {
    }
  }

  void drain_wake() const
  {
    char buf[64];
    while (read(wake[0], buf, sizeof(buf)) > 0) {
    }
  }

  void cut_all()
  {
    for (const proxy_link &l : links)
      close_link(l);
    links.clear();
  }

  void accept_new()
  {
    for (;;) {
      const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0)
        return;
      proxy_link l;
      l.peer = peer;
      l.after_login = after_login;
      l.target = connect_to(host, target_port);
      if (l.target < 0) {
        close(peer);  // the target refuses: so does the proxy
        continue;
      }
      links.push_back(l);
    }
  }

  void run()
  {
    std::vector<pollfd> fds;
    for (;;) {
      size_t watched_links;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
          return;
        fds.assign({{wake[0], POLLIN, 0}, {listener, POLLIN, 0}});
        // While held nothing is read: what the peers send waits in the sockets.
        watched_links = held ? 0 : links.size();
        for (size_t i = 0; i < watched_links; i++) {
          const short events = links[i].frozen ? POLLRDHUP : POLLIN;
          fds.push_back({links[i].peer, events, 0});
          fds.push_back({links[i].target, events, 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        return;

      std::lock_guard<std::mutex> guard(lock);
      if (fds[0].revents != 0)
        drain_wake();
      if (stopping)
        return;
      if (cuts_done != cuts_asked) {
        // Also those that completed their handshake and were not yet taken.
        accept_new();
        cut_all();
        cuts_done = cuts_asked;
        changed.notify_all();
        continue;
      }
      if (fds[1].revents != 0)
        accept_new();
      // A hold or a cut since the poll: the results are stale.
      if (held || watched_links > links.size())
        continue;
      std::vector<proxy_link> kept;
      for (size_t i = 0; i < watched_links; i++) {
        const pollfd &from_peer = fds[2 + 2 * i];
        const pollfd &from_target = fds[3 + 2 * i];
        bool open = true;
        if (links[i].frozen) {
          // Silent: kept open as it is until either side fails or hangs up.
          if (((from_peer.revents | from_target.revents) & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            close_link(links[i]);
          else
            kept.push_back(links[i]);
          continue;
        }
        if (from_peer.revents != 0)
          open = pass_on(links[i].peer, links[i].target);
        proxy_link &l = links[i];
        const bool watching = l.after_login != 0 && !l.frozen;
        if (open && from_target.revents != 0)
          open = pass_on(l.target, l.peer, watching ? &l.seen : nullptr);
        if (open && watching && l.seen.find(READY_FOR_QUERY) != std::string::npos) {
          l.frozen = l.after_login == 1;
          open = l.after_login == 1;
        }
        if (open)
          kept.push_back(links[i]);
        else
          close_link(links[i]);
      }
      kept.insert(kept.end(), links.begin() + static_cast<long>(watched_links), links.end());
      links.swap(kept);
    }
  }
};

tcp_proxy::tcp_proxy(const std::string &target_host, int target_port) : s_(std::make_unique<state>())
{
  s_->host = target_host;
  s_->target_port = target_port;
  s_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s_->listener < 0 || pipe2(s_->wake, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("tcp_proxy: socket or pipe failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(s_->listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(s_->listener, 64) != 0 ||
      getsockname(s_->listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    throw std::runtime_error("tcp_proxy: cannot listen on loopback");
  s_->port = ntohs(addr.sin_port);
  s_->thread = std::thread([st = s_.get()] { st->run(); });
}

tcp_proxy::~tcp_proxy()
{
  {
    std::lock_guard<std::mutex> guard(s_->lock);
    s_->stopping = true;
  }
  s_->poke();
  s_->thread.join();
  s_->cut_all();
  close(s_->listener);
  close(s_->wake[0]);
  close(s_->wake[1]);
}

int tcp_proxy::port() const { return s_->port; }

void tcp_proxy::hold()
{
  std::lock_guard<std::mutex> guard(s_->lock);
  s_->held = true;
  s_->poke();
}

void tcp_proxy::resume()
{
  std::lock_guard<std::mutex> guard(s_->lock);
  s_->held = false;
  s_->poke();
}

void tcp_proxy::cut()
{
  std::unique_lock<std::mutex> guard(s_->lock);
  const long ticket = ++s_->cuts_asked;
  s_->poke();
  s_->changed.wait(guard, [&] { return s_->cuts_done >= ticket; });
}

int tcp_proxy::connections() const
{
  std::lock_guard<std::mutex> guard(s_->lock);
  return static_cast<int>(s_->links.size());
}

void tcp_proxy::after_login(bool silent)
{
  std::lock_guard<std::mutex> guard(s_->lock);
  s_->after_login = silent ? 1 : 2;
}

void tcp_proxy::after_login_off()
{
  std::lock_guard<std::mutex> guard(s_->lock);
  s_->after_login = 0;
}
