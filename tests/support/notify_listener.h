// notify_listener: a stand-in for the service manager's notification socket, bound by the test itself.
#pragma once

#include <string>
#include <sys/types.h>

struct notify_message {
  std::string text;  // the datagram as sent ("READY=1", "STATUS=...")
  pid_t pid = 0;     // the sending process, as the kernel tells it
};

// A Unix datagram socket that receives what a program sends to NOTIFY_SOCKET, with
// the sender's process id.
class notify_listener {
public:
  // Binds name: an absolute path (made writable for every account) or "@name" for
  // the abstract namespace. Throws when that fails.
  explicit notify_listener(const std::string &name);
  ~notify_listener();
  notify_listener(const notify_listener &) = delete;
  notify_listener &operator=(const notify_listener &) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string &name() const { return name_; }
  // The next message, waiting at most timeout_ms; false when none came.
  bool next(notify_message *message, int timeout_ms);

private:
  std::string name_;
  int fd_ = -1;
};
