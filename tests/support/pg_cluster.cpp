// pg_cluster: a throwaway PostgreSQL cluster that a test program starts once and removes at its end.
#include "support/pg_cluster.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/misc.h"
#include "settings/settings.h"
#include "support/run.h"

namespace {

pg_cluster_info cluster;
bool cluster_started = false;
pid_t owner_pid = 0;     // the process that started the cluster; only it stops it
// The children that stop a server and remove its directory once their pipe closes,
// with the write end of each pipe, held by the owner; the standby's comes last.
struct watchdog {
  pid_t pid;
  int fd;
};
std::vector<watchdog> watchdogs;
pg_standby_info standby;
bool standby_started = false;
std::string bin_dir;     // the server's programs (initdb, pg_ctl)
std::string data_dir;
std::string psql_path;
uid_t server_uid = 0;    // the account the server runs as when the tests run as root
gid_t server_gid = 0;
std::atomic<int> psql_serial = 0;  // the loaders of some tests run psql from a thread of their own

bool running_as_root() { return geteuid() == 0; }

// The bin directory of the highest installed server version.
std::string find_bin_dir()
{
  glob_t g{};
  std::string best;
  int best_version = -1;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string path = g.gl_pathv[i];
      std::string version = path.substr(strlen("/usr/lib/postgresql/"));
      // atoi stops at the first character that is not a digit, so "16/bin/initdb" gives 16.
      // Comparing numbers puts 16 above 9, which comparing the paths as text would not.
      int v = atoi(version.c_str());
      if (v > best_version) {
        best_version = v;
        best = path.substr(0, path.size() - strlen("/initdb"));
      }
    }
  }
  globfree(&g);
  if (best.empty())
    throw std::runtime_error("no PostgreSQL server found in /usr/lib/postgresql/*/bin");
  return best;
}

std::string random_hex(size_t bytes)
{
  std::string raw(bytes, '\0');
  FILE *f = fopen("/dev/urandom", "rb");
  if (f == nullptr || fread(raw.data(), 1, bytes, f) != bytes) {
    if (f != nullptr)
      fclose(f);
    throw std::runtime_error("cannot read /dev/urandom");
  }
  fclose(f);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15, an index into digits. Each byte becomes two
  // characters: 0xa7 gives "a7", and 12 bytes give 24 characters.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// argv of a server program run inside the cluster directory, as the postgres
// account when the tests run as root (initdb and the server refuse root).
std::vector<std::string> server_command(const std::vector<std::string> &args)
{
  std::vector<std::string> argv;
  if (running_as_root())
    argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  argv.push_back("/usr/bin/env");
  // The postgres account may have no access to the directory the tests were started from, so env
  // moves to the cluster directory before it runs the program.
  argv.push_back("--chdir=" + cluster.dir);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string tail_of(const std::string &path)
{
  std::string text = read_file(path);
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// Runs argv with its output in out_path and no other descriptor inherited (the
// server that pg_ctl starts must not hold a pipe of ours); returns the exit
// status, or -1 when it ran longer than timeout_sec and was killed.
int run_to_file(const std::vector<std::string> &argv, const std::string &out_path, int timeout_sec)
{
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves with _exit so that it runs no exit handlers and flushes no buffers copied
    // from the test program. 126 means that the redirection failed, 127 that the program could not
    // be executed.
    if (in < 0 || out < 0)
      _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Has to follow the dup2 calls, since it also closes in and out themselves.
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // Polls every 20 ms, so a limit of 120 seconds is reached after 6000 naps.
  for (int waited_ms = 0;; waited_ms += 20) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR)
      return -1;
    if (waited_ms >= timeout_sec * 1000) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie stays behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(20000);
  }
  // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_server_command(const std::vector<std::string> &args, const char *what)
{
  // Each command truncates this file, so the error text below holds the output of the failed
  // command alone.
  std::string out_path = cluster.dir + "/command.out";
  int status = run_to_file(server_command(args), out_path, 120);
  if (status != 0)
    throw std::runtime_error(std::string(what) + " failed (status " + std::to_string(status) + "): " +
                             read_file(out_path) + "\nserver log:\n" + tail_of(cluster.server_log));
}

void give_to_server_account(const std::string &path)
{
  if (running_as_root() && chown(path.c_str(), server_uid, server_gid) != 0)
    throw std::runtime_error("chown " + path + " failed: " + strerror(errno));
}

void start_server()
{
  // With -w pg_ctl returns once the server is ready, so callers can connect right after this.
  run_server_command({bin_dir + "/pg_ctl", "-D", data_dir, "-l", cluster.server_log, "-w", "-t", "120", "start"},
                     "pg_ctl start");
}

// The child that outlives a crash or kill of the test program: it waits for the
// pipe from the owner to close, then stops the server and removes the directory.
void start_watchdog(const std::string &data, const std::string &dir)
{
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> stop =
      server_command({bin_dir + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "-t", "60", "stop"});
  std::vector<char *> stop_argv;
  for (auto &a : stop)
    stop_argv.push_back(a.data());
  stop_argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    dup2(fds[0], 3);
    close_range(4, ~0U, 0);
    for (;;) {
      char c;
      ssize_t n = read(3, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR))
        break;
    }
    pid_t stopper = fork();
    if (stopper == 0) {
      execv(stop_argv[0], stop_argv.data());
      _exit(127);
    }
    int status;
    if (stopper > 0)
      while (waitpid(stopper, &status, 0) < 0 && errno == EINTR) {
      }
    remove_tree(dir);
    _exit(0);
  }
  close(fds[0]);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  watchdogs.push_back({pid, fds[1]});
}

// The standby first, then the cluster it replicates.
void stop_at_exit()
{
  if (getpid() != owner_pid)
    return;
  while (!watchdogs.empty()) {
    const watchdog w = watchdogs.back();
    watchdogs.pop_back();
    close(w.fd);
    int status;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void start_cluster()
{
  bin_dir = find_bin_dir();
  psql_path = bin_dir + "/psql";
  if (access(psql_path.c_str(), X_OK) != 0)
    psql_path = "/usr/bin/psql";

  cluster.dir = make_temp_dir("pg");
  cluster.socket_dir = cluster.dir;
  cluster.host = "127.0.0.1";
  cluster.user = "qorv_test";
  cluster.password = "pw" + random_hex(12);
  cluster.server_log = cluster.dir + "/server.log";
  data_dir = cluster.dir + "/data";

  if (running_as_root()) {
    passwd *pw = getpwnam("postgres");
    if (pw == nullptr)
      throw std::runtime_error("running as root, but there is no postgres account to run the server");
    server_uid = pw->pw_uid;
    server_gid = pw->pw_gid;
  }
  give_to_server_account(cluster.dir);
  std::string pwfile = cluster.dir + "/pwfile";
  write_file(pwfile, cluster.password + "\n", 0600);
  give_to_server_account(pwfile);
  write_file(cluster.server_log, "", 0644);
  give_to_server_account(cluster.server_log);

  run_server_command({bin_dir + "/initdb", "-D", data_dir, "-U", cluster.user, "--pwfile=" + pwfile, "-E", "UTF8",
                      "--no-locale", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"},
                     "initdb");
  unlink(pwfile.c_str());

  // Unix socket: trust; TCP only from 127.0.0.1, with a password for every role.
  write_file(data_dir + "/pg_hba.conf",
             "local all all trust\n"
             "local replication all trust\n"
             "host all all 127.0.0.1/32 scram-sha-256\n",
             0600);
  give_to_server_account(data_dir + "/pg_hba.conf");

  cluster.port = free_loopback_port();
  std::string conf = read_file(data_dir + "/postgresql.conf");
  conf += "\n# test cluster\n"
          "listen_addresses = '127.0.0.1'\n"
          "port = " + std::to_string(cluster.port) + "\n"
          "unix_socket_directories = '" + cluster.socket_dir + "'\n"
          "max_connections = 40\n"
          "shared_buffers = 32MB\n"
          "fsync = off\n"
          "synchronous_commit = off\n"
          "full_page_writes = off\n";
  write_file(data_dir + "/postgresql.conf", conf, 0600);
  give_to_server_account(data_dir + "/postgresql.conf");

  owner_pid = getpid();
  start_watchdog(data_dir, cluster.dir);
  atexit(stop_at_exit);
  start_server();
}

std::string quote_ident(const std::string &name)
{
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled: a"b becomes "a""b".
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + "\"";
}

// Runs psql with the file on the server at socket_dir and port (the cluster's by
// default); a failure ends the calling test.
std::string psql_file(const std::string &db, const std::string &file, const std::string &socket_dir = "", int port = 0,
                      int timeout_sec = 120)
{
  const pg_cluster_info &c = pg_cluster();
  run_result r = run_program({psql_path, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                              socket_dir.empty() ? c.socket_dir : socket_dir, "-p",
                              std::to_string(port != 0 ? port : c.port), "-U", c.user, "-d", db, "-f", file},
                             timeout_sec);
  if (r.status != 0) {
    std::string msg = "psql on " + db + " with " + file + " failed (status " + std::to_string(r.status) + "): " + r.err;
    throw std::runtime_error(msg);
  }
  return r.out;
}

}  // namespace

// Whether nothing is bound to port on the loopback address right now.
static bool port_is_free(int port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  close(fd);
  return free;
}

// The lowest port the kernel hands out on its own (to port 0 and to the local end
// of every outgoing connection).
static int ephemeral_low()
{
  int low = 32768, high = 60999;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d %d", &low, &high) != 2)
      low = 32768;
    fclose(f);
  }
  return low;
}

// A port that stays this process's while it runs, also while the server on it is
// stopped for a fault: taken below the kernel's own range (so that no outgoing
// connection's local end and no port 0 lands on it) and claimed by a lock file that
// the other test programs running beside this one respect. The lock ends with the
// process; servers started on the port do not inherit it.
int free_loopback_port()
{
  static std::vector<int> claims;  // lock files held for the process's life
  const std::string dir = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/qorv-test-ports";
  if (mkdir(dir.c_str(), 01777) == 0)
    chmod(dir.c_str(), 01777);  // every account's tests take their ports here
  const int high = std::min(ephemeral_low(), 32768) - 1;
  const int low = std::max(1024, high - 12000);
  const int span = high - low + 1;
  const int first = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr))) %
                                     static_cast<unsigned>(span));
  for (int i = 0; i < span; i++) {
    const int port = low + (first + i) % span;
    const int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;  // another test program's
    }
    if (!port_is_free(port)) {
      if (fd >= 0)
        close(fd);
      continue;
    }
    if (fd >= 0)
      claims.push_back(fd);
    return port;
  }
  throw std::runtime_error("could not find a free loopback port");
}

const pg_cluster_info &pg_cluster()
{
  if (!cluster_started) {
    // Set before the start, so a start that throws is not attempted a second time by later calls.
    cluster_started = true;
    start_cluster();
  }
  return cluster;
}

// psql with sql on the server at socket_dir and port (the cluster's when empty).
static std::string psql_text(const std::string &db, const std::string &sql, const std::string &socket_dir, int port,
                             int timeout_sec = 120)
{
  const pg_cluster_info &c = pg_cluster();
  std::string file = c.dir + "/psql-" + std::to_string(getpid()) + "-" + std::to_string(++psql_serial) + ".sql";
  write_file(file, sql, 0644);
  std::string out;
  try {
    out = psql_file(db, file, socket_dir, port, timeout_sec);
  } catch (...) {
    unlink(file.c_str());
    throw;
  }
  unlink(file.c_str());
  return out;
}

static void start_standby(int apply_delay_sec)
{
  const pg_cluster_info &c = pg_cluster();
  standby.dir = make_temp_dir("pg-standby");
  standby.server_log = standby.dir + "/server.log";
  const std::string data = standby.dir + "/data";
  give_to_server_account(standby.dir);
  write_file(standby.server_log, "", 0644);
  give_to_server_account(standby.server_log);
  // The backup writes primary_conninfo (the cluster's socket) and standby.signal.
  run_server_command({bin_dir + "/pg_basebackup", "-h", c.socket_dir, "-p", std::to_string(c.port), "-U", c.user,
                      "-D", data, "-R", "-X", "stream", "-c", "fast", "--no-sync"},
                     "pg_basebackup");
  standby.port = free_loopback_port();
  std::string conf = read_file(data + "/postgresql.conf");
  conf += "\n# test standby\n"
          "port = " + std::to_string(standby.port) + "\n"
          "unix_socket_directories = '" + standby.dir + "'\n"
          "hot_standby = on\n"
          "recovery_min_apply_delay = '" + std::to_string(apply_delay_sec) + "s'\n";
  write_file(data + "/postgresql.conf", conf, 0600);
  give_to_server_account(data + "/postgresql.conf");
  start_watchdog(data, standby.dir);
  run_server_command({bin_dir + "/pg_ctl", "-D", data, "-l", standby.server_log, "-w", "-t", "120", "start"},
                     "pg_ctl start of the standby");
}

std::string pg_psql(const std::string &db, const std::string &sql, int timeout_sec)
{
  return psql_text(db, sql, "", 0, timeout_sec);
}

const pg_standby_info &pg_standby(int apply_delay_sec)
{
  if (!standby_started) {
    standby_started = true;
    start_standby(apply_delay_sec);
  }
  return standby;
}

std::string pg_standby_psql(const std::string &db, const std::string &sql)
{
  const pg_standby_info &s = pg_standby();
  return psql_text(db, sql, s.dir, s.port);
}

std::string pg_standby_config_lines(const std::string &name)
{
  const pg_cluster_info &c = pg_cluster();
  return "DBHost=" + c.host + "\nDBPort=" + std::to_string(pg_standby().port) + "\nDBName=" + name + "\nDBUser=" +
         c.user + "\nDBPassword=" + c.password + "\n";
}

void pg_create_db(const std::string &name, bool with_schema)
{
  // Issued from the postgres database because a session cannot drop the database it is connected
  // to. FORCE ends connections that an earlier test left open, which would otherwise block the
  // drop.
  pg_psql("postgres", "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE);\n"
                      "CREATE DATABASE " + quote_ident(name) + ";\n");
  if (!with_schema)
    return;
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(std::string(QORV_SOURCE_DIR) + "/schema"))
    if (entry.path().extension() == ".sql")
      files.push_back(entry.path().string());
  // directory_iterator yields entries in no particular order, so sorting fixes the load order. It
  // is by text: "10.sql" would come before "2.sql".
  std::sort(files.begin(), files.end());
  for (const auto &f : files)
    psql_file(name, f);
}

void pg_use_db(const std::string &name)
{
  const pg_cluster_info &c = pg_cluster();
  CONFIG_DBHOST = mrl_strdup(CONFIG_DBHOST, c.host.c_str());
  CONFIG_DBPORT = c.port;
  CONFIG_DBNAME = mrl_strdup(CONFIG_DBNAME, name.c_str());
  CONFIG_DBUSER = mrl_strdup(CONFIG_DBUSER, c.user.c_str());
  CONFIG_DBPASSWORD = mrl_strdup(CONFIG_DBPASSWORD, c.password.c_str());
}

std::string pg_config_lines(const std::string &name)
{
  const pg_cluster_info &c = pg_cluster();
  return "DBHost=" + c.host + "\nDBPort=" + std::to_string(c.port) + "\nDBName=" + name + "\nDBUser=" + c.user +
         "\nDBPassword=" + c.password + "\n";
}

void pg_server_stop()
{
  // Makes sure that bin_dir and data_dir are set. Fast mode then disconnects clients instead of
  // waiting for them to leave.
  pg_cluster();
  run_server_command({bin_dir + "/pg_ctl", "-D", data_dir, "-m", "fast", "-w", "-t", "60", "stop"}, "pg_ctl stop");
}

void pg_server_start()
{
  // Meant to follow pg_server_stop(), since a first call of pg_cluster() already leaves the server
  // running.
  pg_cluster();
  start_server();
}
