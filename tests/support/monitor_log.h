// monitor_log: sends the log of a test program to a private file and reads back what was written.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "settings/settings.h"
#include "support/run.h"

inline std::string monitor_log_path;

// Closes the log at the end of the test program and removes the file.
class monitor_log_environment : public ::testing::Environment {
public:
  explicit monitor_log_environment(std::string dir) : dir_(std::move(dir)) {}
  void TearDown() override
  {
    merlon_close_log();
    remove_tree(dir_);
  }

private:
  std::string dir_;
};

// Opens the file sink at the debug level once per test program; later calls do nothing.
inline void monitor_log_open()
{
  if (!monitor_log_path.empty())
    return;
  const std::string dir = make_temp_dir("monitor-log");
  monitor_log_path = dir + "/monitor.log";
  write_file(monitor_log_path, "");
  // A configuration file, as the program always has one.
  CONFIG_FILE = strdup(monitor_log_path.c_str());
  CONFIG_LOG_FILE_SIZE = 0;
  merlon_open_log(LOG_SINK_FILE, LEVEL_DEBUG, monitor_log_path.c_str());
  ::testing::AddGlobalTestEnvironment(new monitor_log_environment(dir));
}

// The current end of the log; pass it to monitor_log_since.
inline size_t monitor_log_mark()
{
  return read_file(monitor_log_path).size();
}

// Everything the log received after mark.
inline std::string monitor_log_since(size_t mark)
{
  const std::string all = read_file(monitor_log_path);
  return mark < all.size() ? all.substr(mark) : std::string();
}

// How many times needle occurs in text.
inline int count_of(std::string_view text, std::string_view needle)
{
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    n++;
  return n;
}

// The statements the log shows after mark, in order ("query [txnlev:0] [<sql>]" lines).
inline std::vector<std::string> monitor_statements_since(size_t mark)
{
  const std::string log = monitor_log_since(mark);
  const std::string head = "query [txnlev:0] [";
  std::vector<std::string> out;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t from = at + head.size();
    out.push_back(log.substr(from, log.find("]\n", from) - from));
  }
  return out;
}
