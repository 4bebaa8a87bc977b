// The hold of the checks for a standby's replay: the cut of a span to what the
// replayed moment allows, a server that does not say whether it is a standby, and
// a primary asked once per login, not once per cycle.
#include <gtest/gtest.h>

#include <string>

#include "checks/replay.h"
#include "common/misc.h"
#include "db/standby.h"
#include "support/monitor_db.h"

namespace {

// A look-ahead minute and an end of a start window, on a minute.
constexpr time_t M = 1705312800;

TEST(ReplayCut, KeepsWhatTheReplayedMomentAllowsAndNeverWhatWasChecked)
{
  struct kase {
    const char *what;
    qo_span span;
    time_t covered, ready;
    long step;
    qo_span want;
  };
  const kase cases[] = {
      {"replay past the span: the span as given", {M - 120, M}, M - 180, M, 60, {M - 120, M}},
      {"the current minute checked again, as on a primary", {M, M}, M, M, 60, {M, M}},
      {"minutes behind: up to the ready one", {M - 180, M}, M - 240, M - 60, 60, {M - 180, M - 60}},
      {"first cycle: empty, ending before the current minute", {M, M}, 0, M - 120, 60, {M, M - 60}},
      {"ready before what was covered: empty, ending at it", {M - 60, M}, M - 60, M - 180, 60, {M, M - 60}},
      {"below a minute's interval a checked minute is not checked again", {M, M}, M, M - 60, 60, {M + 60, M}},
      {"start window widened back, cut at the ready instant", {M - 69, M}, M - 70, M - 30, 1, {M - 69, M - 30}},
      {"start window of a first cycle, ready inside it", {M - 59, M}, 0, M - 20, 1, {M - 59, M - 20}},
      {"start window covered past the ready instant: empty", {M - 59, M}, M - 10, M - 40, 1, {M - 9, M - 10}},
  };
  for (const kase &c : cases) {
    const qo_span got = qo_replay_cut(c.span, c.covered, c.ready, c.step);
    EXPECT_EQ(got.first, c.want.first) << c.what;
    EXPECT_EQ(got.last, c.want.last) << c.what;
  }
}

// Connects the process to database db as role user with password.
void connect_as(const std::string &db, const std::string &user, const std::string &password)
{
  pg_use_db(db);
  CONFIG_DBUSER = mrl_strdup(CONFIG_DBUSER, user.c_str());
  CONFIG_DBPASSWORD = mrl_strdup(CONFIG_DBPASSWORD, password.c_str());
  DBclose();
  ASSERT_EQ(DBconnect(2), MRL_DB_OK) << DBconnect_error();
}

class ReplayHold : public MonitorDbTest {
protected:
  void SetUp() override
  {
    MonitorDbTest::SetUp();
    mrl_standby_reset();
  }
  void TearDown() override
  {
    mrl_standby_reset();
    CONFIG_LOG_LEVEL = 3;
    pg_use_db(monitor_db_name);
    DBclose();
    DBconnect(0);
  }
};

// A server that fails the state statement (here: a role that may not call one of
// its functions) may be a standby: nothing is judged, the spans are cut to nothing,
// and the log says so once per streak. Once it answers as a primary, the checks
// judge up to now.
TEST_F(ReplayHold, AServerThatDoesNotSayWhetherItIsAStandbyHoldsTheChecks)
{
  const std::string db = "replay_unknown";
  pg_create_db(db, false);
  pg_psql(db, "DROP ROLE IF EXISTS replay_plain;\nCREATE ROLE replay_plain LOGIN PASSWORD 'plain pw';\n"
              "REVOKE EXECUTE ON FUNCTION pg_last_wal_receive_lsn() FROM PUBLIC;\n");
  connect_as(db, "replay_plain", "plain pw");
  const std::string warning = "cannot tell whether the database server is a primary or a standby: permission denied "
                              "for function pg_last_wal_receive_lsn; the checks wait until it answers";
  const size_t mark = monitor_log_mark();
  const time_t now = M + 30;
  EXPECT_EQ(mrl_standby_refresh(now), 0);
  EXPECT_FALSE(mrl_standby().known);
  EXPECT_EQ(mrl_standby_refresh(now + 5), 0);

  // The cycle's hold: the look-ahead minute and the start window wait, and count as pending.
  qo_replay_refresh(now + 10);
  const qo_span load = qo_replay_load_span(qo_coverage_load_span(M));
  const qo_span start = qo_replay_start_span(qo_coverage_start_span(M - 60));
  EXPECT_LT(load.last, load.first);
  EXPECT_LT(start.last, start.first);
  EXPECT_EQ(qo_replay_held_minutes(), 2);
  EXPECT_EQ(count_of(monitor_log_since(mark), warning), 1) << monitor_log_since(mark);

  pg_psql(db, "GRANT EXECUTE ON FUNCTION pg_last_wal_receive_lsn() TO PUBLIC;\n");
  EXPECT_EQ(mrl_standby_refresh(now + 20), now + 20);
  EXPECT_TRUE(mrl_standby().known);
  EXPECT_FALSE(mrl_standby().standby);
  qo_replay_refresh(now + 30);
  EXPECT_EQ(qo_replay_load_span({M, M}).last, M);
  EXPECT_EQ(qo_replay_held_minutes(), 0);

  // A new login that fails again is a new streak.
  pg_psql(db, "REVOKE EXECUTE ON FUNCTION pg_last_wal_receive_lsn() FROM PUBLIC;\n");
  connect_as(db, "replay_plain", "plain pw");
  EXPECT_EQ(mrl_standby_refresh(now + 40), 0);
  EXPECT_EQ(count_of(monitor_log_since(mark), warning), 2) << monitor_log_since(mark);
}

// On a primary the state statement runs once per login: cycles after it add no
// statement, and a lost connection makes the next cycle ask once more on the new one.
TEST_F(ReplayHold, APrimaryIsAskedOncePerLogin)
{
  CONFIG_LOG_LEVEL = 4;
  DBclose();
  DBconnect(0);
  const auto asked = [](size_t mark) {
    int n = 0;
    for (const std::string &sql : monitor_statements_since(mark))
      n += sql.find("pg_is_in_recovery()") != std::string::npos ? 1 : 0;
    return n;
  };
  size_t mark = monitor_log_mark();
  monitor_cycles_from(M, 5);
  const std::vector<std::string> statements = monitor_statements_since(mark);
  EXPECT_EQ(asked(mark), 1);
  // The cycles did run their checks.
  EXPECT_GE(statements.size(), 5u * 2u);
  mark = monitor_log_mark();
  DBclose();
  monitor_cycles_from(M + 300, 5);
  EXPECT_EQ(asked(mark), 1);
}

}  // namespace
