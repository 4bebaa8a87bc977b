// standby: whether the server is a primary or a streaming standby, and up to which moment of its primary a standby has replayed.
#include "db/standby.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/idle.h"
#include "common/str.h"
#include "db/db.h"
#include "log/log.h"
#include "settings/settings.h"

// One statement answers both roles. On a standby: the commit time of the last
// transaction replayed; whether all WAL received is replayed; whether replay is
// paused; whether a WAL receiver runs (its pid is visible to every role), and, for a
// role with the rights of pg_read_all_stats, when the primary sent its last message.
static constexpr const char *STANDBY_SQL =
    "select pg_is_in_recovery(),"
    " extract(epoch from pg_last_xact_replay_timestamp()),"
    " coalesce(pg_last_wal_receive_lsn() <= pg_last_wal_replay_lsn(), false),"
    " case when pg_is_in_recovery() then pg_is_wal_replay_paused() else false end,"
    " (select count(*) from pg_stat_wal_receiver where status is null or status = 'streaming'),"
    " (select extract(epoch from max(last_msg_send_time)) from pg_stat_wal_receiver where status = 'streaming')";

// The commit times of transactions that commit at about the same instant may reach
// the log in another order than they were taken: a moment is judged only once the
// replay is this far past it.
static constexpr time_t REPLAY_MARGIN = 1;
// The oldest server version whose standby is read as one.
static constexpr int MIN_VERSION = 100000;
// The lag warning is repeated at most this often while it lasts.
static constexpr int64_t WARN_REPEAT_NS = 600LL * 1000000000LL;

static mrl_standby_state state;
static long state_serial = -1;  // the login the state was learnt in
static bool behind_warned = false;
static int64_t behind_warned_ns = 0;
static bool group_warned = false;
static void (*report_hook)(int standby, double lag_seconds) = nullptr;

void mrl_standby_set_hook(void (*hook)(int standby, double lag_seconds))
{
  report_hook = hook;
}

const mrl_standby_state &mrl_standby()
{
  return state;
}

void mrl_standby_reset()
{
  state = mrl_standby_state{};
  state_serial = -1;
  behind_warned = false;
  behind_warned_ns = 0;
  group_warned = false;
}

static bool is_true(const char *field)
{
  return field != nullptr && strcmp(field, "t") == 0;
}

static std::string lag_text(double lag)
{
  if (std::isinf(lag))
    return "an unknown time";
  return std::to_string(static_cast<long>(lag)) + " seconds";
}

// Why replay is behind, as a clause of the warning; "" when nothing says.
static const char *behind_reason(const mrl_standby_state &s)
{
  if (s.paused)
    return ", replay is paused";
  if (s.receiver_lost)
    return ", the connection to the primary is lost";
  return "";
}

std::string mrl_standby_describe(const mrl_standby_state &s)
{
  if (!s.standby)
    return "primary";
  std::string text = "standby, " + lag_text(s.lag) + " behind its primary";
  if (s.replayed != 0) {
    struct tm tm;
    localtime_r(&s.replayed, &tm);
    char when[32];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    text += std::string(" (replayed up to ") + when + ")";
  }
  text += s.paused ? "; replay is paused" : "; replay is not paused";
  if (s.receiver_lost)
    text += "; no connection to the primary";
  return text;
}

// Reads the server's answer into state; false when the statement failed.
static bool read_state(time_t now)
{
  // The statement takes the functions' names of version 10 on: an older server is
  // read as the primary it has always been read as.
  if (mrl_db_server_version() < MIN_VERSION) {
    state = mrl_standby_state{};
    state.known = true;
    return true;
  }
  db_result result = DBselect("%s", STANDBY_SQL);
  if (result == nullptr || result == MRL_DB_DOWN_RESULT)
    return false;
  db_row row = DBfetch(result);
  if (row == nullptr) {
    PG_DBfree_result(result);
    return false;
  }
  mrl_standby_state s;
  s.known = true;
  s.standby = is_true(row[0]);
  if (s.standby) {
    if (row[1] != nullptr)
      s.replayed = static_cast<time_t>(std::floor(atof(row[1])));
    const bool all_replayed = is_true(row[2]);
    s.paused = is_true(row[3]);
    s.receiver_lost = row[4] == nullptr || atol(row[4]) == 0;
    // Nothing waits to be replayed and the primary reported in while streaming: the
    // standby holds what the primary had then, even when the primary has been idle
    // since its last commit.
    if (all_replayed && !s.paused && !s.receiver_lost && row[5] != nullptr) {
      const time_t reported = static_cast<time_t>(std::floor(atof(row[5])));
      if (reported > s.replayed)
        s.replayed = reported;
    }
    s.lag = s.replayed == 0 ? std::numeric_limits<double>::infinity()
                            : static_cast<double>(now > s.replayed ? now - s.replayed : 0);
  }
  PG_DBfree_result(result);
  state = s;
  return true;
}

// The warning while the standby is behind by more than QoStandbyMaxLag, repeated
// at most every 10 minutes, and the line when it has caught up.
static void report_lag()
{
  const bool behind = state.standby && CONFIG_STANDBY_MAX_LAG > 0 && state.lag > CONFIG_STANDBY_MAX_LAG;
  const int64_t now_ns = mrl_monotonic_ns();
  if (behind) {
    if (!behind_warned || now_ns - behind_warned_ns >= WARN_REPEAT_NS) {
      merlon_log(LEVEL_WARNING,
                 "database server is a standby %s behind its primary, more than QoStandbyMaxLag %d seconds%s: "
                 "the minutes it has not replayed yet are checked once it has",
                 lag_text(state.lag).c_str(), CONFIG_STANDBY_MAX_LAG, behind_reason(state));
      behind_warned = true;
      behind_warned_ns = now_ns;
    }
  } else if (behind_warned) {
    if (state.standby)
      merlon_log(LEVEL_INFORMATION, "database server (a standby) has caught up: %s behind its primary",
                 lag_text(state.lag).c_str());
    else
      merlon_log(LEVEL_INFORMATION, "database server is a primary now: the checks no longer wait for replay");
    behind_warned = false;
  }
}

time_t mrl_standby_refresh(time_t now)
{
  const long serial = mrl_db_connection_serial();
  // A primary stays one for its session: only a new login asks again. A standby
  // may be promoted at any time, and its replay moves on: asked at every call.
  if (state.known && !state.standby && serial == state_serial)
    return now;
  if (read_state(now)) {
    state_serial = serial;
    if (state.standby && !group_warned && CONFIG_HA_GROUP != nullptr && *CONFIG_HA_GROUP != '\0') {
      merlon_log(LEVEL_WARNING,
                 "Monitor group '%s': the database server is a standby: the group's lock is that server's alone, "
                 "so every monitor of the group must connect to this same server",
                 CONFIG_HA_GROUP);
      group_warned = true;
    }
    report_lag();
    if (report_hook != nullptr)
      report_hook(state.standby ? 1 : 0, state.lag);
  }
  // Without an answer a standby keeps what it had replayed when last asked: the
  // checks that follow fail too, or judge no further than that.
  if (!state.standby)
    return now;
  return state.replayed > REPLAY_MARGIN ? state.replayed - REPLAY_MARGIN : 0;
}

void mrl_standby_report(FILE *out)
{
  mrl_standby_reset();
  if (mrl_db_server_version() < MIN_VERSION) {
    fprintf(out, "Database server: version %d, read as a primary (a standby is told from one from version 10 on)\n",
            mrl_db_server_version());
  } else if (!read_state(time(nullptr))) {
    fprintf(out, "Database server: cannot tell whether it is a primary or a standby: %s\n", mrl_db_last_error());
  } else {
    fprintf(out, "Database server: %s\n", mrl_standby_describe(state).c_str());
    if (state.standby && CONFIG_STANDBY_MAX_LAG > 0 && state.lag > CONFIG_STANDBY_MAX_LAG)
      fprintf(out, "Database server: the standby is more than QoStandbyMaxLag %d seconds behind: alerts come that much "
                   "later\n", CONFIG_STANDBY_MAX_LAG);
    if (state.standby && CONFIG_HA_GROUP != nullptr && *CONFIG_HA_GROUP != '\0')
      fprintf(out, "Monitor group '%s': the database server is a standby: the group's lock is that server's alone, "
                   "so every monitor of the group must connect to this same server\n",
              mrl_escaped(CONFIG_HA_GROUP).c_str());
  }
  fflush(out);
}
