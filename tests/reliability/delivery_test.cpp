// The outbox and its delivery under a running worker: a receiver that refuses and
// comes back, a worker killed meanwhile, a storm, a script that hangs, the system log
// as the sink; every finding of the test's minutes counted (expected, delivered,
// duplicated, false), a finding counting as delivered only once a call for it
// succeeded. The worker runs on a wall clock sixty times as fast as the real one, and
// delivery's seconds (back-off, QoSenderRetryTime) are cut to a sixtieth to match.
// The built program keeps its outbox across a SIGKILL of both its processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "alerts/delivery.h"
#include "alerts/outbox.h"
#include "alerts/record.h"
#include "alerts/sender.h"
#include "reliability_util.h"
#include "service/notify.h"
#include "service/status.h"
#include "support/alertmanager.h"
#include "support/notify_listener.h"
#include "support/syslog_listener.h"
#include "support/wait.h"

namespace {

using namespace reliability;

const std::string DB = "rel_delivery";

// The minute of worker time, in milliseconds of real time: delivery's second.
constexpr int SECOND_MS = 17;

// Seconds of real time that s seconds of delivery's clock (back-off, QoSenderRetryTime) last now.
double delivery_sec(double s)
{
  return s * qo_outbox_second_ms / 1000.0;
}
// The back-off's longest step, 60 seconds of delivery's clock, in real seconds.
double longest_backoff_sec()
{
  return delivery_sec(60);
}

// The built program's own settings, as its tests configure them: a cycle a minute,
// and the 5 seconds a stopped call's group gets between SIGTERM and SIGKILL.
constexpr int PROGRAM_INTERVAL = 60;
constexpr int PROGRAM_KILL_WAIT = 5;

// A receiver script: refuses (status 3, a line on its output) while the file refuse
// exists, else records its arguments as one tab-separated line and succeeds. One
// printf of one short line, so that calls at once do not mix their records.
struct receiver {
  std::string dir;
  std::string path;
  std::string records;
  std::string refuse;

  explicit receiver(const std::string &d, const std::string &before = "")
      : dir(d), path(d + "/receiver.sh"), records(d + "/delivered"), refuse(d + "/refuse")
  {
    write_file(records, "", 0666);
    write_file(path,
               "#!/bin/sh\n" + before + "[ -e '" + refuse + "' ] && { echo \"refused $4\"; exit 3; }\n" +
                   "printf '%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\n' \"$@\" >> '" + records + "'\n",
               0755);
  }
  // Ends the calls of this script still running after their worker was killed
  // (each runs in a process group of its own and outlives it), as the death of the
  // worker's host would, and waits until none is left: a call of the killed worker
  // must not reach the receiver once it takes calls again.
  void end_orphaned_calls() const
  {
    const bool ended = wait_for(0, [&] {
      bool left = false;
      if (DIR *proc = opendir("/proc")) {
        while (const dirent *e = readdir(proc)) {
          const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
          if (pid <= 0)
            continue;
          std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
          std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
          if (cmdline.find(path) != std::string::npos && kill(pid, SIGKILL) == 0)
            left = true;
        }
        closedir(proc);
      }
      return !left;
    });
    EXPECT_TRUE(ended) << "calls of " << path << " are still running";
  }
  void refusing(bool on) const
  {
    if (on)
      write_file(refuse, "");
    else
      unlink(refuse.c_str());
  }
  // The delivered calls, each as its seven arguments (a line of another shape as it is).
  std::vector<alert_args> delivered() const
  {
    std::vector<alert_args> out;
    const std::string text = read_file(records);
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      alert_args a;
      const std::string line = text.substr(from, nl - from);
      size_t f = 0;
      for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', f)) {
        a.push_back(line.substr(f, tab - f));
        f = tab + 1;
      }
      a.push_back(line.substr(f));
      out.push_back(a);
      from = nl + 1;
    }
    return out;
  }
};

class Delivery : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    cluster_set_up(DB, std::string(EVERY_MINUTE_SQL) + FAULTS_SQL);
  }

  void SetUp() override
  {
    dir = make_temp_dir("reliability-delivery");
    fast_worker_settings(5);
    CONFIG_SENDER_RETRY_TIME = 3600;
    CONFIG_SENDER_PARALLEL = 4;
    qo_sender_kill_wait = 1;
    qo_outbox_second_ms = SECOND_MS;
    qo_outbox_reset();  // each case starts with an empty outbox and its own counts
    pg_use_db(DB);
  }

  void TearDown() override
  {
    // A case that failed half-way may leave delivery running, with its calls.
    qo_delivery_stop();
    if (worker > 0)
      stop_worker(worker);
    CONFIG_SENDER_SCRIPT = nullptr;
    CONFIG_SENDER_RETRY_TIME = 0;
    CONFIG_SENDER_PARALLEL = 1;
    qo_outbox_second_ms = 1000;
    remove_tree(dir);
  }

  void use(const receiver &r) { CONFIG_SENDER_SCRIPT = const_cast<char *>(r.path.c_str()); }

  // The worker on the fast clock; a restart goes on with the same clock.
  void start(bool restart = false, const std::function<void()> &also = [] {})
  {
    if (!restart)
      clock_start_ns = mrl_monotonic_ns();
    worker = start_worker([also] {
      qo_cycle_clocks.wall = fast_wall;
      also();
    });
    ASSERT_GT(worker, 0);
  }

  // The alerts a log raised: "1 JN1", "2 JN3" -> their minutes as the script gets them.
  using owed_set = std::map<std::string, std::set<std::string>>;
  static owed_set raised_in(const std::string &log)
  {
    owed_set out;
    const std::string code = "[QOMONITOR20000";
    for (size_t at = log.find(code); at != std::string::npos; at = log.find(code, at + 1)) {
      const size_t jobnet = log.find("jobnet_id '", at);
      const size_t jobnet_end = log.find('\'', jobnet + 11);
      const size_t time = log.find("time '", jobnet_end);
      if (time == std::string::npos || time > log.find('\n', at))
        continue;
      const std::string raw = log.substr(time + 6, 12);
      out[std::string(1, log[at + code.size()]) + " " + log.substr(jobnet + 11, jobnet_end - jobnet - 11)].insert(
          raw.substr(0, 4) + "/" + raw.substr(4, 2) + "/" + raw.substr(6, 2) + " " + raw.substr(8, 2) + ":" +
          raw.substr(10, 2));
    }
    return out;
  }
  // True once a call for every alert of owed succeeded.
  static bool delivered_all(const receiver &r, const owed_set &owed)
  {
    const tally t(r.delivered());
    for (const auto &[key, minutes] : owed) {
      const auto found = t.minutes.find(key);
      for (const std::string &minute : minutes)
        if (found == t.minutes.end() || found->second.count(minute) == 0)
          return false;
    }
    return true;
  }
  // Waits until every alert the log raised after mark by now (*owed) is delivered,
  // which the program does within expected_sec.
  static bool all_raised_delivered(const receiver &r, size_t mark, double expected_sec, owed_set *owed)
  {
    *owed = raised_in(monitor_log_since(mark));
    return wait_for(expected_sec, [&] { return delivered_all(r, *owed); });
  }

  // The findings counted: expected (every minute of JN1, alert 1, and of JN3, alert 2,
  // from the first owed on, raised by the checks without a gap), delivered (each of
  // them by a call that succeeded), duplicated (none delivered twice), false (none
  // that no minute owes); at least minutes minutes of JN1.
  static void expect_every_minute_once(const receiver &r, const owed_set &owed, size_t minutes, const std::string &log)
  {
    std::vector<alert_args> expected;
    for (const auto &[key, list] : owed)
      for (const std::string &minute : list)
        expected.push_back({key.substr(0, 1), "CAL1", "S1", key.substr(2), "", minute, key[0] == '2' ? "0" : ""});
    const tally raised(expected);
    EXPECT_EQ(raised.gaps("1 JN1", "2024/01/15 10:59"), "") << "raised\n" << log;
    EXPECT_EQ(raised.gaps("2 JN3", "2024/01/15 09:59"), "") << "raised\n" << log;
    EXPECT_GE(raised.count("1 JN1"), minutes) << log;
    EXPECT_TRUE(delivered_all(r, owed)) << "not delivered\n" << log;
    const tally t(r.delivered());
    for (const auto &[key, seen] : t.minutes)
      for (const auto &[minute, n] : seen)
        EXPECT_EQ(n, 1) << key << " " << minute << " delivered " << n << " times\n" << log;
    EXPECT_EQ(t.other, 0) << "false alerts\n" << log;
  }

  // The minutes of JN1 raised so far, by the log's alert lines.
  static size_t raised(size_t mark)
  {
    return static_cast<size_t>(
        count_of(monitor_log_since(mark), "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1' can not be not loaded"));
  }

  std::string dir;
  pid_t worker = 0;
};

// ---------------------------------------------------------------- outages of the receiver

TEST_F(Delivery, AReceiverThatRefusesForThreeMinutesGetsEveryFindingOnceWhenItReturns)
{
  receiver r(dir);
  use(r);
  const std::string status = dir + "/status.prom";
  // A sample of the status file, 0 when it is not there.
  auto metric = [&status](const std::string &name) {
    const std::string text = read_file(status);
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : atof(text.c_str() + at + name.size() + 2);
  };
  // The service manager's status line, through a socket of the test's own.
  notify_listener manager("@qorv-delivery-" + std::to_string(getpid()));
  const std::string socket_name = manager.name();
  const size_t mark = monitor_log_mark();
  start(false, [status, socket_name] {
    setenv("NOTIFY_SOCKET", socket_name.c_str(), 1);
    mrl_notify_init();
    qo_status_start(status.c_str());
  });
  // JN1's alert comes at every cycle.
  ASSERT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL, [&] { return tally(r.delivered()).count("1 JN1") >= 2; }))
      << monitor_log_since(mark);
  r.refusing(true);
  const size_t raised_before = raised(mark);
  sleep(3);  // three minutes of the worker's clock
  const size_t owed = raised(mark);
  ASSERT_GE(owed, raised_before + 2) << "the checks went on during the outage";
  // The status file shows the outbox filling and the calls failing.
  // The status file is written after every cycle.
  EXPECT_TRUE(wait_for(CONFIG_QOMONITOR_INTERVAL, [&] { return metric("qorv_monitor_outbox_alerts") >= 4; }))
      << read_file(status);
  EXPECT_GE(metric("qorv_monitor_delivery_failures_total"), 4) << read_file(status);
  EXPECT_GE(metric("qorv_monitor_outbox_oldest_age_seconds"), 1) << read_file(status);
  EXPECT_GE(metric("qorv_monitor_alerts_delivered_total"), 2) << read_file(status);
  // The last status line so far: "STATUS=Last cycle ended ... with 2 findings; ...; outbox 9 alerts, oldest 3 s".
  std::string line;
  for (notify_message m; manager.next(&m, 300);)
    line = m.text;
  const size_t outbox_at = line.find("; outbox ");
  ASSERT_NE(outbox_at, std::string::npos) << line;
  EXPECT_GE(atoi(line.c_str() + outbox_at + 9), 4) << line;
  EXPECT_NE(line.find(" alerts, oldest ", outbox_at), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 2), " s") << line;
  r.refusing(false);
  // Back-off is at most 60 of delivery's seconds (a second here): everything raised
  // during the outage is delivered within about a minute of the worker's clock.
  const int64_t back = mrl_monotonic_ns();
  const double within = longest_backoff_sec() + CONFIG_QOMONITOR_INTERVAL;
  owed_set owed_now;
  ASSERT_TRUE(all_raised_delivered(r, mark, within, &owed_now)) << monitor_log_since(mark);
  // Not an hour of the worker's clock, nor ten minutes: a few of its minutes, with
  // the margin of a slow build.
  EXPECT_LT(static_cast<double>(mrl_monotonic_ns() - back) / NS, WAIT_FACTOR * within)
      << "delivered long after the receiver returned";
  // Written just after a cycle: what waits then is that cycle's two alerts, fresh.
  EXPECT_TRUE(wait_for(CONFIG_QOMONITOR_INTERVAL,
                       [&] {
                         return metric("qorv_monitor_outbox_alerts") <= 2 &&
                                metric("qorv_monitor_outbox_oldest_age_seconds") <= 2;
                       }))
      << read_file(status);
  EXPECT_EQ(metric("qorv_monitor_alerts_given_up_total"), 0);
  stop_worker(worker);
  worker = 0;
  const std::string log = monitor_log_since(mark);
  EXPECT_GE(count_of(log, "In qo_sender() can not execute the command: " + r.path), 2) << log;
  EXPECT_EQ(count_of(log, "given up"), 0) << log;
  expect_every_minute_once(r, owed_now, owed, log);
}

TEST_F(Delivery, AWorkerKilledDuringTheOutageDeliversItsOutboxAfterItsRestart)
{
  CONFIG_STATE_FILE = mrl_strdup(nullptr, (dir + "/monitor.state").c_str());
  receiver r(dir);
  use(r);
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL, [&] { return tally(r.delivered()).count("1 JN1") >= 2; }))
      << monitor_log_since(mark);
  r.refusing(true);
  sleep(3);  // three minutes of the worker's clock
  const size_t owed_before_kill = raised(mark);
  stop_worker(worker);  // SIGKILL
  worker = 0;
  const std::string outbox = read_file(dir + "/monitor.state");
  EXPECT_GE(count_of(outbox, "\nalert\t"), 2) << outbox;
  start(true);
  sleep(2);  // still refused after the restart
  r.refusing(false);
  owed_set owed_now;
  ASSERT_TRUE(all_raised_delivered(r, mark, longest_backoff_sec() + 2 * CONFIG_QOMONITOR_INTERVAL, &owed_now))
      << monitor_log_since(mark);
  ASSERT_GE(raised(mark), owed_before_kill + 2);
  stop_worker(worker);
  worker = 0;
  const std::string log = monitor_log_since(mark);
  EXPECT_NE(log.find("[INFO] state file " + dir + "/monitor.state: 0 findings followed, "), std::string::npos) << log;
  expect_every_minute_once(r, owed_now, owed_before_kill + 1, log);
  free(CONFIG_STATE_FILE);
  CONFIG_STATE_FILE = nullptr;
}

// A small file system of its own for the state file, filled up during the outage.
struct small_fs {
  std::string dir;
  bool mounted = false;
  explicit small_fs(const std::string &d) : dir(d)
  {
    mkdir(dir.c_str(), 0755);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~small_fs()
  {
    if (mounted)
      umount2(dir.c_str(), MNT_DETACH);
  }
  // Fills what is left with one file.
  void fill() const
  {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  void free_space() const { unlink((dir + "/filler").c_str()); }
};

TEST_F(Delivery, ARecordThatCannotBeWrittenDuringAnOutageLosesNothingAcrossARestartOnceSpaceReturns)
{
  const small_fs fs(dir + "/small");
  if (!fs.mounted)
    GTEST_SKIP() << "mounting a small file system needs root";
  CONFIG_STATE_FILE = mrl_strdup(nullptr, (fs.dir + "/monitor.state").c_str());
  receiver r(dir);
  use(r);
  r.refusing(true);
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL,
                       [&] { return count_of(read_file(fs.dir + "/monitor.state"), "\nalert\t") >= 2; }))
      << monitor_log_since(mark);
  // The disk fills while the receiver refuses: the record keeps the one before, the
  // cycles go on raising alerts and say so once.
  fs.fill();
  const std::string before = read_file(fs.dir + "/monitor.state");
  const size_t filled = monitor_log_mark();
  ASSERT_TRUE(wait_for(3 * CONFIG_QOMONITOR_INTERVAL, [&] { return raised(filled) >= 3; })) << monitor_log_since(mark);
  const std::string during = monitor_log_since(filled);
  EXPECT_EQ(count_of(during, "[ERROR] cannot write state file " + std::string(CONFIG_STATE_FILE) +
                                 ": [28] No space left on device; it keeps the record before, the alerts stay in memory and "
                                 "the write is tried again at the next cycle\n"),
            1)
      << during;
  EXPECT_EQ(read_file(fs.dir + "/monitor.state"), before);
  stop_worker(worker);
  worker = 0;
  r.end_orphaned_calls();

  // Space returns, the monitor starts again and the receiver takes calls: every
  // finding raised, before the disk filled and while it was full, is delivered once.
  fs.free_space();
  r.refusing(false);
  start(true);
  owed_set owed;
  ASSERT_TRUE(all_raised_delivered(r, mark, 2 * CONFIG_QOMONITOR_INTERVAL, &owed)) << monitor_log_since(mark);
  stop_worker(worker);
  worker = 0;
  expect_every_minute_once(r, owed, 4, monitor_log_since(mark));
  free(CONFIG_STATE_FILE);
  CONFIG_STATE_FILE = nullptr;
}

// ---------------------------------------------------------------- scripts that fail in their own ways

TEST_F(Delivery, AScriptThatHangsForOneAlertHoldsNoOtherBackAndIsRetried)
{
  CONFIG_SENDER_TIMEOUT = 2;
  // The first call hangs until it is ended: of calls made at once, only one can
  // rename the flag away.
  const std::string flag = dir + "/hang-once";
  write_file(flag, "");
  receiver r(dir, "if mv '" + flag + "' '" + flag + ".taken' 2>/dev/null; then exec sleep 600; fi\n");
  use(r);
  const size_t mark = monitor_log_mark();
  start();
  // While the first call hangs (two seconds), the other alerts go out.
  ASSERT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL, [&] { return tally(r.delivered()).count("1 JN1") >= 1; }))
      << monitor_log_since(mark);
  EXPECT_EQ(count_of(monitor_log_since(mark), "ran longer than QoSenderTimeout"), 0)
      << "an alert went out only after the hanging call was ended";
  ASSERT_TRUE(wait_for(8 * CONFIG_QOMONITOR_INTERVAL + CONFIG_SENDER_TIMEOUT,
                       [&] { return tally(r.delivered()).count("1 JN1") >= 8; }))
      << monitor_log_since(mark);
  owed_set owed_now;
  ASSERT_TRUE(all_raised_delivered(r, mark,
                                   CONFIG_SENDER_TIMEOUT + qo_sender_kill_wait + longest_backoff_sec() +
                                       CONFIG_QOMONITOR_INTERVAL,
                                   &owed_now))
      << monitor_log_since(mark);
  stop_worker(worker);
  worker = 0;
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "ran longer than QoSenderTimeout 2 seconds; it was ended after"), 1) << log;
  // The hanging call's alert was tried again and delivered: no minute is missing.
  expect_every_minute_once(r, owed_now, 8, log);
}

TEST_F(Delivery, WithTheSystemLogAFailingScriptIsSeenLoggedAndRetried)
{
  const std::string why = syslog_listener_start();
  if (!why.empty())
    GTEST_SKIP() << why;
  struct stop_listener {
    ~stop_listener() { syslog_listener_stop(); }
  } stop;
  // A logger of our own on the PATH shows where the script's output went.
  const std::string bin = dir + "/bin";
  mkdir(bin.c_str(), 0755);
  write_file(bin + "/logger", "#!/bin/sh\ncat >> '" + dir + "/logger.out'\n", 0755);
  const std::string path = getenv("PATH");
  receiver r(dir);
  use(r);
  r.refusing(true);
  syslog_listener_take(0);
  start(false, [bin, path] {
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    merlon_close_log();
    merlon_open_log(LOG_SINK_SYSTEM, LEVEL_DEBUG, nullptr);
  });
  std::string seen;
  ASSERT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL,
                       [&] {
                         for (const std::string &d : syslog_listener_take(0))
                           seen += d + "\n";
                         return count_of(seen, "can not execute the command: " + r.path) >= 2;
                       }))
      << seen;
  r.refusing(false);
  ASSERT_TRUE(wait_for(4 * CONFIG_QOMONITOR_INTERVAL + longest_backoff_sec(),
                       [&] { return tally(r.delivered()).count("1 JN1") >= 4; }))
      << seen;
  // Every alert raised so far, once the retries have come round; the system log
  // may hold lines of other programs too.
  for (const std::string &d : syslog_listener_take(200))
    seen += d + "\n";
  std::string ours;
  const std::string tag = "[" + std::to_string(worker) + "]: ";
  for (size_t from = 0, nl; (nl = seen.find('\n', from)) != std::string::npos; from = nl + 1)
    if (seen.find(tag, from) < nl)
      ours += seen.substr(from, nl + 1 - from);
  const owed_set owed = raised_in(ours);
  ASSERT_TRUE(wait_for(longest_backoff_sec() + CONFIG_QOMONITOR_INTERVAL, [&] { return delivered_all(r, owed); }))
      << seen;
  stop_worker(worker);
  worker = 0;
  for (const std::string &d : syslog_listener_take(200))
    seen += d + "\n";
  EXPECT_NE(seen.find(", ret: 3"), std::string::npos) << "the script's own status" << seen;
  EXPECT_NE(read_file(dir + "/logger.out").find("refused JN1"), std::string::npos) << "its output went to logger";
  expect_every_minute_once(r, owed, 4, seen);
}

// ---------------------------------------------------------------- a storm

TEST_F(Delivery, AStormOfTwoThousandFindingsGoesOutInParallelWithoutHoldingTheChecks)
{
  const std::string db = "rel_delivery_storm";
  pg_create_db(db);
  // As rel_delivery, and 2 000 jobnets of schedule S2 due at 11:05, never loaded.
  pg_psql(db, std::string(EVERY_MINUTE_SQL) + FAULTS_SQL + R"sql(
INSERT INTO qo_schedule_control_table VALUES ('S2', 'v1', 1);
INSERT INTO qo_schedule_detail_table VALUES ('S2', 'v1', '1105', 'CAL1');
INSERT INTO qo_jobnet_control_table SELECT 'JS' || lpad(i::text, 4, '0'), 'v1', 1, 'admin' FROM generate_series(1, 2000) i;
INSERT INTO qo_schedule_jobnet_table SELECT 'S2', 'v1', 'JS' || lpad(i::text, 4, '0') FROM generate_series(1, 2000) i;
)sql");
  pg_use_db(db);
  CONFIG_SENDER_PARALLEL = 8;
  CONFIG_LOG_LEVEL = LEVEL_WARNING;
  receiver r(dir, "sleep 0.05\n");
  use(r);
  const size_t mark = monitor_log_mark();
  start();
  auto storm = [&] {
    const std::vector<alert_args> all = r.delivered();
    return std::count_if(all.begin(), all.end(), [](const alert_args &a) { return a.size() == 7 && a[2] == "S2"; });
  };
  // 11:05 is looked at 59 minutes ahead, at 10:06 of the worker's clock: six seconds in.
  ASSERT_TRUE(wait_for(6 * CONFIG_QOMONITOR_INTERVAL, [&] { return storm() > 0; })) << monitor_log_since(mark);
  const int64_t first = mrl_monotonic_ns();
  const size_t jn1_then = raised(mark);
  // 2 000 calls of 50 ms, 8 at once.
  ASSERT_TRUE(wait_for(2000 * 0.05 / CONFIG_SENDER_PARALLEL, [&] { return storm() >= 2000; })) << storm();
  const double took = static_cast<double>(mrl_monotonic_ns() - first) / NS;
  EXPECT_LT(took, 60) << "the storm's minute took longer than a minute to deliver";
  // The checks kept their cadence meanwhile, a minute a second: JN1's alerts were
  // raised on time (their calls come after the storm's, oldest first).
  EXPECT_GE(raised(mark), jn1_then + static_cast<size_t>(took) - 2) << took;
  stop_worker(worker);
  worker = 0;
  CONFIG_LOG_LEVEL = LEVEL_DEBUG;
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "longer than QoMonitorInterval"), 0) << log.substr(0, 4000);
  const std::vector<alert_args> all = r.delivered();
  std::map<std::string, int> seen;
  for (const alert_args &a : all)
    if (a.size() == 7 && a[2] == "S2")
      seen[a[3]]++;
  EXPECT_EQ(seen.size(), 2000U);
  for (const auto &[jobnet, n] : seen)
    EXPECT_EQ(n, 1) << jobnet;
  pg_use_db(DB);
}

// ---------------------------------------------------------------- a real Alertmanager

// The jobnet labels of the alerts am lists.
std::vector<std::string> listed_jobnets(const test_alertmanager &am)
{
  std::vector<std::string> out;
  for (const auto &a : am.alerts())
    out.push_back(a.count("label.jobnet") ? a.at("label.jobnet") : "");
  return out;
}

TEST_F(Delivery, TheShippedWebhookSenderGetsEveryFindingOfAnAlertmanagerOutageListed)
{
  if (access(ALERTMANAGER_PROGRAM, X_OK) != 0)
    GTEST_SKIP() << "no " << ALERTMANAGER_PROGRAM << " (Debian package prometheus-alertmanager)";
  // A jobnet of its own per minute (JMhhmm, by schedule SMhhmm), never loaded: each
  // finding is an alert of its own for Alertmanager.
  const std::string db = "rel_delivery_am";
  pg_create_db(db);
  pg_psql(db, R"sql(
INSERT INTO qo_schedule_control_table SELECT 'SM' || lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'v1', 1
  FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_schedule_detail_table SELECT 'SM' || lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'v1',
  lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'CAL1' FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_schedule_jobnet_table SELECT 'SM' || lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'v1',
  'JM' || lpad(h::text, 2, '0') || lpad(m::text, 2, '0') FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_jobnet_control_table SELECT 'JM' || lpad(h::text, 2, '0') || lpad(m::text, 2, '0'), 'v1', 1, 'admin'
  FROM generate_series(0, 23) h, generate_series(0, 59) m;
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
)sql");
  pg_use_db(db);
  test_alertmanager am(dir);
  ASSERT_TRUE(am.start()) << am.log();
  const std::string script = std::string(QORV_SOURCE_DIR) + "/dist/senders/qorv-alert-webhook --format=alertmanager " +
                             am.url("");
  CONFIG_SENDER_SCRIPT = const_cast<char *>(script.c_str());
  const std::string alert_line = "[QOMONITOR200001] In qo_sender() jobnet_id '";
  auto raised_since = [&](size_t mark) {
    std::vector<std::string> jobnets;
    const std::string log = monitor_log_since(mark);
    for (size_t at = log.find(alert_line); at != std::string::npos; at = log.find(alert_line, at + 1))
      jobnets.push_back(log.substr(at + alert_line.size(), 6));
    return jobnets;
  };
  const size_t mark = monitor_log_mark();
  start();
  ASSERT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL, [&] { return listed_jobnets(am).size() >= 2; }))
      << monitor_log_since(mark);
  am.stop();
  const size_t outage = monitor_log_mark();
  sleep(3);  // three minutes of the worker's clock
  ASSERT_TRUE(am.start()) << am.log();
  const std::vector<std::string> owed = raised_since(outage);
  ASSERT_GE(owed.size(), 3U);
  auto missing = [&] {
    const std::vector<std::string> listed = listed_jobnets(am);
    std::string lost;
    for (const std::string &j : owed)
      if (std::find(listed.begin(), listed.end(), j) == listed.end())
        lost += " " + j;
    return lost;
  };
  EXPECT_TRUE(wait_for(longest_backoff_sec() + CONFIG_QOMONITOR_INTERVAL, [&] { return missing().empty(); }))
      << "not listed:" << missing() << "\n"
      << monitor_log_since(mark);
  stop_worker(worker);
  worker = 0;
  EXPECT_GE(count_of(monitor_log_since(outage), "In qo_sender() can not execute the command: "), 3);
  pg_use_db(DB);
}

// ---------------------------------------------------------------- the program itself

TEST_F(Delivery, TheProgramKeepsItsOutboxAcrossAKillOfBothProcessesAndACleanStop)
{
  const std::string db = "rel_delivery_now";
  pg_create_db(db);
  pg_psql(db, std::string(EVERY_MINUTE_SQL) + "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');\n" +
                  "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");
  const std::string account_line = program_account_line(dir);
  receiver r(dir);
  r.refusing(true);
  const std::string log = dir + "/program.log";
  const std::string state = dir + "/monitor.state";
  const std::string conf = dir + "/monitor.conf";
  write_file(conf, pg_config_lines(db) + account_line + "QoMonitorInterval=" + std::to_string(PROGRAM_INTERVAL) +
                       "\nDebugLevel=3\nLogType=file\n" + "QoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir +
                       "/monitor.pid\n" + "QoSenderScript=" + r.path + "\nQoStateFile=" + state +
                       "\nQoSenderRetryTime=3600\nQoSenderParallel=2\n");
  // A monitor that checked its last minute five minutes ago: its first cycle raises
  // the minutes since, which the receiver refuses.
  const time_t now = time(nullptr);
  const time_t load_done = now + 59 * 60 - now % 60 - 5 * 60;
  write_file(state, "version 1\nload " + std::to_string(load_done) + "\nstart " + std::to_string(now - 60 - 5 * 60) +
                        "\n", 0666);
  // JN1 is due in those five minutes only: the later cycles raise nothing more, so
  // that the record can come to hold no alert once all are delivered.
  std::string due_times;
  for (time_t m = load_done + 60; m <= load_done + 5 * 60; m += 60) {
    struct tm tm;
    localtime_r(&m, &tm);
    char hhmm[8];
    strftime(hhmm, sizeof(hhmm), "%H%M", &tm);
    due_times += std::string(due_times.empty() ? "'" : ", '") + hhmm + "'";
  }
  pg_psql(db, "DELETE FROM qo_schedule_detail_table WHERE boot_time NOT IN (" + due_times + ");\n");
  const std::string alert_line = "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1' can not be not loaded on schedule_time '";
  pid_t program = start_program(conf, true);
  // The first cycle writes the record with them, and their first calls are made at once.
  ASSERT_TRUE(wait_for(PROGRAM_INTERVAL, [&] { return count_of(read_file(state), "\nalert\t") >= 5; }))
      << read_file(log);
  ASSERT_TRUE(wait_for(PROGRAM_INTERVAL, [&] { return count_of(read_file(log), "can not execute the command") >= 5; }))
      << read_file(log);
  // Both processes at once, as a crash of the machine would.
  kill(-program, SIGKILL);
  int status;
  waitpid(program, &status, 0);
  // A SIGKILL takes no time of the program's own.
  ASSERT_TRUE(wait_for(0, [&] { return kill(-program, 0) == -1; })) << "the worker outlived the kill";
  const int raised_first = count_of(read_file(log), alert_line);
  EXPECT_GE(raised_first, 5);
  EXPECT_TRUE(r.delivered().empty());

  r.refusing(false);
  program = start_program(conf, true);
  // Every alert raised so far, in either run.
  auto raised_minutes_now = [&] {
    const std::string text = read_file(log);
    std::set<std::string> minutes;
    for (size_t at = text.find(alert_line); at != std::string::npos; at = text.find(alert_line, at + 1))
      minutes.insert(text.substr(at + alert_line.size(), 12));
    return minutes;
  };
  // The record read at the start is delivered at once.
  ASSERT_TRUE(wait_for(PROGRAM_INTERVAL,
                       [&] { return r.delivered().size() >= std::max<size_t>(raised_minutes_now().size(), raised_first); }))
      << read_file(log);
  // A script counts as delivered once it has ended with status 0, after it recorded
  // its arguments: the stop comes once the record on disk holds no alert, which the
  // next cycle writes, a minute later at most.
  ASSERT_TRUE(wait_for(2 * PROGRAM_INTERVAL, [&] { return count_of(read_file(state), "\nalert\t") == 0; }))
      << read_file(state);
  kill(program, SIGTERM);
  waitpid(program, &status, 0);
  // The worker (in the program's process group) writes its last lines after the main process ended.
  ASSERT_TRUE(wait_for(PROGRAM_KILL_WAIT, [&] { return kill(-program, 0) == -1; }));
  const std::string text = read_file(log);
  EXPECT_NE(text.find("[INFO] state file " + state + ": 0 findings followed, "), std::string::npos) << text;
  EXPECT_NE(text.find("the outbox holds 0 alerts, kept in state file " + state + " for the next start"), std::string::npos)
      << text;
  EXPECT_EQ(raised_minutes_now().size(), r.delivered().size()) << text;
  // Every minute raised, in either run, delivered once.
  std::map<std::string, int> raised_minutes, delivered_minutes;
  for (size_t at = text.find(alert_line); at != std::string::npos; at = text.find(alert_line, at + 1))
    raised_minutes[text.substr(at + alert_line.size(), 12)] = 1;
  for (const alert_args &a : r.delivered()) {
    ASSERT_EQ(a.size(), 7U);
    delivered_minutes[a[5].substr(0, 4) + a[5].substr(5, 2) + a[5].substr(8, 2) + a[5].substr(11, 2) +
                      a[5].substr(14, 2)]++;
  }
  EXPECT_EQ(delivered_minutes, raised_minutes) << text;

  // A clean stop while calls hang: their groups are ended, the outbox is kept and counted.
  write_file(r.path, "#!/bin/sh\nps -o pgid= $$ | tr -d ' ' >> '" + dir + "/pgids'\nexec sleep 600\n", 0755);
  write_file(state, "version 1\nload " + std::to_string(load_done) + "\nstart " +
                        std::to_string(now - 60 - 5 * 60) + "\n", 0666);
  const size_t before_stop = read_file(log).size();
  program = start_program(conf, true);
  ASSERT_TRUE(wait_for(PROGRAM_INTERVAL, [&] { return count_of(read_file(dir + "/pgids"), "\n") >= 2; }))
      << read_file(log);
  ASSERT_TRUE(wait_for(PROGRAM_INTERVAL, [&] { return count_of(read_file(state), "\nalert\t") >= 5; }));
  kill(program, SIGTERM);
  waitpid(program, &status, 0);
  // The stop ends the calls' groups: SIGTERM, then SIGKILL after the kill wait.
  ASSERT_TRUE(wait_for(PROGRAM_KILL_WAIT, [&] { return kill(-program, 0) == -1; }));
  const std::string pgids = read_file(dir + "/pgids");
  for (size_t from = 0, nl; (nl = pgids.find('\n', from)) != std::string::npos; from = nl + 1) {
    const pid_t pgid = atoi(pgids.substr(from, nl - from).c_str());
    ASSERT_GT(pgid, 1);
    EXPECT_TRUE(wait_for(PROGRAM_KILL_WAIT, [&] { return kill(-pgid, 0) == -1; })) << "the call's group outlived the stop";
  }
  const std::string stopped = read_file(log).substr(before_stop);
  const int kept = count_of(read_file(state), "\nalert\t");
  EXPECT_GE(kept, 5);
  EXPECT_NE(stopped.find("the outbox holds " + std::to_string(kept) + " alerts, kept in state file " + state +
                         " for the next start"),
            std::string::npos)
      << stopped;
}

// The calls of the program's script, each as "$#" and its arguments; every call writes
// a file of its own, its texts each followed by a NUL byte.
std::vector<std::vector<std::string>> calls_recorded(const std::string &calls_dir)
{
  std::vector<std::vector<std::string>> out;
  DIR *d = opendir(calls_dir.c_str());
  if (d == nullptr)
    return out;
  while (const dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "call.", 5) != 0)
      continue;
    const std::string raw = read_file(calls_dir + "/" + e->d_name);
    std::vector<std::string> texts;
    for (size_t from = 0, nul; (nul = raw.find('\0', from)) != std::string::npos; from = nul + 1)
      texts.push_back(raw.substr(from, nul - from));
    out.push_back(texts);
  }
  closedir(d);
  return out;
}

TEST_F(Delivery, LongJobnetIdsFullOfQuotesReachTheScriptWholeFromTheCycleAndFromDelivery)
{
  const std::string db = "rel_delivery_long_ids";
  pg_create_db(db);
  // 3 000 characters with 300 single quotes, and 3 000 with 1 000 (quoted for a
  // command line, 5 000 characters): each the script's fourth argument, whole.
  std::string some_quotes, many_quotes;
  for (int i = 0; i < 300; i++)
    some_quotes += "a'b $(x);\"";
  for (int i = 0; i < 1000; i++)
    many_quotes += "'; ";
  ASSERT_EQ(some_quotes.size(), 3000U);
  ASSERT_EQ(many_quotes.size(), 3000U);
  auto literal = [](const std::string &text) {
    std::string out = "'";
    for (char c : text)
      out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  pg_psql(db, std::string(EVERY_MINUTE_SQL) + "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', " +
                  literal(some_quotes) + "), ('S1', 'v1', " + literal(many_quotes) + ");\n" +
                  "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");
  const std::string account_line = program_account_line(dir);
  const std::string calls = dir + "/calls";
  ASSERT_EQ(mkdir(calls.c_str(), 0777), 0);
  chmod(calls.c_str(), 0777);
  const std::string script = dir + "/record.sh";
  write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" > '" + calls + "'/call.$$\n", 0755);

  // The cycle's own call (QoSenderRetryTime=0) and delivery's.
  for (const int retry_time : {0, 3600}) {
    SCOPED_TRACE("QoSenderRetryTime=" + std::to_string(retry_time));
    remove_tree(calls);
    ASSERT_EQ(mkdir(calls.c_str(), 0777), 0);
    chmod(calls.c_str(), 0777);
    const std::string log = dir + "/program" + std::to_string(retry_time) + ".log";
    const std::string state = dir + "/monitor" + std::to_string(retry_time) + ".state";
    const std::string conf = dir + "/monitor.conf";
    write_file(conf, pg_config_lines(db) + account_line + "QoMonitorInterval=" + std::to_string(PROGRAM_INTERVAL) +
                         "\nDebugLevel=3\nLogType=file\n" +
                         "QoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir + "/monitor.pid\n" +
                         "QoSenderScript=" + script + "\nQoStateFile=" + state +
                         "\nQoSenderRetryTime=" + std::to_string(retry_time) + "\n");
    // A monitor that checked its last minute two minutes ago: its first cycle raises
    // the minutes since for both jobnets.
    const time_t now = time(nullptr);
    write_file(state, "version 1\nload " + std::to_string(now + 59 * 60 - now % 60 - 2 * 60) + "\nstart " +
                          std::to_string(now - 60 - 2 * 60) + "\n", 0666);
    const pid_t program = start_program(conf, true);
    auto called_for = [&](const std::string &id) {
      for (const std::vector<std::string> &c : calls_recorded(calls))
        if (c.size() > 4 && c[4] == id)
          return true;
      return false;
    };
    // The first cycle raises them.
    const bool both = wait_for(PROGRAM_INTERVAL, [&] { return called_for(some_quotes) && called_for(many_quotes); });
    kill(program, SIGTERM);
    int status;
    waitpid(program, &status, 0);
    ASSERT_TRUE(wait_for(PROGRAM_KILL_WAIT, [&] { return kill(-program, 0) == -1; }));
    const std::string text = read_file(log);
    ASSERT_TRUE(both) << text.substr(0, 6000);
    for (const std::vector<std::string> &c : calls_recorded(calls)) {
      ASSERT_EQ(c.size(), 8U) << c[0];
      EXPECT_EQ(c[0], "7");
      EXPECT_EQ(c[1], "1");
      EXPECT_EQ(c[2], "CAL1");
      EXPECT_EQ(c[3], "S1");
      EXPECT_TRUE(c[4] == some_quotes || c[4] == many_quotes) << c[4].substr(0, 100);
      EXPECT_EQ(c[5], "");
      EXPECT_EQ(c[6].size(), 16U) << c[6];
      EXPECT_EQ(c[7], "");
    }
    // Nothing failed; the log shows the long call cut, with a note.
    EXPECT_EQ(count_of(text, "can not execute"), 0) << text.substr(text.find("can not execute") == std::string::npos ? 0 : text.find('\n', text.find("can not execute")) - 300, 2000);
    EXPECT_GE(count_of(text, " characters; the script gets its arguments whole)\n"), 1);
  }
}

// ---------------------------------------------------------------- one process: lines and the file

// The log lines after mark without their prefix (pid and time), in order.
std::vector<std::string> lines_since(size_t mark)
{
  std::vector<std::string> out;
  const std::string log = monitor_log_since(mark);
  size_t from = 0;
  for (size_t nl = log.find('\n'); nl != std::string::npos; nl = log.find('\n', from)) {
    const std::string line = log.substr(from, nl - from);
    const size_t tag = line.find(" [");
    out.push_back(tag == std::string::npos ? line : line.substr(tag + 1));
    from = nl + 1;
  }
  return out;
}

TEST_F(Delivery, RetryTimeZeroKeepsTheCallOfTheCycleLineForLine)
{
  receiver r(dir);
  use(r);
  r.refusing(true);
  const std::string cmd = r.path + " '1' 'CAL1' 'S1' 'JN1' 'admin' '2024/01/15 10:59' ''";
  const std::vector<std::string> expected = {
      "[DEBUG] In qo_sender() id: 1, schedule_id: S1, jobnet_id: JN1",
      "[ERROR] [QOMONITOR200001] In qo_sender() jobnet_id 'JN1' can not be not loaded on schedule_time "
      "'202401151059'. calendar_id: CAL1, schedule_id: S1, user_name: admin",
      "[INFO] In qo_sender() cmd: " + cmd,
      "[ERROR] In qo_sender() can not execute the command: " + cmd + ", ret: 3",
  };
  CONFIG_SENDER_RETRY_TIME = 0;
  EXPECT_EQ(qo_delivery_start(), -1);
  size_t mark = monitor_log_mark();
  EXPECT_EQ(qo_sender_known(1, "S1", "JN1", "202401151059", "", "CAL1", "admin"), -1);
  EXPECT_EQ(lines_since(mark), expected) << "the call of the cycle, as before the outbox";

  // With the outbox, the same lines: the alert's at once, the call's from delivery
  // (its retry comes ten seconds later, after this case).
  CONFIG_SENDER_RETRY_TIME = 3600;
  qo_outbox_second_ms = 1000;
  ASSERT_EQ(qo_delivery_start(), 0);
  mark = monitor_log_mark();
  EXPECT_EQ(qo_sender_known(1, "S1", "JN1", "202401151059", "", "CAL1", "admin"), 0) << "the cycle never waits";
  // Delivery calls at once.
  ASSERT_TRUE(wait_for(0, [&] { return count_of(monitor_log_since(mark), "can not execute") >= 1; }));
  qo_delivery_stop();
  EXPECT_EQ(lines_since(mark), expected);
  EXPECT_EQ(qo_outbox_waiting(), 1) << "kept for a retry";
}

// The instant of a log line, in milliseconds of the day.
long line_ms(const std::string &line)
{
  // " 1234:20240115:100030.123 [...": the time of day after the second colon.
  const size_t colon = line.find(':', line.find(':') + 1);
  return std::stol(line.substr(colon + 1, 2)) * 3600000 + std::stol(line.substr(colon + 3, 2)) * 60000 +
         std::stol(line.substr(colon + 5, 2)) * 1000 + std::stol(line.substr(colon + 8, 3));
}

TEST_F(Delivery, AFailingCallIsTriedAgainWithBackOffUntilTheRetryTimeThenGivenUp)
{
  receiver r(dir);
  use(r);
  r.refusing(true);
  // A delivery second of 10 ms: tries at 0, 100, 300, 700, 1300, 1900 ms, the last
  // one at the retry time's end, 2000 ms.
  qo_outbox_second_ms = 10;
  CONFIG_SENDER_RETRY_TIME = 200;
  ASSERT_EQ(qo_delivery_start(), 0);
  const size_t mark = monitor_log_mark();
  ASSERT_EQ(qo_sender_known(1, "S1", "JN1", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(CONFIG_SENDER_RETRY_TIME + 60),
                       [&] { return count_of(monitor_log_since(mark), "given up") == 1; }))
      << monitor_log_since(mark);
  qo_delivery_stop();
  const std::string log = monitor_log_since(mark);
  std::vector<long> tries;
  for (size_t at = log.find("In qo_sender() cmd: "); at != std::string::npos; at = log.find("In qo_sender() cmd: ", at + 1))
    tries.push_back(line_ms(log.substr(log.rfind('\n', at) + 1)));
  ASSERT_GE(tries.size(), 4U) << log;
  // The retry time counts from the raise, the alert's line.
  const size_t alert_at = log.find("[QOMONITOR200001]");
  ASSERT_NE(alert_at, std::string::npos) << log;
  const long raised_at = line_ms(log.substr(log.rfind('\n', alert_at) + 1));
  // Never earlier than the back-off; a busy machine may make the tries later, and fewer.
  const long backoff[] = {100, 200, 400, 600, 600, 600};
  for (size_t i = 1; i < tries.size(); i++) {
    const long least = std::min(backoff[std::min<size_t>(i - 1, 5)], 2000 - (tries[i - 1] - raised_at));
    EXPECT_GE(tries[i] - tries[i - 1], least - 5) << "try " << i << "\n" << log;
  }
  // Given up once the retry time has passed since the raise, never before.
  const size_t given_up_at = log.find("given up after");
  ASSERT_NE(given_up_at, std::string::npos) << log;
  EXPECT_GE(line_ms(log.substr(log.rfind('\n', given_up_at) + 1)) - raised_at, 2000 - 5) << log;
  EXPECT_EQ(count_of(log, "[ERROR] In qo_sender() alert 1 for jobnet_id 'JN1' on schedule_time '202401151059' given up after " +
                              std::to_string(tries.size()) +
                              " attempts in QoSenderRetryTime 200 seconds; the last one: exit status 3\n"),
            1)
      << log;
  EXPECT_EQ(qo_outbox_waiting(), 0);
  const qo_outbox_counts counts = qo_outbox_counted();
  EXPECT_EQ(counts.given_up, 1);
  EXPECT_EQ(counts.failed, static_cast<long>(tries.size()));
  EXPECT_EQ(counts.delivered, 0);
}

// The times of the tries of a call in log (its "cmd:" lines naming jobnet), the
// instant it was raised (its alert line) and the instant it was given up, in
// milliseconds of the day; each -1 when not found.
struct tries_seen {
  std::vector<long> tries;
  long raised = -1;
  long given_up = -1;
};
tries_seen tries_in(const std::string &log, const std::string &jobnet)
{
  tries_seen out;
  for (size_t from = 0, nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = log.substr(from, nl - from);
    if (line.find("jobnet_id '" + jobnet + "'") != std::string::npos && line.find("[QOMONITOR20000") != std::string::npos &&
        out.raised == -1)
      out.raised = line_ms(line);
    else if (line.find("In qo_sender() cmd: ") != std::string::npos && line.find("'" + jobnet + "'") != std::string::npos)
      out.tries.push_back(line_ms(line));
    else if (line.find("jobnet_id '" + jobnet + "'") != std::string::npos && line.find(" given up after ") != std::string::npos)
      out.given_up = line_ms(line);
  }
  return out;
}

// What the test adds to the wall clocks of a worker it steps, in milliseconds; in
// memory the worker shares with the test. The cycle's runs fast, the outbox's
// (the alerts' raised_ms) as the system's.
std::atomic<int64_t> *wall_step_ms = nullptr;
time_t stepped_wall()
{
  return fast_wall() + static_cast<time_t>(wall_step_ms->load() / 1000);
}
int64_t stepped_wall_ms()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + wall_step_ms->load();
}

TEST_F(Delivery, InARunningWorkerRetriesAndGiveUpFollowTheSteadyClockWhenTheWallClockIsSteppedBackAndForward)
{
  // One finding only: JC of schedule SC at 11:03, never loaded.
  const std::string db = "rel_delivery_clock";
  pg_create_db(db);
  pg_psql(db, R"sql(
INSERT INTO qo_schedule_control_table VALUES ('SC', 'v1', 1);
INSERT INTO qo_schedule_detail_table VALUES ('SC', 'v1', '1103', 'CAL1');
INSERT INTO qo_calendar_control_table VALUES ('CAL1', 'c1', 1);
INSERT INTO qo_calendar_detail_table VALUES ('CAL1', 'c1', 20240115);
INSERT INTO qo_schedule_jobnet_table VALUES ('SC', 'v1', 'JC');
INSERT INTO qo_jobnet_control_table VALUES ('JC', 'v1', 1, 'admin');
)sql");
  pg_use_db(db);
  void *shared = mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  wall_step_ms = new (shared) std::atomic<int64_t>(0);
  receiver r(dir);
  use(r);
  r.refusing(true);
  // Tries at 0, 10, 30, 70, 130, 190, 250 seconds of delivery's clock, the last at 300.
  CONFIG_SENDER_RETRY_TIME = 300;
  const size_t mark = monitor_log_mark();
  start(false, [] {
    qo_cycle_clocks.wall = stepped_wall;
    qo_outbox_wall_ms = stepped_wall_ms;
  });
  auto tries = [&] { return tries_in(monitor_log_since(mark), "JC"); };
  // 11:03 is looked at 59 minutes ahead, at 10:04 of the worker's clock.
  ASSERT_TRUE(wait_for(4 * CONFIG_QOMONITOR_INTERVAL + delivery_sec(10), [&] { return tries().tries.size() >= 2; }))
      << monitor_log_since(mark);
  // An hour back after the second try, an hour ahead after the fourth.
  wall_step_ms->store(-3600 * 1000);
  ASSERT_TRUE(wait_for(delivery_sec(70), [&] { return tries().tries.size() >= 4; })) << monitor_log_since(mark);
  wall_step_ms->store(3600 * 1000);
  ASSERT_TRUE(wait_for(delivery_sec(CONFIG_SENDER_RETRY_TIME + 60), [&] { return tries().given_up != -1; }))
      << monitor_log_since(mark);
  stop_worker(worker);
  worker = 0;
  munmap(shared, sizeof(std::atomic<int64_t>));
  pg_use_db(DB);

  const std::string log = monitor_log_since(mark);
  const tries_seen seen = tries();
  ASSERT_NE(seen.raised, -1) << log;
  ASSERT_GE(seen.tries.size(), 5U) << log;
  // Never earlier than the back-off; a busy machine may make the tries later, and fewer.
  const long retry_ms = CONFIG_SENDER_RETRY_TIME * SECOND_MS;
  const long backoff[] = {10, 20, 40, 60};
  for (size_t i = 1; i < seen.tries.size(); i++) {
    const long least = std::min(backoff[std::min<size_t>(i - 1, 3)] * SECOND_MS, retry_ms - (seen.tries[i - 1] - seen.raised));
    EXPECT_GE(seen.tries[i] - seen.tries[i - 1], least - 5) << "try " << i << "\n" << log;
  }
  EXPECT_GE(seen.given_up - seen.raised, retry_ms - 5) << "given up early\n" << log;
  EXPECT_EQ(count_of(log, "alert 1 for jobnet_id 'JC' on schedule_time '202401151103' given up after " +
                              std::to_string(seen.tries.size()) +
                              " attempts in QoSenderRetryTime 300 seconds; the last one: exit status 3\n"),
            1)
      << log;
}

// ---------------------------------------------------------------- order and bounds

// A receiver that logs "start <id> <jobnet>" as a call begins and "done <id> <jobnet>"
// as it succeeds; it refuses alert n while the file refuse-n exists.
std::string ordered_receiver(const std::string &dir)
{
  const std::string path = dir + "/ordered.sh";
  write_file(path,
             "#!/bin/sh\necho \"start $1 $4\" >> '" + dir + "/calls'\n"
             "[ -e '" + dir + "/refuse-'\"$1\" ] && { echo \"refused $1\"; exit 3; }\n"
             "sleep 0.05\necho \"done $1 $4\" >> '" + dir + "/calls'\n",
             0755);
  write_file(dir + "/calls", "", 0666);
  return path;
}

TEST_F(Delivery, AClosingAlertWaitsUntilTheAlertItClosesIsDeliveredThroughAFlappingReceiver)
{
  const std::string script = ordered_receiver(dir);
  CONFIG_SENDER_SCRIPT = const_cast<char *>(script.c_str());
  write_file(dir + "/refuse-2", "");
  CONFIG_SENDER_PARALLEL = 8;
  qo_outbox_second_ms = 10;  // back-off of 100, 200, 400 ms
  ASSERT_EQ(qo_delivery_start(), 0);
  const size_t mark = monitor_log_mark();
  // Alert 2 of JN3 and, while it fails, alert 3 that closes it; another finding's
  // alerts go out meanwhile.
  ASSERT_EQ(qo_sender_known(2, "S1", "JN3", "202401151000", "", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(0, [&] { return count_of(read_file(dir + "/calls"), "start 2 JN3") >= 1; }));
  ASSERT_EQ(qo_sender_known(3, "S1", "JN3", "202401151000", "20240115100400", "CAL1", "admin"), 0);
  ASSERT_EQ(qo_sender_known(1, "S1", "JN1", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(10 + 20), [&] { return count_of(read_file(dir + "/calls"), "start 2 JN3") >= 3; }))
      << read_file(dir + "/calls");
  EXPECT_EQ(count_of(read_file(dir + "/calls"), "start 3 JN3"), 0) << read_file(dir + "/calls");
  EXPECT_EQ(count_of(read_file(dir + "/calls"), "done 1 JN1"), 1) << "other findings are not held back";
  unlink((dir + "/refuse-2").c_str());
  ASSERT_TRUE(wait_for(longest_backoff_sec(), [&] { return count_of(read_file(dir + "/calls"), "done 3 JN3") == 1; }))
      << read_file(dir + "/calls");
  const std::string calls = read_file(dir + "/calls");
  EXPECT_LT(calls.find("done 2 JN3"), calls.find("start 3 JN3")) << "open before close, never both at once\n" << calls;
  EXPECT_EQ(count_of(calls, "done 2 JN3"), 1) << calls;

  // An alert given up takes its close with it, and says so; a close raised after its
  // alert was given up is given up at once.
  write_file(dir + "/refuse-2", "");
  CONFIG_SENDER_RETRY_TIME = 30;  // 300 ms
  ASSERT_EQ(qo_sender_known(2, "S1", "JN5", "202401151000", "", "CAL1", "admin"), 0);
  ASSERT_EQ(qo_sender_known(3, "S1", "JN5", "202401151000", "20240115100400", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(CONFIG_SENDER_RETRY_TIME + 60), [&] { return qo_outbox_waiting() == 0; }))
      << monitor_log_since(mark);
  ASSERT_EQ(qo_sender_known(3, "S1", "JN5", "202401151000", "20240115100500", "CAL1", "admin"), 0);

  // A close goes with the alert it closes only: alert 1 of JN7 given up takes its
  // alert 4, not the alert 3 that closes the alert 2 delivered meanwhile.
  unlink((dir + "/refuse-2").c_str());
  write_file(dir + "/refuse-1", "");
  ASSERT_EQ(qo_sender_known(1, "S1", "JN7", "202401151000", "", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(CONFIG_SENDER_RETRY_TIME + 60), [&] { return qo_outbox_waiting() == 0; }))
      << monitor_log_since(mark);
  unlink((dir + "/refuse-1").c_str());
  ASSERT_EQ(qo_sender_known(2, "S1", "JN7", "202401151000", "", "CAL1", "admin"), 0);
  ASSERT_EQ(qo_sender_known(3, "S1", "JN7", "202401151000", "20240115100400", "CAL1", "admin"), 0);
  ASSERT_EQ(qo_sender_known(4, "S1", "JN7", "202401151000", "20240115100600", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(CONFIG_SENDER_RETRY_TIME), [&] { return qo_outbox_waiting() == 0; }))
      << monitor_log_since(mark);
  qo_delivery_stop();
  const std::string log = monitor_log_since(mark);
  const std::string jn7 = read_file(dir + "/calls");
  EXPECT_LT(jn7.find("done 2 JN7"), jn7.find("start 3 JN7")) << jn7;
  EXPECT_EQ(count_of(jn7, "done 3 JN7"), 1) << log;
  EXPECT_EQ(count_of(jn7, "start 4 JN7"), 0) << jn7;
  EXPECT_EQ(count_of(log, "[ERROR] In qo_sender() alert 4 for jobnet_id 'JN7' on schedule_time '202401151000' given up: "
                          "alert 1 it closes was given up\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "alert 3 for jobnet_id 'JN7'"), 0) << log;
  EXPECT_EQ(count_of(log, "[ERROR] In qo_sender() alert 3 for jobnet_id 'JN5' on schedule_time '202401151000' given up with "
                          "alert 2 it closes (given up after QoSenderRetryTime)\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "[ERROR] In qo_sender() alert 3 for jobnet_id 'JN5' on schedule_time '202401151000' given up: "
                          "alert 2 it closes was given up\n"),
            1)
      << log;
  EXPECT_EQ(count_of(read_file(dir + "/calls"), "start 3 JN5"), 0);
  EXPECT_EQ(qo_outbox_waiting(), 0);
}

TEST_F(Delivery, ACallThatHangsWithoutATimeoutIsEndedWhenTheRetryTimeHasPassedAndGivenUp)
{
  write_file(dir + "/hang.sh", "#!/bin/sh\nexec sleep 600\n", 0755);
  CONFIG_SENDER_SCRIPT = mrl_strdup(nullptr, (dir + "/hang.sh").c_str());
  CONFIG_SENDER_TIMEOUT = 0;
  CONFIG_SENDER_PARALLEL = 1;
  qo_outbox_second_ms = 10;
  CONFIG_SENDER_RETRY_TIME = 50;  // 500 ms
  ASSERT_EQ(qo_delivery_start(), 0);
  const size_t mark = monitor_log_mark();
  // The one slot hangs: the second alert gets no call, and is given up all the same.
  ASSERT_EQ(qo_sender_known(1, "S1", "JN1", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_EQ(qo_sender_known(1, "S1", "JN2", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(CONFIG_SENDER_RETRY_TIME + 60) + qo_sender_kill_wait,
                       [&] { return qo_outbox_waiting() == 0; }))
      << monitor_log_since(mark);
  qo_delivery_stop();
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "In qo_sender() the call for alert 1 for jobnet_id 'JN1' on schedule_time '202401151059' is "
                          "ended: QoSenderRetryTime 50 seconds have passed since the alert was raised\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "alert 1 for jobnet_id 'JN1' on schedule_time '202401151059' given up after 1 attempts in "
                          "QoSenderRetryTime 50 seconds; the last one: ended after QoSenderRetryTime 50 seconds\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "alert 1 for jobnet_id 'JN2' on schedule_time '202401151059' given up after 0 attempts in "
                          "QoSenderRetryTime 50 seconds; the last one: none was started\n"),
            1)
      << log;
  EXPECT_EQ(qo_outbox_counted().given_up, 2);
  free(CONFIG_SENDER_SCRIPT);
  CONFIG_SENDER_SCRIPT = nullptr;
  CONFIG_SENDER_TIMEOUT = 0;
}

TEST_F(Delivery, WithoutATimeoutAHungCallEndsAMinuteAfterItStartedAndWaitingAlertsAreGivenUpMeanwhile)
{
  // The first call of each phase hangs until it is ended; the others succeed.
  const std::string flag = dir + "/hang-once";
  receiver r(dir, "if mv '" + flag + "' '" + flag + ".taken' 2>/dev/null; then exec sleep 600; fi\n");
  use(r);
  CONFIG_SENDER_TIMEOUT = 0;
  CONFIG_SENDER_PARALLEL = 1;
  qo_outbox_second_ms = 20;

  // A minute of delivery's clock after it started, the hung call is ended and tried
  // again, long before its alert's QoSenderRetryTime; the alert behind it goes out.
  write_file(flag, "");
  ASSERT_EQ(qo_delivery_start(), 0);
  size_t mark = monitor_log_mark();
  ASSERT_EQ(qo_sender_known(1, "S1", "JN1", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_EQ(qo_sender_known(1, "S1", "JN2", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(60 + 10) + qo_sender_kill_wait, [&] { return r.delivered().size() == 2; }))
      << monitor_log_since(mark);
  qo_delivery_stop();
  std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[WARN] In qo_sender() the call for alert 1 for jobnet_id 'JN1' on schedule_time '202401151059' is "
                          "ended: it ran 60 seconds, the longest a call of the outbox runs with QoSenderTimeout 0\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "given up"), 0) << log;

  // While the one call hangs, the alert waiting behind it is given up at its own
  // QoSenderRetryTime, not once the call has ended.
  CONFIG_SENDER_RETRY_TIME = 20;
  write_file(flag, "");
  ASSERT_EQ(qo_delivery_start(), 0);
  mark = monitor_log_mark();
  ASSERT_EQ(qo_sender_known(1, "S1", "JN3", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_EQ(qo_sender_known(1, "S1", "JN4", "202401151059", "", "CAL1", "admin"), 0);
  ASSERT_TRUE(wait_for(delivery_sec(60) + qo_sender_kill_wait, [&] { return qo_outbox_waiting() == 0; }))
      << monitor_log_since(mark);
  qo_delivery_stop();
  log = monitor_log_since(mark);
  const size_t given_up = log.find("alert 1 for jobnet_id 'JN4' on schedule_time '202401151059' given up after 0 attempts");
  const size_t ended = log.find("the call for alert 1 for jobnet_id 'JN3' on schedule_time '202401151059' is ended");
  ASSERT_NE(given_up, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_LT(given_up, ended) << log;
  CONFIG_SENDER_TIMEOUT = 0;
}

TEST_F(Delivery, ACloseNeverTriedGetsItsCallHoweverLateTheAlertItClosesWasDelivered)
{
  // Alert 2 fails until its last try, due at its QoSenderRetryTime (100 s), which
  // finds a free call only 50 s later and succeeds after 20 s more: by then the
  // retry time of its close, raised a second after it, is more than a minute past.
  CONFIG_SENDER_RETRY_TIME = 100;
  qo_outbox_second_ms = 1000;
  constexpr int64_t S = 1000000000;
  qo_outbox_alert open;
  open.id = 2;
  open.raised_ms = 1;
  open.raised_ns = 1000 * S;
  open.scheduled_time = "202401151000";
  open.args[0] = "2";
  open.args[2] = "S1";
  open.args[3] = "JN3";
  qo_outbox_alert close = open;
  close.id = 3;
  close.args[0] = "3";
  close.raised_ns = 1001 * S;
  ASSERT_TRUE(qo_outbox_add(open));
  ASSERT_TRUE(qo_outbox_add(close));
  const size_t mark = monitor_log_mark();
  qo_outbox_alert taken;
  for (const int64_t at : {0, 10, 30, 70}) {
    ASSERT_TRUE(qo_outbox_take_due(1000 * S + at * S, taken, nullptr)) << at;
    ASSERT_EQ(taken.id, 2);
    qo_outbox_call_ended(taken.seq, false, "exit status 3", 1000 * S + at * S);
  }
  ASSERT_TRUE(qo_outbox_take_due(1150 * S, taken, nullptr));
  ASSERT_EQ(taken.id, 2);
  qo_outbox_call_ended(taken.seq, true, "", 1170 * S);
  ASSERT_TRUE(qo_outbox_take_due(1170 * S, taken, nullptr)) << monitor_log_since(mark);
  EXPECT_EQ(taken.id, 3);
  qo_outbox_call_ended(taken.seq, false, "exit status 3", 1171 * S);
  EXPECT_EQ(qo_outbox_waiting(), 0);
  EXPECT_EQ(count_of(monitor_log_since(mark), "alert 3 for jobnet_id 'JN3' on schedule_time '202401151000' given up after 1 "
                                              "attempts in QoSenderRetryTime 100 seconds; the last one: exit status 3\n"),
            1)
      << monitor_log_since(mark);
  qo_outbox_reset();
}

TEST_F(Delivery, AnAlertDeliveredWhileTheRecordIsWrittenIsNamedByTheNextRecord)
{
  qo_outbox_alert a;
  a.id = 1;
  a.raised_ms = 1;
  a.args[3] = "JN1";
  ASSERT_TRUE(qo_outbox_add(a));
  qo_outbox_alert taken;
  ASSERT_TRUE(qo_outbox_take_due(mrl_monotonic_ns(), taken, nullptr));
  // The record copies the outbox, its call succeeds while the file is written,
  // the write ends.
  std::string first;
  qo_outbox_put(first);
  qo_outbox_call_ended(taken.seq, true, "", mrl_monotonic_ns());
  qo_outbox_recorded(true);
  EXPECT_EQ(first.rfind("alert\t", 0), 0U) << first;
  std::string next;
  qo_outbox_put(next);
  qo_outbox_recorded(true);
  EXPECT_EQ(next.rfind("sent\t", 0), 0U) << "delivered since the record before: " << next;
  std::string after;
  qo_outbox_put(after);
  EXPECT_EQ(after, "") << "named once is enough";
  qo_outbox_reset();
}

TEST_F(Delivery, AFullOutboxGivesUpItsOldestAlertsWithOneLineThatCountsThem)
{
  qo_outbox_reset();
  qo_outbox_alert a;
  a.id = 1;
  a.raised_ms = 1;
  for (long i = 0; i < QO_OUTBOX_LIMIT + 3; i++) {
    a.args[3] = "JN" + std::to_string(i);
    ASSERT_TRUE(qo_outbox_add(a));
  }
  const size_t mark = monitor_log_mark();
  qo_record_save(0, 0);
  EXPECT_EQ(count_of(monitor_log_since(mark), "[ERROR] In qo_sender() 3 alerts given up, oldest first: the outbox holds at "
                                              "most 10000 alerts\n"),
            1)
      << monitor_log_since(mark);
  EXPECT_EQ(qo_outbox_counted().given_up_full, 3);
  qo_outbox_alert first;
  ASSERT_TRUE(qo_outbox_take_due(mrl_monotonic_ns(), first, nullptr));
  EXPECT_EQ(first.args[3], "JN3") << "the oldest went";
  qo_outbox_reset();
}

TEST_F(Delivery, BackOffAndGiveUpFollowTheSteadyClockWhateverTheWallClockSays)
{
  // Alerts raised while the wall clock read an hour behind, right, and an hour
  // ahead: the same tries at the same steady instants, given up at the same one.
  CONFIG_SENDER_RETRY_TIME = 100;
  qo_outbox_second_ms = 1000;
  constexpr int64_t S = 1000000000;
  const int64_t wall = qo_outbox_now_ms();
  for (const int64_t step_ms : {-3600000LL, 0LL, 3600000LL}) {
    SCOPED_TRACE(step_ms);
    qo_outbox_reset();
    qo_outbox_alert a;
    a.id = 1;
    a.args[3] = "JN1";
    a.raised_ms = wall + step_ms;
    a.raised_ns = 1000 * S;
    ASSERT_TRUE(qo_outbox_add(a));
    std::vector<int64_t> tries;
    int64_t now = 1000 * S, next = 0;
    qo_outbox_alert taken;
    while (qo_outbox_waiting() > 0 && now < 1300 * S) {
      if (qo_outbox_take_due(now, taken, &next)) {
        tries.push_back((now - 1000 * S) / S);
        qo_outbox_call_ended(taken.seq, false, "exit status 3", now);
      } else {
        now = next != 0 ? next : now + S;
      }
    }
    EXPECT_EQ(tries, (std::vector<int64_t>{0, 10, 30, 70, 100}));
    EXPECT_EQ(qo_outbox_counted().given_up, 1);
  }
  qo_outbox_reset();
}

TEST_F(Delivery, TheRecordKeepsEveryArgumentAndAnOldOutboxFileIsTakenOnce)
{
  CONFIG_STATE_FILE = mrl_strdup(nullptr, (dir + "/m.state").c_str());
  const std::string path = dir + "/m.state";
  qo_outbox_second_ms = 1000;
  qo_record_open(0, 0);
  qo_outbox_alert a;
  a.raised_ms = 1705312740123;
  a.id = 2;
  a.minute = 1705312740;
  a.scheduled_time = "202401151059";
  const std::string odd[7] = {"2", "CAL\t1", "S1", "JN\\1", "user\nname", "2024/01/15 10:59", "\r"};
  for (int i = 0; i < 7; i++)
    a.args[i] = odd[i];
  a.line = "[QOMONITOR200002] a line";
  qo_outbox_add(a);
  ASSERT_EQ(qo_record_save(mrl_monotonic_ns(), 1705312800), 0);
  const std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "# qorv_monitor state: what the checks covered, the findings followed, the alerts not yet delivered\n");
  EXPECT_NE(text.find("\nalert\t1705312740123\t0\t2\t1705312740\t202401151059\t2\tCAL\\t1\tS1\tJN\\\\1\tuser\\nname\t"),
            std::string::npos)
      << text;
  ASSERT_EQ(qo_record_open(mrl_monotonic_ns(), 1705312860), 0);
  qo_outbox_alert back;
  ASSERT_TRUE(qo_outbox_take_due(mrl_monotonic_ns(), back, nullptr));
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(back.args[i], odd[i]) << i;
  EXPECT_EQ(back.raised_ms, a.raised_ms);
  EXPECT_EQ(back.minute, a.minute);
  EXPECT_EQ(back.line, a.line);
  EXPECT_NEAR(static_cast<double>(mrl_monotonic_ns() - back.raised_ns) / 1e9, 119.877, 1.0)
      << "as old by the wall clock as the record says";
  EXPECT_FALSE(qo_outbox_add(a)) << "an alert the record named is not queued again";

  // The outbox file of earlier versions beside a state file of version 1: taken, and
  // moved aside once the record holds its alerts.
  write_file(path, "version 1\n");
  write_file(path + ".outbox", "# old\nversion 1\nalert\t1705312740123\t3\t1\t202401151059\t1\tCAL1\tS1\tJN7\tadmin\t"
                               "2024/01/15 10:59\t\t[QOMONITOR200001] old\n");
  qo_record_open(0, 0);
  EXPECT_EQ(qo_outbox_waiting(), 1);
  ASSERT_EQ(qo_record_save(mrl_monotonic_ns(), 1705312800), 0);
  EXPECT_EQ(access((path + ".outbox").c_str(), F_OK), -1);
  EXPECT_NE(read_file(path + ".outbox.upgraded").find("JN7"), std::string::npos);
  EXPECT_NE(read_file(path).find("\nalert\t1705312740123\t3\t1\t0\t202401151059\t1\tCAL1\tS1\tJN7\t"), std::string::npos)
      << read_file(path);

  for (const std::string bad : {"version 2\n", "version 1\nalert\t1\t0\t1\n", "version 1\nalert\t1\t0\t1\tx\\q\t1\t2\t3\t4\t5\t6\t7\tl\n"}) {
    write_file(path, "version 1\n");
    write_file(path + ".outbox", bad);
    const size_t mark = monitor_log_mark();
    qo_record_open(0, 0);
    EXPECT_EQ(qo_outbox_waiting(), 0);
    const std::string log = monitor_log_since(mark);
    EXPECT_NE(log.find("[WARN] outbox file " + path + ".outbox cannot be parsed; moved to " + path + ".outbox.bad-"),
              std::string::npos)
        << log;
    EXPECT_NE(access((path + ".outbox").c_str(), F_OK), 0);
  }
  qo_outbox_reset();
  free(CONFIG_STATE_FILE);
  CONFIG_STATE_FILE = nullptr;
}

TEST_F(Delivery, ARecordWrittenAgainCountsTheFailedWritesOfItsOwnStreak)
{
  // Its directory gone, the record cannot be written; back, it can.
  const std::string sub = dir + "/sub";
  const std::string path = sub + "/m.state";
  CONFIG_STATE_FILE = const_cast<char *>(path.c_str());
  qo_record_open(0, 0);
  const size_t mark = monitor_log_mark();
  for (const int streak : {2, 3}) {
    for (int i = 0; i < streak; i++)
      EXPECT_EQ(qo_record_save(mrl_monotonic_ns(), 1705312800), -1);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_EQ(qo_record_save(mrl_monotonic_ns(), 1705312800), 0);
    remove_tree(sub);
  }
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[ERROR] cannot write state file " + path + ": [2] No such file or directory; "), 2) << log;
  EXPECT_EQ(count_of(log, "[INFO] state file " + path + " written again after 2 failed writes\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[INFO] state file " + path + " written again after 3 failed writes\n"), 1) << log;
  EXPECT_EQ(qo_record_write_failures(), 5) << "the status file counts them all";
  CONFIG_STATE_FILE = nullptr;
}

TEST_F(Delivery, ARetryTimeBeyondWhatARestartOrATakeoverChecksAgainIsWarnedAtTheStartAndNotedByTheCheck)
{
  receiver r(dir);
  use(r);
  const std::string state = dir + "/m.state";
  char group[] = "g1";
  const std::string tail = ", and alerts of older minutes still undelivered here are not raised again";
  struct row {
    int retry_time;
    int catch_up;
    bool state;
    bool group;
    std::string note;  // after "QoSenderRetryTime <retry_time> seconds is longer than "; "" for none
  };
  const row rows[] = {
      {7200, 60, true, false, "QoCatchUpTime 60 minutes: a restart after failed writes of the state file checks again only the last 60 minutes"},
      {7200, 60, false, true, "QoCatchUpTime 60 minutes: a standby taking over checks again only the last 60 minutes"},
      {60, 0, true, true, "QoCatchUpTime 0 minutes: a restart after failed writes of the state file, or a standby taking over, "
                          "checks again only the current minute"},
      {3600, 60, true, true, ""},   // within it
      {7200, 60, false, false, ""}, // nothing is checked again: the outbox is in memory only
  };
  for (const row &c : rows) {
    SCOPED_TRACE(std::to_string(c.retry_time) + " " + std::to_string(c.catch_up) + (c.state ? " state" : "") +
                 (c.group ? " group" : ""));
    CONFIG_SENDER_RETRY_TIME = c.retry_time;
    CONFIG_CATCH_UP_TIME = c.catch_up;
    CONFIG_STATE_FILE = c.state ? const_cast<char *>(state.c_str()) : nullptr;
    CONFIG_HA_GROUP = c.group ? group : nullptr;
    const size_t mark = monitor_log_mark();
    ASSERT_EQ(qo_delivery_start(), 0);
    qo_delivery_stop();
    const std::string log = monitor_log_since(mark);
    const std::string line = "[WARN] QoSenderRetryTime " + std::to_string(c.retry_time) + " seconds is longer than " + c.note + tail + "\n";
    EXPECT_EQ(count_of(log, c.note.empty() ? std::string("is longer than QoCatchUpTime") : line), c.note.empty() ? 0 : 1)
        << log;
  }
  CONFIG_STATE_FILE = nullptr;
  CONFIG_HA_GROUP = nullptr;
  CONFIG_CATCH_UP_TIME = 60;

  // The configuration check says it in a line of its own, and passes.
  const std::string conf = dir + "/monitor.conf";
  write_file(conf, pg_config_lines(DB) + program_account_line(dir) + "QoSenderScript=" + r.path + "\nQoStateFile=" +
                       state + "\nQoSenderRetryTime=7200\nQoCatchUpTime=60\n");
  const run_result checked = run_program({QORV_BINARY, "-t", "-c", conf});
  EXPECT_NE(checked.out.find("\nDelivery of alerts: QoSenderRetryTime 7200 seconds is longer than QoCatchUpTime 60 "
                             "minutes: a restart after failed writes of the state file checks again only the last 60 "
                             "minutes" + tail + "\n"),
            std::string::npos)
      << checked.out << checked.err;
  EXPECT_NE(checked.out.find("\nConfiguration check passed\n"), std::string::npos) << checked.out << checked.err;
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

}  // namespace
