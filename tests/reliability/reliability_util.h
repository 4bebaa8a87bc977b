// reliability_util: the recording sender script, worker children and waits shared by the reliability tests.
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

// The log of the test program (monitor_log_open, monitor_log_mark, monitor_log_since,
// count_of), sql_literal and local_instant.
#include "monitor/monitor_db.h"

namespace reliability {

using alert_args = std::vector<std::string>;

// Schedule S1 in force starts its jobnets at every minute of every day that calendar
// CAL1 lists; the caller adds the jobnets, the owners and the days.
inline const char *const EVERY_MINUTE_SQL = R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S1', 'v1', 1);
INSERT INTO qo_schedule_detail_table
  SELECT 'S1', 'v1', lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'CAL1'
  FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_jobnet_control_table VALUES ('JN1', 'v1', 1, 'admin'), ('JN2', 'v1', 1, 'admin');
)sql";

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

}  // namespace reliability
