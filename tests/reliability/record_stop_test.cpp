// The stop's write of the state file from the worker's signal handler: the record the
// last save made, with the alerts delivered since as delivered, with or without an
// outbox, tried once more after a failed save, at once and whole whatever the worker
// was doing; and the built program stopped while its record cannot be written.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <malloc.h>
#include <map>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alerts/outbox.h"
#include "alerts/record.h"
#include "daemon/daemon.h"
#include "reliability_util.h"
#include "support/wait.h"

namespace {

using namespace reliability;

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The names in dir other than "." and "..".
std::set<std::string> names_in(const std::string &dir)
{
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// An alert 1 of jobnet as the cycle's dispatch puts it in the outbox.
qo_outbox_alert alert_of(const std::string &jobnet)
{
  qo_outbox_alert a;
  a.raised_ms = qo_outbox_now_ms();
  a.id = 1;
  const std::string args[7] = {"1", "CAL1", "S1", jobnet, "admin", "2024/01/15 10:59", ""};
  for (int i = 0; i < 7; i++)
    a.args[i] = args[i];
  a.scheduled_time = "202401151059";
  a.line = "[QOMONITOR200001] In qo_sender() jobnet_id '" + jobnet + "' can not be not loaded";
  return a;
}

// In a child of the test, after body, as the worker of a main process that is the
// test: the stop's handlers installed, the settings and the log the test's own.
pid_t worker_child(const std::function<void()> &body)
{
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    parent_pid = static_cast<int>(getppid());
    install_signal_handlers();
    body();
    _exit(3);  // the body ends with the stop
  }
  return pid;
}

class RecordStop : public ::testing::Test {
protected:
  void SetUp() override
  {
    monitor_log_open();
    dir = make_temp_dir("record-stop");
    state_dir = dir + "/state";
    state = state_dir + "/monitor.state";
    CONFIG_STATE_FILE = mrl_strdup(nullptr, state.c_str());
    CONFIG_SENDER_RETRY_TIME = 3600;
  }
  void TearDown() override
  {
    free(CONFIG_STATE_FILE);
    CONFIG_STATE_FILE = nullptr;
    CONFIG_SENDER_RETRY_TIME = 0;
    qo_outbox_reset();
    remove_tree(dir);
  }
  std::string dir, state_dir, state;
};

// The last save failed (its directory was missing), an alert was delivered after it:
// the stop writes that record, the delivered alert as "sent", with an outbox and
// without one (QoSenderRetryTime 0, no script), and says so once.
TEST_F(RecordStop, TheStopWritesTheLastRecordAgainWithWhatWasDeliveredSinceAfterAFailedSave)
{
  for (const bool outbox : {true, false}) {
    SCOPED_TRACE(outbox ? "with an outbox" : "without an outbox");
    remove_tree(state_dir);
    const size_t mark = monitor_log_mark();
    const pid_t worker = worker_child([&] {
      qo_record_open(mrl_monotonic_ns(), time(nullptr));
      qo_outbox_enable(outbox);
      for (const char *jobnet : {"JN1", "JN2", "JN3"})
        qo_outbox_add(alert_of(jobnet));
      if (qo_record_save(mrl_monotonic_ns(), time(nullptr)) != -1)
        _exit(4);
      mkdir(state_dir.c_str(), 0755);
      // Delivered after the save, as delivery's thread reports it.
      qo_outbox_alert first;
      if (!qo_outbox_take_due(mrl_monotonic_ns(), first, nullptr) || first.args[3] != "JN1")
        _exit(5);
      qo_outbox_call_ended(first.seq, true, "", mrl_monotonic_ns());
      raise(SIGTERM);
    });
    ASSERT_GT(worker, 0);
    int status = -1;
    ASSERT_TRUE(wait_for_exit(worker, 1, &status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);

    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, "[ERROR] cannot write state file " + state + ": [2] No such file or directory; it keeps "
                                "the record before, the alerts stay in memory and the write is tried again at the "
                                "next cycle\n"),
              1)
        << log;
    EXPECT_EQ(count_of(log, "[INFO] state file " + state + " written again after 1 failed writes\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[INFO] the outbox holds 2 alerts, kept in state file " + state + " for the next start\n"),
              outbox ? 1 : 0)
        << log;

    const std::string text = read_file(state);
    EXPECT_EQ(text.rfind("# qorv_monitor state: ", 0), 0U) << text;
    EXPECT_NE(text.find("\nversion 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nsaved "), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "\nsent\t"), 1) << text;
    EXPECT_NE(text.find("\nsent\t"), std::string::npos);
    EXPECT_NE(text.find("\tJN1\t", text.find("\nsent\t")), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "\nalert\t"), 2) << text;
    EXPECT_EQ(names_in(state_dir), std::set<std::string>{"monitor.state"}) << "a temporary file was left";

    // The next start takes that record: what waits, and what it names as delivered.
    ASSERT_EQ(qo_record_open(mrl_monotonic_ns(), time(nullptr)), 0);
    EXPECT_EQ(qo_outbox_waiting(), 2);
    EXPECT_FALSE(qo_outbox_add(alert_of("JN1"))) << "the delivered alert is known after the start";
  }
}

// The record is read at the next start: what saves cut short left in its directory
// goes then, not only at the first write.
TEST_F(RecordStop, TheNextStartRemovesWhatInterruptedSavesLeftWhenItReadsTheRecord)
{
  ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
  for (const char *left : {"/.monitor.state.a1B2c3", "/.monitor.state.atstop"})
    write_file(state_dir + left, "half a record");
  write_file(state_dir + "/.monitor.state.outbox.a1B2c3", "another file's");
  qo_record_open(mrl_monotonic_ns(), time(nullptr));
  EXPECT_EQ(names_in(state_dir), std::set<std::string>{".monitor.state.outbox.a1B2c3"});
}

// A worker busy saving records, adding alerts and allocating while another thread
// delivers, stopped at random moments (in an allocation, under the outbox's lock, in
// the middle of a save): every stop ends it at once, and the file is a whole record
// that the next start takes, with nothing of a save left beside it.
TEST_F(RecordStop, AStopAtAnyMomentOfABusyWorkerEndsAtOnceAndLeavesAWholeRecord)
{
  constexpr int RUNS = 60;
  ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
  std::minstd_rand rng(static_cast<unsigned>(time(nullptr)));
  for (int run = 0; run < RUNS; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    unlink(state.c_str());
    const pid_t worker = worker_child([] {
      qo_record_open(mrl_monotonic_ns(), time(nullptr));
      qo_outbox_enable(true);
      mallopt(M_MMAP_THRESHOLD, 64 * 1024);
      // Delivery's part: takes alerts and reports them delivered, blocking every signal.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      std::thread([] {
        for (;;) {
          qo_outbox_alert a;
          if (qo_outbox_take_due(mrl_monotonic_ns(), a, nullptr))
            qo_outbox_call_ended(a.seq, true, "", mrl_monotonic_ns());
          else
            usleep(200);
        }
      }).detach();
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      for (long n = 0;; n++) {
        for (int i = 0; i < 20; i++)
          qo_outbox_add(alert_of("JN" + std::to_string(n) + "_" + std::to_string(i)));
        // Blocks the allocator takes from the system under its lock, most of the time.
        for (int i = 0; i < 50; i++) {
          void *volatile block = malloc(static_cast<size_t>(200000 + i));
          free(block);
        }
        qo_record_save(mrl_monotonic_ns(), time(nullptr));
      }
    });
    ASSERT_GT(worker, 0);
    usleep(static_cast<useconds_t>(5000 + rng() % 30000));
    kill(worker, SIGTERM);
    int status = -1;
    // The stop writes one record and ends: a second is more than it takes.
    const bool ended = wait_for_exit(worker, 1, &status);
    if (!ended) {
      kill(worker, SIGKILL);
      waitpid(worker, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the stop hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    if (!exists(state))
      continue;  // stopped before its first save
    // A save the stop cut short may have left its file; the stop leaves none of its own.
    EXPECT_FALSE(exists(state_dir + "/.monitor.state.atstop"));
    ASSERT_EQ(qo_record_open(mrl_monotonic_ns(), time(nullptr)), 0) << read_file(state).substr(0, 2000);
    EXPECT_EQ(names_in(state_dir), std::set<std::string>{"monitor.state"});
  }
}

// ---------------------------------------------------------------- the built program

const std::string DB = "rel_record_stop";

class ProgramRecordStop : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    cluster_set_up(DB, std::string(EVERY_MINUTE_SQL) + "INSERT INTO qo_schedule_jobnet_table VALUES ('S1', 'v1', 'JN1');\n" +
                           "INSERT INTO qo_calendar_detail_table VALUES " + calendar_rows_around_today() + ";\n");
  }
  void SetUp() override { dir = make_temp_dir("record-stop-program"); }
  void TearDown() override
  {
    stop_program(program);
    remove_tree(dir);
  }
  std::string dir;
  pid_t program = 0;
};

// The state file's directory is read-only while the receiver refuses every call:
// every poll's write fails, said once and counted in the status file; the monitor is
// stopped (SIGTERM, the stop's handler writes and fails too), the directory made
// writable and the receiver back: the next start checks those minutes again and
// every alert of them is delivered once.
TEST_F(ProgramRecordStop, AStopWhileTheRecordCannotBeWrittenLosesNothingOnceTheDirectoryIsWritable)
{
  const std::string account_line = program_account_line(dir);
  const std::string state_dir = dir + "/state";
  ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
  if (!account_line.empty()) {
    const passwd *pw = getpwnam("nobody");
    ASSERT_EQ(chown(state_dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  const std::string state = state_dir + "/monitor.state";
  const std::string refuse = dir + "/refuse";
  const std::string delivered = dir + "/delivered";
  const std::string receiver = dir + "/receiver.sh";
  write_file(delivered, "", 0666);
  write_file(refuse, "");
  write_file(receiver,
             "#!/bin/sh\n[ -e '" + refuse + "' ] && exit 3\nprintf '%s %s\\n' \"$4\" \"$6\" >> '" + delivered + "'\n",
             0755);
  const std::string log = dir + "/program.log";
  const std::string status = dir + "/status.prom";
  const std::string conf = dir + "/monitor.conf";
  write_file(conf, pg_config_lines(DB) + account_line + "QoMonitorInterval=1\nDebugLevel=3\nLogType=file\n" +
                       "QoLogFile=" + log + "\nLogFileSize=0\nQoPidFile=" + dir + "/monitor.pid\n" +
                       "QoSenderScript=" + receiver + "\nQoStateFile=" + state + "\nQoStatusFile=" + status +
                       "\nQoSenderRetryTime=3600\nQoSenderParallel=2\n");
  // A monitor that checked its last minute five minutes ago: its first poll raises the
  // minutes since, and cannot write its record.
  const time_t now = time(nullptr);
  const std::string planted = "version 1\nload " + std::to_string(now + 59 * 60 - now % 60 - 5 * 60) + "\nstart " +
                              std::to_string(now - 60 - 5 * 60) + "\n";
  write_file(state, planted, 0644);
  ASSERT_EQ(chmod(state_dir.c_str(), 0555), 0);
  auto failures = [&status] {
    const std::string text = read_file(status);
    // "qorv_monitor_state_write_failures_total{name="monitor"} 28"
    const size_t at = text.find("\nqorv_monitor_state_write_failures_total{");
    const size_t value = at == std::string::npos ? at : text.find("} ", at);
    return value == std::string::npos ? -1.0 : atof(text.c_str() + value + 2);
  };
  const std::string alert_line = "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1' can not be not loaded on schedule_time '";
  program = start_program(conf, true);
  // Three polls at QoMonitorInterval 1 second, and five calls refused.
  ASSERT_TRUE(wait_for(3, [&] { return failures() >= 3; })) << read_file(log) << read_file(status);
  ASSERT_TRUE(wait_for(3, [&] { return count_of(read_file(log), "can not execute the command") >= 5; }))
      << read_file(log);
  const pid_t group = program;
  stop_program(program);
  ASSERT_TRUE(wait_for(1, [&] { return kill(-group, 0) == -1; })) << "the worker outlived the stop";
  const std::string first = read_file(log);
  const std::string error = "[ERROR] cannot write state file " + state + ": [13] Permission denied; it keeps the "
                            "record before, the alerts stay in memory and the write is tried again at the next cycle\n";
  EXPECT_EQ(count_of(first, error), 1) << first;
  EXPECT_NE(first.find(" alerts, kept in state file " + state + " for the next start\n"), std::string::npos) << first;
  EXPECT_EQ(read_file(state), planted) << "the record before is kept";
  EXPECT_EQ(names_in(state_dir), std::set<std::string>{"monitor.state"});
  EXPECT_GE(count_of(first, alert_line), 5);
  EXPECT_EQ(read_file(delivered), "");

  // Writable again, the receiver back: every minute raised in either run is delivered.
  // Every poll checks the current look-ahead minute again (once a second here), so
  // that minute is raised, and delivered, more than once; no minute is delivered more
  // often than the second run raised it.
  ASSERT_EQ(chmod(state_dir.c_str(), 0755), 0);
  unlink(refuse.c_str());
  program = start_program(conf, true);
  auto raised_minutes = [&](const std::string &text) {
    std::map<std::string, int> minutes;
    for (size_t at = text.find(alert_line); at != std::string::npos; at = text.find(alert_line, at + 1))
      minutes[text.substr(at + alert_line.size(), 12)]++;
    return minutes;
  };
  auto delivered_minutes = [&] {
    std::map<std::string, int> minutes;
    const std::string text = read_file(delivered);
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      const std::string line = text.substr(from, nl - from);  // "JN1 2024/01/15 10:59"
      if (line.size() == 20 && line.rfind("JN1 ", 0) == 0)
        minutes[line.substr(4, 4) + line.substr(9, 2) + line.substr(12, 2) + line.substr(15, 2) + line.substr(18, 2)]++;
      else
        minutes["? " + line]++;
    }
    return minutes;
  };
  auto all_delivered = [&] {
    const std::map<std::string, int> got = delivered_minutes();
    for (const auto &[minute, n] : raised_minutes(read_file(log)))
      if (got.count(minute) == 0)
        return false;
    return true;
  };
  ASSERT_TRUE(wait_for(3, all_delivered)) << read_file(log).substr(first.size());
  stop_program(program);
  const std::string text = read_file(log);
  const std::map<std::string, int> raised = raised_minutes(text);
  const std::map<std::string, int> raised_again = raised_minutes(text.substr(first.size()));
  EXPECT_GE(raised.size(), 5U);
  for (const auto &[minute, n] : delivered_minutes()) {
    EXPECT_EQ(raised.count(minute), 1U) << minute << " was not raised\n" << text;
    EXPECT_GE(n, 1);
    EXPECT_LE(n, raised_again.count(minute) != 0 ? raised_again.at(minute) : 0)
        << minute << " delivered more often than raised\n" << text;
  }
  EXPECT_TRUE(all_delivered()) << text;
  EXPECT_EQ(count_of(text, error), 1) << text;
}

}  // namespace
