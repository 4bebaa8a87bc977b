// group: the monitor group (QoHAGroup): which of the monitors sharing it checks (the one whose session holds the group's advisory lock), the coverage the active one shows the others, and the role in the log and the status.
#include "service/group.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "db/db.h"
#include "log/log.h"
#include "alerts/outbox.h"
#include "checks/coverage.h"
#include "checks/qoschedule.h"
#include "settings/settings.h"
#include "service/status.h"

// The lock's key is a pair of 32-bit numbers: this class, and a hash of the group's
// name. Other users of advisory locks mostly take single 64-bit keys, which the
// server keeps apart from pairs.
static constexpr int32_t GROUP_LOCK_CLASS = 0x716f7276;

// What the active monitor shows in its session's application_name: its coverage
// (seconds since the epoch, 0 for nothing yet) and the group's name, cut to what the
// server keeps (63 bytes).
static constexpr const char *SHOWN_FORMAT = "qorv_monitor L=%lld S=%lld ";
static constexpr size_t SHOWN_MAX = 63;

const char *const QO_GROUP_LOST_REASON =
    "the connection to the database was made again during the check, and the group's lock went with the old one";

namespace {

struct group_state {
  bool in_group = false;
  std::string name;
  int32_t key = 0;
  long lock_serial = -1;      // the connection the lock was taken on; -1: not held
  long settings_serial = -1;  // the connection the session settings were made on
  int role = -1;              // 1 active, 0 standby, 2 alone (see below), -1 not decided yet
  // A session of another database role holds the lock: this monitor checks as if it
  // were alone for the cycle. The holder as last reported, "" when none was.
  bool alone = false;
  std::string foreign;
};

}  // namespace

static group_state group;

// The 32-bit FNV-1a hash of text.
static uint32_t fnv1a(std::string_view text)
{
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

void qo_group_start()
{
  if (CONFIG_HA_GROUP == nullptr || *CONFIG_HA_GROUP == '\0')
    return;
  group = group_state{};
  group.in_group = true;
  group.name = CONFIG_HA_GROUP;
  group.key = static_cast<int32_t>(fnv1a(group.name));
  qo_status_group(group.name.c_str(), 0);
}

// The holder's row: server process id, client address, application_name, its role and
// whether that is this session's own role (only a session of it is a monitor of the group).
static constexpr const char *HOLDER_SQL =
    "select a.pid, coalesce(host(a.client_addr), 'local socket'), a.application_name,"
    " coalesce(a.usename::text, ''), a.usename is not distinct from session_user"
    " from pg_locks l join pg_stat_activity a on a.pid = l.pid"
    " where l.locktype = 'advisory' and l.granted and l.objsubid = 2"
    " and l.database = (select oid from pg_database where datname = current_database())"
    " and l.classid = '%" PRIu32 "'::oid and l.objid = '%" PRIu32 "'::oid limit 1";

struct holder_row {
  bool failed = false;  // the lists could not be read
  bool found = false;
  bool own_role = false;  // a session of this monitor's own database role
  std::string pid, address, shown, role;
};

static holder_row read_holder(int32_t key, bool reconnect)
{
  holder_row h;
  const uint32_t cls = static_cast<uint32_t>(GROUP_LOCK_CLASS), obj = static_cast<uint32_t>(key);
  qo_result_guard result(reconnect ? DBselect(HOLDER_SQL, cls, obj) : DBselect_once(HOLDER_SQL, cls, obj));
  h.failed = result.result == nullptr || result.result == MRL_DB_DOWN_RESULT;
  if (db_row row = DBfetch(result.result); row != nullptr) {
    h.found = true;
    h.pid = row[0] != nullptr ? row[0] : "";
    h.address = row[1] != nullptr ? row[1] : "";
    h.shown = row[2] != nullptr ? row[2] : "";
    h.role = row[3] != nullptr ? row[3] : "";
    h.own_role = row[4] != nullptr && strcmp(row[4], "t") == 0;
  }
  return h;
}

// Settings of each new session: the server is to end it within about DBTimeout
// when the monitor's host goes silent (keepalives), and also when the connection
// stays open but the monitor says nothing for longer than a cycle and DBTimeout (a
// monitor that hangs, or a host cut off behind something that keeps the
// connection open). Both free the group's lock for a standby.
static void prepare_session()
{
  while (group.settings_serial != mrl_db_connection_serial()) {
    group.settings_serial = mrl_db_connection_serial();
    mrl_db_server_keepalives();
    if (CONFIG_DB_TIMEOUT > 0 && mrl_db_server_version() >= 140000)
      DBexecute("set idle_session_timeout to %d", (CONFIG_QOMONITOR_INTERVAL + CONFIG_DB_TIMEOUT) * 1000);
  }
}

// Shows the coverage in the session's application_name; the statement also tells
// whether the session is still the one of the lock (a reconnect changes the serial).
static void show_coverage()
{
  // Never past the first minute whose alerts wait in the outbox: a standby that takes
  // over checks it again and raises its alerts itself.
  time_t load = qo_coverage_load_last(), start = qo_coverage_start_last();
  time_t load_waiting = 0, start_waiting = 0;
  if (qo_outbox_enabled())
    qo_outbox_first_waiting(load_waiting, start_waiting);
  if (load_waiting != 0 && load >= load_waiting)
    load = load_waiting - 60;
  if (start_waiting != 0 && start >= start_waiting)
    start = start_waiting - 1;
  char head[96];
  snprintf(head, sizeof(head), SHOWN_FORMAT, static_cast<long long>(load), static_cast<long long>(start));
  std::string shown = head;
  // The server keeps printable ASCII only; the name is cut to what fits.
  for (char c : group.name) {
    if (shown.size() >= SHOWN_MAX)
      break;
    shown += c >= 0x20 && c < 0x7f ? c : '?';
  }
  qo_text escaped(DBdyn_escape_string(shown.c_str()));
  qo_result_guard result(DBselect("select set_config('application_name', '%s', false)", escaped.get()));
}

static void set_role(int role, const holder_row *holder)
{
  if (group.role == role)
    return;
  group.role = role;
  // Checking alone (role 2) is said by report_foreign.
  if (role == 1)
    merlon_log(LEVEL_INFORMATION, "Monitor group '%s': this monitor is now active: it holds the group's lock and checks",
               group.name.c_str());
  else if (role == 0 && holder != nullptr && holder->found)
    merlon_log(LEVEL_INFORMATION,
               "Monitor group '%s': this monitor is now standby: another monitor holds the group's lock and checks "
               "(server process %s, client %s)",
               group.name.c_str(), holder->pid.c_str(), holder->address.c_str());
  else if (role == 0)
    merlon_log(LEVEL_INFORMATION,
               "Monitor group '%s': this monitor is now standby: another monitor holds the group's lock and checks",
               group.name.c_str());
  qo_status_group(group.name.c_str(), role != 0 ? 1 : 0);
}

// Says, at each change, whether a session of another database role holds the group's
// lock (holder; null: none does). Such a session is no monitor of the group: anyone
// who can connect can take an advisory lock and show any application_name.
static void report_foreign(const holder_row *holder)
{
  const std::string now = holder != nullptr ? holder->role + " " + holder->pid : "";
  if (now == group.foreign)
    return;
  group.foreign = now;
  qo_status_group_foreign(holder != nullptr ? 1 : 0);
  if (holder != nullptr)
    merlon_log(LEVEL_ERROR,
               "Monitor group '%s': the group's lock is held by a session of another database role, '%s' (server "
               "process %s, client %s), which is no monitor of the group: this monitor takes nothing from it and "
               "checks as if it were alone",
               group.name.c_str(), holder->role.c_str(), holder->pid.c_str(), holder->address.c_str());
  else
    merlon_log(LEVEL_INFORMATION, "Monitor group '%s': no session of another database role holds the group's lock any more",
               group.name.c_str());
}

// The coverage a session shows, "qorv_monitor L=<seconds> S=<seconds> ...": false
// unless both are decimal numbers that fit.
static bool read_shown(std::string_view shown, long long *load, long long *start)
{
  static constexpr std::string_view LOAD = "qorv_monitor L=", START = " S=";
  if (shown.substr(0, LOAD.size()) != LOAD)
    return false;
  const char *at = shown.data() + LOAD.size(), *end = shown.data() + shown.size();
  if (at == end || *at < '0' || *at > '9')
    return false;
  std::from_chars_result r = std::from_chars(at, end, *load);
  if (r.ec != std::errc() || std::string_view(r.ptr, static_cast<size_t>(end - r.ptr)).substr(0, START.size()) != START)
    return false;
  at = r.ptr + START.size();
  if (at == end || *at < '0' || *at > '9')
    return false;
  r = std::from_chars(at, end, *start);
  return r.ec == std::errc();
}

bool qo_group_held()
{
  return !group.in_group || group.alone ||
         (group.lock_serial >= 0 && group.lock_serial == mrl_db_connection_serial());
}

// Takes the lock when it is free; true when this session holds it now.
static bool take_lock()
{
  qo_result_guard result(DBselect("select pg_try_advisory_lock(%d, %d)", GROUP_LOCK_CLASS, group.key));
  db_row row = DBfetch(result.result);
  if (row == nullptr || row[0] == nullptr || strcmp(row[0], "t") != 0)
    return false;
  // The statement ran on the session that is current now, reconnect or not.
  group.lock_serial = mrl_db_connection_serial();
  return true;
}

bool qo_group_begin_cycle(time_t load_current, time_t start_reference)
{
  if (!group.in_group)
    return true;
  group.alone = false;
  if (group.lock_serial >= 0) {
    show_coverage();
    if (qo_group_held()) {
      set_role(1, nullptr);
      return true;
    }
    group.lock_serial = -1;
    merlon_log(LEVEL_WARNING,
               "Monitor group '%s': the connection to the database was made again and the group's lock went with the "
               "old one; taking it again",
               group.name.c_str());
  }
  prepare_session();
  if (take_lock()) {
    report_foreign(nullptr);
    show_coverage();
    if (qo_group_held()) {
      set_role(1, nullptr);
      return true;
    }
    group.lock_serial = -1;
  }
  const holder_row holder = read_holder(group.key, true);
  if (holder.found && !holder.own_role) {
    // Better a duplicate alert than silence: check, and take nothing from it.
    report_foreign(&holder);
    group.alone = true;
    set_role(2, &holder);
    return true;
  }
  if (!holder.failed)
    report_foreign(nullptr);
  // A standby: what the active monitor covered becomes this one's own coverage, never
  // beyond what a cycle of this monitor would check now.
  long long load = 0, start = 0;
  if (holder.found && read_shown(holder.shown, &load, &start))
    qo_coverage_adopt(std::min(static_cast<time_t>(load), load_current),
                      std::min(static_cast<time_t>(start), start_reference));
  set_role(0, &holder);
  return false;
}

void qo_group_end_cycle()
{
  if (group.in_group && group.lock_serial >= 0 && qo_group_held())
    show_coverage();
}

int qo_group_holder(const char *name, std::string &holder)
{
  holder.clear();
  const int32_t key = static_cast<int32_t>(fnv1a(name));
  const holder_row h = read_holder(key, false);
  if (h.failed)
    return -1;
  if (h.found)
    holder = "server process " + h.pid + ", client " + h.address + ", application_name '" + h.shown + "', role '" +
             h.role + "'" + (h.own_role ? "" : " (another database role than this one: no monitor of the group)");
  return 0;
}
