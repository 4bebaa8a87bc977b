// syslog_listener: a stand-in system log for tests, a Unix datagram socket bound at /dev/log.
#include "support/syslog_listener.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

static constexpr char SOCKET_PATH[] = "/dev/log";
// Held while a test program listens, so that programs run in parallel take turns.
static constexpr char TURN_LOCK_PATH[] = "/tmp/qorv_test_syslog_listener.lock";
static constexpr int TURN_WAIT_SECONDS = 240;
// Large enough for the longest datagram the log sends (65 535 bytes and the header).
static constexpr size_t DATAGRAM_MAX = 256 * 1024;

static int listen_fd = -1;
static int turn_fd = -1;
static std::thread reader;
static std::mutex received_mutex;
static std::condition_variable received_cv;
static std::vector<std::string> received;
static bool stopping = false;

static sockaddr_un socket_address()
{
  sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, SOCKET_PATH, sizeof(SOCKET_PATH));
  return addr;
}

static bool take_turn()
{
  // Shared by the accounts that run tests: opened without O_CREAT when it exists (a sticky
  // /tmp may refuse O_CREAT on another account's file), read-only (enough for flock).
  turn_fd = open(TURN_LOCK_PATH, O_RDONLY | O_CLOEXEC);
  if (turn_fd == -1 && errno == ENOENT) {
    turn_fd = open(TURN_LOCK_PATH, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (turn_fd != -1)
      fchmod(turn_fd, 0666);
  }
  if (turn_fd == -1)
    return false;
  for (int i = 0; i < TURN_WAIT_SECONDS * 10; i++) {
    if (flock(turn_fd, LOCK_EX | LOCK_NB) == 0)
      return true;
    usleep(100 * 1000);
  }
  close(turn_fd);
  turn_fd = -1;
  return false;
}

static void give_up_turn()
{
  if (turn_fd != -1)
    close(turn_fd);
  turn_fd = -1;
}

// True when a socket at /dev/log answers: a real system log, not one left by a test
// program that ended without removing it.
static bool someone_listens()
{
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s == -1)
    return true;
  sockaddr_un addr = socket_address();
  bool answers = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 || errno != ECONNREFUSED;
  close(s);
  return answers;
}

static void read_datagrams()
{
  std::vector<char> buf(DATAGRAM_MAX);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(received_mutex);
      if (stopping)
        return;
    }
    pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0)
      continue;
    ssize_t n = recv(listen_fd, buf.data(), buf.size(), 0);
    if (n < 0)
      continue;
    std::lock_guard<std::mutex> guard(received_mutex);
    received.emplace_back(buf.data(), static_cast<size_t>(n));
    received_cv.notify_all();
  }
}

std::string syslog_listener_start()
{
  if (listen_fd != -1)
    return "";
  if (!take_turn())
    return std::string("cannot take the turn lock ") + TURN_LOCK_PATH + " for /dev/log";

  struct stat st;
  if (lstat(SOCKET_PATH, &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || someone_listens()) {
      give_up_turn();
      return "/dev/log exists and belongs to this machine's system log; these tests need a machine without one";
    }
    unlink(SOCKET_PATH);
  }

  listen_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socket_address();
  if (listen_fd == -1 || bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    std::string why = std::string("cannot bind /dev/log: ") + strerror(errno);
    if (listen_fd != -1)
      close(listen_fd);
    listen_fd = -1;
    give_up_turn();
    return why;
  }
  chmod(SOCKET_PATH, 0666);

  {
    std::lock_guard<std::mutex> guard(received_mutex);
    received.clear();
    stopping = false;
  }
  reader = std::thread(read_datagrams);
  return "";
}

std::vector<std::string> syslog_listener_take(int wait_ms, size_t count)
{
  std::unique_lock<std::mutex> lock(received_mutex);
  received_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                       [count] { return count > 0 && received.size() >= count; });
  std::vector<std::string> out;
  out.swap(received);
  return out;
}

void syslog_listener_stop()
{
  if (listen_fd == -1)
    return;
  {
    std::lock_guard<std::mutex> guard(received_mutex);
    stopping = true;
  }
  reader.join();
  close(listen_fd);
  listen_fd = -1;
  unlink(SOCKET_PATH);
  give_up_turn();
}
