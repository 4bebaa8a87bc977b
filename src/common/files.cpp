// files: whole-file writes: the atomic replacement of a file, one made ready for a signal handler, and the writing of a whole buffer.
#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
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

// The end of a replacement whose text went to fd, the temporary file temp: flushed,
// closed and renamed over target, then the directory flushed; on any failure, or
// without written, fd closed and temp removed. 0, or -1 with errno. Plain system calls
// only, for the handler's replacement too.
static int finish(int fd, const char *temp, const char *target, const char *dir, bool written)
{
  int ret = written && fsync(fd) == 0 ? 0 : -1;
  int err = errno;
  if (close(fd) != 0 && ret == 0) {
    ret = -1;
    err = errno;
  }
  if (ret == 0 && rename(temp, target) != 0) {
    ret = -1;
    err = errno;
  }
  if (ret != 0) {
    unlink(temp);
    errno = err;
    return -1;
  }
  const int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    fsync(dirfd);
    close(dirfd);
  }
  return 0;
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
  const bool written = fchmod(fd, mode) == 0 && mrl_write_all(fd, text) == 0;
  return finish(fd, temp.c_str(), target.c_str(), dir.c_str(), written);
}

bool mrl_replace_plan_make(mrl_replace_plan &plan, const char *path, mode_t mode)
{
  plan.ready = false;
  const auto [dir, base] = split(path);
  const std::string temp = dir + (dir == "/" ? "." : "/.") + base + ".atstop";
  if (strlen(path) >= sizeof(plan.path) || temp.size() >= sizeof(plan.temp) || dir.size() >= sizeof(plan.dir))
    return false;
  snprintf(plan.path, sizeof(plan.path), "%s", path);
  snprintf(plan.temp, sizeof(plan.temp), "%s", temp.c_str());
  snprintf(plan.dir, sizeof(plan.dir), "%s", dir.c_str());
  plan.mode = mode;
  plan.ready = true;
  return true;
}

int mrl_replace_plan_open(const mrl_replace_plan &plan)
{
  if (!plan.ready) {
    errno = EINVAL;
    return -1;
  }
  // Whatever has the name (a file of an earlier stop) goes first: the new one is made,
  // never opened, so no link planted under the name is written through.
  unlink(plan.temp);
  const int fd = open(plan.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  if (fchmod(fd, plan.mode) != 0) {
    const int err = errno;
    close(fd);
    unlink(plan.temp);
    errno = err;
    return -1;
  }
  return fd;
}

int mrl_replace_plan_finish(const mrl_replace_plan &plan, int fd, bool written)
{
  return finish(fd, plan.temp, plan.path, plan.dir, written);
}
