// notify: the service manager's notification socket (NOTIFY_SOCKET): readiness, the status line and the watchdog's pings.
#include "service/notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/cfg.h"
#include "common/idle.h"
#include "common/misc.h"
#include "log/log.h"

// The datagram protocol is a handful of lines: an AF_UNIX datagram socket, the
// address from NOTIFY_SOCKET (a path, or "@name" for the abstract namespace) and
// one datagram of assignments per message. It needs no library of its own.

static sockaddr_un notify_address;
static socklen_t notify_address_len = 0;  // 0: no socket named
static int notify_fd = -1;
static int64_t watchdog_ns = 0;            // 0: no watchdog
static int64_t last_ping_ns = INT64_MIN;

// The address NOTIFY_SOCKET names; false for a form this module does not speak.
static bool notify_parse_address(const char *name)
{
  const size_t len = strlen(name);
  if ((name[0] != '/' && name[0] != '@') || len < 2 || len > sizeof(notify_address.sun_path))
    return false;
  notify_address = sockaddr_un{};
  notify_address.sun_family = AF_UNIX;
  memcpy(notify_address.sun_path, name, len);
  if (name[0] == '@')
    notify_address.sun_path[0] = '\0';  // abstract: the length, not a terminator, ends the name
  notify_address_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  return true;
}

void mrl_notify_init()
{
  const char *socket_name = getenv("NOTIFY_SOCKET");
  if (socket_name != nullptr && !notify_parse_address(socket_name))
    mrl_error("NOTIFY_SOCKET [%s] is neither an absolute path nor an abstract name: not notifying", socket_name);

  // The watchdog is this process's when WATCHDOG_PID is absent or names it.
  const char *usec = getenv("WATCHDOG_USEC");
  const char *pid = getenv("WATCHDOG_PID");
  uint64_t period_us = 0;
  uint64_t for_pid = 0;
  const bool ours = pid == nullptr || (is_uint64_n(pid, strlen(pid), &for_pid) == 0 &&
                                       for_pid == static_cast<uint64_t>(getpid()));
  if (notify_address_len != 0 && usec != nullptr && ours && is_uint64_n(usec, strlen(usec), &period_us) == 0 &&
      period_us > 0 && period_us < static_cast<uint64_t>(INT64_MAX / 1000))
    watchdog_ns = static_cast<int64_t>(period_us) * 1000;

  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

int mrl_notify(const char *state)
{
  if (notify_address_len == 0)
    return -1;
  if (notify_fd == -1) {
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_fd == -1) {
      merlon_log(LEVEL_DEBUG, "cannot open a socket for the service manager: %s", strerror_from_system());
      return -1;
    }
  }
  const ssize_t sent = sendto(notify_fd, state, strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr *>(&notify_address), notify_address_len);
  if (sent == -1) {
    merlon_log(LEVEL_DEBUG, "cannot notify the service manager: %s", strerror_from_system());
    return -1;
  }
  return 0;
}

void mrl_notify_watchdog()
{
  if (watchdog_ns == 0)
    return;
  const int64_t now = mrl_monotonic_ns();
  if (last_ping_ns != INT64_MIN && now - last_ping_ns < watchdog_ns / 4)
    return;
  last_ping_ns = now;
  mrl_notify("WATCHDOG=1");
}
