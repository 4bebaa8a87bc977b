// Bounded waits on the database: a server that falls silent behind a loopback proxy
// (during a statement, at the connection attempt and during the session's set-up), a table held under an
// exclusive lock, a revoked grant, and what DBTimeout sets up for the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <libpq-fe.h>
#include <string>
#include <unistd.h>

#include "common/idle.h"
#include "common/misc.h"
#include "db/db.h"
#include "support/monitor_log.h"
#include "settings/settings.h"
#include "support/pg_cluster.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"

namespace {

const std::string DB = "db_timeout";
const std::string READER = "qorv_timeout_reader";
const std::string READER_PASSWORD = "Tq5Wm2Rx8c";
constexpr int TIMEOUT = 2;  // DBTimeout of these tests
// The client's own wait on a statement: DBTimeout and its grace.
constexpr int ANSWER_WAIT = TIMEOUT + 2 + TIMEOUT / 10;

double seconds_since(int64_t start_ns) { return static_cast<double>(mrl_monotonic_ns() - start_ns) / 1e9; }

// Calls of the idle hook: their count and the longest gap between two of them.
struct idle_watch {
  static inline int64_t last_ns = 0;
  static inline int64_t longest_gap_ns = 0;
  static inline int calls = 0;
  static inline void (*also)() = nullptr;  // what the test does at each call

  static void hook()
  {
    const int64_t now = mrl_monotonic_ns();
    if (last_ns != 0)
      longest_gap_ns = std::max(longest_gap_ns, now - last_ns);
    last_ns = now;
    calls++;
    if (also != nullptr)
      also();
  }

  static void start(void (*action)() = nullptr)
  {
    last_ns = mrl_monotonic_ns();
    longest_gap_ns = 0;
    calls = 0;
    also = action;
    mrl_set_idle_hook(hook);
  }

  static double longest_gap() { return static_cast<double>(longest_gap_ns) / 1e9; }
};

class DbTimeout : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    monitor_log_open();
    pg_create_db(DB, false);
    pg_psql(DB, "CREATE TABLE timed (id int); INSERT INTO timed VALUES (1), (2);\n"
                "DROP ROLE IF EXISTS " + READER + ";\nCREATE ROLE " + READER + " LOGIN PASSWORD '" +
                    READER_PASSWORD + "';\nGRANT SELECT ON timed TO " + READER + ";\n");
    mrl_db_retry_wait = 1;
    proxy = new tcp_proxy(pg_cluster().host, pg_cluster().port);
  }

  static void TearDownTestSuite()
  {
    DBclose();
    delete proxy;
    proxy = nullptr;
  }

  // Connected through the proxy with DBTimeout 2.
  void SetUp() override
  {
    proxy->resume();
    pg_use_db(DB);
    CONFIG_DBPORT = proxy->port();
    CONFIG_DB_TIMEOUT = TIMEOUT;
    DBclose();
    ASSERT_EQ(DBconnect(2), MRL_DB_OK);
  }

  void TearDown() override
  {
    mrl_set_idle_hook(nullptr);
    proxy->resume();
  }

  static inline tcp_proxy *proxy = nullptr;
};

// The number of rows of "select id from timed", or -1 for a failed select, -2 for the down marker.
int rows_of(db_result result)
{
  if (result == MRL_DB_DOWN_RESULT)
    return -2;
  if (result == nullptr)
    return -1;
  int n = 0;
  while (DBfetch(result) != nullptr)
    n++;
  PG_DBfree_result(result);
  return n;
}

TEST_F(DbTimeout, TheSessionTakesDBTimeoutAsItsStatementTimeout)
{
  struct {
    int timeout;
    const char *shown;
  } cases[] = {{TIMEOUT, "2s"}, {0, "0"}};  // 0: the server's own setting stays
  for (const auto &c : cases) {
    CONFIG_DB_TIMEOUT = c.timeout;
    DBclose();
    ASSERT_EQ(DBconnect(2), MRL_DB_OK);
    db_result result = DBselect("show statement_timeout");
    db_row row = DBfetch(result);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[0], c.shown) << c.timeout;
    PG_DBfree_result(result);
  }
}

TEST_F(DbTimeout, ASilentServerDuringAStatementIsALostConnection)
{
  EXPECT_EQ(rows_of(DBselect_once("select id from timed")), 2);
  proxy->hold();
  idle_watch::start();
  const size_t mark = monitor_log_mark();
  const int64_t began = mrl_monotonic_ns();
  EXPECT_EQ(rows_of(DBselect_once("select id from timed")), -2);
  const double waited = seconds_since(began);
  EXPECT_GE(waited, ANSWER_WAIT - 0.1);
  EXPECT_LT(waited, ANSWER_WAIT + 3);
  EXPECT_LE(idle_watch::longest_gap(), 1.5);
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[ERROR] [M3005] query failed: [0] no answer from the server for " +
                              std::to_string(ANSWER_WAIT) + " seconds (DBTimeout 2); the connection is closed "
                                                           "[select id from timed]\n"),
            1)
      << log;

  // The same through an execute, which has its own path.
  proxy->resume();
  ASSERT_EQ(DBconnect(2), MRL_DB_OK);
  proxy->hold();
  EXPECT_EQ(mrl_db_execute("set search_path to public"), MRL_DB_DOWN);
}

TEST_F(DbTimeout, ASilentServerAtTheConnectionAttemptIsADownServer)
{
  proxy->hold();
  DBclose();
  idle_watch::start();
  const size_t mark = monitor_log_mark();
  const int64_t began = mrl_monotonic_ns();
  EXPECT_EQ(DBconnect(2), MRL_DB_DOWN);
  const double waited = seconds_since(began);
  EXPECT_GE(waited, TIMEOUT - 0.1);
  EXPECT_LT(waited, TIMEOUT + 3);
  EXPECT_LE(idle_watch::longest_gap(), 1.5);
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[ERROR] [M3001] connection to database 'db_timeout' failed: [0] timeout expired: no answer "
                          "from the server within DBTimeout (2 seconds)\n"),
            1)
      << log;
  EXPECT_EQ(log.find(pg_cluster().password), std::string::npos) << log;
}

// The whole way through: the statement meets the silent server, the reconnects meet
// it too, and once the proxy forwards again the statement is answered.
TEST_F(DbTimeout, TheStatementIsAnsweredOnceTheServerSpeaksAgain)
{
  static size_t mark;
  static bool resumed;
  mark = monitor_log_mark();
  resumed = false;
  // The idle hook is the test's hand inside the wait: it lets the server speak again
  // once a connection attempt has met the silence.
  idle_watch::start([] {
    if (!resumed && count_of(monitor_log_since(mark), "timeout expired: no answer from the server") > 0) {
      resumed = true;
      proxy->resume();
    }
  });
  proxy->hold();
  const int64_t began = mrl_monotonic_ns();
  EXPECT_EQ(rows_of(DBselect("select id from timed")), 2);
  EXPECT_TRUE(resumed);
  EXPECT_LT(seconds_since(began), ANSWER_WAIT + TIMEOUT + 6);
  EXPECT_LE(idle_watch::longest_gap(), 1.5);

  const std::string log = monitor_log_since(mark);
  const char *in_order[] = {
      "[ERROR] [M3005] query failed: [0] no answer from the server for 4 seconds (DBTimeout 2); the connection is "
      "closed [select id from timed]\n",
      "[ERROR] [M3001] connection to database 'db_timeout' failed: [0] timeout expired: no answer from the server "
      "within DBTimeout (2 seconds)\n",
      "[WARN] Database is down. Reconnecting in 1 seconds.\n",
      "[INFO] Database started. Reconnect successful.\n",
      "[INFO] Database retrying is succeed!\n",
  };
  size_t at = 0;
  for (const char *line : in_order) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

// A session that falls silent or is closed right after its login, during the
// set-up statements: the attempt fails within the statement wait, without a
// reconnect inside it; mode 0 then tries again with its own lines.
TEST_F(DbTimeout, ASessionLostDuringItsSetUpFailsTheAttempt)
{
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent after the login" : "closed after the login");
    proxy->after_login(silent);
    DBclose();
    const size_t mark = monitor_log_mark();
    const int64_t began = mrl_monotonic_ns();
    EXPECT_EQ(DBconnect(2), MRL_DB_DOWN);
    EXPECT_LT(seconds_since(began), ANSWER_WAIT + 3);
    EXPECT_EQ(std::string(DBconnect_error()).rfind("the session was lost during its set-up: ", 0), 0u)
        << DBconnect_error();
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, "[ERROR] [M3001] connection to database 'db_timeout' failed: [0] the session was lost "
                            "during its set-up: "),
              1)
        << log;
    if (silent) {
      EXPECT_EQ(count_of(log, "[M3005] query failed: [0] no answer from the server for 4 seconds (DBTimeout 2); the "
                              "connection is closed [set statement_timeout to 2000]"),
                1)
          << log;
    }
    EXPECT_EQ(count_of(log, "Reconnect"), 0) << log;
  }

  // Mode 0 tries again, with its lines, until a session survives its set-up.
  static size_t mark;
  mark = monitor_log_mark();
  idle_watch::start([] {
    if (count_of(monitor_log_since(mark), "[WARN] Database is down. Reconnecting in 1 seconds.\n") > 0)
      proxy->after_login_off();
  });
  proxy->after_login(false);
  DBclose();
  EXPECT_EQ(DBconnect(0), MRL_DB_OK);
  EXPECT_EQ(rows_of(DBselect_once("select id from timed")), 2);
  const std::string log = monitor_log_since(mark);
  const char *in_order[] = {
      "[ERROR] [M3001] connection to database 'db_timeout' failed: [0] the session was lost during its set-up: ",
      "[WARN] Database is down. Reconnecting in 1 seconds.\n",
      "[INFO] Database started. Reconnect successful.\n",
  };
  size_t at = 0;
  for (const char *line : in_order) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(count_of(log, "Database retrying is succeed!"), 0) << "a reconnect inside the attempt\n" << log;
  proxy->cut();
}

// The one-shot modes: with mrl_db_reconnect 0 the reconnecting statements give the
// down outcome at once instead of waiting for the server to come back.
TEST_F(DbTimeout, WithoutReconnectingAStatementOnASilentServerIsDown)
{
  mrl_db_reconnect = 0;
  proxy->hold();
  const size_t mark = monitor_log_mark();
  const int64_t began = mrl_monotonic_ns();
  EXPECT_EQ(rows_of(DBselect("select id from timed")), -2);
  EXPECT_LT(seconds_since(began), ANSWER_WAIT + 3);
  EXPECT_EQ(DBexecute("set search_path to public"), MRL_DB_DOWN);
  mrl_db_reconnect = 1;
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "no answer from the server for 4 seconds (DBTimeout 2); the connection is closed"), 1) << log;
  EXPECT_EQ(count_of(log, "DBconnect"), 0) << "a reconnect\n" << log;
}

// A connection the proxy cuts is a dropped connection: found gone, made again.
TEST_F(DbTimeout, ACutConnectionIsMadeAgain)
{
  EXPECT_EQ(rows_of(DBselect_once("select id from timed")), 2);
  // The proxy closes the connections of earlier tests as it notices them.
  wait_for(0, [&] { return proxy->connections() == 1; });
  ASSERT_EQ(proxy->connections(), 1);
  proxy->cut();
  EXPECT_EQ(proxy->connections(), 0);
  const size_t mark = monitor_log_mark();
  EXPECT_EQ(rows_of(DBselect("select id from timed")), 2);
  const std::string log = monitor_log_since(mark);
  EXPECT_EQ(count_of(log, "[ERROR] [M3005] query failed: [0] PGRES_FATAL_ERROR:"), 1) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database retrying is succeed!\n"), 1) << log;
  EXPECT_EQ(log.find("DBTimeout"), std::string::npos) << log;
}

// Statements the server ends itself are failed statements on a sound connection.
TEST_F(DbTimeout, ALockedTableOrARevokedGrantFailsTheStatementAndKeepsTheConnection)
{
  PGconn *locker = PQconnectdb(("host=" + pg_cluster().host + " port=" + std::to_string(pg_cluster().port) +
                                " dbname=" + DB + " user=" + pg_cluster().user + " password=" + pg_cluster().password)
                                   .c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  struct fault {
    const char *name;
    std::string start;  // the locker's statements, run before the select
    std::string end;
    bool as_reader;
    const char *logged;
  } faults[] = {
      {"exclusive lock", "begin; lock table timed in access exclusive mode", "commit", false,
       "PGRES_FATAL_ERROR:ERROR:  canceling statement due to statement timeout"},
      {"revoked select", "revoke select on timed from " + READER, "", true,
       "PGRES_FATAL_ERROR:ERROR:  permission denied for table timed"},
  };
  for (const fault &f : faults) {
    SCOPED_TRACE(f.name);
    if (f.as_reader) {
      CONFIG_DBUSER = mrl_strdup(CONFIG_DBUSER, READER.c_str());
      CONFIG_DBPASSWORD = mrl_strdup(CONFIG_DBPASSWORD, READER_PASSWORD.c_str());
      DBclose();
      ASSERT_EQ(DBconnect(2), MRL_DB_OK);
    }
    PQclear(PQexec(locker, f.start.c_str()));
    const size_t mark = monitor_log_mark();
    const int64_t began = mrl_monotonic_ns();
    EXPECT_EQ(rows_of(DBselect("select id from timed")), -1);
    EXPECT_LT(seconds_since(began), TIMEOUT + 1.5);
    if (!f.end.empty())
      PQclear(PQexec(locker, f.end.c_str()));
    const std::string log = monitor_log_since(mark);
    EXPECT_EQ(count_of(log, std::string("[ERROR] [M3005] query failed: [0] ") + f.logged), 1) << log;
    EXPECT_EQ(log.find("DBTimeout"), std::string::npos) << log;
    EXPECT_EQ(log.find("Database"), std::string::npos) << log;
    // The same connection answers the next statement.
    EXPECT_EQ(rows_of(DBselect_once("select 1 from pg_type limit 2")), 2);
  }
  PQclear(PQexec(locker, ("grant select on timed to " + READER).c_str()));
  PQfinish(locker);
}

}  // namespace
