// standby: whether the server is a primary or a streaming standby, and up to which moment of its primary a standby has replayed.
#include "db/standby.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "common/idle.h"
#include "common/str.h"
#include "db/db.h"
#include "log/log.h"
#include "settings/settings.h"

// One statement answers both roles. On a standby: the commit time of the last
// transaction replayed; whether all WAL received is replayed; whether replay is
// paused; whether a WAL receiver runs (its pid is visible to every role); for a role
// with the rights of pg_read_all_stats, when the primary sent its last message; how
// far WAL was received, and wal_receiver_timeout (milliseconds), both open to every
// role.
static constexpr const char *STANDBY_SQL =
    "select pg_is_in_recovery(),"
    " extract(epoch from pg_last_xact_replay_timestamp()),"
    " coalesce(pg_last_wal_receive_lsn() <= pg_last_wal_replay_lsn(), false),"
    " case when pg_is_in_recovery() then pg_is_wal_replay_paused() else false end,"
    " (select count(*) from pg_stat_wal_receiver where status is null or status = 'streaming'),"
    " (select extract(epoch from max(last_msg_send_time)) from pg_stat_wal_receiver where status = 'streaming'),"
    " pg_last_wal_receive_lsn(),"
    " (select setting from pg_settings where name = 'wal_receiver_timeout')";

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
static bool unknown_warned = false;     // the state of this login could not be learnt, said once
static std::string last_received;       // how far WAL was received at the last answer ("" unknown)
static bool quiet_caught_up = false;    // at the last answer, everything received was replayed and streaming went on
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
  unknown_warned = false;
  last_received.clear();
  quiet_caught_up = false;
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

static mrl_standby_state primary_state()
{
  mrl_standby_state s;
  s.known = true;
  return s;
}

// Reads the server's answer into state; false when the statement failed. Within one
// login the moment replayed up to never moves back: the data of a standby only moves
// on, while what tells that moment may say less than before (a commit received and
// waiting for its apply delay after the primary reported in idle).
static bool read_state(time_t now)
{
  // The statement takes the functions' names of version 10 on: an older server is
  // read as the primary it has always been read as. Without a connection (version
  // 0) the statement's own reconnect makes one.
  const int version = mrl_db_server_version();
  if (version != 0 && version < MIN_VERSION) {
    state = primary_state();
    return true;
  }
  db_result result = DBselect("%s", STANDBY_SQL);
  if (result == nullptr || result == MRL_DB_DOWN_RESULT) {
    // Failed on the functions' names of a server older than version 10 reached by that reconnect.
    const int reached = mrl_db_server_version();
    if (version == 0 && reached != 0 && reached < MIN_VERSION) {
      state = primary_state();
      return true;
    }
    return false;
  }
  db_row row = DBfetch(result);
  if (row == nullptr) {
    PG_DBfree_result(result);
    return false;
  }
  // Asked after the statement, which may have logged in anew.
  const bool same_login = state.known && state.standby && state_serial == mrl_db_connection_serial();
  mrl_standby_state s;
  s.known = true;
  s.standby = is_true(row[0]);
  std::string received;
  if (s.standby) {
    if (row[1] != nullptr)
      s.replayed = static_cast<time_t>(std::floor(atof(row[1])));
    const bool all_replayed = is_true(row[2]);
    s.paused = is_true(row[3]);
    s.receiver_lost = row[4] == nullptr || atol(row[4]) == 0;
    if (row[6] != nullptr)
      received = row[6];
    // Nothing waits to be replayed, replay runs, a WAL receiver streams, and nothing
    // came in since the last call of this login (a primary sending a backlog keeps
    // the received position moving): the standby holds what the primary had when it
    // last reported in. A role with the rights of pg_read_all_stats reads that
    // moment; any role knows it is no older than wal_receiver_timeout, past which a
    // receiver that heard nothing from its primary ends (0: no such limit).
    quiet_caught_up = all_replayed && !s.paused && !s.receiver_lost;
    if (quiet_caught_up && same_login && !received.empty() && received == last_received) {
      if (row[5] != nullptr)
        s.replayed = std::max(s.replayed, static_cast<time_t>(std::floor(atof(row[5]))));
      const long timeout_ms = row[7] != nullptr ? atol(row[7]) : 0;
      if (timeout_ms > 0)
        s.replayed = std::max(s.replayed, now - static_cast<time_t>((timeout_ms + 999) / 1000));
    }
    if (same_login)
      s.replayed = std::max(s.replayed, state.replayed);
    s.lag = s.replayed == 0 ? std::numeric_limits<double>::infinity()
                            : static_cast<double>(now > s.replayed ? now - s.replayed : 0);
  }
  PG_DBfree_result(result);
  state = s;
  last_received = received;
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
  // A primary stays one for its session: only a new login asks again. A standby
  // may be promoted at any time, and its replay moves on: asked at every call.
  if (state.known && !state.standby && mrl_db_connection_serial() == state_serial)
    return now;
  if (read_state(now)) {
    state_serial = mrl_db_connection_serial();
    unknown_warned = false;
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
  } else if (!state.known || mrl_db_connection_serial() != state_serial) {
    // Nothing known of this login's server: it may be a standby, so the checks
    // judge nothing until it answers.
    state.known = false;
    if (!unknown_warned) {
      merlon_log(LEVEL_WARNING,
                 "cannot tell whether the database server is a primary or a standby: %s; the checks wait until it "
                 "answers",
                 *mrl_db_last_error() != '\0' ? mrl_db_last_error() : "the statement failed");
      unknown_warned = true;
    }
    return 0;
  }
  // Without an answer a standby keeps what it had replayed when last asked in this
  // login: the checks that follow fail too, or judge no further than that.
  if (!state.standby)
    return now;
  return state.replayed > REPLAY_MARGIN ? state.replayed - REPLAY_MARGIN : 0;
}

void mrl_standby_report(FILE *out)
{
  mrl_standby_reset();
  const int version = mrl_db_server_version();
  bool answered = false;
  if (version == 0 || version >= MIN_VERSION) {
    answered = read_state(time(nullptr));
    // A standby that has replayed all it received tells how far it holds its
    // primary's data only when nothing more comes in meanwhile: asked once more.
    if (answered && state.standby && quiet_caught_up) {
      state_serial = mrl_db_connection_serial();
      sleep(1);
      answered = read_state(time(nullptr));
    }
  }
  if (version != 0 && version < MIN_VERSION) {
    fprintf(out, "Database server: version %d, read as a primary (a standby is told from one from version 10 on)\n",
            version);
  } else if (!answered) {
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
