// daemon: the daemon start (account, detaching, pid file), the signal handlers and the crash report.
#include "daemon/daemon.h"

#include <cstdlib>

#include "common/misc.h"

int parent_pid = -1;

// PLACEHOLDER until the daemon start is built: main hands over here after the
// settings are loaded, and nothing more happens yet.
void daemon_start(int allow_root)
{
  (void)allow_root;
  mrl_error("daemon start is not built yet");
  exit(0);
}
