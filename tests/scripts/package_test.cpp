// The Debian package qorv-monitor: its name, control fields and files as
// dpkg-deb shows them (compared with what "cmake --install" of this tree lays
// out), lintian's verdict, the program it carries, and, as root on a machine
// with apt, what an install, a remove and a purge leave behind.
//
// The package is the one ./scripts/test built (QORV_PACKAGE), else the one that
// the test scripts_package_build made in QORV_PACKAGE_DIR.
#include <gtest/gtest.h>

#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scripts/helpers.h"
#include "support/run.h"
#include "version.h"

namespace {

const std::string CONFFILE = "/etc/qorvane/qorv_monitor.conf";
const std::string QUIET = "/etc/qorvane/qorv_monitor.quiet";
const std::string LOGROTATE = "/etc/logrotate.d/qorv_monitor";
const std::string ACCOUNT = "merlon";

bool starts_with(const std::string &s, const std::string &head) { return s.rfind(head, 0) == 0; }

std::string trimmed(const std::string &s)
{
  const size_t b = s.find_first_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// Runs a tool found on the usual paths; a missing tool fails the run.
run_result run_tool(const char *name, std::vector<std::string> args, int timeout = 120,
                    const std::vector<std::string> &env = {})
{
  std::string path = found_tool(name);
  if (path.empty()) {
    ADD_FAILURE() << name << " is not installed";
    return {};
  }
  args.insert(args.begin(), path);
  return run_program(args, timeout, env);
}

// A manual page's text with its inline fonts dropped and "\\-" read as "-".
std::string roff_plain(std::string text)
{
  for (const std::string from : {"\\fB", "\\fI", "\\fR", "\\fP", "\\&", "\\-"}) {
    const std::string to = from == "\\-" ? "-" : "";
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  }
  return text;
}

bool exists(const std::string &path)
{
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string package_file()
{
  const char *given = getenv("QORV_PACKAGE");
  if (given != nullptr && *given != '\0')
    return given;
  std::string found;
  glob_t g{};
  if (glob(QORV_PACKAGE_DIR "/qorv-monitor_*.deb", 0, nullptr, &g) == 0 && g.gl_pathc == 1)
    found = g.gl_pathv[0];
  globfree(&g);
  return found;
}

// The dependency groups of a relationship field without their versions:
// "libc6 (>= 2.34), a | b" gives {"libc6", "a | b"}.
std::set<std::string> relations(const std::string &field)
{
  std::set<std::string> groups;
  std::istringstream in(field);
  for (std::string group; std::getline(in, group, ',');) {
    std::string names;
    std::istringstream alternatives(group);
    for (std::string alt; std::getline(alternatives, alt, '|');) {
      alt = trimmed(alt.substr(0, alt.find('(')));
      names += (names.empty() ? "" : " | ") + alt;
    }
    if (!names.empty())
      groups.insert(names);
  }
  return groups;
}

// A mode from the permission string of "dpkg-deb -c" ("-rw-r-----" gives 0640);
// set-id and sticky bits give 07000 so that they never match a plain mode.
int mode_from(const std::string &perms)
{
  int mode = 0;
  for (size_t i = 1; i < perms.size() && i < 10; i++) {
    const char c = perms[i];
    if (c == 'r' || c == 'w' || c == 'x')
      mode |= 0400 >> (i - 1);
    else if (c != '-')
      mode |= 07000;
  }
  return mode;
}

struct entry {
  char type;  // '-' file, 'd' directory, 'l' link
  int mode;
  std::string owner;  // "root/root"
};

class PackageFiles : public ::testing::Test {
protected:
  static std::string deb;
  static std::string work;
  static std::map<std::string, entry> contents;  // "dpkg-deb -c", paths without the leading "."
  static std::map<std::string, std::string> fields;

  static void SetUpTestSuite()
  {
    deb = package_file();
    work = make_temp_dir("package");
    if (deb.empty())
      return;
    run_result r = run_tool("dpkg-deb", {"-c", deb});
    for (const auto &line : lines_of(r.out)) {
      std::istringstream in(line);
      std::string perms, owner, size, date, time, path;
      in >> perms >> owner >> size >> date >> time >> path;
      if (path.size() > 2 && path[0] == '.') {
        path = path.substr(1);
        if (path.back() == '/')
          path.pop_back();
        contents[path] = {perms[0], mode_from(perms), owner};
      }
    }
    r = run_tool("dpkg-deb", {"-f", deb});
    std::string name;
    for (const auto &line : lines_of(r.out)) {
      if (!line.empty() && line[0] == ' ') {
        fields[name] += "\n" + line;
      } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        name = line.substr(0, colon);
        fields[name] = trimmed(line.substr(colon + 1));
      }
    }
  }
  static void TearDownTestSuite() { remove_tree(work); }

  void SetUp() override
  {
    ASSERT_FALSE(deb.empty()) << "no package: set QORV_PACKAGE, or run scripts_package_build first";
    ASSERT_TRUE(exists(deb)) << deb;
    ASSERT_FALSE(contents.empty()) << "dpkg-deb -c " << deb << " listed nothing";
  }
};
std::string PackageFiles::deb;
std::string PackageFiles::work;
std::map<std::string, entry> PackageFiles::contents;
std::map<std::string, std::string> PackageFiles::fields;

TEST_F(PackageFiles, NameVersionAndRelations)
{
  const std::string arch = trimmed(run_tool("dpkg", {"--print-architecture"}).out);
  EXPECT_EQ(deb.substr(deb.rfind('/') + 1), "qorv-monitor_" QORV_VERSION "_" + arch + ".deb");
  EXPECT_EQ(fields["Package"], "qorv-monitor");
  EXPECT_EQ(fields["Version"], QORV_VERSION) << "debian/changelog and the project's version differ";
  EXPECT_EQ(fields["Architecture"], arch);

  // At run time: the database client library, libcurl for the Alertmanager client
  // and the C/C++ runtime (from the shared libraries' dependencies), and
  // systemd-sysusers for the account; the sender scripts' tools are only
  // recommended or suggested.
  const std::set<std::string> depends = relations(fields["Depends"]);
  EXPECT_EQ(depends.count("libpq5"), 1u) << fields["Depends"];
  EXPECT_EQ(depends.count("libcurl4"), 1u) << fields["Depends"];
  const std::set<std::string> allowed = {"libpq5", "libcurl4", "libc6", "libgcc-s1", "libstdc++6",
                                         "systemd | systemd-standalone-sysusers | systemd-sysusers"};
  for (const auto &d : depends)
    EXPECT_EQ(allowed.count(d), 1u) << "unexpected dependency: " << d;
  EXPECT_EQ(relations(fields["Recommends"]), (std::set<std::string>{"curl"}));
  EXPECT_EQ(relations(fields["Suggests"]), (std::set<std::string>{"msmtp-mta"}));
  EXPECT_EQ(fields.count("Pre-Depends"), 0u);

  // The configuration, the quiet windows and the logrotate file are the conffiles.
  const std::string control = work + "/control";
  ASSERT_EQ(run_tool("dpkg-deb", {"-e", deb, control}).status, 0);
  const std::vector<std::string> conffiles = lines_of(read_file(control + "/conffiles"));
  EXPECT_EQ(std::set<std::string>(conffiles.begin(), conffiles.end()),
            (std::set<std::string>{CONFFILE, QUIET, LOGROTATE}));
}

// Every file that "cmake --install --prefix /usr" lays out is in the package,
// with the same mode, owned by root; the package adds only Debian's own files.
// Debian moves the unit to /lib/systemd/system, the documentation under the
// package's name, and compresses manual pages and large documents.
TEST_F(PackageFiles, HoldsWhatTheInstallLaysOut)
{
  const std::string stage = work + "/stage";
  run_result r = run_program({QORV_CMAKE_COMMAND, "--install", QORV_BUILD_DIR, "--prefix", "/usr"}, 120,
                             {"DESTDIR=" + stage});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> installed = lines_of(read_file(QORV_BUILD_DIR "/install_manifest.txt"));
  ASSERT_FALSE(installed.empty());

  std::set<std::string> expected = {"/usr/share/doc/qorv-monitor/copyright", "/usr/share/doc/qorv-monitor/changelog.gz",
                                    "/usr/share/lintian/overrides/qorv-monitor"};
  int manual_pages = 0;
  for (std::string path : installed) {
    const int mode = mode_of(stage + path);
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"/usr/lib/systemd/system/", "/lib/systemd/system/"},
                                   {"/usr/share/doc/qorv_monitor/", "/usr/share/doc/qorv-monitor/"}})
      if (starts_with(path, from))
        path = to + path.substr(from.size());
    if (contents.count(path) == 0 && (starts_with(path, "/usr/share/man/") || starts_with(path, "/usr/share/doc/")))
      path += ".gz";
    manual_pages += starts_with(path, "/usr/share/man/");
    expected.insert(path);
    ASSERT_EQ(contents.count(path), 1u) << "not in the package: " << path;
    EXPECT_EQ(contents[path].type, '-') << path;
    EXPECT_EQ(contents[path].mode, mode) << path;
  }
  EXPECT_GE(manual_pages, 1);
  EXPECT_EQ(contents[CONFFILE].mode, 0640) << "the configuration holds the database password";
  EXPECT_EQ(contents["/usr/sbin/qorv_monitor"].mode, 0755);

  for (const auto &[path, e] : contents) {
    EXPECT_EQ(e.owner, "root/root") << path;
    if (e.type == 'd') {
      EXPECT_EQ(e.mode, 0755) << path;
    } else {
      EXPECT_EQ(expected.count(path), 1u) << "not laid out by the install: " << path;
    }
  }
}

// The program is the package build's: it shows the release and, as its
// compilation time, the date of debian/changelog (SOURCE_DATE_EPOCH), and Debian's
// flags reached the compiler and linker (fortified calls, read-only relocations,
// position independence). The unit starts the program with the configuration
// that the package holds.
TEST_F(PackageFiles, TheProgramIsThePackageBuilds)
{
  const std::string tree = work + "/tree";
  ASSERT_EQ(run_tool("dpkg-deb", {"-x", deb, tree}).status, 0);
  const std::string program = tree + "/usr/sbin/qorv_monitor";

  run_result r = run_program({program, "--version"}, 30);
  const std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out << r.err;
  EXPECT_TRUE(starts_with(out[0], "Qorvane Monitor v" QORV_VERSION " (revision ")) << out[0];
  const std::string stamp = trimmed(
      run_tool("dpkg-parsechangelog", {"-l", QORV_SOURCE_DIR "/debian/changelog", "-S", "Timestamp"}).out);
  ASSERT_FALSE(stamp.empty());
  const time_t when = static_cast<time_t>(std::stoll(stamp));
  struct tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  strftime(text, sizeof text, "Compilation time: %b %e %Y %H:%M:%S", &utc);
  EXPECT_EQ(out[1], text);

  r = run_tool("readelf", {"-W", "--file-header", "--program-headers", "--dyn-syms", program});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DYN (Position-Independent Executable file)"), std::string::npos);
  EXPECT_NE(r.out.find("GNU_RELRO"), std::string::npos);
  EXPECT_NE(r.out.find("_chk@"), std::string::npos) << "no fortified calls: built without -D_FORTIFY_SOURCE";

  const std::string unit = read_file(tree + "/lib/systemd/system/qorv_monitor.service");
  EXPECT_EQ(line_after(unit, "ExecStart="), "/usr/sbin/qorv_monitor -f -c " + CONFFILE);
  EXPECT_TRUE(exists(tree + CONFFILE));
}

// The manual pages, the sample configuration, the units and the sender scripts cite
// pages of the documentation by the path where the package puts them: each path is
// a plain file of the package, not one that Debian compressed under another name.
TEST_F(PackageFiles, EveryPageAnInstalledFileCitesIsThereUncompressed)
{
  const std::string tree = work + "/cited";
  ASSERT_EQ(run_tool("dpkg-deb", {"-x", deb, tree}).status, 0);
  static const std::regex page(R"(([^\s"'(]*)docs/([A-Za-z0-9_.-]+\.md))");
  int cited = 0;
  for (const auto &[path, e] : contents) {
    if (e.type != '-' || starts_with(path, "/usr/share/doc/"))
      continue;  // the documentation's own links are relative
    std::string text = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0
                           ? run_tool("gzip", {"-dc", tree + path}).out
                           : read_file(tree + path);
    if (text.find('\0') != std::string::npos)
      continue;  // the program
    text = roff_plain(text);
    for (std::sregex_iterator it(text.begin(), text.end(), page), end; it != end; ++it) {
      cited++;
      const std::string named = (*it)[0];
      EXPECT_TRUE(contents.count(named) == 1 && contents.at(named).type == '-')
          << path << " cites " << named << ", which the package does not hold"
          << (contents.count(named + ".gz") ? " (it holds " + named + ".gz)" : std::string());
    }
  }
  EXPECT_GT(cited, 3) << "no file of the package cites a page";
}

TEST_F(PackageFiles, LintianFindsNoError)
{
  run_result r = run_tool("lintian", {deb}, 240);
  for (const auto &line : lines_of(r.out))
    EXPECT_FALSE(starts_with(line, "E: ")) << line;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::cout << "lintian " << deb << ":\n" << (r.out.empty() ? "(nothing to report)\n" : r.out);
}

// Install, remove and purge with apt-get on this machine (root only), as an
// operator would: after the install the monitor's service has run (it made its
// state and log files) and the operator edited the configuration and added an
// environment file. Afterwards the machine is as before: the test purges the
// package, and deletes the account when it made it.
class PackageOnTheMachine : public ::testing::Test {
protected:
  std::string deb = package_file();
  std::vector<std::string> package_files;  // non-directories, from "dpkg-deb -c"
  bool touched = false;  // past the checks: TearDown restores the machine
  bool account_before = false, conf_dir_before = false;
  std::string state_dir, log_dir;

  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "installing a package needs root";
    if (found_tool("apt-get").empty() || found_tool("dpkg-query").empty())
      GTEST_SKIP() << "no apt-get here";
    ASSERT_FALSE(deb.empty()) << "no package: set QORV_PACKAGE, or run scripts_package_build first";
    for (const char *path : {"/etc/qorvane/qorv_monitor.conf", "/var/lib/qorv_monitor", "/var/log/qorvane"})
      if (exists(path))
        GTEST_SKIP() << path << " exists: this machine has a monitor of its own";
    if (status() != "")
      GTEST_SKIP() << "qorv-monitor is known to dpkg here: " << status();
    for (const auto &line : lines_of(run_tool("dpkg-deb", {"-c", deb}).out)) {
      std::istringstream in(line);
      std::string perms, owner, size, date, time, path;
      in >> perms >> owner >> size >> date >> time >> path;
      if (perms[0] != 'd')
        package_files.push_back(path.substr(1));
    }
    ASSERT_FALSE(package_files.empty());
    account_before = getpwnam(ACCOUNT.c_str()) != nullptr;
    conf_dir_before = exists("/etc/qorvane");
    touched = true;
  }

  void TearDown() override
  {
    if (!touched)
      return;
    if (status() != "")
      apt({"purge", "qorv-monitor"});
    remove_tree("/etc/qorvane/qorv_monitor.env");
    if (!conf_dir_before)
      rmdir("/etc/qorvane");
    remove_tree("/var/lib/qorv_monitor");
    remove_tree("/var/log/qorvane");
    if (!account_before && getpwnam(ACCOUNT.c_str()) != nullptr) {
      run_tool("userdel", {ACCOUNT});
      if (getgrnam(ACCOUNT.c_str()) != nullptr)
        run_tool("groupdel", {ACCOUNT});
    }
  }

  // dpkg's status of the package ("" when dpkg does not know it).
  static std::string status()
  {
    run_result r = run_tool("dpkg-query", {"-W", "-f=${Status}", "qorv-monitor"});
    return r.status == 0 && r.out.find("not-installed") == std::string::npos ? r.out : "";
  }

  static void apt(std::vector<std::string> args)
  {
    args.insert(args.begin(), {"-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300"});
    run_result r = run_tool("apt-get", args, 600, {"DEBIAN_FRONTEND=noninteractive"});
    ASSERT_EQ(r.status, 0) << "apt-get " << args.back() << ":\n" << r.out << r.err;
  }

  void install()
  {
    ASSERT_NO_FATAL_FAILURE(apt({"install", deb}));
    ASSERT_EQ(status(), "install ok installed");
    const std::string unit = read_file("/lib/systemd/system/qorv_monitor.service");
    state_dir = "/var/lib/" + line_after(unit, "StateDirectory=");
    log_dir = "/var/log/" + line_after(unit, "LogsDirectory=");
  }

  // What the service makes when it runs: its files in the state and log
  // directories, which belong to the account.
  void service_has_run()
  {
    const passwd *pw = getpwnam(ACCOUNT.c_str());
    ASSERT_NE(pw, nullptr);
    for (const std::string &file : {state_dir + "/qorv_monitor.state", state_dir + "/qorv_monitor.prom",
                                    log_dir + "/qorv_monitor.log", log_dir + "/qorv_monitor.log.old"}) {
      write_file(file, "written by the monitor\n", 0640);
      ASSERT_EQ(chown(file.c_str(), pw->pw_uid, pw->pw_gid), 0) << file;
    }
  }
};

TEST_F(PackageOnTheMachine, InstallRemovePurge)
{
  ASSERT_NO_FATAL_FAILURE(install());

  // The account, a system account without a login.
  const passwd *pw = getpwnam(ACCOUNT.c_str());
  ASSERT_NE(pw, nullptr) << "no account " << ACCOUNT;
  EXPECT_LT(pw->pw_uid, 1000u);
  EXPECT_NE(std::string(pw->pw_shell).find("nologin"), std::string::npos) << pw->pw_shell;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const group *gr = getgrgid(gid);
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(std::string(gr->gr_name), ACCOUNT);

  // The configuration: 0640 root:merlon, readable by the account, not by others.
  struct stat st{};
  ASSERT_EQ(stat(CONFFILE.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(run_tool("runuser", {"-u", ACCOUNT, "--", "/usr/bin/test", "-r", CONFFILE}).status, 0);
  if (getpwnam("nobody") != nullptr) {
    EXPECT_EQ(run_tool("runuser", {"-u", "nobody", "--", "/usr/bin/test", "-r", CONFFILE}).status, 1);
  }
  EXPECT_EQ(mode_of("/etc/qorvane"), 0755);

  // The state and log directories, the account's before any start.
  for (const auto &[dir, mode] : {std::pair<std::string, unsigned>{state_dir, 0755}, {log_dir, 0750}}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, mode) << dir;
    EXPECT_EQ(st.st_uid, uid) << dir;
    EXPECT_EQ(st.st_gid, gid) << dir;
  }

  // The program runs; the unit is installed but not enabled, as the
  // configuration must be edited first.
  run_result r = run_program({"/usr/sbin/qorv_monitor", "--version"}, 30);
  EXPECT_TRUE(starts_with(r.out, "Qorvane Monitor v" QORV_VERSION " ")) << r.out << r.err;
  EXPECT_TRUE(exists("/lib/systemd/system/qorv_monitor.service"));
  EXPECT_FALSE(exists("/etc/systemd/system/multi-user.target.wants/qorv_monitor.service"));

  // The service ran and the operator made the configuration their own; the
  // log directory also holds another program's log.
  ASSERT_NO_FATAL_FAILURE(service_has_run());
  const std::string edited = read_file(CONFFILE) + "DBHost=db.example.org\n";
  write_file(CONFFILE, edited, 0640);
  write_file("/etc/qorvane/qorv_monitor.env", "QORV_WEBHOOK_URL=http://127.0.0.1:9/\n", 0600);
  write_file(log_dir + "/other.log", "another program's log\n");

  // Remove: the program and its files go; the configuration, the state, the
  // logs and the account stay.
  ASSERT_NO_FATAL_FAILURE(apt({"remove", "qorv-monitor"}));
  EXPECT_EQ(status(), "deinstall ok config-files");
  // Conffiles stay until the purge, as Debian keeps them.
  for (const auto &path : package_files) {
    if (path != CONFFILE && path != QUIET && path != LOGROTATE) {
      EXPECT_FALSE(exists(path)) << "left by remove: " << path;
    }
  }
  EXPECT_TRUE(exists(LOGROTATE));
  EXPECT_TRUE(exists(QUIET));
  EXPECT_EQ(read_file(CONFFILE), edited);
  EXPECT_EQ(mode_of(CONFFILE), 0640);
  for (const std::string &path : {state_dir + "/qorv_monitor.state", log_dir + "/qorv_monitor.log"})
    EXPECT_TRUE(exists(path)) << "removed with the program: " << path;

  // Purge: the configuration, the state and the monitor's logs go; what others
  // put beside them and the account stay.
  ASSERT_NO_FATAL_FAILURE(apt({"purge", "qorv-monitor"}));
  EXPECT_EQ(status(), "");
  for (const std::string &path :
       {CONFFILE, QUIET, LOGROTATE, state_dir, log_dir + "/qorv_monitor.log", log_dir + "/qorv_monitor.log.old"})
    EXPECT_FALSE(exists(path)) << "left by purge: " << path;
  EXPECT_TRUE(exists("/etc/qorvane/qorv_monitor.env"));
  EXPECT_TRUE(exists(log_dir + "/other.log"));
  EXPECT_NE(getpwnam(ACCOUNT.c_str()), nullptr) << "the account goes with the package";

  // Installed again over the account that stayed, and purged at once: nothing
  // of the monitor's is left in the log directory, which goes too.
  remove_tree(log_dir + "/other.log");
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_EQ(stat(CONFFILE.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_NO_FATAL_FAILURE(service_has_run());
  ASSERT_NO_FATAL_FAILURE(apt({"purge", "qorv-monitor"}));
  EXPECT_EQ(status(), "");
  for (const std::string &path : {CONFFILE, state_dir, log_dir, std::string("/usr/sbin/qorv_monitor")})
    EXPECT_FALSE(exists(path)) << "left by purge: " << path;
}

}  // namespace
