// reliability_util: the log, the recording sender script, worker children and waits shared by the reliability tests.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/misc.h"
#include "log/log.h"
#include "monitor/cycle.h"
#include "monitor/settings.h"
#include "monitor/worker.h"
#include "support/pg_cluster.h"
#include "support/run.h"

namespace reliability {

// The test program's directory: the log file and the sender script's records.
inline std::string work_dir;
inline std::string log_path;

// Closes the log at the end of the program (which removes its semaphore set) and the directory.
class work_environment : public ::testing::Environment {
public:
  void TearDown() override
  {
    merlon_close_log();
    remove_tree(work_dir);
  }
};

// Opens the file sink at the debug level in a private directory, once per program.
inline void open_log()
{
  if (!work_dir.empty())
    return;
  work_dir = make_temp_dir("reliability");
  log_path = work_dir + "/monitor.log";
  write_file(log_path, "");
  CONFIG_FILE = strdup(log_path.c_str());  // the file sink keys its semaphore set on an existing file
  CONFIG_LOG_FILE_SIZE = 0;
  merlon_open_log(LOG_SINK_FILE, LEVEL_DEBUG, log_path.c_str());
  ::testing::AddGlobalTestEnvironment(new work_environment());
}

inline size_t log_mark() { return read_file(log_path).size(); }

inline std::string log_since(size_t mark)
{
  const std::string all = read_file(log_path);
  return mark < all.size() ? all.substr(mark) : std::string();
}

inline int count_of(std::string_view text, std::string_view needle)
{
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    n++;
  return n;
}

// text as an SQL string literal for a session with standard_conforming_strings on.
inline std::string sql_literal(std::string_view text)
{
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

using alert_args = std::vector<std::string>;

// A sender script that appends, for every run, its argument count and each of its
// arguments followed by a NUL byte, so that every argument reads back exactly.
struct recording_script {
  std::string path;
  std::string records;

  explicit recording_script(const std::string &dir)
      : path(dir + "/record.sh"), records(dir + "/alerts")
  {
    write_file(path, "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> '" + records + "'\n", 0755);
    clear();
  }

  void clear() const { write_file(records, "", 0666); }

  // The runs so far, each as its list of arguments.
  std::vector<alert_args> runs() const
  {
    std::vector<std::string> fields;
    const std::string raw = read_file(records);
    size_t from = 0;
    for (size_t nul = raw.find('\0'); nul != std::string::npos; nul = raw.find('\0', from)) {
      fields.push_back(raw.substr(from, nul - from));
      from = nul + 1;
    }
    std::vector<alert_args> out;
    for (size_t i = 0; i < fields.size();) {
      const size_t n = static_cast<size_t>(atoi(fields[i].c_str()));
      if (i + 1 + n > fields.size())
        break;  // a run still writing
      out.emplace_back(fields.begin() + static_cast<long>(i) + 1, fields.begin() + static_cast<long>(i + 1 + n));
      i += 1 + n;
    }
    return out;
  }
};

inline bool wait_until(const std::function<bool()> &condition, int timeout_sec)
{
  for (int waited_ms = 0; waited_ms < timeout_sec * 1000; waited_ms += 50) {
    if (condition())
      return true;
    usleep(50000);
  }
  return condition();
}

// Runs the worker entry in a child process, after setup; the child inherits the
// settings and the open log. It never returns on its own.
inline pid_t start_worker(const std::function<void()> &setup)
{
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    setup();
    auto *args = static_cast<worker_args *>(mrl_malloc(nullptr, sizeof(worker_args)));
    args->worker_num = 0;
    args->args = nullptr;
    monitor_thread(args);
  }
  return pid;
}

// True while pid has not ended.
inline bool running(pid_t pid)
{
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

inline void stop_worker(pid_t pid)
{
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

// Seconds since the epoch of a local time.
inline time_t local_instant(int year, int month, int day, int hour, int minute, int second)
{
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace reliability
