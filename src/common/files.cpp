// files: whole-file writes: the atomic replacement of a file and the writing of a whole buffer.
#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A path as its directory and its last component.
struct split_path {
  std::string dir;
  std::string base;
};

}  // namespace

static split_path split(const std::string &target)
{
  const size_t slash = target.rfind('/');
  return {slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash),
          slash == std::string::npos ? target : target.substr(slash + 1)};
}

// True for the name of a temporary file of base: ".<base>." and six letters or digits,
// as mkostemp makes them.
static bool temporary_of(std::string_view name, std::string_view base)
{
  if (name.size() != base.size() + 8 || name[0] != '.' || name.substr(1, base.size()) != base ||
      name[base.size() + 1] != '.')
    return false;
  for (char c : name.substr(base.size() + 2))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

int mrl_replace_file_leftovers(const char *path)
{
  const split_path p = split(path);
  DIR *dir = opendir(p.dir.c_str());
  if (dir == nullptr)
    return 0;
  int removed = 0;
  while (const dirent *entry = readdir(dir)) {
    if (!temporary_of(entry->d_name, p.base))
      continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        unlinkat(dirfd(dir), entry->d_name, 0) == 0)
      removed++;
  }
  closedir(dir);
  return removed;
}

// The paths whose leftovers are gone in this process. A replacement waits here until
// its path's leftovers are removed, so that none of its own temporary files (or
// another thread's) is taken for one.
static std::mutex cleaned_lock;
static std::set<std::string> cleaned;

static void remove_leftovers_once(const std::string &target)
{
  std::lock_guard<std::mutex> guard(cleaned_lock);
  if (cleaned.insert(target).second)
    mrl_replace_file_leftovers(target.c_str());
}

int mrl_replace_file(const char *path, std::string_view text, mode_t mode)
{
  const std::string target = path;
  remove_leftovers_once(target);
  const auto [dir, base] = split(target);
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
    const int err = errno;
    unlink(temp.c_str());
    errno = err;
    return -1;
  }
  const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    fsync(dirfd);
    close(dirfd);
  }
  return 0;
}
