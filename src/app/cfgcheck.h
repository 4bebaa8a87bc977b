// cfgcheck: the configuration check (-t): the settings in force, unknown keys, the log type, the database's tables, the sender script and the Alertmanagers.
#pragma once

// Reads file as a start would and prints the settings in force on standard output;
// then checks, as the account a start would run as, that the database answers, that
// the monitor's tables are there and readable and that the sender script is an
// executable file. Each problem is one line on standard error. Touches no pid file,
// log or status file. Returns the exit status: 0 when all is well, 1 otherwise.
int qo_test_config(const char *file);
