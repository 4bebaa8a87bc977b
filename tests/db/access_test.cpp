// Database access against a real PostgreSQL server: rows, failures, transactions,
// escaping, bytea, connection modes, password handling and reconnects.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "common/misc.h"
#include "db/db.h"
#include "log/log.h"
#include "settings/settings.h"
#include "support/pg_cluster.h"
#include "support/run.h"
#include "support/wait.h"

namespace {

// The tests share one database and one extra login role. The role's password is part of what the
// tests check, since it must not turn up in the log.
const std::string db_name = "db_access";
const std::string reader = "qorv_reader";
const std::string reader_password = "Rd7qK2vLx9";

// Set once in SetUpTestSuite. Forked children inherit the same path, so what they log lands in the
// file that the parent reads afterwards.
std::string log_dir;
std::string log_path;

// A mark is the byte length of the log at that moment. Take it just before the action under test,
// so that lines from earlier tests don't count.
size_t log_mark() { return read_file(log_path).size(); }

// Gives the text added after the mark, or an empty string when nothing was added. This relies on
// the log only growing: after a truncation the mark would point at the wrong place.
std::string log_since(size_t mark)
{
  std::string all = read_file(log_path);
  return mark < all.size() ? all.substr(mark) : std::string();
}

// Counts matches that don't overlap, because the search resumes behind the match: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the search would find the same position
// forever.
int count_of(std::string_view text, std::string_view needle)
{
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    n++;
  return n;
}

// Two lower-case digits per byte, the same form as PostgreSQL's encode(..., 'hex'), so the two can
// be compared directly.
std::string hex_of(std::string_view bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xc3 held in a signed char would be negative, and
  // its shift would index outside digits. As unsigned it gives 12 and 3, hence "c3".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Forks a child that ends with body's result.
pid_t start_child(const std::function<int()> &body)
{
  // Pending stdio text is flushed before the fork. Otherwise the child would hold a copy of it and
  // could print it a second time, for instance when body ends through exit().
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  // _exit keeps the child from returning into the test runner and from running the parent's exit
  // handlers and static destructors.
  if (pid == 0)
    _exit(body());
  return pid;
}

// Waits for the child, which is configured to end within expected_sec (wait_for),
// then kills it. Returns the exit status, 128 + signal, or -1 when it had to be killed.
int wait_child(pid_t pid, double expected_sec)
{
  int status = 0;
  if (!wait_for_exit(pid, expected_sec, &status)) {
    kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie process stays behind.
    waitpid(pid, &status, 0);
    return -1;
  }
  // An exit status holds only eight bits, so an exit with -1 reads as 255. A child ended by signal
  // 11 gives 128 + 11 = 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Points the connection settings at user and password in database name.
void use_login(const std::string &name, const std::string &user, const std::string &password)
{
  // These settings are global to the process. The tests call this only inside forked children,
  // which leaves the parent's own login unchanged. The user and password are set after pg_use_db
  // so that they are the ones that remain.
  pg_use_db(name);
  CONFIG_DBUSER = mrl_strdup(CONFIG_DBUSER, user.c_str());
  CONFIG_DBPASSWORD = mrl_strdup(CONFIG_DBPASSWORD, password.c_str());
}

// The suite shares one connection, opened here and expected to be usable when each test starts. A
// test that closes it must connect again, or end with an operation that reconnects by itself. The
// tables, in contrast, are rebuilt for each test.
class DbAccess : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    log_dir = make_temp_dir("db-log");
    log_path = log_dir + "/db.log";
    write_file(log_path, "");
    CONFIG_FILE = strdup(log_path.c_str());  // the file sink keys its lock on an existing file
    CONFIG_LOG_FILE_SIZE = 0;
    // The debug level is required, since many expectations look for [DEBUG] lines.
    merlon_open_log(LOG_SINK_FILE, LEVEL_DEBUG, log_path.c_str());

    pg_create_db(db_name, false);
    // Roles belong to the whole server and not to one database, so one left from an earlier run
    // has to be dropped first. The grant below, however, must run inside the test database,
    // because schema privileges are stored per database.
    pg_psql("postgres", "DROP ROLE IF EXISTS " + reader + ";\nCREATE ROLE " + reader + " LOGIN PASSWORD '" +
                            reader_password + "';\n");
    pg_psql(db_name, "GRANT ALL ON SCHEMA public TO " + reader + ";\n");
    pg_use_db(db_name);
    // The retry tests derive their sleeps from this value, and the expected "Reconnecting in 1
    // seconds" lines contain it. Changing it means changing those strings too.
    mrl_db_retry_wait = 1;
    ASSERT_EQ(DBconnect(0), 0);
  }

  static void TearDownTestSuite()
  {
    // The connection is closed while the log is still open, and the directory goes last, so
    // anything logged during the close still has a file to go to.
    DBclose();
    merlon_close_log();
    remove_tree(log_dir);
  }

  void SetUp() override
  {
    // The tables are set up through psql and not through the functions under test. The three rows
    // cover a plain text, an empty string and NULL, and the row counts of 3 expected in later
    // tests come from here.
    pg_psql(db_name, R"sql(
DROP TABLE IF EXISTS access_rows, access_esc, access_bin;
CREATE TABLE access_rows (id int, txt varchar);
INSERT INTO access_rows VALUES (1, 'one'), (2, ''), (3, NULL);
CREATE TABLE access_esc (v varchar);
CREATE TABLE access_bin (id int, data bytea, shown varchar);
)sql");
  }
};

TEST_F(DbAccess, ConnectLogsTheServerVersionAndSetsUpTheSession)
{
  size_t mark = log_mark();
  // The suite's connection was made before the mark, so it has to be closed and opened again to
  // bring the connect messages into view.
  DBclose();
  ASSERT_EQ(DBconnect(0), 0);
  std::string log = log_since(mark);
  std::string version = pg_psql(db_name, "SHOW server_version_num;");
  // Removes the newline that ends psql's output, since the version is searched for in the middle
  // of a log line.
  version.pop_back();
  EXPECT_NE(log.find("[DEBUG] In DBconnect() flag:0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] PostgreSQL Server version: " + version + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] End of DBconnect():0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] query [txnlev:0] [set bytea_output=escape]\n"), std::string::npos) << log;
  // The set-up statements run while connecting: no complaint about a missing transaction.
  EXPECT_EQ(log.find("query without transaction detected"), std::string::npos) << log;

  // Asks the server for the values in force, which shows that the set-up statements took effect
  // and weren't merely logged.
  struct {
    const char *sql, *value;
  } settings[] = {{"show bytea_output", "escape"}, {"show escape_string_warning", "off"}, {"show jit", "off"}};
  for (const auto &s : settings) {
    // The first argument is a printf-style format, so finished SQL goes in through "%s". A percent
    // sign in the SQL would otherwise be read as a conversion.
    db_result result = DBselect("%s", s.sql);
    db_row row = DBfetch(result);
    ASSERT_NE(row, nullptr) << s.sql;
    EXPECT_STREQ(row[0], s.value) << s.sql;
    PG_DBfree_result(result);
  }
}

TEST_F(DbAccess, RowsKeepSqlNullApartFromTheEmptyString)
{
  db_result result = DBselect("select id, txt from access_rows where id > %d order by id", 0);
  // There are two separate failure values: nullptr for a failed statement and a non-null marker
  // for a lost connection. Both must be ruled out before row_count is read.
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result, MRL_DB_DOWN_RESULT);
  EXPECT_EQ(result->row_count, 3);

  const char *expected[] = {"one", "", nullptr};
  for (int i = 0; i < 3; i++) {
    db_row row = DBfetch(result);
    ASSERT_NE(row, nullptr) << "row " << i;
    EXPECT_EQ(result->field_count, 2);
    EXPECT_EQ(std::string(row[0]), std::to_string(i + 1));
    if (expected[i] == nullptr) {
      EXPECT_EQ(row[1], nullptr);
      // DBis_null answers 0 for NULL and -1 for a value, so its result can't be used as a plain
      // boolean.
      EXPECT_EQ(DBis_null(row[1]), 0);
    } else {
      ASSERT_NE(row[1], nullptr);
      EXPECT_STREQ(row[1], expected[i]);
      EXPECT_EQ(DBis_null(row[1]), -1);
    }
  }
  EXPECT_EQ(DBfetch(result), nullptr);
  EXPECT_EQ(DBfetch(result), nullptr);  // stays at its end
  PG_DBfree_result(result);

  // A query that matches nothing still gives a real result, one without rows. Only a failure gives
  // nullptr.
  result = DBselect("select id from access_rows where id > 100");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(DBfetch(result), nullptr);
  PG_DBfree_result(result);

  // The limit of 2 is below the three rows present, so the count shows that it is applied.
  result = DBselectN("select id from access_rows order by id", 2);
  int rows = 0;
  while (DBfetch(result) != nullptr)
    rows++;
  EXPECT_EQ(rows, 2);
  PG_DBfree_result(result);

  // Fetching from and freeing a null result are both allowed, so a caller can pass on the result
  // of a failed select without testing it first.
  EXPECT_EQ(DBfetch(nullptr), nullptr);
  PG_DBfree_result(nullptr);
}

TEST_F(DbAccess, FailedStatementsAreLoggedWithCode3005)
{
  // Each function accepts only its own kind of outcome. DBselect treats a command that succeeds
  // without returning rows as failed, and DBexecute does the same with a statement that returns
  // rows. The status name in the log tells these cases from real SQL errors.
  struct {
    bool select;
    const char *sql;
    const char *logged;
  } cases[] = {
      {true, "set search_path to public", "[ERROR] [M3005] query failed: [0] PGRES_COMMAND_OK: [set search_path to public]"},
      {true, "select nothing from nowhere", "[ERROR] [M3005] query failed: [0] PGRES_FATAL_ERROR:ERROR:  relation \"nowhere\""},
      {false, "select 1", "[ERROR] [M3005] query failed: [0] PGRES_TUPLES_OK: [select 1]"},
      {false, "update nowhere set x = 1", "[ERROR] [M3005] query failed: [0] PGRES_FATAL_ERROR:ERROR:  relation \"nowhere\""},
  };
  for (const auto &c : cases) {
    size_t mark = log_mark();
    if (c.select)
      EXPECT_EQ(DBselect("%s", c.sql), nullptr) << c.sql;
    else
      EXPECT_EQ(DBexecute("%s", c.sql), MRL_DB_FAIL) << c.sql;
    std::string log = log_since(mark);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The server answered, so the connection is fine and the statement must not be tried again.
    EXPECT_EQ(log.find("retrying"), std::string::npos) << log;
  }
}

TEST_F(DbAccess, ExecuteReturnsTheRowsAffected)
{
  size_t mark = log_mark();
  EXPECT_EQ(DBexecute("update access_rows set txt = '%s'", "x"), 3);
  // Matching no row is a success with count 0, distinct from MRL_DB_FAIL. A command that has no
  // row count, such as the set below, gives 0 as well.
  EXPECT_EQ(DBexecute("delete from access_rows where id = %d", 99), 0);
  EXPECT_EQ(DBexecute("set search_path to public"), 0);
  EXPECT_EQ(mrl_db_execute("insert into access_rows values (4, 'four'), (5, 'five')"), 2);
  EXPECT_EQ(pg_psql(db_name, "SELECT string_agg(txt, ',' ORDER BY id) FROM access_rows;"), "x,x,x,four,five\n");
  // One line for each of the four statements above. The psql check uses its own connection and
  // adds none.
  EXPECT_EQ(count_of(log_since(mark), "[DEBUG] query without transaction detected\n"), 4);
}

TEST_F(DbAccess, FailedTransactionSkipsStatementsAndItsCommitRollsBack)
{
  ASSERT_EQ(DBbegin(), 0);
  EXPECT_EQ(mrl_db_txn_level(), 1);
  // DBtxn_ongoing returns 0 inside a transaction and -1 outside. DBtxn_status follows the same
  // pattern: 0 while the transaction is healthy, -1 once it has failed.
  EXPECT_EQ(DBtxn_ongoing(), 0);
  EXPECT_EQ(DBexecute("insert into access_rows values (10, 'kept?')"), 1);
  EXPECT_EQ(DBtxn_status(), 0);

  size_t mark = log_mark();
  // The first failure sets the transaction's error flag. From then on statements are refused on
  // the client side and logged as ignored, and not sent to the server.
  EXPECT_EQ(DBexecute("insert into nowhere values (1)"), MRL_DB_FAIL);
  EXPECT_EQ(mrl_db_txn_error(), 1);
  EXPECT_EQ(DBtxn_status(), -1);
  EXPECT_EQ(DBexecute("insert into access_rows values (11, 'skipped')"), MRL_DB_FAIL);
  EXPECT_EQ(DBselect("select id from access_rows"), nullptr);
  // The commit returns 0 although it rolled back. A caller that needs to know whether its data was
  // stored must look at DBtxn_status before this call, since the flag is cleared afterwards.
  EXPECT_EQ(DBcommit(), 0);
  std::string log = log_since(mark);
  EXPECT_NE(log.find("[DEBUG] query [insert into nowhere values (1)] failed, setting transaction as failed\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] ignoring query [txnlev:1] [insert into access_rows values (11, 'skipped')] within "
                     "failed transaction\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] ignoring query [txnlev:1] [select id from access_rows] within failed transaction\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] commit called on failed transaction, doing a rollback instead\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[DEBUG] query [txnlev:1] [rollback;]\n"), std::string::npos) << log;
  EXPECT_EQ(mrl_db_txn_level(), 0);
  EXPECT_EQ(mrl_db_txn_error(), 0);
  EXPECT_EQ(DBtxn_ongoing(), -1);
  // Row 10 was inserted successfully before the failure, yet it is gone too: the transaction is
  // undone as a whole.
  EXPECT_EQ(pg_psql(db_name, "SELECT count(*) FROM access_rows WHERE id >= 10;"), "0\n");

  // A failing select marks the transaction too; a clean one commits.
  ASSERT_EQ(DBbegin(), 0);
  EXPECT_EQ(DBselect("select * from nowhere"), nullptr);
  EXPECT_EQ(mrl_db_txn_error(), 1);
  // The rollback clears the error flag, otherwise the insert in the next transaction would be
  // ignored.
  EXPECT_EQ(DBrollback(), 0);
  ASSERT_EQ(DBbegin(), 0);
  EXPECT_EQ(DBexecute("insert into access_rows values (12, 'committed')"), 1);
  EXPECT_EQ(DBcommit(), 0);
  EXPECT_EQ(mrl_db_txn_level(), 0);
  EXPECT_EQ(pg_psql(db_name, "SELECT txt FROM access_rows WHERE id >= 10;"), "committed\n");
}

TEST_F(DbAccess, TransactionMisuseStopsTheProcess)
{
  // The child opens a connection of its own, so that its statements never
  // travel over a connection shared with this process.
  DBclose();
  // EXPECT_DEATH runs the block in a child process. Mode 2 makes the connect return on failure
  // instead of retrying, so an unreachable server can't hang the child.
  EXPECT_DEATH(
      {
        DBconnect(2);
        DBbegin();
        DBbegin();
      },
      "Assertion");
  // Neither call needs a connection here: with the transaction level at 0 the process stops with
  // an assertion.
  EXPECT_DEATH(DBcommit(), "Assertion");
  EXPECT_DEATH(DBrollback(), "Assertion");
  // The messages were written by the dying children, which log to the same file as this process.
  std::string log = read_file(log_path);
  for (const char *line : {"[CRIT] ERROR: nested transaction detected. Please report it to Qorvane Team.\n",
                           "[CRIT] ERROR: commit without transaction. Please report it to Qorvane Team.\n",
                           "[CRIT] ERROR: rollback without transaction. Please report it to Qorvane Team.\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The begin happened in a child's memory only, so the level in this process is still 0.
  EXPECT_EQ(mrl_db_txn_level(), 0);
  ASSERT_EQ(DBconnect(0), 0);
}

// Values escaped for the server's string literal rules must store exactly the
// text and find the row again.
TEST_F(DbAccess, EscapedValuesRoundTripWithEitherStringLiteralRule)
{
  // With standard_conforming_strings on, a backslash in a literal is an ordinary character and
  // must stay single. With it off, a backslash starts an escape and must be doubled, which is what
  // flag 1 asks for.
  struct {
    const char *setting;
    int backslash_flag;
  } modes[] = {{"on", 0}, {"off", 1}};
  // Each value breaks a different shortcut. A final backslash left single would swallow the
  // closing quote when the setting is off, and the text \x41 must not turn into "A".
  const char *const values[] = {"it's", "a\\b\\\\c", "end\\", "cr\r\nlf", "''\\'", "\xc3\xa9t\xc3\xa9 \\x41"};

  for (const auto &m : modes) {
    // A setting made with ALTER DATABASE reaches only sessions started later, hence the reconnect.
    // Connecting also updates MRL_PG_ESCAPE_BACKSLASH, so text has to be escaped after the connect
    // and not before.
    pg_psql("postgres", "ALTER DATABASE " + db_name + " SET standard_conforming_strings = " + m.setting + ";");
    DBclose();
    ASSERT_EQ(DBconnect(0), 0);
    EXPECT_EQ(MRL_PG_ESCAPE_BACKSLASH, m.backslash_flag) << m.setting;

    for (const char *value : values) {
      const std::string stored(value);
      char *escaped = DBdyn_escape_string(value);
      EXPECT_EQ(DBexecute("insert into access_esc values ('%s')", escaped), 1) << m.setting << " " << value;
      db_result result = DBselect("select v from access_esc where v = '%s'", escaped);
      db_row row = DBfetch(result);
      ASSERT_NE(row, nullptr) << m.setting << " " << value;
      EXPECT_EQ(std::string(row[0]), stored);
      PG_DBfree_result(result);
      free(escaped);
      // Reads the stored bytes as hex through psql, so a mistake that escaping and searching have
      // in common would still show. The delete leaves the table empty for the next value, as the
      // output must hold exactly one row.
      EXPECT_EQ(pg_psql(db_name, "SELECT encode(convert_to(v, 'UTF8'), 'hex') FROM access_esc; DELETE FROM access_esc;"),
                hex_of(stored) + "\n")
          << m.setting << " " << value;
    }
  }
  // The setting belongs to the database and outlives this test, so it is reset and the session
  // renewed to bring the escape flag back to 0 for the tests that follow.
  pg_psql("postgres", "ALTER DATABASE " + db_name + " RESET standard_conforming_strings;");
  DBclose();
  ASSERT_EQ(DBconnect(0), 0);
  EXPECT_EQ(MRL_PG_ESCAPE_BACKSLASH, 0);
}

TEST(DbEscape, IntoABufferNeverCutsADoubledCharacter)
{
  // The size includes the terminator, so size 5 leaves room for four bytes. In "abc'd" the doubled
  // quote would need bytes four and five, so the output stops at "abc". In "ab'cd" the pair just
  // fits and gives "ab''". Carriage returns and line feeds are copied unchanged and take one byte.
  struct {
    const char *src;
    size_t size;
    int flag;
    const char *out;
  } cases[] = {
      {"abc'd", 5, 1, "abc"},       {"ab'cd", 5, 1, "ab''"},     {"a\r\rbcd", 5, 1, "a\r\rb"},
      {"a\\b", 10, 1, "a\\\\b"},    {"a\\b", 10, 0, "a\\b"},     {"abc\\", 5, 1, "abc"},
      {"abc\\", 5, 0, "abc\\"},     {"x\r\ny", 10, 0, "x\r\ny"},   {nullptr, 4, 1, ""},
      {"abc", 1, 1, ""},
  };
  // The flag is global and normally set by connecting. It is saved and put back so that the order
  // of tests doesn't matter.
  int saved = MRL_PG_ESCAPE_BACKSLASH;
  for (const auto &c : cases) {
    MRL_PG_ESCAPE_BACKSLASH = c.flag;
    char buf[16];
    // Filling the buffer first means that a zero byte found after the output was written by the
    // call and wasn't there by chance.
    memset(buf, '#', sizeof(buf));
    DBescape_string(c.src, buf, c.size);
    EXPECT_STREQ(buf, c.out) << (c.src ? c.src : "(null)") << " size " << c.size;
  }
  MRL_PG_ESCAPE_BACKSLASH = saved;
}

TEST(DbEscape, DynamicFormsAllocateExactlyAndCountUtf8Characters)
{
  // The limit counts characters of the source, not bytes of the output. With limit 2, "étx" gives
  // "ét", which is three bytes. With limit 1, "'ab" gives two quotes, because the doubled quote
  // stands for one source character.
  struct {
    const char *src;
    long limit;  // -1: DBdyn_escape_string
    const char *out;
  } cases[] = {
      {nullptr, -1, ""},
      {"o'k\r\\", -1, "o''k\r\\\\"},
      {"\xc3\xa9tx", 2, "\xc3\xa9t"},
      {"\xe2\x82\xac\xe2\x82\xac", 1, "\xe2\x82\xac"},
      {"abc", 0, ""},
      {"a\rbc", 2, "a\r"},
      {"'ab", 1, "''"},
      {"ab", 10, "ab"},
      {nullptr, 3, ""},
  };
  int saved = MRL_PG_ESCAPE_BACKSLASH;
  MRL_PG_ESCAPE_BACKSLASH = 1;
  for (const auto &c : cases) {
    char *out = c.limit < 0 ? DBdyn_escape_string(c.src) : DBdyn_escape_string_len(c.src, static_cast<size_t>(c.limit));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.out) << (c.src ? c.src : "(null)") << " limit " << c.limit;
    free(out);  // the sanitizer build reports a write past the allocation
  }
  MRL_PG_ESCAPE_BACKSLASH = saved;
}

TEST(DbBytea, DecodesTheEscapeFormInPlace)
{
  // A backslash with three digits is one byte: \101 is 64 + 1 = 65, "A". Larger values keep their
  // low eight bits, so \999 is 9*64 + 9*8 + 9 = 657, which leaves 145 or 0x91, and \400 is 256,
  // which leaves 0. With fewer than three digits the backslash is just dropped. A double backslash
  // is consumed as a pair, so the digits after it stay text.
  struct {
    const char *in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"\\\\", "\\"},
      {"\\101", "A"},
      {"\\x", "x"},
      {"\\1b", "1b"},
      {"\\12", "12"},
      {"a\\", "a"},
      {"\\377\\001z", "\xff\x01z"},
      {"\\999", "\x91"},
      {"\\400x", std::string("\0x", 2)},
      {"p\\\\101", "p\\101"},
  };
  for (const auto &c : cases) {
    std::string buf(c.in);
    // Decoding overwrites its input, which works because the output is never longer than the
    // escaped form. The returned length is needed, since a decoded value can contain a zero byte,
    // as the \400 case does.
    size_t n = mrl_pg_unescape_bytea(reinterpret_cast<unsigned char *>(buf.data()));
    EXPECT_EQ(std::string(buf.data(), n), c.out) << c.in;
    // A terminator follows the decoded bytes as well, so values without zero bytes can be used as
    // C strings.
    EXPECT_EQ(buf[n], '\0') << c.in;
  }
}

TEST_F(DbAccess, ByteaColumnsAreDecodedAndTextColumnsAreNot)
{
  // The bytea value is A, backslash, quote, 0xff, 0x01, z. The text column holds characters that
  // look like escaped bytea, to show that decoding goes by the column's type and not by its
  // content.
  pg_psql(db_name, "INSERT INTO access_bin VALUES (1, decode('415c27ff017a', 'hex'), '\\101\\\\'), (2, NULL, NULL);");
  db_result result = DBselect("select data, shown from access_bin order by id");
  db_row row = DBfetch(result);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row[0], nullptr);
  // Building the string from a plain pointer stops at the first zero byte, so the test value
  // contains none.
  EXPECT_EQ(std::string(row[0]), "A\\'\xff\x01z");
  EXPECT_STREQ(row[1], "\\101\\\\");
  row = DBfetch(result);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row[0], nullptr);
  EXPECT_EQ(row[1], nullptr);
  PG_DBfree_result(result);
}

TEST_F(DbAccess, FailedConnectsByModeNeverLogThePassword)
{
  const std::string wrong = "NotThePw_7261";
  // Mode 2 reports a failed connect to its caller, while mode 1 logs a critical line and the child
  // ends with 255. The third case uses the right password with a database that doesn't exist, and
  // expects the password inside the database name to be masked.
  struct {
    int mode;
    std::string user, password, dbname;
    int status;
    const char *logged;
  } cases[] = {
      {2, reader, wrong, db_name, 2, "password authentication failed for user \"qorv_reader\""},
      {1, reader, wrong, db_name, 255, "[CRIT] Cannot connect to the database. Exiting...\n"},
      // libpq names the missing database in its message; the name carries the password here.
      {2, reader, reader_password, "missing_" + reader_password, 2, "[M3001] connection to database 'missing_*****' failed: [0] "},
  };
  DBclose();  // a child that exits must not leave this process's connection unreachable
  for (const auto &c : cases) {
    size_t mark = log_mark();
    // Refused at the first attempt.
    int status = wait_child(start_child([&] {
                              use_login(c.dbname, c.user, c.password);
                              // The failure code is negative, so it is negated to give a small
                              // positive exit status.
                              return -DBconnect(c.mode);
                            }),
                            0);
    EXPECT_EQ(status, c.status) << "mode " << c.mode;
    std::string log = log_since(mark);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Exactly one failure line, together with no "Reconnecting" below, shows that these modes give
    // up after a single attempt.
    EXPECT_EQ(count_of(log, "[M3001] connection to database '"), 1) << log;
    EXPECT_NE(log.find("[DEBUG] PostgreSQL Server version: 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Reconnecting"), std::string::npos) << log;
    EXPECT_EQ(log.find(c.password), std::string::npos) << log;
  }
  ASSERT_EQ(DBconnect(0), 0);
}

TEST_F(DbAccess, ConnectRetriesUntilTheLoginIsAccepted)
{
  // The child starts with a password that the server will accept only after the role is altered,
  // so its first attempts must be refused.
  const std::string later = "Lt4Ph8nWz3";  // not yet the reader's password
  size_t mark = log_mark();
  pid_t pid = start_child([&] {
    use_login(db_name, reader, later);
    // Mode 0 keeps trying until it succeeds, so the child ends only once the login works.
    return DBconnect(0) == 0 ? 0 : 1;
  });
  // The length of the fault, not a wait: three retry waits, so that at least two
  // attempts are refused.
  sleep(static_cast<unsigned>(3 * mrl_db_retry_wait));
  pg_psql("postgres", "ALTER ROLE " + reader + " PASSWORD '" + later + "';");
  // The next attempt, a retry wait later, gets in.
  int status = wait_child(pid, mrl_db_retry_wait);
  // Restored right after the child is done, because the role is shared by the suite and other
  // tests log in with the original password.
  pg_psql("postgres", "ALTER ROLE " + reader + " PASSWORD '" + reader_password + "';");
  EXPECT_EQ(status, 0);

  std::string log = log_since(mark);
  int failures = count_of(log, "[ERROR] [M3001] connection to database 'db_access' failed: [0] ");
  // The exact number of refusals depends on timing, so only a lower bound is fixed. The lines that
  // go with each refusal are compared with that number instead: one zero version and one warning
  // each.
  EXPECT_GE(failures, 2) << log;
  EXPECT_EQ(count_of(log, "[DEBUG] PostgreSQL Server version: 0\n"), failures) << log;
  EXPECT_EQ(count_of(log, "[WARN] Database is down. Reconnecting in 1 seconds.\n"), failures) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database started. Reconnect successful.\n"), 1) << log;
  EXPECT_NE(log.find("[DEBUG] End of DBconnect():0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(later), std::string::npos) << log;
  EXPECT_EQ(log.find(reader_password), std::string::npos) << log;
  EXPECT_EQ(log.find(pg_cluster().password), std::string::npos) << log;
}

TEST_F(DbAccess, DownMarkerNeverEscapesTheReconnectingOperations)
{
  DBclose();  // no connection: every statement finds the server gone
  size_t mark = log_mark();
  // The single-attempt select hands the down marker to its caller. It isn't null, so a null check
  // alone doesn't detect it, but DBfetch and PG_DBfree_result both accept it.
  db_result once = DBselect_once("select id from access_rows");
  EXPECT_EQ(once, MRL_DB_DOWN_RESULT);
  EXPECT_NE(once, nullptr);
  EXPECT_EQ(DBfetch(once), nullptr);
  PG_DBfree_result(once);
  std::string log = log_since(mark);
  EXPECT_NE(log.find("[M3005] query failed: [0] result is NULL [select id from access_rows]\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[M3005] query failed: [0] PGRES_FATAL_ERROR: [select id from access_rows]\n"),
            std::string::npos) << log;
  EXPECT_EQ(mrl_db_select_n("select id from access_rows", 1), MRL_DB_DOWN_RESULT);

  mark = log_mark();
  // The mrl_ functions report the lost connection and leave it at that. DBexecute and DBselectN
  // below reconnect and repeat the statement, so their callers see the real outcome.
  EXPECT_EQ(mrl_db_execute("update access_rows set txt = 'y'"), MRL_DB_DOWN);
  EXPECT_EQ(count_of(log_since(mark), "[M3005]"), 1);

  mark = log_mark();
  EXPECT_EQ(DBexecute("update access_rows set txt = 'z'"), 3);
  // DBexecute recovers without the success message that DBselect writes after a reconnect.
  EXPECT_EQ(log_since(mark).find("Database retrying is succeed!"), std::string::npos);
  // DBexecute has opened the connection again, so it must be closed once more to put DBselectN in
  // the same situation.
  DBclose();
  db_result result = DBselectN("select id from access_rows order by id", 2);
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result, MRL_DB_DOWN_RESULT);
  EXPECT_EQ(result->row_count, 2);
  PG_DBfree_result(result);
}

TEST_F(DbAccess, SelectReconnectsAfterTheServerRestarted)
{
  // Makes sure that the connection works before the restart, so the error logged later comes from
  // the restart.
  db_result result = DBselect("select count(*) from access_rows");
  ASSERT_NE(DBfetch(result), nullptr);
  PG_DBfree_result(result);

  // The server is back at once, but the old session is gone. The client finds out only when it
  // sends the next statement, which fails, reconnects and is repeated.
  pg_server_stop();
  pg_server_start();
  size_t mark = log_mark();
  result = DBselect("select id, txt from access_rows order by id");
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result, MRL_DB_DOWN_RESULT);
  db_row row = DBfetch(result);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[1], "one");
  PG_DBfree_result(result);
  std::string log = log_since(mark);
  EXPECT_NE(log.find("[ERROR] [M3005] query failed: [0] "), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database retrying is succeed!\n"), 1) << log;
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;  // the first reconnect worked at once

  // While the server stays down the select waits for it, then gives the rows.
  pg_server_stop();
  mark = log_mark();
  // The child inherits this process's connection, but its server side is already dead, so the two
  // can't disturb each other's traffic.
  pid_t pid = start_child([] {
    db_result r = DBselect("select txt from access_rows where id = 1");
    db_row got = DBfetch(r);
    return got != nullptr && got[0] != nullptr && strcmp(got[0], "one") == 0 ? 0 : 1;
  });
  // The length of the outage, not a wait: three retry waits, so that at least two
  // attempts find the server down.
  sleep(static_cast<unsigned>(3 * mrl_db_retry_wait));
  pg_server_start();
  EXPECT_EQ(wait_child(pid, mrl_db_retry_wait), 0);
  log = log_since(mark);
  // The number of waits depends on timing and has only a lower bound, while each success message
  // must appear exactly once.
  EXPECT_GE(count_of(log, "[WARN] Database is down. Reconnecting in 1 seconds.\n"), 2) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database started. Reconnect successful.\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[INFO] Database retrying is succeed!\n"), 1) << log;

  // This process's connection died with the server as well.
  EXPECT_EQ(DBexecute("update access_rows set txt = 'after'"), 3);
}

}  // namespace
