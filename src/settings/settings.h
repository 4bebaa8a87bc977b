// settings: the monitor's process-wide settings, their table, qo_load_config and the listing of the settings in force.
#pragma once

#include <cstdio>

#include "common/cfg.h"

// Filled from the configuration file once, before the daemon starts.
extern char *CONFIG_DBHOST;
extern char *CONFIG_DBNAME;
extern char *CONFIG_DBSCHEMA;
extern char *CONFIG_DBUSER;
extern char *CONFIG_DBPASSWORD;
extern char *CONFIG_DBSOCKET;
extern int CONFIG_DBPORT;
extern char *CONFIG_DBSSLMODE;      // null or empty: libpq's own default
extern char *CONFIG_DBSSLROOTCERT;
extern char *CONFIG_DBPASSFILE;     // a password file in libpq's format
extern int CONFIG_DB_TIMEOUT;  // seconds; 0: no limit
extern int CONFIG_LOG_LEVEL;
extern int CONFIG_LOG_FILE_SIZE;
extern char *CONFIG_LOG_FILE;
extern char *CONFIG_PID_FILE;
extern int CONFIG_LOAD_SHIFT_TIME;
extern int CONFIG_RUN_SHIFT_TIME;
extern int CONFIG_QOMONITOR_INTERVAL;
extern char *CONFIG_SENDER_SCRIPT;
extern int CONFIG_SENDER_TIMEOUT;  // seconds; 0: no limit
extern int CONFIG_SENDER_RETRY_TIME;  // seconds an alert is retried; 0: one call by the cycle
extern int CONFIG_SENDER_PARALLEL;    // sender calls at once with the outbox
extern char *CONFIG_QO_EXECUTION_USER;
extern char *CONFIG_LOG_TYPE_STR;
extern int CONFIG_CATCH_UP_TIME;
extern char *CONFIG_STATE_FILE;
extern char *CONFIG_STATUS_FILE; // null or empty: no status file
extern char *CONFIG_HA_GROUP;    // null or empty: the monitor checks alone
extern int CONFIG_CORE_DUMP;     // 1: the process may leave core files (they hold the password)
extern char *CONFIG_QO_NAME;     // the label of the status file's series; never empty after qo_load_config
extern int CONFIG_FOLLOW_UP_TIME;  // minutes a raised finding is followed; 0: none
extern char *CONFIG_QUIET_FILE;    // the file of quiet windows; null or empty: none
extern int CONFIG_STANDBY_MAX_LAG; // seconds a standby may lag before a warning; 0: none
extern char *CONFIG_ALERTMANAGER_URL;        // Alertmanager base URLs, blanks or commas between; empty: none
extern int CONFIG_ALERTMANAGER_TIMEOUT;      // seconds one request to an Alertmanager may take
extern char *CONFIG_ALERTMANAGER_CA_FILE;    // CA certificates for https Alertmanagers; empty: the system's
extern char *CONFIG_ALERTMANAGER_TOKEN_FILE; // file holding the bearer token; empty: none

// The account a start by root switches to when QoExecutionUser is absent.
inline constexpr const char *QO_DEFAULT_EXECUTION_USER = "merlon";

// Set by the command line.
extern char *CONFIG_FILE;
extern int QOV_TASK_FLAG_FOREGROUND;

// Set by no key.
extern int CONFIG_ALLOW_ROOT;       // always 0
extern int CONFIG_SPAN_TIME;        // the worker reads it from the database once
extern int CONFIG_LOG_SLOW_QUERIES; // always 0: statements are never timed

// Fills the settings from file and supplies the string defaults; ends the process on
// a bad file. 0, or -1 when an include failed (what followed it was not read). The
// process is made not dumpable afterwards unless QoCoreDump asks for core files.
int qo_load_config(const char *file);
// Writes every setting as "Key=value", one a line in the table's order, a configuration
// the program accepts: an unset setting as "# Key is not set" (an absent QoExecutionUser
// as the account a start switches to), a non-empty password as "*****".
void qo_print_settings(FILE *out);

// The settings table, in its order, ended by a row whose key is null: every key, its
// variable, type, whether it is mandatory, and the bounds of a number.
const cfg_param *qo_settings_table();
// Back to the values a fresh process starts with: every text unset (freed), every
// number at its default. For tests that load one configuration after another.
void qo_settings_reset();
