// reliability_util: the recording sender script, worker children and waits shared by the reliability tests.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/idle.h"
#include "common/misc.h"
#include "log/log.h"
#include "daemon/cycle.h"
#include "db/db.h"
#include "settings/settings.h"
#include "daemon/worker.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/wait.h"

// The log of the test program (monitor_log_open, monitor_log_mark, monitor_log_since,
// count_of), sql_literal and local_instant.
#include "support/monitor_db.h"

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

// After EVERY_MINUTE_SQL: S1 starts JN1 (never loaded) and JN2 (loaded every minute)
// at every minute of 15 January 2024; JN3 has a run at every minute that never
// starts, JN2 and JN4 runs that start.
inline const char *const FAULTS_SQL = R"sql(
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1'), ('S1', 'v1', 'JN2');
INSERT INTO qo_run_jobnet_summary_table (jobnet_id, schedule_id, scheduled_time, start_time)
  SELECT j, 'S1', to_char(timestamp '2024-01-15 06:00' + m * interval '1 minute', 'YYYYMMDDHH24MI'),
         CASE WHEN j = 'JN3' THEN '0'
              ELSE to_char(timestamp '2024-01-15 06:00:10' + m * interval '1 minute', 'YYYYMMDDHH24MISS') END
  FROM generate_series(0, 1079) m, (VALUES ('JN2'), ('JN3'), ('JN4')) AS jobs(j);
)sql";

inline constexpr int64_t NS = 1000000000;

// A test program's database db on the suite's cluster, in a zone with clock changes,
// the program's log open, and the connection retried every second; sql loads it.
inline void cluster_set_up(const std::string &db, const std::string &sql)
{
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  monitor_log_open();
  pg_create_db(db);
  if (!sql.empty())
    pg_psql(db, sql);
  mrl_db_retry_wait = 1;
}

// The settings of a worker on the fast clock: a cycle a second, no shift, an hour
// of catch-up, no state file, statements bounded by db_timeout seconds.
inline void fast_worker_settings(int db_timeout)
{
  CONFIG_QOMONITOR_INTERVAL = 1;
  CONFIG_LOAD_SHIFT_TIME = 0;
  CONFIG_RUN_SHIFT_TIME = 0;
  CONFIG_CATCH_UP_TIME = 60;
  CONFIG_STATE_FILE = nullptr;
  CONFIG_DB_TIMEOUT = db_timeout;
  CONFIG_SENDER_TIMEOUT = 60;
}

// The worker's wall clock: 10:00:30 at its start, then a minute for every real second.
inline int64_t clock_start_ns = 0;
inline time_t fast_wall()
{
  return local_instant(2024, 1, 15, 10, 0, 30) + static_cast<time_t>((mrl_monotonic_ns() - clock_start_ns) * 60 / NS);
}

// A sender script that appends, for every run, its argument count and each of its
// arguments followed by a NUL byte, so that every argument reads back exactly.
struct recording_script {
  std::string path;
  std::string records;

  explicit recording_script(const std::string &dir)
      : path(dir + "/record.sh"), records(dir + "/alerts")
  {
    write_file(path, "#!/bin/sh\n" + record_line(), 0755);
    clear();
  }

  // Makes the script's first run do command (a sleep, say) before it records.
  void first_run_does(const std::string &command) const
  {
    const std::string flag = path + ".first";
    write_file(flag, "");
    write_file(path, "#!/bin/sh\nif [ -e '" + flag + "' ]; then rm -f '" + flag + "'; " + command + "; fi\n" + record_line(),
               0755);
  }

  std::string record_line() const { return "printf '%s\\0' \"$#\" \"$@\" >> '" + records + "'\n"; }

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

// What the alerts of a run say about the minutes: how often each minute was alerted
// for each jobnet and alert.
struct tally {
  std::map<std::string, std::map<std::string, int>> minutes;  // "1 JN1" -> minute -> count
  int other = 0;                                              // alerts that no minute owes

  explicit tally(const std::vector<alert_args> &runs)
  {
    for (const alert_args &a : runs) {
      if (a.size() != 7 || a[2] != "S1" || a[1] != "CAL1")
        other++;
      else if (a[0] == "1" && a[3] == "JN1" && a[6].empty())
        minutes["1 JN1"][a[5]]++;
      else if (a[0] == "2" && a[3] == "JN3" && a[6] == "0")
        minutes["2 JN3"][a[5]]++;
      else if (a[0] == "2" && a[3] == "JN5" && a[4] == "admin" && a[6] != "0" && !a[6].empty())
        minutes["2 JN5"][a[5]]++;  // started after its deadline, with the owner shown
      else
        other++;
    }
  }

  // Empty when the alerts of key cover every minute from the first one owed
  // ("2024/01/15 10:59") to the last one alerted exactly once; else what is wrong.
  std::string gaps(const std::string &key, const std::string &first_owed) const
  {
    const auto found = minutes.find(key);
    if (found == minutes.end())
      return key + ": no alert";
    const std::map<std::string, int> &seen = found->second;
    std::string wrong;
    if (seen.begin()->first != first_owed)
      wrong += " first " + seen.begin()->first;
    struct tm tm {};
    strptime(first_owed.c_str(), "%Y/%m/%d %H:%M", &tm);
    tm.tm_isdst = -1;
    for (time_t t = mktime(&tm);; t += 60) {
      struct tm at;
      localtime_r(&t, &at);
      char text[20];
      strftime(text, sizeof(text), "%Y/%m/%d %H:%M", &at);
      if (text > seen.rbegin()->first)
        break;
      const auto count = seen.find(text);
      if (count == seen.end())
        wrong += std::string(" lost ") + text;
      else if (count->second != 1)
        wrong += std::string(" ") + std::to_string(count->second) + "x " + text;
    }
    return wrong.empty() ? "" : key + ":" + wrong;
  }

  // How many minutes of key were alerted.
  size_t count(const std::string &key) const
  {
    const auto found = minutes.find(key);
    return found == minutes.end() ? 0 : found->second.size();
  }
};

// What a worker is configured to take for n cycles: n intervals, and a connection
// bounded by DBTimeout before them; the bound of a wait_for on them.
inline double worker_cycles(int n)
{
  return n * CONFIG_QOMONITOR_INTERVAL + CONFIG_DB_TIMEOUT;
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

// In a child: becomes the built program in the foreground with configuration conf,
// its standard streams on /dev/null; never returns.
[[noreturn]] inline void exec_program(const std::string &conf)
{
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  execl(QORV_BINARY, QORV_BINARY, "-f", "-c", conf.c_str(), static_cast<char *>(nullptr));
  _exit(127);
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

// Starts the built program in the foreground with configuration file conf, its
// standard streams on /dev/null; with own_group in a process group of its own, so
// that a kill of the group also ends the scripts it runs.
inline pid_t start_program(const std::string &conf, bool own_group = false)
{
  const pid_t pid = fork();
  if (pid == 0) {
    if (own_group)
      setpgid(0, 0);
    exec_program(conf);
  }
  if (own_group)
    setpgid(pid, pid);
  return pid;
}

// Stops the program started by start_program (SIGTERM) and waits for its end; 0 afterwards.
inline void stop_program(pid_t &pid)
{
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  pid = 0;
}

// Local time of t in the job tables' digit form, cut to len digits.
inline std::string digits(time_t t, size_t len)
{
  struct tm tm;
  localtime_r(&t, &tm);
  char text[16];
  strftime(text, sizeof(text), "%Y%m%d%H%M%S", &tm);
  return std::string(text, len);
}

// Rows of CAL1's version c1 for the local dates of yesterday, today and tomorrow.
inline std::string calendar_rows_around_today()
{
  std::string list;
  for (int day = -1; day <= 1; day++) {
    const time_t t = time(nullptr) + day * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[16];
    strftime(text, sizeof(text), "%Y%m%d", &tm);
    list += (list.empty() ? "" : ", ") + std::string("('CAL1', 'c1', ") + text + ")";
  }
  return list;
}

// The configuration line that makes the built program, run as root, switch to
// nobody, after giving dir to that account so that it reaches its files there;
// "" for an ordinary account.
inline std::string program_account_line(const std::string &dir)
{
  if (geteuid() != 0)
    return "";
  const passwd *pw = getpwnam("nobody");
  EXPECT_NE(pw, nullptr) << "the account nobody is needed";
  if (pw == nullptr)
    return "";
  EXPECT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
  return "QoExecutionUser=nobody\n";
}

}  // namespace reliability
