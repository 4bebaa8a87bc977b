// daemon: the daemon start (account, detaching, pid file), the signal handlers and the crash report.
#pragma once

#include <csignal>

// The main process's id; -1 until the daemon start records it.
extern int parent_pid;

// Switches account, detaches, writes the pid file, installs the handlers and
// runs MAIN_MERLON_ENTRY; never returns.
[[noreturn]] void daemon_start(int allow_root);
