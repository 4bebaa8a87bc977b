// settings: the monitor's process-wide settings, their table, qo_load_config and the listing of the settings in force.
#include "settings/settings.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>
#include <sys/prctl.h>

#include "common/cfg.h"
#include "common/misc.h"
#include "common/str.h"

char *CONFIG_DBHOST = nullptr;
char *CONFIG_DBNAME = nullptr;
char *CONFIG_DBSCHEMA = nullptr;
char *CONFIG_DBUSER = nullptr;
char *CONFIG_DBPASSWORD = nullptr;
char *CONFIG_DBSOCKET = nullptr;
int CONFIG_DBPORT = 0;
char *CONFIG_DBSSLMODE = nullptr;
char *CONFIG_DBSSLROOTCERT = nullptr;
char *CONFIG_DBPASSFILE = nullptr;
int CONFIG_DB_TIMEOUT = 30;
int CONFIG_LOG_LEVEL = 3;
int CONFIG_LOG_FILE_SIZE = 1;
char *CONFIG_LOG_FILE = nullptr;
char *CONFIG_PID_FILE = nullptr;
int CONFIG_LOAD_SHIFT_TIME = 0;
int CONFIG_RUN_SHIFT_TIME = 0;
int CONFIG_QOMONITOR_INTERVAL = 60;
char *CONFIG_SENDER_SCRIPT = nullptr;
int CONFIG_SENDER_TIMEOUT = 60;
int CONFIG_SENDER_RETRY_TIME = 0;
int CONFIG_SENDER_PARALLEL = 1;
char *CONFIG_QO_EXECUTION_USER = nullptr;
char *CONFIG_LOG_TYPE_STR = nullptr;
int CONFIG_CATCH_UP_TIME = 60;
char *CONFIG_STATE_FILE = nullptr;
char *CONFIG_STATUS_FILE = nullptr;
char *CONFIG_HA_GROUP = nullptr;
int CONFIG_CORE_DUMP = 0;
char *CONFIG_QO_NAME = nullptr;
int CONFIG_FOLLOW_UP_TIME = 0;
char *CONFIG_QUIET_FILE = nullptr;
int CONFIG_STANDBY_MAX_LAG = 120;
char *CONFIG_ALERTMANAGER_URL = nullptr;
int CONFIG_ALERTMANAGER_TIMEOUT = 10;
char *CONFIG_ALERTMANAGER_CA_FILE = nullptr;
char *CONFIG_ALERTMANAGER_TOKEN_FILE = nullptr;

char *CONFIG_FILE = nullptr;
int QOV_TASK_FLAG_FOREGROUND = 0;

int CONFIG_ALLOW_ROOT = 0;
int CONFIG_SPAN_TIME = 0;
int CONFIG_LOG_SLOW_QUERIES = 0;

// key, variable, type, mandatory, min, max
static const cfg_param settings_table[] = {
    {"DBHost", &CONFIG_DBHOST, CFG_TYPE_STRING, 0, 0, 0},
    {"DBName", &CONFIG_DBNAME, CFG_TYPE_STRING, 1, 0, 0},
    {"DBSchema", &CONFIG_DBSCHEMA, CFG_TYPE_STRING, 0, 0, 0},
    {"DBUser", &CONFIG_DBUSER, CFG_TYPE_STRING, 1, 0, 0},
    {"DBPassword", &CONFIG_DBPASSWORD, CFG_TYPE_STRING, 0, 0, 0},
    {"DBSocket", &CONFIG_DBSOCKET, CFG_TYPE_STRING, 0, 0, 0},
    {"DBPort", &CONFIG_DBPORT, CFG_TYPE_INT, 0, 1024, 65535},
    {"DBTimeout", &CONFIG_DB_TIMEOUT, CFG_TYPE_INT, 0, 0, 3600},
    {"DBSSLMode", &CONFIG_DBSSLMODE, CFG_TYPE_STRING, 0, 0, 0},
    {"DBSSLRootCert", &CONFIG_DBSSLROOTCERT, CFG_TYPE_STRING, 0, 0, 0},
    {"DBPassFile", &CONFIG_DBPASSFILE, CFG_TYPE_STRING, 0, 0, 0},
    {"DebugLevel", &CONFIG_LOG_LEVEL, CFG_TYPE_INT, 0, 0, 4},
    {"LogFileSize", &CONFIG_LOG_FILE_SIZE, CFG_TYPE_INT, 0, 0, 1024},
    {"QoLogFile", &CONFIG_LOG_FILE, CFG_TYPE_STRING, 0, 0, 0},
    {"QoPidFile", &CONFIG_PID_FILE, CFG_TYPE_STRING, 0, 0, 0},
    {"QoLoadShiftTime", &CONFIG_LOAD_SHIFT_TIME, CFG_TYPE_INT, 0, 0, 1440},
    {"QoRunShiftTime", &CONFIG_RUN_SHIFT_TIME, CFG_TYPE_INT, 0, 0, 1440},
    {"QoMonitorInterval", &CONFIG_QOMONITOR_INTERVAL, CFG_TYPE_INT, 0, 1, 60},
    {"QoSenderScript", &CONFIG_SENDER_SCRIPT, CFG_TYPE_STRING, 0, 0, 0},
    {"QoSenderTimeout", &CONFIG_SENDER_TIMEOUT, CFG_TYPE_INT, 0, 0, 3600},
    {"QoSenderRetryTime", &CONFIG_SENDER_RETRY_TIME, CFG_TYPE_INT, 0, 0, 604800},
    {"QoSenderParallel", &CONFIG_SENDER_PARALLEL, CFG_TYPE_INT, 0, 1, 64},
    {"QoExecutionUser", &CONFIG_QO_EXECUTION_USER, CFG_TYPE_STRING, 0, 0, 0},
    {"LogType", &CONFIG_LOG_TYPE_STR, CFG_TYPE_STRING, 0, 0, 0},
    {"QoCatchUpTime", &CONFIG_CATCH_UP_TIME, CFG_TYPE_INT, 0, 0, 1440},
    {"QoStateFile", &CONFIG_STATE_FILE, CFG_TYPE_STRING, 0, 0, 0},
    {"QoStatusFile", &CONFIG_STATUS_FILE, CFG_TYPE_STRING, 0, 0, 0},
    {"QoHAGroup", &CONFIG_HA_GROUP, CFG_TYPE_STRING, 0, 0, 0},
    {"QoCoreDump", &CONFIG_CORE_DUMP, CFG_TYPE_INT, 0, 0, 1},
    {"QoName", &CONFIG_QO_NAME, CFG_TYPE_STRING, 0, 0, 0},
    {"QoFollowUpTime", &CONFIG_FOLLOW_UP_TIME, CFG_TYPE_INT, 0, 0, 10080},
    {"QoQuietFile", &CONFIG_QUIET_FILE, CFG_TYPE_STRING, 0, 0, 0},
    {"QoStandbyMaxLag", &CONFIG_STANDBY_MAX_LAG, CFG_TYPE_INT, 0, 0, 86400},
    {"QoAlertmanagerURL", &CONFIG_ALERTMANAGER_URL, CFG_TYPE_STRING, 0, 0, 0},
    {"QoAlertmanagerTimeout", &CONFIG_ALERTMANAGER_TIMEOUT, CFG_TYPE_INT, 0, 1, 300},
    {"QoAlertmanagerCAFile", &CONFIG_ALERTMANAGER_CA_FILE, CFG_TYPE_STRING, 0, 0, 0},
    {"QoAlertmanagerTokenFile", &CONFIG_ALERTMANAGER_TOKEN_FILE, CFG_TYPE_STRING, 0, 0, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// The numbers as a fresh process has them, before any file is read: their defaults.
static const std::vector<int> number_defaults = [] {
  std::vector<int> defaults;
  for (const cfg_param *p = settings_table; p->key != nullptr; p++)
    if (p->type == CFG_TYPE_INT)
      defaults.push_back(*static_cast<const int *>(p->target));
  return defaults;
}();

const cfg_param *qo_settings_table()
{
  return settings_table;
}

void qo_settings_reset()
{
  size_t number = 0;
  for (const cfg_param *p = settings_table; p->key != nullptr; p++) {
    if (p->type == CFG_TYPE_INT) {
      *static_cast<int *>(p->target) = number_defaults[number++];
    } else if (p->type == CFG_TYPE_STRING) {
      char **text = static_cast<char **>(p->target);
      free(*text);
      *text = nullptr;
    }
  }
}

// The one setting whose value is never shown.
static constexpr std::string_view SECRET_KEY = "DBPassword";

int qo_load_config(const char *file)
{
  // A failed include is not fatal: start-up goes on with what was read before it.
  const int ret = parse_cfg_file(file, settings_table, 0, 0);

  // Defaults only for absent keys: a key given with an empty value keeps its empty text.
  if (CONFIG_DBHOST == nullptr)
    CONFIG_DBHOST = mrl_strdup(nullptr, "localhost");
  if (CONFIG_PID_FILE == nullptr)
    CONFIG_PID_FILE = mrl_strdup(nullptr, "/var/run/qorvane/qorv_monitor.pid");
  if (CONFIG_LOG_TYPE_STR == nullptr)
    CONFIG_LOG_TYPE_STR = mrl_strdup(nullptr, "file");
  // The password is in memory from here on: no core file and no other account's
  // ptrace may read it, unless core files are asked for.
  if (CONFIG_CORE_DUMP == 0)
    prctl(PR_SET_DUMPABLE, 0);
  // Absent or empty: the configuration file's name without its extension, so that
  // /etc/qorvane/jobs-a.conf names its monitor "jobs-a".
  if (CONFIG_QO_NAME == nullptr || *CONFIG_QO_NAME == '\0') {
    std::string_view name = file != nullptr ? file : "";
    name = name.substr(name.rfind('/') + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
      name = name.substr(0, dot);
    CONFIG_QO_NAME = mrl_strdup(CONFIG_QO_NAME, std::string(name.empty() ? "qorv_monitor" : name).c_str());
  }
  return ret;
}

void qo_print_settings(FILE *out)
{
  for (const cfg_param *p = settings_table; p->key != nullptr; p++) {
    if (p->type == CFG_TYPE_INT) {
      // A number below its bounds was never given (DBPort): the listing must stay a
      // configuration the program accepts.
      const int number = *static_cast<const int *>(p->target);
      if (p->min != 0 && number < p->min)
        fprintf(out, "# %s is not set\n", p->key);
      else
        fprintf(out, "%s=%d\n", p->key, number);
      continue;
    }
    const char *value = *static_cast<char *const *>(p->target);
    // The account is left unset here and filled in where a start switches to it.
    if (value == nullptr && p->target == &CONFIG_QO_EXECUTION_USER)
      value = QO_DEFAULT_EXECUTION_USER;
    if (value == nullptr)
      fprintf(out, "# %s is not set\n", p->key);
    else if (SECRET_KEY == p->key && *value != '\0')
      fprintf(out, "%s=*****\n", p->key);
    else
      fprintf(out, "%s=%s\n", p->key, mrl_escaped(value).c_str());
  }
}
