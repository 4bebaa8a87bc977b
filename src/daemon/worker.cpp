// worker: the main process's start of the one worker process, its wait and its orderly stop.
#include "daemon/worker.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/idle.h"
#include "common/misc.h"
#include "daemon/daemon.h"
#include "service/notify.h"
#include "db/db.h"
#include "db/standby.h"
#include "log/log.h"
#include "daemon/cycle.h"
#include "settings/settings.h"
#include "service/status.h"
#include "version.h"

int *threads = nullptr;
int threads_num = 0;

// The sink of the log and the file name handed to it: "console" only counts in
// the foreground, and without a log file the system log takes over.
static int choose_log_sink(const char **path)
{
  const char *type = CONFIG_LOG_TYPE_STR != nullptr ? CONFIG_LOG_TYPE_STR : "";

  if (QOV_TASK_FLAG_FOREGROUND != 0 && strcmp(type, "console") == 0) {
    *path = CONFIG_LOG_FILE;
    return LOG_SINK_CONSOLE;
  }
  if (strcmp(type, "system") != 0 && CONFIG_LOG_FILE != nullptr && CONFIG_LOG_FILE[0] != '\0') {
    *path = CONFIG_LOG_FILE;
    return LOG_SINK_FILE;
  }
  *path = nullptr;
  return LOG_SINK_SYSTEM;
}

// The worker: begins its status reports, feeds the service manager's watchdog from
// every wait, tells the service manager it is ready, then runs the cycles.
static void worker_main(void *args)
{
  mrl_set_idle_hook(mrl_notify_watchdog);
  mrl_db_set_reachability_hook(qo_status_db_reachable);
  mrl_standby_set_hook(qo_status_standby);
  qo_status_start(CONFIG_STATUS_FILE);
  mrl_notify("READY=1");
  monitor_thread(args);
}

// The signals whose handlers use the table of workers (stop, child end, forwarding).
static sigset_t table_signals()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGUSR1);
  return set;
}

void MAIN_MERLON_ENTRY()
{
  if (QOV_TASK_FLAG_FOREGROUND != 0) {
    printf("Starting Qorvane Server. Qorvane %s (revision %s).\nPress Ctrl+C to exit.\n\n", QORV_VERSION,
           QORV_REVISION);
    fflush(stdout);
  }

  const char *log_path = nullptr;
  int sink = choose_log_sink(&log_path);
  merlon_open_log(sink, CONFIG_LOG_LEVEL, log_path);
  merlon_log(LEVEL_INFORMATION, "Starting Qorvane monitor. Qorvane %s (revision %s).", QORV_VERSION, QORV_REVISION);

  // A stop that arrived between the fork and the store of the worker's id
  // would leave the worker running on its own: hold those signals until the
  // table is complete.
  sigset_t blocked = table_signals();
  sigset_t old_mask;
  sigprocmask(SIG_BLOCK, &blocked, &old_mask);

  threads_num = 1;
  threads = static_cast<int *>(mrl_calloc(threads, static_cast<size_t>(threads_num), sizeof(int)));

  auto *args = static_cast<worker_args *>(mrl_malloc(nullptr, sizeof(worker_args)));
  args->worker_num = 0;
  args->args = nullptr;
  threads[0] = mrl_thread_start(worker_main, args);
  // The worker took over its own copy of the record; this one is not used here.
  free(args);

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  while (wait(nullptr) == -1) {
    if (errno == EINTR)
      continue;
    merlon_log(LEVEL_ERROR, "failed to wait on child processes: %s", strerror_from_system());
    break;
  }

  mrl_error("ERROR [file:%s,line:%d] Something impossible has just happened.", __FILE__, __LINE__);
  mrl_on_exit();
}

int mrl_thread_start(void (*entry)(void *), void *args)
{
  fflush(stdout);
  fflush(stderr);

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The worker ends with the process that started it, however that ends: a
    // SIGTERM from the kernel then, as from an orderly stop. A parent already
    // gone before the request took effect is seen by the parent id.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == -1 || getppid() != parent)
      raise(SIGTERM);
    // The inherited child-end handler would end the worker as soon as one of
    // its own children (a sender script) ends.
    signal(SIGCHLD, SIG_DFL);
    // Whatever the caller held back around the fork, the worker starts with
    // every signal deliverable.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    entry(args);
    exit(0);
  }
  if (pid == -1)
    mrl_error("failed to fork: %s", strerror_from_system());
  return static_cast<int>(pid);
}

void mrl_on_exit()
{
  const bool in_handler = log_in_signal_handler != 0;

  // Called outside a handler, nothing may start a second stop meanwhile.
  if (!in_handler) {
    sigset_t blocked = table_signals();
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
  }

  merlon_log(LEVEL_DEBUG, "mrl_on_exit() called");

  if (threads != nullptr) {
    for (int i = 0; i < threads_num; i++) {
      if (threads[i] > 0) {
        kill(threads[i], SIGTERM);
        // A stopped worker acts on the SIGTERM only once it runs again.
        kill(threads[i], SIGCONT);
        threads[i] = 0;
      }
    }
    int *table = threads;
    threads = nullptr;
    // In a handler the allocator may be in the middle of its own work: the
    // process ends at once anyway.
    if (!in_handler)
      free(table);
  }

  merlon_log(LEVEL_INFORMATION, "Qorvane monitor stopped. Qorvane %s (revision %s).", QORV_VERSION, QORV_REVISION);
  merlon_close_log();
  daemon_exit(0);
}
