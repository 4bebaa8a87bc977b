// cfgcheck: the configuration check (-t): the settings in force, unknown keys, the log type, the database's tables and the sender script.
#include "app/cfgcheck.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "alerts/alertmanager.h"
#include "alerts/delivery.h"
#include "common/cfg.h"
#include "common/misc.h"
#include "common/str.h"
#include "daemon/daemon.h"
#include "db/db.h"
#include "db/standby.h"
#include "log/log.h"
#include "service/group.h"
#include "alerts/quiet.h"
#include "checks/indexes.h"
#include "checks/qoschedule.h"
#include "settings/settings.h"

// The tables the monitor reads.
static constexpr const char *CHECKED_TABLES[] = {
    "qo_parameter_table",        "qo_schedule_control_table", "qo_schedule_detail_table",
    "qo_schedule_jobnet_table",  "qo_calendar_control_table", "qo_calendar_detail_table",
    "qo_jobnet_control_table",   "qo_run_jobnet_summary_table",
};
static constexpr const char *LOG_TYPES[] = {"file", "system", "console"};
static constexpr const char *SSL_MODES[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

static int problems = 0;

__attribute__((format(printf, 1, 2))) static void problem(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  char text[4096];
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  mrl_error("%s", text);
  problems++;
}

static void unknown_key(const char *file, int line, const char *key)
{
  problem("unknown parameter [%s] in config file [%s], line %d", key, file, line);
}

static void check_log_type()
{
  for (const char *type : LOG_TYPES) {
    if (strcmp(CONFIG_LOG_TYPE_STR, type) == 0)
      return;
  }
  problem("LogType [%s] is none of file, system and console: the log goes where \"file\" sends it",
          CONFIG_LOG_TYPE_STR);
}

static void check_ssl_mode()
{
  if (CONFIG_DBSSLMODE == nullptr || *CONFIG_DBSSLMODE == '\0')
    return;
  for (const char *mode : SSL_MODES) {
    if (strcmp(CONFIG_DBSSLMODE, mode) == 0)
      return;
  }
  problem("DBSSLMode [%s] is none of disable, allow, prefer, require, verify-ca and verify-full", CONFIG_DBSSLMODE);
}

// Whether the session is encrypted, with what, and whether the server was verified.
static void report_tls()
{
  const mrl_db_tls_state tls = mrl_db_tls();
  const char *mode = tls.sslmode.empty() ? "unknown" : tls.sslmode.c_str();
  if (!tls.encrypted)
    printf("Database connection: not encrypted (sslmode %s)\n", mode);
  else if (tls.verified)
    printf("Database connection: encrypted with %s (%s); the server's certificate was verified (sslmode %s)\n",
           tls.protocol.c_str(), tls.cipher.c_str(), mode);
  else
    printf("Database connection: encrypted with %s (%s); the server's certificate was not verified (sslmode %s)\n",
           tls.protocol.c_str(), tls.cipher.c_str(), mode);
  fflush(stdout);
}

// Started by root, a start runs as QoExecutionUser, and so do the checks of the
// database (peer logins, ~/.pgpass) and of the sender script (its rights).
static void take_start_account()
{
  const char *failed = nullptr;
  const int switched = daemon_switch_account(&failed);
  if (switched == DAEMON_ACCOUNT_KEPT)
    return;
  const char *user = daemon_account_name();
  if (switched == 0)
    printf("Checking as user %s, as a start by root runs\n", mrl_escaped(user).c_str());
  else if (failed == nullptr)
    problem("user [%s] of QoExecutionUser does not exist: a start by root would fail; checking as root", user);
  else
    problem("cannot switch to user [%s]: %s; checking as root", user, strerror_from_system());
}

// Whether each table is there (in the search path of the account) and readable, from
// the catalog: no statement on a table itself, which a lock could hold up.
static void check_tables()
{
  std::string names;
  for (const char *table : CHECKED_TABLES)
    names += std::string(names.empty() ? "'" : ",'") + table + "'";
  qo_result_guard result(DBselect_once(
      "select t.name, to_regclass(t.name) is not null, coalesce(has_any_column_privilege(to_regclass(t.name), "
      "'SELECT'), false) from unnest(array[%s]) as t(name)",
      names.c_str()));
  if (result.result == nullptr || result.result == MRL_DB_DOWN_RESULT) {
    problem("cannot read the catalog of database [%s]: the tables are not checked", CONFIG_DBNAME);
    return;
  }
  while (db_row row = DBfetch(result.result)) {
    if (row[1] == nullptr || strcmp(row[1], "t") != 0)
      problem("table [%s] is not in database [%s] (or not in the search path of user [%s])", row[0], CONFIG_DBNAME,
              CONFIG_DBUSER);
    else if (row[2] == nullptr || strcmp(row[2], "t") != 0)
      problem("table [%s] cannot be read by user [%s]: it lacks the SELECT right", row[0], CONFIG_DBUSER);
  }
}

// Which monitor of the group is active, from the server's lists of locks and
// sessions; the check itself never takes the group's lock.
static void check_group()
{
  if (CONFIG_HA_GROUP == nullptr || *CONFIG_HA_GROUP == '\0')
    return;
  std::string holder;
  if (qo_group_holder(CONFIG_HA_GROUP, holder) != 0)
    problem("cannot read which monitor holds the lock of group [%s]", CONFIG_HA_GROUP);
  else if (holder.empty())
    printf("Monitor group '%s': no monitor holds the group's lock (none is active)\n",
           mrl_escaped(CONFIG_HA_GROUP).c_str());
  else
    printf("Monitor group '%s': the active monitor holds the group's lock: %s\n", mrl_escaped(CONFIG_HA_GROUP).c_str(),
           mrl_escaped(holder).c_str());
  fflush(stdout);
}

static void check_database()
{
  // One attempt, and no statement waits for a server that went away: the check ends
  // with its error instead.
  mrl_db_reconnect = 0;
  if (DBconnect(2) != MRL_DB_OK) {
    problem("cannot connect to database [%s] on [%s] as user [%s]: %s", CONFIG_DBNAME, CONFIG_DBHOST, CONFIG_DBUSER,
            mrl_one_line(DBconnect_error()).c_str());
    return;
  }
  report_tls();
  mrl_standby_report(stdout);
  check_tables();
  qo_report_missing_indexes(stdout);
  check_group();
  DBclose();
}

// The program of the sender command: its first word, looked up in PATH as the shell
// does when it holds no "/".
static void check_sender()
{
  if (CONFIG_SENDER_SCRIPT == nullptr || *CONFIG_SENDER_SCRIPT == '\0')
    return;
  const std::string_view command = CONFIG_SENDER_SCRIPT;
  const size_t begin = command.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    problem("QoSenderScript holds no command");
    return;
  }
  const std::string program(command.substr(begin, command.find_first_of(" \t", begin) - begin));

  std::string found;
  if (program.find('/') != std::string::npos) {
    found = program;
  } else {
    const char *path = getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (found.empty() && !dirs.empty()) {
      const size_t colon = dirs.find(':');
      const std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0)
        found = candidate;
    }
    if (found.empty()) {
      problem("sender script [%s] is not found in PATH", program.c_str());
      return;
    }
  }

  struct stat st;
  if (stat(found.c_str(), &st) != 0)
    problem("sender script [%s] is not there: %s", found.c_str(), strerror_from_system());
  else if (!S_ISREG(st.st_mode))
    problem("sender script [%s] is not a regular file", found.c_str());
  else if (access(found.c_str(), X_OK) != 0)
    problem("sender script [%s] is not executable: %s", found.c_str(), strerror_from_system());
}

int qo_test_config(const char *file)
{
  // Nothing of the database module's own lines: each problem is said once, below.
  merlon_open_log(LOG_SINK_NONE, LEVEL_NONE, nullptr);

  cfg_set_unknown_key_hook(unknown_key);
  if (qo_load_config(file) != 0) {
    // The reader named the include; what followed it in the including files is lost.
    problems++;
  }
  cfg_set_unknown_key_hook(nullptr);

  printf("# Settings in force, read from %s\n", file);
  qo_print_settings(stdout);
  fflush(stdout);

  check_log_type();
  check_ssl_mode();
  take_start_account();
  check_database();
  check_sender();
  // A note, not a problem: the operator may mean it.
  if (const std::string note = qo_delivery_reach_note(); !note.empty())
    printf("Delivery of alerts: %s\n", note.c_str());
  problems += qo_quiet_report(stdout, time(nullptr));
  problems += qo_am_config_check();

  if (problems == 0)
    printf("Configuration check passed\n");
  else
    printf("Configuration check failed: %d problem%s\n", problems, problems == 1 ? "" : "s");
  fflush(stdout);
  return problems == 0 ? 0 : 1;
}
