// Monitors of one group (QoHAGroup) watching one job system: exactly one checks, a
// standby takes over when the active one is killed, cut off or loses its session
// to a server restart, and monitors of different groups or none stay independent.
// Each monitor is a worker in a child process with its own connection and its own
// recording sender script, all on one wall clock that runs sixty times as fast as
// the real one (one poll a second is one minute); the lock, the sessions and the
// faults are the real server's.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <map>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "service/group.h"
#include "alerts/outbox.h"
#include "alerts/sender.h"
#include "service/status.h"
#include "reliability_util.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"

namespace {

using namespace reliability;

const std::string DB = "rel_group";

// One monitor: its sender's records and, when the test cuts it off, its proxy.
struct member {
  std::string name;
  std::string dir;
  std::unique_ptr<recording_script> script;
  std::unique_ptr<tcp_proxy> proxy;
  pid_t pid = 0;

  size_t alerts() const { return script->runs().size(); }
};

class Group : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    cluster_set_up(DB, std::string(EVERY_MINUTE_SQL) + FAULTS_SQL);
  }

  void SetUp() override
  {
    dir = make_temp_dir("reliability-group");
    fast_worker_settings(3);
    qo_sender_kill_wait = 1;
    pg_use_db(DB);
    clock_start_ns = mrl_monotonic_ns();
    mark = monitor_log_mark();
  }

  void TearDown() override
  {
    for (member &m : members) {
      if (m.pid > 0)
        stop_worker(m.pid);
    }
    members.clear();
    remove_tree(dir);
  }

  // A monitor of group (empty: none), connected directly or through a proxy of its own.
  member &add(const std::string &name, bool proxied = false)
  {
    member &m = members.emplace_back();
    m.name = name;
    m.dir = dir + "/" + name;
    EXPECT_EQ(mkdir(m.dir.c_str(), 0755), 0);
    m.script = std::make_unique<recording_script>(m.dir);
    if (proxied)
      m.proxy = std::make_unique<tcp_proxy>(pg_cluster().host, pg_cluster().port);
    return m;
  }

  // Every monitor starts from a state file that owes the minutes from the fast
  // clock's start on (look-ahead minute 10:59, start window 09:58:31 to 09:59:30),
  // so that a monitor whose first cycle comes late on a busy machine still owes
  // exactly those.
  void start(member &m, const std::string &group, bool outbox = false)
  {
    const std::string script = m.script->path, status = m.dir + "/status.prom", state = m.dir + "/monitor.state";
    write_file(state, "version 1\nload " + std::to_string(local_instant(2024, 1, 15, 10, 58, 0)) + "\nstart " +
                          std::to_string(local_instant(2024, 1, 15, 9, 58, 30)) + "\n");
    const int port = m.proxy ? m.proxy->port() : pg_cluster().port;
    m.pid = start_worker([=] {
      qo_cycle_clocks.wall = fast_wall;
      CONFIG_SENDER_SCRIPT = mrl_strdup(nullptr, script.c_str());
      CONFIG_HA_GROUP = group.empty() ? nullptr : mrl_strdup(nullptr, group.c_str());
      CONFIG_DBPORT = port;
      CONFIG_STATE_FILE = mrl_strdup(nullptr, state.c_str());
      if (outbox) {
        // Delivery's seconds on the fast clock: a sixtieth.
        CONFIG_SENDER_RETRY_TIME = 3600;
        qo_outbox_second_ms = 17;
      }
      qo_status_start(status.c_str());
    });
    ASSERT_GT(m.pid, 0);
  }

  // Every run of every monitor of the test.
  std::vector<alert_args> all_runs() const
  {
    std::vector<alert_args> runs;
    for (const member &m : members) {
      const std::vector<alert_args> own = m.script->runs();
      runs.insert(runs.end(), own.begin(), own.end());
    }
    return runs;
  }

  // Waits for the monitors to alert more than minutes of JN1's minutes, which takes
  // them new_minutes cycles.
  bool alerted_beyond(size_t minutes, int new_minutes) const
  {
    return wait_for(worker_cycles(new_minutes), [&] { return tally(all_runs()).count("1 JN1") > minutes; });
  }

  // The log of the test so far.
  std::string log() const { return monitor_log_since(mark); }

  // The minutes of JN1's alert 1 that the monitors together alerted more than once,
  // after checking that none from 10:59 on is missing and no alert is false.
  int doubled_minutes(const std::string &log_text) const
  {
    const tally t(all_runs());
    EXPECT_EQ(t.other, 0) << log_text;
    int doubled = 0;
    const std::string gaps = t.gaps("1 JN1", "2024/01/15 10:59") + t.gaps("2 JN3", "2024/01/15 09:59");
    EXPECT_EQ(gaps.find("lost"), std::string::npos) << gaps << "\n" << log_text;
    EXPECT_EQ(gaps.find(" first"), std::string::npos) << gaps << "\n" << log_text;
    for (const auto &[key, minutes] : t.minutes) {
      for (const auto &[minute, count] : minutes) {
        EXPECT_LE(count, 2) << key << " " << minute << "\n" << log_text;
        doubled += count - 1;
      }
    }
    return doubled;
  }

  // The monitors that alert in a span of at least n intervals, which ends once one
  // of them has alerted: a span in which the others must not, long enough for n
  // cycles of one that checks, and drawn out (bounded as n cycles) for a slower one.
  std::vector<std::string> alerting_over(int n) const
  {
    std::map<std::string, size_t> before;
    for (const member &m : members)
      before[m.name] = m.alerts();
    auto alerted = [&] {
      std::vector<std::string> names;
      for (const member &m : members) {
        if (m.alerts() > before.at(m.name))
          names.push_back(m.name);
      }
      return names;
    };
    const int64_t span_end = mrl_monotonic_ns() + static_cast<int64_t>(n) * CONFIG_QOMONITOR_INTERVAL * NS;
    wait_for(worker_cycles(n), [&] { return mrl_monotonic_ns() >= span_end && !alerted().empty(); });
    return alerted();
  }

  member &active_one()
  {
    for (member &m : members) {
      if (m.alerts() > 0)
        return m;
    }
    ADD_FAILURE() << "no monitor alerted";
    return members.front();
  }

  std::string dir;
  size_t mark = 0;
  std::vector<member> members;
};

// The lines of one monitor: those that begin with its pid (" 1234:...").
std::string lines_of(const std::string &log_text, pid_t pid)
{
  std::string out;
  const std::string head = std::to_string(pid) + ":";
  for (size_t at = 0; at < log_text.size();) {
    const size_t end = log_text.find('\n', at);
    const std::string line = log_text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (line.compare(line.find_first_not_of(' '), head.size(), head) == 0)
      out += line;
    at = end == std::string::npos ? log_text.size() : end + 1;
  }
  return out;
}

TEST_F(Group, OneMonitorOfTheGroupChecksAndShowsItsCoverage)
{
  members.reserve(2);
  member &a = add("a"), &b = add("b");
  start(a, "g one");
  start(b, "g one");
  ASSERT_TRUE(alerted_beyond(8, 9)) << log();
  const std::string text = log();
  EXPECT_EQ(doubled_minutes(text), 0);
  EXPECT_EQ(count_of(text, "[INFO] Monitor group 'g one': this monitor is now active: it holds the group's lock and checks\n"), 1)
      << text;
  EXPECT_EQ(count_of(text, "[INFO] Monitor group 'g one': this monitor is now standby: another monitor holds the "
                           "group's lock and checks (server process "),
            1)
      << text;
  member &active = active_one();
  member &standby = &active == &a ? b : a;
  EXPECT_EQ(standby.alerts(), 0U) << text;
  EXPECT_NE(read_file(active.dir + "/status.prom").find("\nqorv_monitor_group_active{group=\"g one\"} 1\n"),
            std::string::npos);
  EXPECT_NE(read_file(standby.dir + "/status.prom").find("\nqorv_monitor_group_active{group=\"g one\"} 0\n"),
            std::string::npos);

  // Who holds the lock, as the configuration check reads it; the coverage it shows
  // is the fast clock's morning of 15 January 2024.
  DBconnect(0);
  std::string holder;
  ASSERT_EQ(qo_group_holder("g one", holder), 0);
  EXPECT_NE(holder.find(", client 127.0.0.1, application_name 'qorv_monitor L=1705"), std::string::npos) << holder;
  EXPECT_NE(holder.find(" g one'"), std::string::npos) << holder;
  ASSERT_EQ(qo_group_holder("another group", holder), 0);
  EXPECT_EQ(holder, "");
  DBclose();
}

TEST_F(Group, TheStandbyTakesOverFromAKilledActiveMonitor)
{
  members.reserve(2);
  member &a = add("a"), &b = add("b");
  start(a, "g kill");
  start(b, "g kill");
  ASSERT_TRUE(alerted_beyond(3, 4)) << log();
  member &active = active_one();
  member &standby = &active == &a ? b : a;
  const size_t killed_mark = monitor_log_mark();
  kill(active.pid, SIGKILL);
  int status;
  waitpid(active.pid, &status, 0);
  active.pid = 0;
  // Within two intervals.
  const std::string taken_over =
      "[INFO] Monitor group 'g kill': this monitor is now active: it holds the group's lock and checks\n";
  EXPECT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL,
                       [&] { return count_of(lines_of(monitor_log_since(killed_mark), standby.pid), taken_over) == 1; }))
      << log();
  const size_t before = tally(all_runs()).count("1 JN1");
  ASSERT_TRUE(alerted_beyond(before + 5, 6)) << log();
  // At most the minutes between the coverage read and the killed monitor's last cycle.
  const std::string text = log();
  EXPECT_LE(doubled_minutes(text), 2 * 2) << text;
}

TEST_F(Group, AStandbyDeliversWhatAKilledActiveMonitorCouldNotDeliver)
{
  // Both deliver through an outbox; each one's receiver refuses while its file
  // "refuse" exists, and records only what it took.
  members.reserve(2);
  member &a = add("a"), &b = add("b");
  for (member *m : {&a, &b}) {
    write_file(m->dir + "/refuse", "");
    write_file(m->script->path, "#!/bin/sh\n[ -e '" + m->dir + "/refuse' ] && exit 3\n" + m->script->record_line(), 0755);
  }
  start(a, "g owed", true);
  start(b, "g owed", true);
  // Minutes go by while the active monitor cannot deliver.
  ASSERT_TRUE(wait_for(worker_cycles(5), [&] { return count_of(log(), "[QOMONITOR200001] In qo_sender() jobnet_id 'JN1'") >= 5; }))
      << log();
  member *active = nullptr;
  for (member &m : members)
    if (lines_of(log(), m.pid).find("this monitor is now active") != std::string::npos)
      active = &m;
  ASSERT_NE(active, nullptr) << log();
  member &standby = active == &a ? b : a;
  EXPECT_EQ(all_runs().size(), 0U);
  unlink((standby.dir + "/refuse").c_str());
  kill(active->pid, SIGKILL);
  int status;
  waitpid(active->pid, &status, 0);
  active->pid = 0;
  // The standby takes over from the coverage shown, which stopped before the first
  // minute not delivered: it raises and delivers every finding from 10:59 on itself.
  ASSERT_TRUE(alerted_beyond(8, 30)) << log();
  const std::string text = log();
  EXPECT_EQ(doubled_minutes(text), 0) << text;
  EXPECT_EQ(active->script->runs().size(), 0U);
}

TEST_F(Group, AMonitorCutOffWithoutACloseLosesTheLockAndStaysStandby)
{
  members.reserve(2);
  member &a = add("a", true), &b = add("b");
  start(a, "g cut");
  ASSERT_TRUE(wait_for(worker_cycles(3), [&] { return a.alerts() > 2; })) << log();
  start(b, "g cut");
  ASSERT_TRUE(wait_for(worker_cycles(1), [&] { return count_of(lines_of(log(), b.pid), "this monitor is now standby") == 1; }))
      << log();
  const size_t cut_mark = monitor_log_mark();
  a.proxy->hold();
  // The server ends the silent session after a cycle and DBTimeout, and the
  // standby takes the lock at its next cycle, its statement bounded by DBTimeout.
  const std::string taken_over =
      "[INFO] Monitor group 'g cut': this monitor is now active: it holds the group's lock and checks\n";
  EXPECT_TRUE(wait_for(2 * CONFIG_QOMONITOR_INTERVAL + 2 * CONFIG_DB_TIMEOUT,
                       [&] { return count_of(lines_of(monitor_log_since(cut_mark), b.pid), taken_over) == 1; }))
      << log();
  const size_t a_cut = a.alerts();
  // The length of the fault, not a wait: the cut lasts some cycles of b, active
  // now, before a hears from the server again.
  sleep(4);
  a.proxy->resume();
  // Back, the cut-off monitor finds its lock gone (its statement in flight ends
  // by DBTimeout) and the group's lock taken.
  EXPECT_TRUE(wait_for(worker_cycles(2) + CONFIG_DB_TIMEOUT, [&] {
    return count_of(lines_of(monitor_log_since(cut_mark), a.pid), "this monitor is now standby") == 1;
  }))
      << log();
  const size_t before = tally(all_runs()).count("1 JN1");
  ASSERT_TRUE(alerted_beyond(before + 3, 4)) << log();
  const std::string text = log();
  EXPECT_EQ(a.alerts(), a_cut) << "the cut-off monitor alerted again\n" << text;
  EXPECT_EQ(alerting_over(2), std::vector<std::string>{"b"}) << text;
  EXPECT_GE(count_of(lines_of(text, a.pid), "the group's lock went with the old one"), 1) << text;
  EXPECT_LE(doubled_minutes(text), 2 * 2) << text;
}

TEST_F(Group, AfterAServerRestartExactlyOneMonitorChecks)
{
  members.reserve(2);
  member &a = add("a"), &b = add("b");
  start(a, "g restart");
  start(b, "g restart");
  ASSERT_TRUE(alerted_beyond(3, 4)) << log();
  pg_server_stop();
  // The length of the outage, not a wait: three minutes of the fast clock, which
  // both monitors' cycles meet.
  sleep(3);
  pg_server_start();
  const size_t before = tally(all_runs()).count("1 JN1");
  ASSERT_TRUE(alerted_beyond(before + 3, 4)) << log();
  EXPECT_EQ(alerting_over(3).size(), 1U) << log();
  const std::string text = log();
  EXPECT_GE(count_of(text, "[INFO] Database started. Reconnect successful.\n"), 2) << text;
  EXPECT_LE(doubled_minutes(text), 2 * 2) << text;
}

TEST_F(Group, MonitorsOfOtherGroupsOrNoneAreIndependent)
{
  members.reserve(3);
  member &x = add("x"), &y = add("y"), &none = add("none");
  start(x, "g x");
  start(y, "g y");
  start(none, "");
  ASSERT_TRUE(wait_for(worker_cycles(6), [&] {
    return tally(x.script->runs()).count("1 JN1") > 5 && tally(y.script->runs()).count("1 JN1") > 5 &&
           tally(none.script->runs()).count("1 JN1") > 5;
  })) << log();
  const std::string text = log();
  for (const member *m : {&x, &y, &none}) {
    const tally t(m->script->runs());
    EXPECT_EQ(t.gaps("1 JN1", "2024/01/15 10:59"), "") << m->name << "\n" << text;
    EXPECT_EQ(t.gaps("2 JN3", "2024/01/15 09:59"), "") << m->name << "\n" << text;
    EXPECT_EQ(t.other, 0) << m->name;
  }
  EXPECT_EQ(count_of(text, "this monitor is now standby"), 0) << text;
  EXPECT_EQ(count_of(lines_of(text, none.pid), "Monitor group"), 0) << text;
  EXPECT_EQ(read_file(none.dir + "/status.prom").find("qorv_monitor_group_active"), std::string::npos);
}


// A session that holds the group's lock on its own, outside any monitor: of role
// (created when missing, with password "intruder" unless it is the cluster's own
// role), showing shown as its application_name.
struct lock_holder {
  PGconn *conn = nullptr;

  lock_holder(const std::string &role, const std::string &group, const std::string &shown)
  {
    const pg_cluster_info &c = pg_cluster();
    const bool own = role == c.user;
    if (!own)
      pg_psql(DB, "DO $$ BEGIN CREATE ROLE " + role + " LOGIN PASSWORD 'intruder'; EXCEPTION WHEN duplicate_object "
                  "THEN NULL; END $$;");
    const std::string info = "host=" + c.host + " port=" + std::to_string(c.port) + " dbname=" + DB + " user=" + role +
                             " password=" + (own ? c.password : std::string("intruder")) + " application_name='" +
                             shown + "'";
    conn = PQconnectdb(info.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // The key the monitors take: a class number and the FNV-1a hash of the name.
    uint32_t hash = 2166136261u;
    for (unsigned char ch : group) {
      hash ^= ch;
      hash *= 16777619u;
    }
    PGresult *r = PQexec(conn, ("select pg_advisory_lock(1903129206, " +
                                std::to_string(static_cast<int32_t>(hash)) + ")").c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    PQclear(r);
  }
  ~lock_holder() { release(); }
  void release()
  {
    if (conn != nullptr)
      PQfinish(conn);
    conn = nullptr;
  }
};

// Another role takes the group's lock first and shows a coverage far in the future:
// it is no monitor of the group. Each monitor says so once, in its log and its status
// file, takes nothing from it and checks as if alone, missing no minute; once the
// session is gone, one monitor takes the lock again.
TEST_F(Group, ALockHeldByAnotherRoleSilencesNoMonitor)
{
  const std::string group = "g foreign";
  lock_holder intruder("qorv_intruder", group, "qorv_monitor L=4102444800 S=4102444800 " + group);
  members.reserve(2);
  member &a = add("a"), &b = add("b");
  start(a, group);
  start(b, group);
  ASSERT_TRUE(wait_for(worker_cycles(6), [&] {
    return tally(a.script->runs()).count("1 JN1") > 5 && tally(b.script->runs()).count("1 JN1") > 5;
  })) << log();
  std::string text = log();
  for (const member *m : {&a, &b}) {
    const tally t(m->script->runs());
    EXPECT_EQ(t.gaps("1 JN1", "2024/01/15 10:59"), "") << m->name << "\n" << text;
    EXPECT_EQ(t.gaps("2 JN3", "2024/01/15 09:59"), "") << m->name << "\n" << text;
    EXPECT_EQ(t.other, 0) << m->name;
    EXPECT_EQ(count_of(lines_of(text, m->pid),
                       "[ERROR] Monitor group 'g foreign': the group's lock is held by a session of another database "
                       "role, 'qorv_intruder' (server process "),
              1)
        << text;
    EXPECT_NE(read_file(m->dir + "/status.prom").find("\nqorv_monitor_group_lock_foreign{group=\"g foreign\"} 1\n"),
              std::string::npos);
  }
  EXPECT_EQ(count_of(text, "this monitor is now standby"), 0) << text;

  const size_t gone_mark = monitor_log_mark();
  intruder.release();
  EXPECT_TRUE(wait_for(worker_cycles(2), [&] {
    const std::string since = monitor_log_since(gone_mark);
    return count_of(since, "no session of another database role holds the group's lock any more\n") == 2 &&
           count_of(since, "this monitor is now active") == 1;
  })) << log();
}

// A monitor of the group (the same role) that shows a coverage far in the future
// makes its standby skip nothing: what is taken over is never beyond the minute a
// cycle checks now, and the standby alerts every minute once it is active.
TEST_F(Group, ACoverageShownBeyondNowIsTakenOnlyUpToNow)
{
  const std::string group = "g future";
  lock_holder active(pg_cluster().user, group, "qorv_monitor L=4102444800 S=4102444800 " + group);
  members.reserve(1);
  member &a = add("a");
  start(a, group);
  ASSERT_TRUE(wait_for(worker_cycles(1), [&] { return count_of(lines_of(log(), a.pid), "this monitor is now standby") == 1; }))
      << log();
  // A span, not a wait: for some cycles the standby reads the coverage shown beyond
  // now, which it must not take over.
  sleep(3);
  active.release();
  ASSERT_TRUE(wait_for(worker_cycles(6), [&] { return tally(a.script->runs()).count("1 JN1") > 5; })) << log();
  const std::string text = log();
  const tally t(a.script->runs());
  // The minutes of the standby's time are checked once it is active, none skipped.
  ASSERT_EQ(t.minutes.count("1 JN1"), 1u);
  EXPECT_EQ(t.gaps("1 JN1", t.minutes.at("1 JN1").begin()->first), "") << text;
  EXPECT_EQ(t.other, 0);
}

}  // namespace
