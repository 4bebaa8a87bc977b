// window: which look-ahead minute and which start window a cycle checks at a given time, for the daemon's cycles and --once alike.
#include "checks/window.h"

#include "checks/checks.h"
#include "settings/settings.h"

qo_cycle_window qo_window_at(time_t now)
{
  const time_t ahead = static_cast<time_t>(CONFIG_SPAN_TIME - CONFIG_LOAD_SHIFT_TIME - 1) * 60;
  const time_t behind = qo_window_start_deadline();
  return {qo_minute_of(now + ahead), now - behind - 59, now - behind};
}

time_t qo_window_start_deadline()
{
  return static_cast<time_t>(CONFIG_RUN_SHIFT_TIME + 1) * 60;
}
