// settings: the monitor's process-wide settings, their table and qo_load_config.
#include "monitor/settings.h"

// Holds plain globals with their starting values, which the monitor cycle reads afresh on each
// pass.
char *CONFIG_DBHOST = nullptr;
char *CONFIG_DBNAME = nullptr;
char *CONFIG_DBSCHEMA = nullptr;
char *CONFIG_DBUSER = nullptr;
char *CONFIG_DBPASSWORD = nullptr;
char *CONFIG_DBSOCKET = nullptr;
int CONFIG_DBPORT = 0;
int CONFIG_LOG_LEVEL = 3;
int CONFIG_LOG_FILE_SIZE = 1;
char *CONFIG_LOG_FILE = nullptr;
char *CONFIG_PID_FILE = nullptr;
int CONFIG_LOAD_SHIFT_TIME = 0;
// In minutes: at 0 the start check's reference is (0 + 1) * 60 = 60 seconds ago.
int CONFIG_RUN_SHIFT_TIME = 0;
int CONFIG_QOMONITOR_INTERVAL = 60;
char *CONFIG_SENDER_SCRIPT = nullptr;
char *CONFIG_QO_EXECUTION_USER = nullptr;
char *CONFIG_LOG_TYPE_STR = nullptr;

char *CONFIG_FILE = nullptr;
int QOV_TASK_FLAG_FOREGROUND = 0;

int CONFIG_ALLOW_ROOT = 0;
// Set by monitor_thread before its first cycle; 60 with a load shift of 10 looks 49 minutes ahead.
int CONFIG_SPAN_TIME = 0;
int CONFIG_LOG_SLOW_QUERIES = 0;
