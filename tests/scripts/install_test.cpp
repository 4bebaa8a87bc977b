// "cmake --install" into a staging directory: every file in its place, and the
// installed files agreeing with each other (the unit starts the installed
// program with the installed configuration and watches the pid file that the
// configuration names).
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scripts/helpers.h"
#include "settings/settings.h"
#include "support/run.h"

namespace {

bool ends_with(const std::string &s, const std::string &tail)
{
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether text still holds a template placeholder such as @QORV_CONF_DIR@.
bool has_placeholder(const std::string &text)
{
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at + 1);
    if (end != std::string::npos && end > at + 1 && text[end] == '@')
      return true;
  }
  return false;
}

class InstallLayout : public ::testing::Test {
protected:
  static std::string stage;
  static std::vector<std::string> installed;  // paths without the staging prefix
  static run_result install_run;

  static void SetUpTestSuite()
  {
    stage = make_temp_dir("install");
    install_run = run_program({QORV_CMAKE_COMMAND, "--install", QORV_BUILD_DIR}, 120, {"DESTDIR=" + stage});
    installed = lines_of(read_file(std::string(QORV_BUILD_DIR) + "/install_manifest.txt"));
  }
  static void TearDownTestSuite() { remove_tree(stage); }

  // The one installed path that ends with tail.
  static std::string path_ending(const std::string &tail)
  {
    std::string hit;
    for (const auto &p : installed)
      if (ends_with(p, tail)) {
        EXPECT_TRUE(hit.empty()) << "installed twice: " << tail;
        hit = p;
      }
    EXPECT_FALSE(hit.empty()) << "not installed: " << tail;
    return hit;
  }
};
std::string InstallLayout::stage;
std::vector<std::string> InstallLayout::installed;
run_result InstallLayout::install_run;

TEST_F(InstallLayout, EveryFileInItsConventionalPlace)
{
  ASSERT_EQ(install_run.status, 0) << install_run.out << install_run.err;
  for (const auto &p : installed)
    EXPECT_EQ(access((stage + p).c_str(), F_OK), 0) << "listed but missing: " << p;

  struct Case {
    const char *tail;
    int mode;
  } cases[] = {
      {"/sbin/qorv_monitor", 0755},
      {"/etc/qorvane/qorv_monitor.conf", 0640},  // it holds the database password
      {"/etc/qorvane/qorv_monitor.quiet", 0644},
      {"/systemd/system/qorv_monitor.service", 0644},
      {"/systemd/system/qorv_monitor@.service", 0644},
      {"/sysusers.d/qorv_monitor.conf", 0644},
      {"/tmpfiles.d/qorv_monitor.conf", 0644},
      {"/etc/logrotate.d/qorv_monitor", 0644},
      {"/share/man/man8/qorv_monitor.8", 0644},
      {"/share/man/man5/qorv_monitor.conf.5", 0644},
      {"/share/doc/qorv_monitor/docs/configuration.md", 0644},
      {"/share/doc/qorv_monitor/NEWS.md", 0644},
      {"/share/qorv_monitor/senders/qorv-alert-webhook", 0755},
      {"/share/qorv_monitor/senders/qorv-alert-mail", 0755},
      {"/share/qorv_monitor/prometheus/qorv_monitor.rules.yml", 0644},
      {"/share/qorv_monitor/prometheus/alertmanager.example.yml", 0644},
      {"/share/doc/qorv_monitor/README.md", 0644},
  };
  for (const auto &c : cases) {
    std::string p = path_ending(c.tail);
    if (!p.empty()) {
      EXPECT_EQ(mode_of(stage + p), c.mode) << p;
    }
  }

  glob_t g{};
  ASSERT_EQ(glob(QORV_SOURCE_DIR "/schema/*.sql", 0, nullptr, &g), 0);
  for (size_t i = 0; i < g.gl_pathc; i++) {
    std::string name = g.gl_pathv[i];
    name = name.substr(name.rfind('/'));
    std::string p = path_ending("/share/qorv_monitor/schema" + name);
    if (!p.empty()) {
      EXPECT_EQ(read_file(stage + p), read_file(g.gl_pathv[i])) << p;
    }
  }
  globfree(&g);

  // Placeholders of the templates are all filled in.
  for (const char *tail : {"/etc/qorvane/qorv_monitor.conf", "/qorv_monitor.service", "/qorv_monitor@.service",
                           "/man8/qorv_monitor.8",
                           "/tmpfiles.d/qorv_monitor.conf"}) {
    std::string p = path_ending(tail);
    EXPECT_FALSE(has_placeholder(read_file(stage + p))) << p;
  }
}

TEST_F(InstallLayout, UnitAndConfigurationAgree)
{
  ASSERT_EQ(install_run.status, 0);
  std::string program = path_ending("/sbin/qorv_monitor");
  std::string conf_path = path_ending("/etc/qorvane/qorv_monitor.conf");
  std::string unit = read_file(stage + path_ending("/systemd/system/qorv_monitor.service"));
  std::string conf = read_file(stage + conf_path);

  // The monitor stays in the foreground and its worker notifies and pings.
  EXPECT_EQ(line_after(unit, "Type="), "notify");
  EXPECT_EQ(line_after(unit, "NotifyAccess="), "all");
  EXPECT_NE(line_after(unit, "WatchdogSec="), "");
  EXPECT_EQ(line_after(unit, "Restart="), "always");
  EXPECT_EQ(line_after(unit, "ExecStart="), program + " -f -c " + conf_path);
  EXPECT_EQ(line_after(unit, "PIDFile="), "") << "a notifying service needs none";

  // It runs as the account the sysusers.d file creates, whose group the
  // tmpfiles.d file gives the installed configuration.
  std::string sysusers = read_file(stage + path_ending("/sysusers.d/qorv_monitor.conf"));
  std::string account = line_after(sysusers, "u ");
  account = account.substr(0, account.find(' '));
  EXPECT_FALSE(account.empty()) << sysusers;
  EXPECT_EQ(line_after(unit, "User="), account);
  EXPECT_EQ(line_after(unit, "Group="), account);
  const std::string tmpfiles = read_file(stage + path_ending("/tmpfiles.d/qorv_monitor.conf"));
  EXPECT_EQ(line_after(tmpfiles, "z "), conf_path + " 0640 root " + account + " -");
  // It also lays out the unit's state and log directories as the unit makes
  // them, so that they are there before the first start.
  for (const std::string kind : {"State", "Logs"}) {
    const std::string dir = (kind == "State" ? "/var/lib/" : "/var/log/") + line_after(unit, kind + "Directory=");
    const std::string line = "d " + dir + " " + line_after(unit, kind + "DirectoryMode=") + " " + account + " " +
                             account + " -";
    EXPECT_NE(tmpfiles.find("\n" + line + "\n"), std::string::npos) << line << "\n" << tmpfiles;
  }

  // The directories the monitor writes by default come from the unit: the pid
  // file's, and those the sample suggests for the status file and the log.
  std::string pid_file = line_after(conf, "# QoPidFile=");
  ASSERT_EQ(pid_file.rfind("/var/run/", 0), 0u) << pid_file;
  EXPECT_EQ("/var/run/" + line_after(unit, "RuntimeDirectory=") + "/qorv_monitor.pid", pid_file);
  EXPECT_EQ("/var/lib/" + line_after(unit, "StateDirectory=") + "/qorv_monitor.prom", line_after(conf, "#   QoStatusFile="));
  EXPECT_EQ("/var/log/" + line_after(unit, "LogsDirectory=") + "/qorv_monitor.log", line_after(conf, "#   QoLogFile="));

  // Every key of the monitor, each shown once with its value or default.
  for (const cfg_param *p = qo_settings_table(); p->key != nullptr; p++) {
    std::string line = std::string(p->key) + "=";
    EXPECT_TRUE(conf.find("\n" + line) != std::string::npos || conf.find("\n# " + line) != std::string::npos) << p->key;
  }
  // The only active lines are the two mandatory keys, the state file, which
  // lives in the directory the unit provides, the outbox's retry time and
  // calls at once that an installed monitor uses, and the shipped quiet file.
  std::vector<std::string> active;
  for (const auto &line : lines_of(conf))
    if (!line.empty() && line[0] != '#')
      active.push_back(line.substr(0, line.find('=')));
  EXPECT_EQ(active, (std::vector<std::string>{"DBName", "DBUser", "QoStateFile", "QoSenderRetryTime", "QoSenderParallel",
                                      "QoQuietFile"}));
  EXPECT_EQ(line_after(conf, "QoQuietFile="), path_ending("/etc/qorvane/qorv_monitor.quiet"));
  EXPECT_EQ(line_after(conf, "QoSenderRetryTime="), "3600");
  EXPECT_EQ(line_after(conf, "QoSenderParallel="), "4");
  EXPECT_EQ(line_after(conf, "QoStateFile="), "/var/lib/" + line_after(unit, "StateDirectory=") + "/qorv_monitor.state");

  // The example sender lines name the installed scripts.
  bool named = false;
  for (const auto &line : lines_of(conf))
    named = named || line == "#   QoSenderScript=" + path_ending("/senders/qorv-alert-webhook");
  EXPECT_TRUE(named) << "no example line names the installed webhook script";
}

// Every value the sample shows must be one the program accepts: with all of
// them switched on, the start gets past the configuration and stops only at
// the account switch (as root) or the pid file (otherwise).
TEST_F(InstallLayout, TheSampleValuesAreAccepted)
{
  ASSERT_EQ(install_run.status, 0);
  std::string conf;
  int switched_on = 0;
  for (const auto &line : lines_of(read_file(stage + path_ending("/etc/qorvane/qorv_monitor.conf")))) {
    // "# Key=default" and the examples "#   Key=value"; not "# Key=" of a key
    // without a default, nor the example include, whose directory nobody made.
    const size_t key = line.rfind("#", 0) == 0 ? line.find_first_not_of(' ', 1) : std::string::npos;
    const size_t eq = line.find('=');
    bool shown_value = key != std::string::npos && key <= 4 && eq != std::string::npos && eq + 1 < line.size() &&
                       line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", key) == eq &&
                       line.compare(key, 8, "Include=") != 0;
    conf += (shown_value ? line.substr(key) : line) + "\n";
    switched_on += shown_value;
  }
  EXPECT_GE(switched_on, 15);
  conf += "QoExecutionUser=\nQoPidFile=" + stage + "/no/such/dir/qorv_monitor.pid\n";
  write_file(stage + "/all-values.conf", conf, 0600);

  run_result r = run_program({stage + path_ending("/sbin/qorv_monitor"), "-f", "-c", stage + "/all-values.conf"}, 30);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(r.err.find("user  does not exist") != std::string::npos ||
              r.err.find("cannot create PID file") != std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("config file"), std::string::npos) << r.err;
}

TEST_F(InstallLayout, ManualPageAndUnitPassTheirCheckers)
{
  ASSERT_EQ(install_run.status, 0);
  std::string page = stage + path_ending("/man8/qorv_monitor.8");
  const std::string man = found_tool("man");
  const std::string groff = found_tool("groff");
  ASSERT_FALSE(man.empty() && groff.empty()) << "neither man nor groff to render the manual pages";
  const std::pair<std::string, const char *> pages[] = {
      {page, "qorv_monitor - schedule monitor"},
      {stage + path_ending("/man5/qorv_monitor.conf.5"), "qorv_monitor.conf - configuration"}};
  for (const auto &[path, name] : pages) {
    if (!man.empty()) {
      run_result r = run_program({man, "--warnings", "-l", path}, 60, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
      EXPECT_EQ(r.status, 0) << path << r.err;
      EXPECT_EQ(r.err, "") << path;
      EXPECT_NE(r.out.find(name), std::string::npos) << r.out.substr(0, 400);
    } else {
      run_result r = run_program({groff, "-man", "-Tutf8", "-ww", "-z", path}, 60);
      EXPECT_EQ(r.status, 0) << path << r.err;
      EXPECT_EQ(r.err, "") << path;
    }
  }

  std::string analyze = found_tool("systemd-analyze");
  ASSERT_FALSE(analyze.empty()) << "systemd-analyze (Debian package systemd) is needed";
  // Verify a copy whose program is the staged one (the checker wants it to
  // exist) and whose manual page is found in the staging directory.
  std::string unit = read_file(stage + path_ending("/systemd/system/qorv_monitor.service"));
  std::string program = path_ending("/sbin/qorv_monitor");
  size_t exec = unit.find("\nExecStart=" + program);
  ASSERT_NE(exec, std::string::npos);
  unit.insert(exec + strlen("\nExecStart="), stage);
  std::string copy = stage + "/qorv_monitor.service";
  write_file(copy, unit);
  std::string mandir = page.substr(0, page.rfind("/man8/"));
  run_result r = run_program({analyze, "verify", copy}, 60, {"MANPATH=" + mandir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  // The template unit, as two instances: each passes the checker, and each has its own
  // configuration, environment file and directories, none inside the plain unit's
  // runtime directory (removed whenever the plain unit stops).
  std::string templ = read_file(stage + path_ending("/systemd/system/qorv_monitor@.service"));
  exec = templ.find("\nExecStart=" + program);
  ASSERT_NE(exec, std::string::npos);
  templ.insert(exec + strlen("\nExecStart="), stage);
  const std::string units = stage + "/units";
  mkdir(units.c_str(), 0755);
  write_file(units + "/qorv_monitor@.service", templ);
  std::vector<std::string> seen;
  for (const std::string instance : {"jobs-a", "jobs-b"}) {
    r = run_program({analyze, "verify", units + "/qorv_monitor@" + instance + ".service"}, 60, {"MANPATH=" + mandir});
    EXPECT_EQ(r.status, 0) << instance << r.out << r.err;
    EXPECT_EQ(r.err, "") << instance;
    for (const char *key : {"ExecStart=", "EnvironmentFile=", "RuntimeDirectory=", "StateDirectory=", "LogsDirectory="}) {
      std::string value = line_after(templ, key);
      ASSERT_NE(value.find("%i"), std::string::npos) << key << value;
      for (size_t at; (at = value.find("%i")) != std::string::npos;)
        value.replace(at, 2, instance);
      for (const std::string &other : seen)
        EXPECT_NE(value, other) << key;
      seen.push_back(value);
      if (std::string(key) == "RuntimeDirectory=") {
        const std::string plain = line_after(unit, "RuntimeDirectory=");
        EXPECT_NE(value.rfind(plain + "/", 0), 0u) << value << " lies inside " << plain;
        EXPECT_NE(value, plain);
      }
    }
  }

  // The exposure the unit's hardening leaves, at most 2.5 of 10.
  r = run_program({analyze, "security", "--offline=true", "--threshold=25", copy}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string label = "Overall exposure level for qorv_monitor.service: ";
  const size_t at = r.out.find(label);
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const std::string overall = r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
  EXPECT_LE(std::stod(overall), 2.5) << overall;
}

// What a package's scripts do after the install: create the account from the
// sysusers.d file, then apply the tmpfiles.d file: the configuration goes to
// the account's group, the state and log directories to the account.
TEST_F(InstallLayout, TheConfigurationGoesToTheMonitorsGroup)
{
  ASSERT_EQ(install_run.status, 0);
  if (geteuid() != 0)
    GTEST_SKIP() << "giving files to another group needs root";
  for (const char *tool : {"systemd-sysusers", "systemd-tmpfiles"})
    ASSERT_FALSE(found_tool(tool).empty()) << tool << " (Debian package systemd) is needed";
  const std::string sysusers = stage + path_ending("/sysusers.d/qorv_monitor.conf");
  const std::string tmpfiles = stage + path_ending("/tmpfiles.d/qorv_monitor.conf");
  const std::string conf = stage + path_ending("/etc/qorvane/qorv_monitor.conf");
  std::string etc = stage + "/etc";
  mkdir(etc.c_str(), 0755);

  run_result r = run_program({found_tool("systemd-sysusers"), "--root=" + stage, sysusers}, 60);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_program({found_tool("systemd-tmpfiles"), "--root=" + stage, "--create", tmpfiles}, 60);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The account's group, as the staged group file has it.
  std::string gid;
  for (const auto &line : lines_of(read_file(etc + "/group")))
    if (line.rfind("merlon:x:", 0) == 0)
      gid = line.substr(9, line.find(':', 9) - 9);
  ASSERT_FALSE(gid.empty()) << read_file(etc + "/group");
  struct stat st{};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(std::to_string(st.st_gid), gid);

  std::string uid;
  for (const auto &line : lines_of(read_file(etc + "/passwd")))
    if (line.rfind("merlon:x:", 0) == 0)
      uid = line.substr(9, line.find(':', 9) - 9);
  ASSERT_FALSE(uid.empty()) << read_file(etc + "/passwd");
  for (const auto &[dir, mode] : {std::pair<const char *, unsigned>{"/var/lib/qorv_monitor", 0755},
                                  {"/var/log/qorvane", 0750}}) {
    ASSERT_EQ(stat((stage + dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, mode) << dir;
    EXPECT_EQ(std::to_string(st.st_uid), uid) << dir;
    EXPECT_EQ(std::to_string(st.st_gid), gid) << dir;
  }
}

TEST_F(InstallLayout, AnExistingConfigurationIsKept)
{
  ASSERT_EQ(install_run.status, 0);
  std::string conf = stage + path_ending("/etc/qorvane/qorv_monitor.conf");
  write_file(conf, "DBName=prod\nDBUser=monitor\n", 0640);
  run_result again = run_program({QORV_CMAKE_COMMAND, "--install", QORV_BUILD_DIR}, 120, {"DESTDIR=" + stage});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(conf), "DBName=prod\nDBUser=monitor\n");
  EXPECT_NE(read_file(conf + ".sample").find("# QoPidFile="), std::string::npos);
  EXPECT_NE(again.out.find("Keeping: "), std::string::npos) << again.out;
}

// The prefix given to "cmake --install --prefix" reaches every path inside the
// installed files, not only the places the files go to; the one the build was
// configured with appears nowhere.
TEST_F(InstallLayout, AnInstallTimePrefixReachesEveryPathInTheInstalledFiles)
{
  ASSERT_NE(std::string(QORV_INSTALL_PREFIX), "/opt/qorv");
  struct Case {
    const char *prefix;    // given at install time
    const char *base;      // the prefix without a trailing slash
    const char *conf_dir;  // where the configuration goes under that prefix
  } cases[] = {
      {"/opt/qorv", "/opt/qorv", "/etc/opt/qorv/qorvane"},
      {"/usr", "/usr", "/etc/qorvane"},  // the program's built-in default
      {"/srv/qorv/", "/srv/qorv", "/srv/qorv/etc/qorvane"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string base = c.base, conf_dir = c.conf_dir;
    std::string root = make_temp_dir("install-prefix");
    run_result r = run_program({QORV_CMAKE_COMMAND, "--install", QORV_BUILD_DIR, "--prefix", c.prefix}, 120,
                               {"DESTDIR=" + root});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> files = lines_of(read_file(std::string(QORV_BUILD_DIR) + "/install_manifest.txt"));
    EXPECT_GE(files.size(), installed.size());
    // The logrotate file goes beside the configuration's directory.
    const std::string logrotate = conf_dir.substr(0, conf_dir.rfind('/')) + "/logrotate.d/qorv_monitor";
    for (const auto &f : files) {  // listed without DESTDIR
      EXPECT_TRUE(f.rfind(base + "/", 0) == 0 || f.rfind(conf_dir + "/", 0) == 0 || f == logrotate) << f;
      EXPECT_EQ(access((root + f).c_str(), F_OK), 0) << f;
    }

    std::string unit = read_file(root + base + "/lib/systemd/system/qorv_monitor.service");
    std::string conf = read_file(root + conf_dir + "/qorv_monitor.conf");
    std::string page = read_file(root + base + "/share/man/man8/qorv_monitor.8");
    std::string keys_page = read_file(root + base + "/share/man/man5/qorv_monitor.conf.5");
    EXPECT_NE(keys_page.find("\n.I " + conf_dir + "/qorv_monitor.conf\n"), std::string::npos);
    EXPECT_EQ(line_after(unit, "ExecStart="), base + "/sbin/qorv_monitor -f -c " + conf_dir + "/qorv_monitor.conf");
    EXPECT_EQ(line_after(read_file(root + base + "/lib/tmpfiles.d/qorv_monitor.conf"), "z "),
              conf_dir + "/qorv_monitor.conf 0640 root merlon -");
    EXPECT_EQ(line_after(unit, "EnvironmentFile="), "-" + conf_dir + "/qorv_monitor.env");
    EXPECT_EQ(line_after(conf, "#   Include="), conf_dir + "/qorv_monitor.conf.d");
    EXPECT_EQ(line_after(conf, "QoQuietFile="), conf_dir + "/qorv_monitor.quiet");
    EXPECT_EQ(line_after(conf, "#   QoSenderScript=" + base + "/share/qorv_monitor/senders/qorv-alert-webhook"), "");
    EXPECT_NE(conf.find("\n#   QoSenderScript=" + base + "/share/qorv_monitor/senders/qorv-alert-webhook\n"),
              std::string::npos);
    for (const std::string &path : {conf_dir + "/qorv_monitor.conf", base + "/share/qorv_monitor/senders",
                                    base + "/share/qorv_monitor/schema",
                                    base + "/lib/systemd/system/qorv_monitor.service"})
      EXPECT_NE(page.find("\n.I" + std::string(path.find("/senders") != std::string::npos ? "R " : " ") + path),
                std::string::npos)
          << path;
    for (const std::string *text : {&unit, &conf, &page, &keys_page}) {
      EXPECT_EQ(text->find(QORV_INSTALL_PREFIX "/"), std::string::npos) << text->substr(0, 200);
      EXPECT_FALSE(has_placeholder(*text));
    }
    EXPECT_EQ(mode_of(root + conf_dir + "/qorv_monitor.conf"), 0640);
    remove_tree(root);
  }
}

}  // namespace
