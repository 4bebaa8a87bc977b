// daemon: the daemon start (account, detaching, pid file), the signal handlers and the crash report.
#pragma once

#include <csignal>
#include <pwd.h>

// The main process's id; -1 until the daemon start records it.
extern int parent_pid;

// Switches account, detaches, writes the pid file, installs the handlers and
// runs MAIN_MERLON_ENTRY; never returns.
[[noreturn]] void daemon_start(int allow_root);

// Makes the process run as account pw: its group, its supplementary groups, its user;
// 0, or -1 with errno set and *failed (when not null) naming the step that failed.
int daemon_become_user(const struct passwd *pw, const char **failed);

// The account a start by root runs as: QoExecutionUser (its first 1023 characters),
// "merlon" when it is not set.
const char *daemon_account_name();
// daemon_switch_account's result for a process not started by root: nothing to do.
constexpr int DAEMON_ACCOUNT_KEPT = 1;
// The one switch from root to the run account, for the daemon start, -t and --once:
// started by root (user or group id 0) the process becomes daemon_account_name()'s.
// 0 once switched; DAEMON_ACCOUNT_KEPT when not started by root; -1 when the account
// does not exist (*failed null) or a step of the switch failed (*failed names it,
// errno set). Says nothing: each caller words the outcome as its mode requires.
int daemon_switch_account(const char **failed);

// Writes this process's id into path and keeps it write-locked; 0, or -1 after a message.
int create_pid_file(const char *path);
// Unlocks, closes and removes the pid file; reports nothing.
void drop_pid_file(const char *path);
// The exit hook: drops the pid file when called in the main process.
void daemon_stop();

// Ends the process with status: through exit() normally; from a signal handler
// (log_in_signal_handler set) it drops the main process's pid file with plain
// system calls and ends with _exit(), so no exit hook or stdio runs there.
[[noreturn]] void daemon_exit(int status);

// Installs child_signal_handler and parent_signal_handler (SA_SIGINFO; the stop
// signals SIGINT, SIGQUIT and SIGTERM held back while one of them is handled).
void install_signal_handlers();
// Handler of SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGALRM and SIGUSR1.
void child_signal_handler(int sig, siginfo_t *info, void *context);
// Handler of SIGCHLD: the end (or stop) of the worker stops the main process.
void parent_signal_handler(int sig, siginfo_t *info, void *context);
// The name of a handled signal ("SIGTERM"), "unknown" for any other number.
const char *get_signal_name(int sig);
// Logs the crash report: registers of the context, backtrace and memory map.
void print_fatal_info(int sig, siginfo_t *info, void *context);
