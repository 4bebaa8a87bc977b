// testalert: the test alert (--test-alert): one alert through the configured sender script, run as a start would run it, with its command, output and status shown.
#pragma once

// Reads file as a start would, switches account as a start by root does, and runs
// the sender script once with the arguments of a test alert (1, QORV_TEST three
// times, the account's name, the current minute, an empty start time), waiting at
// most QoSenderTimeout. Prints the command, lets the script write to standard output
// and error, and prints how it ended. Writes no log, state or status file. The exit
// status: 0 when the script ended with status 0, 1 otherwise or without a script.
int qo_test_alert(const char *file);
