// db: the process's PostgreSQL connection, statements, result rows, transactions and escaping.
#include "db/db.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/idle.h"
#include "common/misc.h"
#include "common/str.h"
#include "log/log.h"
#include "settings/settings.h"

// Checks that hold whatever the build type: a failure is a programming error
// and stops the process like a failed assertion.
#define DB_REQUIRE(expr) ((expr) ? (void)0 : db_assert_fail(#expr, __FILE__, __LINE__, __func__))

[[noreturn]] static void db_assert_fail(const char *expr, const char *file, int line, const char *func)
{
  fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", progname != nullptr ? progname : "", file, line, func,
          expr);
  fflush(stderr);
  abort();
}

int MRL_PG_ESCAPE_BACKSLASH = 1;
int mrl_db_retry_wait = 10;
int mrl_db_reconnect = 1;

static db_result_s db_down_result{};
db_result_s *const MRL_DB_DOWN_RESULT = &db_down_result;

static PGconn *db_conn = nullptr;
static int db_server_version = 0;
static int db_bytea_oid = 0;
static int db_connecting = 0;
static long db_connection_serial = 0;
static int db_txn_level = 0;
static int db_txn_error = 0;
// The client library's reason for the last failed connection attempt, password hidden.
static char *db_connect_error = nullptr;
static void (*reachability_hook)(int up) = nullptr;

void mrl_db_set_reachability_hook(void (*hook)(int up))
{
  reachability_hook = hook;
}

// A copy of text with every occurrence of password replaced, so that no text
// libpq hands back can bring the password into the log.
static char *db_hide_password(const char *text, const char *password)
{
  std::string out(text != nullptr ? text : "");
  if (password != nullptr && *password != '\0') {
    size_t len = strlen(password);
    for (size_t pos = out.find(password); pos != std::string::npos; pos = out.find(password, pos + 5))
      out.replace(pos, len, "*****");
  }
  return mrl_strdup(nullptr, out.c_str());
}

// The client's wait for an answer to a statement, in seconds: DBTimeout and a
// grace, so that the server's own statement_timeout normally ends a slow
// statement first and only a server that says nothing at all is given up.
static int db_answer_wait(int timeout) { return timeout + 2 + timeout / 10; }

// The monotonic instant seconds from now; 0 (no deadline) for 0 seconds.
static int64_t db_deadline(int seconds)
{
  return seconds > 0 ? mrl_monotonic_ns() + static_cast<int64_t>(seconds) * 1000000000 : 0;
}

// Starts the connection and drives it to its end without blocking, calling the
// idle hook at least once a second; true when DBTimeout passed first.
static bool db_connect_polling(const char *const *keywords, const char *const *values)
{
  db_conn = PQconnectStartParams(keywords, values, 0);
  if (db_conn == nullptr || PQstatus(db_conn) == CONNECTION_BAD)
    return false;
  const int64_t deadline = db_deadline(CONFIG_DB_TIMEOUT);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    const int fd = PQsocket(db_conn);
    if (fd >= 0 && mrl_idle_poll(fd, events, deadline, nullptr) == 0)
      return true;
    state = PQconnectPoll(db_conn);
  }
  return false;
}

// The keepalive limits that give up on a silent peer within about timeout seconds:
// probes while the connection is idle (after half of it, then three more a sixth
// apart), and a limit on data left unacknowledged.
struct db_keepalive {
  int idle;
  int interval;
  int count;
  int user_timeout_ms;
};

static db_keepalive db_keepalive_of(int timeout)
{
  return {std::max(1, timeout / 2), std::max(1, timeout / 6), 3, timeout * 1000};
}

// The server's own words for the last statement that failed.
static std::string db_last_error;

// The set-up statements of a new session, each sent once without reconnecting;
// 0, or -1 when the session was lost (dropped, or silent past DBTimeout).
static int db_set_up_session(int timeout)
{
  if (timeout > 0 && mrl_db_execute("set statement_timeout to %d", timeout * 1000) == MRL_DB_DOWN)
    return -1;
  db_result result = DBselect_once("select oid from pg_type where typname='bytea'");
  if (result == MRL_DB_DOWN_RESULT)
    return -1;
  if (db_row row = DBfetch(result); row != nullptr && row[0] != nullptr)
    db_bytea_oid = atoi(row[0]);
  PG_DBfree_result(result);

  if (db_server_version <= 80099)
    return 0;
  if (mrl_db_execute("set escape_string_warning to off") == MRL_DB_DOWN)
    return -1;
  result = DBselect_once("show standard_conforming_strings");
  if (result == MRL_DB_DOWN_RESULT)
    return -1;
  if (db_row row = DBfetch(result); row != nullptr)
    MRL_PG_ESCAPE_BACKSLASH = (row[0] != nullptr && strcmp(row[0], "off") == 0) ? 1 : 0;
  PG_DBfree_result(result);
  if (db_server_version > 89999 && mrl_db_execute("set bytea_output=escape") == MRL_DB_DOWN)
    return -1;
  // The checks' statements are planned afresh every poll; compiling them to
  // machine code costs more than it saves at any size the monitor meets.
  if (db_server_version >= 110000 && mrl_db_execute("set jit = off") == MRL_DB_DOWN)
    return -1;
  return 0;
}

int mrl_db_connect(const char *host, const char *user, const char *password, const char *dbname,
                   const char *dbschema, const char *dbsocket, int port)
{
  (void)dbschema;
  (void)dbsocket;
  int ret = 0;
  db_connecting = 1;
  DB_REQUIRE(host != nullptr);

  const std::string port_text = port != 0 ? std::to_string(port) : std::string();
  // Keyword form with expand_dbname off: a database name is taken as a name,
  // never read as a connection string with settings of its own.
  std::vector<const char *> keywords = {"host", "port", "dbname", "user", "password"};
  std::vector<const char *> values = {host, port != 0 ? port_text.c_str() : nullptr, dbname, user, password};
  // With DBTimeout the kernel gives up on a connection whose peer has gone
  // silent within about that time too (db_keepalive_of).
  const int timeout = CONFIG_DB_TIMEOUT;
  const db_keepalive k = db_keepalive_of(timeout);
  const std::string limits[] = {std::to_string(timeout), std::to_string(k.idle), std::to_string(k.interval),
                                std::to_string(k.count), std::to_string(k.user_timeout_ms)};
  if (timeout > 0) {
    for (const char *key : {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout"})
      keywords.push_back(key);
    for (const char *v : {limits[0].c_str(), "1", limits[1].c_str(), limits[2].c_str(), limits[3].c_str(),
                          limits[4].c_str()})
      values.push_back(v);
  }
  // TLS and the password file: given to libpq as they stand; unset leaves libpq's
  // own default (its environment, then sslmode prefer and ~/.pgpass).
  for (const auto &[key, value] : {std::pair<const char *, const char *>{"sslmode", CONFIG_DBSSLMODE},
                                   {"sslrootcert", CONFIG_DBSSLROOTCERT}, {"passfile", CONFIG_DBPASSFILE}}) {
    if (value != nullptr && *value != '\0') {
      keywords.push_back(key);
      values.push_back(value);
    }
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  const bool timed_out = db_connect_polling(keywords.data(), values.data());

  if (PQstatus(db_conn) != CONNECTION_OK) {
    char *name = db_hide_password(dbname, password);
    char *error = timed_out ? mrl_dsprintf(nullptr, "timeout expired: no answer from the server within DBTimeout (%d seconds)",
                                           timeout)
                            : db_hide_password(PQerrorMessage(db_conn), password);
    merlon_errlog(3001, name, 0, error);
    free(name);
    free(db_connect_error);
    db_connect_error = error;
    ret = MRL_DB_DOWN;
  } else {
    // Statements are sent and waited for without blocking (db_exec).
    PQsetnonblocking(db_conn, 1);
  }

  db_server_version = PQserverVersion(db_conn);
  merlon_log(LEVEL_DEBUG, "PostgreSQL Server version: %d", db_server_version);

  // A session lost or silent during its set-up fails this attempt: the caller's
  // own policy decides whether to try again.
  if (ret == MRL_DB_OK && db_set_up_session(timeout) != 0) {
    char *name = db_hide_password(dbname, password);
    char *error = mrl_dsprintf(nullptr, "the session was lost during its set-up: %s", db_last_error.c_str());
    merlon_errlog(3001, name, 0, error);
    free(name);
    free(db_connect_error);
    db_connect_error = error;
    mrl_db_close();
    ret = MRL_DB_DOWN;
  }
  if (ret == MRL_DB_OK)
    db_connection_serial++;

  db_connecting = 0;
  if (reachability_hook != nullptr)
    reachability_hook(ret == MRL_DB_OK ? 1 : 0);
  return ret;
}

int DBconnect(int mode)
{
  merlon_log(LEVEL_DEBUG, "In %s() flag:%d", "DBconnect", mode);
  int retried = 0;
  int err;
  while ((err = mrl_db_connect(CONFIG_DBHOST, CONFIG_DBUSER, CONFIG_DBPASSWORD, CONFIG_DBNAME, CONFIG_DBSCHEMA,
                               CONFIG_DBSOCKET, CONFIG_DBPORT)) != MRL_DB_OK) {
    if (mode == 2)
      break;
    if (mode == 1) {
      merlon_log(LEVEL_CRITICAL, "Cannot connect to the database. Exiting...");
      exit(255);
    }
    merlon_log(LEVEL_WARNING, "Database is down. Reconnecting in %d seconds.", mrl_db_retry_wait);
    mrl_db_close();
    mrl_idle_sleep(static_cast<unsigned>(mrl_db_retry_wait));
    retried = 1;
  }
  if (retried)
    merlon_log(LEVEL_INFORMATION, "Database started. Reconnect successful.");
  merlon_log(LEVEL_DEBUG, "End of %s():%d", "DBconnect", err);
  return err;
}

long mrl_db_connection_serial() { return db_connection_serial; }

int mrl_db_server_version() { return db_conn != nullptr ? PQserverVersion(db_conn) : 0; }

void mrl_db_server_keepalives()
{
  const int timeout = CONFIG_DB_TIMEOUT;
  if (timeout <= 0)
    return;
  const db_keepalive k = db_keepalive_of(timeout);
  DBexecute("set tcp_keepalives_idle to %d", k.idle);
  DBexecute("set tcp_keepalives_interval to %d", k.interval);
  DBexecute("set tcp_keepalives_count to %d", k.count);
  if (mrl_db_server_version() >= 120000)
    DBexecute("set tcp_user_timeout to %d", k.user_timeout_ms);
}

const char *DBconnect_error()
{
  return db_connect_error != nullptr ? db_connect_error : "";
}

void mrl_db_close()
{
  if (db_conn != nullptr)
    PQfinish(db_conn);
  db_conn = nullptr;
}

void DBclose() { mrl_db_close(); }
void mrl_db_init() {}
void DBinit() { mrl_db_init(); }

// Runs op until its outcome is not down, reconnecting between attempts;
// *retried tells whether a reconnect happened.
template <typename Op, typename Down>
static auto db_until_up(Op op, Down down, bool *retried)
{
  auto outcome = op();
  *retried = false;
  if (!down(outcome) || mrl_db_reconnect == 0)
    return outcome;
  *retried = true;
  for (;;) {
    mrl_db_close();
    DBconnect(0);
    outcome = op();
    if (!down(outcome))
      return outcome;
    merlon_log(LEVEL_WARNING, "Database is down. Retrying in %d seconds.", mrl_db_retry_wait);
    mrl_idle_sleep(static_cast<unsigned>(mrl_db_retry_wait));
  }
}

// db_until_up for a working step with a format and an argument list, which
// each attempt formats again from a copy of the list.
template <typename R>
static R db_until_up_v(R (*vop)(const char *, va_list), bool (*down)(R), bool *retried, const char *fmt,
                       va_list args)
{
  return db_until_up(
      [&] {
        va_list again;
        va_copy(again, args);
        R r = vop(fmt, again);
        va_end(again);
        return r;
      },
      down, retried);
}

static bool db_result_down(db_result r) { return r == MRL_DB_DOWN_RESULT; }
static bool db_code_down(int code) { return code == MRL_DB_DOWN; }

static void db_log_failed(PGresult *pq_result, const char *sql)
{
  const char *primary = PQresultErrorField(pq_result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr)
    db_last_error = primary;
  else if (pq_result == nullptr || *PQresultErrorMessage(pq_result) == '\0')
    db_last_error = db_conn != nullptr ? PQerrorMessage(db_conn) : "no connection";
  else
    db_last_error = PQresultErrorMessage(pq_result);
  while (!db_last_error.empty() && (db_last_error.back() == '\n' || db_last_error.back() == ' '))
    db_last_error.pop_back();
  char *text = mrl_dsprintf(nullptr, "%s:%s", PQresStatus(PQresultStatus(pq_result)),
                            PQresultErrorMessage(pq_result));
  merlon_errlog(3005, 0, text, sql);
  free(text);
}

static void db_mark_txn_failed(const char *sql)
{
  merlon_log(LEVEL_DEBUG, "query [%s] failed, setting transaction as failed", sql);
  db_txn_error = 1;
}

// Waits until a whole result can be taken without blocking, or the connection
// failed (PQgetResult then reports it); false when the server said nothing
// before deadline.
static bool db_wait_result(int64_t deadline)
{
  for (;;) {
    const int unsent = PQflush(db_conn);
    const int fd = PQsocket(db_conn);
    if (unsent == -1 || fd < 0 || (unsent == 0 && !PQisBusy(db_conn)))
      return true;
    const short events = static_cast<short>(unsent == 1 ? POLLIN | POLLOUT : POLLIN);
    if (mrl_idle_poll(fd, events, deadline, nullptr) == 0)
      return false;
    if (PQconsumeInput(db_conn) == 0)
      return true;
  }
}

// Runs sql as PQexec does (the last result; null when it could not be sent), but
// calls the idle hook at least once a second while it waits, and with DBTimeout
// gives up on a server that has not answered within db_answer_wait(): the
// statement is then logged, the connection closed and *lost set.
static PGresult *db_exec(const char *sql, bool *lost)
{
  *lost = false;
  if (db_conn == nullptr || PQsendQuery(db_conn, sql) == 0)
    return nullptr;
  const int wait = CONFIG_DB_TIMEOUT > 0 ? db_answer_wait(CONFIG_DB_TIMEOUT) : 0;
  const int64_t deadline = db_deadline(wait);
  PGresult *last = nullptr;
  for (;;) {
    if (!db_wait_result(deadline)) {
      PQclear(last);
      char *text = mrl_dsprintf(nullptr, "no answer from the server for %d seconds (DBTimeout %d); the connection is closed",
                                wait, CONFIG_DB_TIMEOUT);
      merlon_errlog(3005, 0, text, sql);
      db_last_error = text;
      free(text);
      mrl_db_close();
      *lost = true;
      return nullptr;
    }
    PGresult *next = PQgetResult(db_conn);
    if (next == nullptr)
      return last;
    PQclear(last);
    last = next;
    const ExecStatusType status = PQresultStatus(last);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
      return last;
  }
}

db_result mrl_db_vselect(const char *fmt, va_list args)
{
  char *sql = mrl_dvsprintf(nullptr, fmt, args);
  if (db_txn_error == 1) {
    merlon_log(LEVEL_DEBUG, "ignoring query [txnlev:%d] [%s] within failed transaction", db_txn_level, sql);
    free(sql);
    return nullptr;
  }
  merlon_log(LEVEL_DEBUG, "query [txnlev:%d] [%s]", db_txn_level, sql);

  bool lost;
  PGresult *pq_result = db_exec(sql, &lost);
  if (lost) {
    free(sql);
    return MRL_DB_DOWN_RESULT;
  }
  db_result result = static_cast<db_result>(mrl_malloc(nullptr, sizeof(db_result_s)));
  result->pq_result = pq_result;
  result->row_count = 0;
  result->field_count = 0;
  result->next_row = 0;
  result->current_row = nullptr;

  if (result->pq_result == nullptr)
    merlon_errlog(3005, 0, "result is NULL", sql);

  if (PQresultStatus(result->pq_result) == PGRES_TUPLES_OK) {
    result->row_count = PQntuples(result->pq_result);
  } else {
    db_log_failed(result->pq_result, sql);
    PG_DBfree_result(result);
    result = PQstatus(db_conn) != CONNECTION_OK ? MRL_DB_DOWN_RESULT : nullptr;
  }

  if (result == nullptr && db_txn_level > 0)
    db_mark_txn_failed(sql);
  free(sql);
  return result;
}

db_result DBselect_once(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  db_result result = mrl_db_vselect(fmt, args);
  va_end(args);
  return result;
}

db_result DBselect(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  bool retried;
  db_result result = db_until_up_v(mrl_db_vselect, db_result_down, &retried, fmt, args);
  va_end(args);
  if (retried)
    merlon_log(LEVEL_INFORMATION, "Database retrying is succeed!");
  return result;
}

db_result mrl_db_select_n(const char *query, int n) { return DBselect_once("%s limit %d", query, n); }

db_result DBselectN(const char *query, int n)
{
  bool retried;
  return db_until_up([&] { return mrl_db_select_n(query, n); }, db_result_down, &retried);
}

int mrl_db_vexecute(const char *fmt, va_list args)
{
  char *sql = mrl_dvsprintf(nullptr, fmt, args);
  if (db_txn_level == 0 && db_connecting == 0)
    merlon_log(LEVEL_DEBUG, "query without transaction detected");
  if (db_txn_error == 1) {
    merlon_log(LEVEL_DEBUG, "ignoring query [txnlev:%d] [%s] within failed transaction", db_txn_level, sql);
    free(sql);
    return MRL_DB_FAIL;
  }
  merlon_log(LEVEL_DEBUG, "query [txnlev:%d] [%s]", db_txn_level, sql);

  int ret;
  bool lost;
  PGresult *pq_result = db_exec(sql, &lost);
  if (lost) {
    ret = MRL_DB_DOWN;
  } else if (pq_result == nullptr) {
    merlon_errlog(3005, 0, "result is NULL", sql);
    ret = PQstatus(db_conn) != CONNECTION_OK ? MRL_DB_DOWN : MRL_DB_FAIL;
  } else if (PQresultStatus(pq_result) == PGRES_COMMAND_OK) {
    ret = atoi(PQcmdTuples(pq_result));
  } else {
    db_log_failed(pq_result, sql);
    ret = PQstatus(db_conn) != CONNECTION_OK ? MRL_DB_DOWN : MRL_DB_FAIL;
  }
  PQclear(pq_result);

  if (ret == MRL_DB_FAIL && db_txn_level > 0)
    db_mark_txn_failed(sql);
  free(sql);
  return ret;
}

int mrl_db_execute(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int ret = mrl_db_vexecute(fmt, args);
  va_end(args);
  return ret;
}

int DBexecute(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  bool retried;
  int ret = db_until_up_v(mrl_db_vexecute, db_code_down, &retried, fmt, args);
  va_end(args);
  return ret;
}

db_row mrl_db_fetch(db_result result)
{
  // The down marker holds no rows; a caller of the non-reconnecting selects
  // that passes it on gets the end of the rows, as for a null result.
  if (result == nullptr || result == MRL_DB_DOWN_RESULT)
    return nullptr;
  free(result->current_row);
  result->current_row = nullptr;
  if (result->next_row == result->row_count)
    return nullptr;

  result->field_count = PQnfields(result->pq_result);
  if (result->field_count <= 0) {
    result->next_row++;
    return nullptr;
  }
  result->current_row = static_cast<db_row>(mrl_malloc(nullptr, sizeof(char *) * static_cast<size_t>(result->field_count)));
  for (int i = 0; i < result->field_count; i++) {
    if (PQgetisnull(result->pq_result, result->next_row, i)) {
      result->current_row[i] = nullptr;
      continue;
    }
    result->current_row[i] = PQgetvalue(result->pq_result, result->next_row, i);
    if (static_cast<int>(PQftype(result->pq_result, i)) == db_bytea_oid)
      mrl_pg_unescape_bytea(reinterpret_cast<unsigned char *>(result->current_row[i]));
  }
  result->next_row++;
  return result->current_row;
}

void PG_DBfree_result(db_result result)
{
  if (result == nullptr || result == MRL_DB_DOWN_RESULT)
    return;
  if (result->current_row != nullptr) {
    result->field_count = 0;
    free(result->current_row);
    result->current_row = nullptr;
  }
  PQclear(result->pq_result);
  free(result);
}

int mrl_db_is_null(const char *field) { return field == nullptr ? 0 : -1; }

const char *mrl_db_last_error() { return db_last_error.c_str(); }

int mrl_db_begin()
{
  if (db_txn_level > 0) {
    merlon_log(LEVEL_CRITICAL, "ERROR: nested transaction detected. Please report it to Qorvane Team.");
    DB_REQUIRE(db_txn_level == 0);
  }
  db_txn_level++;
  int ret = mrl_db_execute("%s", "begin;");
  if (ret == MRL_DB_DOWN)
    db_txn_level--;
  return ret;
}

int mrl_db_rollback()
{
  if (db_txn_level == 0) {
    merlon_log(LEVEL_CRITICAL, "ERROR: rollback without transaction. Please report it to Qorvane Team.");
    DB_REQUIRE(db_txn_level > 0);
  }
  int failed = db_txn_error;
  db_txn_error = 0;
  int ret = mrl_db_execute("%s", "rollback;");
  if (ret == MRL_DB_DOWN)
    db_txn_error = failed;
  else
    db_txn_level--;
  return ret;
}

int mrl_db_commit()
{
  if (db_txn_level == 0) {
    merlon_log(LEVEL_CRITICAL, "ERROR: commit without transaction. Please report it to Qorvane Team.");
    DB_REQUIRE(db_txn_level > 0);
  }
  if (db_txn_error == 1) {
    merlon_log(LEVEL_DEBUG, "commit called on failed transaction, doing a rollback instead");
    return mrl_db_rollback();
  }
  int ret = mrl_db_execute("%s", "commit;");
  if (ret != MRL_DB_DOWN)
    db_txn_level--;
  return ret;
}

int DBtxn_operation(int (*operation)())
{
  bool retried;
  return db_until_up(operation, db_code_down, &retried);
}

int DBbegin() { return DBtxn_operation(mrl_db_begin); }
int DBcommit() { return DBtxn_operation(mrl_db_commit); }
int DBrollback() { return DBtxn_operation(mrl_db_rollback); }

int mrl_db_txn_level() { return db_txn_level; }
int mrl_db_txn_error() { return db_txn_error; }
int DBtxn_status() { return db_txn_error == 0 ? 0 : -1; }
int DBtxn_ongoing() { return db_txn_level > 0 ? 0 : -1; }

// Writes the escaped form of the first src_len bytes of src into dst of size bytes.
static void db_escape(const char *src, size_t src_len, char *dst, size_t size)
{
  size_t room = size - 1;
  const char *end = src + src_len;
  for (; src < end && room > 0; src++) {
    if (*src == '\'' || (*src == '\\' && MRL_PG_ESCAPE_BACKSLASH == 1)) {
      if (room < 2)
        break;
      *dst++ = *src;
      room--;
    }
    *dst++ = *src;
    room--;
  }
  *dst = '\0';
}

// Bytes the escaped form of the first src_len bytes of src needs, terminator included.
static size_t db_escaped_size(const char *src, size_t src_len)
{
  size_t size = 1;
  for (const char *end = src + src_len; src < end; src++)
    size += (*src == '\'' || (*src == '\\' && MRL_PG_ESCAPE_BACKSLASH == 1)) ? 2 : 1;
  return size;
}

static char *db_dyn_escape(const char *src, size_t src_len)
{
  size_t size = db_escaped_size(src, src_len);
  char *dst = static_cast<char *>(mrl_malloc(nullptr, size));
  db_escape(src, src_len, dst, size);
  return dst;
}

void DBescape_string(const char *src, char *dst, size_t len)
{
  DB_REQUIRE(dst != nullptr);
  if (src == nullptr)
    src = "";
  db_escape(src, strlen(src), dst, len);
}

char *DBdyn_escape_string(const char *src)
{
  if (src == nullptr)
    src = "";
  return db_dyn_escape(src, strlen(src));
}

char *DBdyn_escape_string_len(const char *src, size_t max_chars)
{
  if (src == nullptr)
    src = "";
  // The byte length of the first max_chars UTF-8 characters: a continuation
  // byte belongs to the character before it.
  size_t chars = 0;
  size_t len = 0;
  for (; max_chars > 0 && src[len] != '\0'; len++) {
    unsigned char c = static_cast<unsigned char>(src[len]);
    if ((c & 0xC0) == 0x80)
      continue;
    if (chars == max_chars)
      break;
    chars++;
  }
  return db_dyn_escape(src, len);
}

static bool db_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

size_t mrl_pg_unescape_bytea(unsigned char *io)
{
  DB_REQUIRE(io != nullptr);
  const unsigned char *in = io;
  unsigned char *out = io;
  while (*in != '\0') {
    if (*in != '\\') {
      *out++ = *in++;
      continue;
    }
    if (in[1] == '\\') {
      *out++ = '\\';
      in += 2;
    } else if (db_is_digit(in[1]) && db_is_digit(in[2]) && db_is_digit(in[3])) {
      *out++ = static_cast<unsigned char>(((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0')) & 0xFF);
      in += 4;
    } else {
      in++;  // a lone backslash is dropped; what follows is read as it is
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - io);
}

mrl_db_tls_state mrl_db_tls()
{
  mrl_db_tls_state tls;
  if (db_conn == nullptr || PQstatus(db_conn) != CONNECTION_OK)
    return tls;
  std::string root_cert;
  if (PQconninfoOption *options = PQconninfo(db_conn); options != nullptr) {
    for (const PQconninfoOption *o = options; o->keyword != nullptr; o++) {
      if (strcmp(o->keyword, "sslmode") == 0 && o->val != nullptr)
        tls.sslmode = o->val;
      else if (strcmp(o->keyword, "sslrootcert") == 0 && o->val != nullptr)
        root_cert = o->val;
    }
    PQconninfoFree(options);
  }
  tls.encrypted = PQsslInUse(db_conn) != 0;
  if (!tls.encrypted)
    return tls;
  const char *protocol = PQsslAttribute(db_conn, "protocol");
  const char *cipher = PQsslAttribute(db_conn, "cipher");
  tls.protocol = protocol != nullptr ? protocol : "";
  tls.cipher = cipher != nullptr ? cipher : "";
  // libpq ends the connection attempt when a verification it was asked for fails;
  // with require it verifies against a root certificate file given that exists
  // (its default file is not told apart here: reported as not verified).
  tls.verified = tls.sslmode == "verify-ca" || tls.sslmode == "verify-full" ||
                 (tls.sslmode == "require" && !root_cert.empty() && access(root_cert.c_str(), R_OK) == 0);
  return tls;
}
