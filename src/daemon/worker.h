// worker: the main process's start of the one worker process, its wait and its orderly stop.
#pragma once

// The record handed to a worker; the worker takes it over and frees it.
struct worker_args {
  int worker_num;
  void *args;
};

// The main process's table of worker process ids (entry 0: the worker, -1 when its start failed).
extern int *threads;
extern int threads_num;

// Opens the log, starts the worker running monitor_thread and waits; never returns.
[[noreturn]] void MAIN_MERLON_ENTRY();
// Forks a process that runs entry(args) with SIGCHLD at its default and is sent SIGTERM
// when the calling process ends, however it ends; returns its id or -1.
int mrl_thread_start(void (*entry)(void *), void *args);
// Signals the workers, logs the stop line, closes the log and exits with status 0.
[[noreturn]] void mrl_on_exit();
