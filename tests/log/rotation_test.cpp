// The shipped logrotate file (dist/qorv_monitor.logrotate): logrotate accepts it as
// shipped, and forced rotations with it under a running monitor (the built program
// against the test cluster, logging every statement) end nothing and lose no line.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/wait.h"

namespace {

const std::string LOGROTATE = "/usr/sbin/logrotate";
const std::string SHIPPED = QORV_SOURCE_DIR "/dist/qorv_monitor.logrotate";

int count_of(const std::string &text, const std::string &needle)
{
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    n++;
  return n;
}

std::vector<std::string> entries_of(const std::string &dir)
{
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (d != nullptr) {
    const dirent *e = readdir(d);
    if (e == nullptr)
      break;
    const std::string name = e->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  if (d != nullptr)
    closedir(d);
  return names;
}

// The value of a sample line "name value" in an exposition text; -1 when absent.
double sample(const std::string &text, const std::string &name)
{
  const size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

TEST(Rotation, LogrotateAcceptsTheShippedFile)
{
  ASSERT_EQ(access(LOGROTATE.c_str(), X_OK), 0) << "logrotate (Debian package logrotate) is needed";
  const std::string dir = make_temp_dir("logrotate-d");
  const run_result r = run_program({LOGROTATE, "-d", "-s", dir + "/state", SHIPPED}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("error"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("/var/log/qorvane/*.log"), std::string::npos) << r.out << r.err;
  remove_tree(dir);
}

TEST(Rotation, ForcedRotationsUnderARunningMonitorLoseNoLine)
{
  ASSERT_EQ(access(LOGROTATE.c_str(), X_OK), 0) << "logrotate (Debian package logrotate) is needed";
  pg_create_db("rotation_jobs");
  const std::string dir = make_temp_dir("rotation");
  // The log directory belongs to the monitor's account, as the unit makes it.
  const std::string logs = dir + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  std::string account_line;
  if (geteuid() == 0) {
    const passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "the account nobody is needed";
    ASSERT_EQ(chown(logs.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);  // the pid and status files
    account_line = "QoExecutionUser=nobody\n";
  }
  const std::string log = logs + "/qorv_monitor.log";
  const int interval = 1;
  write_file(dir + "/monitor.conf",
             pg_config_lines("rotation_jobs") + "QoLogFile=" + log + "\nLogFileSize=0\nDebugLevel=4\n" +
                 "QoMonitorInterval=" + std::to_string(interval) + "\nQoPidFile=" + dir + "/monitor.pid\nQoStatusFile=" + dir + "/monitor.prom\n" +
                 account_line,
             0644);
  // The shipped file with the test's log in place of the installed paths.
  std::string rotation = read_file(SHIPPED);
  const std::string paths = "/var/log/qorvane/*.log /var/log/qorvane/*/*.log {";
  const size_t at = rotation.find(paths);
  ASSERT_NE(at, std::string::npos) << rotation;
  rotation.replace(at, paths.size(), logs + "/*.log {");
  write_file(dir + "/rotation.conf", rotation, 0644);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(QORV_BINARY, QORV_BINARY, "-f", "-c", (dir + "/monitor.conf").c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Five forced rotations while the monitor cycles, each once the file holds a
  // cycle's lines (logrotate leaves an empty file alone): a cycle in the log, which
  // the monitor is configured to write once an interval.
  auto cycle_logged = [&] {
    return wait_for(interval, [&] { return count_of(read_file(log), "query [txnlev:0] [with minutes as") > 0; });
  };
  EXPECT_TRUE(cycle_logged()) << "the monitor logged no cycle";
  for (int i = 0; i < 5; i++) {
    const run_result r = run_program({LOGROTATE, "-f", "-s", dir + "/rotation.state", dir + "/rotation.conf"}, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(cycle_logged()) << "no cycle in the new file after rotation " << i;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the monitor ended at rotation " << i;
  }
  kill(pid, SIGTERM);
  int status = 0;
  const bool stopped = wait_for_exit(pid, 0, &status);
  if (!stopped) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(stopped) << "the monitor did not stop";
  EXPECT_TRUE(WIFEXITED(status)) << status;

  // Every file of the directory: the current one, .1 and compressed older ones.
  std::string all;
  int files = 0;
  for (const std::string &name : entries_of(logs)) {
    files++;
    const std::string path = logs + "/" + name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
      const run_result r = run_program({"/bin/gzip", "-dc", path}, 60);
      EXPECT_EQ(r.status, 0) << path << r.err;
      all += r.out;
    } else {
      all += read_file(path);
    }
  }
  EXPECT_EQ(files, 6) << "the current file and five rotated ones";

  // Each completed cycle logged its load and its start statement; a cycle cut short
  // by the stop may have logged one more.
  const double cycles = sample(read_file(dir + "/monitor.prom"), "qorv_monitor_cycles_total{name=\"monitor\"}");
  ASSERT_GE(cycles, 5) << read_file(dir + "/monitor.prom");
  const int loads = count_of(all, "query [txnlev:0] [with minutes as");
  const int starts = count_of(all, "query [txnlev:0] [select r.start_time,");
  EXPECT_TRUE(loads == cycles || loads == cycles + 1) << loads << " load statements for " << cycles << " cycles";
  EXPECT_TRUE(starts == cycles || starts == cycles + 1) << starts << " start statements for " << cycles << " cycles";
  EXPECT_EQ(count_of(all, "Starting Qorvane monitor."), 1) << all.substr(0, 2000);
  // Whole lines only: every line ends with a line feed and begins with the head.
  EXPECT_EQ(all.back(), '\n');
  for (size_t from = 0; from < all.size();) {
    const size_t end = all.find('\n', from);
    const std::string line = all.substr(from, end - from);
    EXPECT_TRUE(line.find(':') != std::string::npos && line.find(':') < 12) << line;
    from = end + 1;
  }
  remove_tree(dir);
}

}  // namespace
