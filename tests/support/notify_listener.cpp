// notify_listener: a stand-in for the service manager's notification socket, bound by the test itself.
#include "support/notify_listener.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Binds a Unix datagram socket under the caller's name and hands out what arrives one datagram at
// a time, each with the process id the kernel attached. Credentials are switched on before bind,
// so no datagram can be queued without them. The destructor closes the socket and removes a path
// name from the file system.
notify_listener::notify_listener(const std::string &name) : name_(name)
{
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() < 2 || name.size() > sizeof(addr.sun_path) || (name[0] != '/' && name[0] != '@'))
    throw std::runtime_error("not a socket name: " + name);
  memcpy(addr.sun_path, name.data(), name.size());
  // A leading zero byte selects the abstract namespace. The length given to bind counts the name
  // exactly: "@abc" binds four bytes, and a terminator counted in would become part of the name.
  if (name[0] == '@')
    addr.sun_path[0] = '\0';
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd_ == -1 || setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr *>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0)
    throw std::runtime_error("cannot bind " + name + ": " + strerror(errno));
  // Sending to a path socket needs write permission on it, which the umask may have removed.
  if (name[0] == '/')
    chmod(name.c_str(), 0666);
}

notify_listener::~notify_listener()
{
  if (fd_ != -1)
    close(fd_);
  if (name_[0] == '/')
    unlink(name_.c_str());
}

bool notify_listener::next(notify_message *message, int timeout_ms)
{
  pollfd p{fd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, timeout_ms)) == -1 && errno == EINTR) {
  }
  if (ready <= 0)
    return false;

  char data[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, sizeof(data)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t got = recvmsg(fd_, &msg, 0);
  if (got < 0)
    return false;
  message->text.assign(data, static_cast<size_t>(got));
  message->pid = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      // Copied out because CMSG_DATA does not promise alignment for ucred.
      memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      message->pid = cred.pid;
    }
  }
  return true;
}
