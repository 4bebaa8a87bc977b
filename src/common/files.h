// files: whole-file writes: the atomic replacement of a file and the writing of a whole buffer.
#pragma once

#include <string_view>
#include <sys/types.h>

// Writes all of data to fd, going on after interruptions; 0, or -1 with errno.
int mrl_write_all(int fd, std::string_view data);

// Replaces the file at path with text: a new file in the same directory (a hidden
// name, ".<name>.XXXXXX", that no collector of "*.prom" or "*.state" files takes),
// of the given mode, flushed to disk, renamed over the old one, and the directory
// flushed; a reader finds the old text or the new one, never a part. 0, or -1 with
// errno (the temporary file removed). The first call for a path in a process first
// removes what an interrupted replacement of it left behind (the same hidden names).
int mrl_replace_file(const char *path, std::string_view text, mode_t mode);

// Removes the temporary files that replacements of path cut short (a crash, a power
// loss) left in its directory; the number removed. mrl_replace_file calls it itself.
int mrl_replace_file_leftovers(const char *path);
