// files: whole-file writes: the atomic replacement of a file and the writing of a whole buffer.
#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Writes buffers and files whole: mrl_replace_file fills a temporary file through mrl_write_all,
// syncs it and renames it over the target, so whoever opens the path finds the old text or the
// new, not a part.
int mrl_write_all(int fd, std::string_view data)
{
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return -1;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int mrl_replace_file(const char *path, std::string_view text, mode_t mode)
{
  const std::string target = path;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Kept in the target's directory because rename cannot cross filesystems.
  std::string temp = dir + (dir == "/" ? "." : "/.") + base + ".XXXXXX";

  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return -1;
  int ret = fchmod(fd, mode) == 0 && mrl_write_all(fd, text) == 0 && fsync(fd) == 0 ? 0 : -1;
  if (close(fd) != 0)
    ret = -1;
  if (ret == 0 && rename(temp.c_str(), target.c_str()) != 0)
    ret = -1;
  if (ret != 0) {
    // unlink may overwrite the errno meant for the caller.
    const int err = errno;
    unlink(temp.c_str());
    errno = err;
    return -1;
  }
  // Syncing the directory makes the rename itself durable; failure here is not reported, as the
  // new file is already in place.
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    fsync(dirfd);
    close(dirfd);
  }
  return 0;
}
