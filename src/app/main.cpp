// qorv_monitor: the program's entry point: command line, help and version texts, then the configuration check, the one-shot check, or the settings and the daemon start.
#include <cstdio>
#include <cstdlib>

#include "common/getopt.h"
#include "common/misc.h"
#include "daemon/daemon.h"
#include "service/notify.h"
#include "app/cfgcheck.h"
#include "app/once.h"
#include "app/testalert.h"
#include "settings/settings.h"
#include "compile_time.h"
#include "version.h"

// Used only when the command line gave no -c.
static constexpr const char *DEFAULT_CONFIG_FILE = "/etc/qorvane/qorv_monitor.conf";

static const char usage_message[] = "[-hV] [-c <file>]";

// The closing nullptr ends the loop in help_qorv, so new lines go before it; an empty string
// prints as a blank line.
static const char *const help_message[] = {
    "Options:",
    "  -c --config <file>              Absolute path to the configuration file",
    "  -f --foreground     Run Qorvane monitor in foreground",
    "",
    "Other options:",
    "  -h --help                       Give this help",
    "  -V --version                    Display version number",
    "  -t --test-config                Check the configuration, the database and the sender script, then exit",
    "     --once                       Check once, print the findings and exit: 0 none, 2 findings, 3 failed",
    "     --at <YYYY-MM-DD HH:MM>      With --once: check as if it were that local time",
    "     --test-alert                 Send one test alert through the sender script, then exit: 0 sent, 1 failed",
    "",
    "Example: qorv_monitor -c /etc/qorvne/qorv_monitor.conf",
    nullptr,
};

static constexpr const char short_options[] = "c:hV:ft";

// The last field is the value main switches on. 'o', 'a' and 'T' are absent from short_options, so
// --once, --at and --test-alert have no one-letter form. The all-null entry ends the table.
static const mrl_option long_options[] = {
    {"config", 1, nullptr, 'c'},
    {"foreground", 0, nullptr, 'f'},
    {"help", 0, nullptr, 'h'},
    {"version", 0, nullptr, 'V'},
    {"test-config", 0, nullptr, 't'},
    {"once", 0, nullptr, 'o'},
    {"at", 1, nullptr, 'a'},
    {"test-alert", 0, nullptr, 'T'},
    {nullptr, 0, nullptr, 0},
};

// The part of path after its last "/" or "\"; a position inside path, not a copy.
static const char *get_program_name(const char *path)
{
  if (path == nullptr)
    return nullptr;
  const char *name = path;
  // Each separator moves name just past it, so the last one wins: "/usr/sbin/qorv_monitor" gives
  // "qorv_monitor", a path without separators comes back whole, and one ending in "/" gives an
  // empty string.
  for (const char *p = path; *p != '\0'; p++) {
    if (*p == '/' || *p == '\\')
      name = p + 1;
  }
  return name;
}

static void usage()
{
  // progname is null when the program was started with an empty argv; printing it with %s would
  // then be undefined.
  printf("usage: %s %s\n", progname != nullptr ? progname : "", usage_message);
}

static void help_qorv()
{
  usage();
  printf("\n");
  for (const char *const *line = help_message; *line != nullptr; line++)
    printf("%s\n", *line);
}

static void version_qorv()
{
  printf("%s v%s (revision %s) (%s)\n", title_message, QORV_VERSION, QORV_REVISION, QORV_RELEASE_DATE);
  printf("Compilation time: %s %s\n", QORV_COMPILE_DATE, QORV_COMPILE_TIME);
}

int main(int argc, char **argv)
{
  progname = get_program_name(argc > 0 ? argv[0] : nullptr);
  // Null marks "no -c seen"; the default path is filled in after the loop on that basis.
  CONFIG_FILE = nullptr;
  bool test_config = false;
  bool once = false;
  const char *at = nullptr;
  bool test_alert = false;

  int ch;
  while ((ch = mrl_getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (ch) {
    case 'c':
      CONFIG_FILE = mrl_strdup(CONFIG_FILE, mrl_optarg);
      break;
    case 'f':
      QOV_TASK_FLAG_FOREGROUND = 1;
      break;
    case 't':
      test_config = true;
      break;
    case 'o':
      once = true;
      break;
    case 'a':
      // A time makes sense only for the one-shot check, so --at turns it on by itself, with or
      // without --once.
      once = true;
      at = mrl_optarg;
      break;
    case 'T':
      test_alert = true;
      break;
    case 'h':
      help_qorv();
      // Ends at once: options further right are not read, and a -t further left is not carried
      // out. The shell sees status 255, the low eight bits of -1.
      exit(-1);
    case 'V':
      version_qorv();
      exit(-1);
    default:
      usage();
      exit(-1);
    }
  }

  if (CONFIG_FILE == nullptr)
    CONFIG_FILE = mrl_strdup(nullptr, DEFAULT_CONFIG_FILE);

  // The modes exclude each other by this order, not by an error: -t wins over --test-alert, which
  // wins over --once. Each ends the process with its function's result, so the daemon start below
  // is not reached.
  if (test_config)
    exit(qo_test_config(CONFIG_FILE));
  if (test_alert)
    exit(qo_test_alert(CONFIG_FILE));
  if (once)
    exit(qo_check_once(CONFIG_FILE, at));

  qo_load_config(CONFIG_FILE);

  mrl_notify_init();
  // Should daemon_start return, main ends without a return statement, which in C++ means exit
  // status 0.
  daemon_start(CONFIG_ALLOW_ROOT);
}
