// files: whole-file writes: the atomic replacement of a file, one made ready for a signal handler, and the writing of a whole buffer.
#pragma once

#include <climits>
#include <string_view>
#include <sys/types.h>

// Writes all of data to fd, going on after interruptions; 0, or -1 with errno. Plain
// system calls only.
int mrl_write_all(int fd, std::string_view data);

// Replaces the file at path with text: a new file in the same directory (a hidden
// name, ".<name>.XXXXXX", that no collector of "*.prom" or "*.state" files takes),
// of the given mode, flushed to disk, renamed over the old one, and the directory
// flushed; a reader finds the old text or the new one, never a part. 0, or -1 with
// errno (the temporary file removed). The first call for a path in a process first
// removes what an interrupted replacement of it left behind (the same hidden names).
int mrl_replace_file(const char *path, std::string_view text, mode_t mode);

// Removes the temporary files that replacements of path cut short (a crash, a power
// loss, a stop) left in its directory; the number removed. mrl_replace_file calls it
// itself; a caller that reads path at its start calls it then.
int mrl_replace_file_leftovers(const char *path);

// A replacement of one path made ready beforehand, for a signal handler: every name
// fixed, the temporary one ".<name>.atstop" (one of the hidden names that
// mrl_replace_file_leftovers takes for a leftover), nothing left to allocate.
struct mrl_replace_plan {
  char path[PATH_MAX] = "";
  char temp[PATH_MAX] = "";
  char dir[PATH_MAX] = "";
  mode_t mode = 0;
  bool ready = false;
};
// Makes plan ready for path; false (and plan not ready) when a name does not fit.
bool mrl_replace_plan_make(mrl_replace_plan &plan, const char *path, mode_t mode);
// Creates the plan's temporary file anew, empty, of its mode; its descriptor, or -1
// with errno. Plain system calls only.
int mrl_replace_plan_open(const mrl_replace_plan &plan);
// With written, flushes and closes fd, renames the temporary file over the path and
// flushes the directory; 0, or -1 with errno. Without written, or when a step fails,
// closes fd and removes the temporary file (-1). Plain system calls only.
int mrl_replace_plan_finish(const mrl_replace_plan &plan, int fd, bool written);
