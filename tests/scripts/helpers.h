// helpers of the script tests: the lines of installed text files, the value of a key line, a file's mode, a tool.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The rest of the first line of text that starts with prefix ("" when none).
inline std::string line_after(const std::string &text, const std::string &prefix)
{
  for (const auto &line : lines_of(text))
    if (line.rfind(prefix, 0) == 0)
      return line.substr(prefix.size());
  return "";
}

// The permission bits of path (-1 when it cannot be read).
inline int mode_of(const std::string &path)
{
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The path of a tool on the usual paths ("" when none has it).
inline std::string found_tool(const char *name)
{
  for (const char *dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0)
      return path;
  }
  return "";
}
