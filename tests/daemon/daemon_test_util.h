// daemon_test_util: helpers shared by the daemon's test programs.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// The process holding a write lock on path, 0 when nobody does, -1 when path cannot be opened.
inline pid_t write_lock_holder(const std::string &path)
{
  int fd = open(path.c_str(), O_RDONLY);
  if (fd == -1)
    return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fcntl(fd, F_GETLK, &fl);
  close(fd);
  return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
}
