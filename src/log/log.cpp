// log: the process-wide log with its levels, sinks, line format, rotation and coded database errors.
// PLACEHOLDER: only the standard-error path, until the sinks are built.
#include "log/log.h"

#include <cstdarg>
#include <cstdio>

#include "common/misc.h"
#include "common/str.h"

int log_sink = LOG_SINK_NONE;
volatile sig_atomic_t log_in_signal_handler = 0;
static int log_threshold = LEVEL_WARNING;

int merlon_open_log(int type, int level, const char *path)
{
  (void)type;
  (void)path;
  log_threshold = level;
  return 0;
}

void merlon_log(int level, const char *fmt, ...)
{
  if (level != LEVEL_INFORMATION && (level == LEVEL_NONE || level > log_threshold))
    return;
  char text[65536];
  va_list args;
  va_start(args, fmt);
  mrl_vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  mrl_error("%s", text);
}

void merlon_close_log() {}

void merlon_errlog(int code, ...)
{
  merlon_log(LEVEL_ERROR, "[M%04d] coded error", code);
}

void redirect_std(const char *path)
{
  (void)path;
}
