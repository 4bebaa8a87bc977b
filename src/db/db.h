// db: the process's PostgreSQL connection, statements, result rows, transactions and escaping.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <libpq-fe.h>
#include <string>

// One fetched row: field_count column texts, null for SQL NULL; owned by its result.
typedef char **db_row;

struct db_result_s {
  PGresult *pq_result;
  int row_count;
  int field_count;
  int next_row;
  db_row current_row;
};
typedef db_result_s *db_result;

// Outcome codes of statements.
constexpr int MRL_DB_OK = 0;
constexpr int MRL_DB_FAIL = -1;
constexpr int MRL_DB_DOWN = -2;

// The value of the down marker: never null, never a real result.
extern db_result_s *const MRL_DB_DOWN_RESULT;

// 1 while string literals take a backslash as an escape (standard_conforming_strings off).
extern int MRL_PG_ESCAPE_BACKSLASH;

// Seconds waited between connection attempts and between repeats of a statement
// while the server is down. 10 in the shipped program; only tests lower it.
extern int mrl_db_retry_wait;
// 1 (the default): DBselect, DBselectN, DBexecute and the transactions reconnect and
// repeat a statement until the server answers. 0: they give the down outcome at
// once, for the one-shot modes, which end with an error instead of waiting.
extern int mrl_db_reconnect;

// Connects with the settings: mode 0 retries without limit, 1 exits on failure, 2 returns -2.
int DBconnect(int mode);
// One connection attempt and the session's set-up statements, each sent once without
// reconnecting; 0 connected, -2 down (also when the session was lost during its set-up).
int mrl_db_connect(const char *host, const char *user, const char *password, const char *dbname,
                   const char *dbschema, const char *dbsocket, int port);
// Sets the function told after every connection attempt whether the server answered
// (1) or not (0); null removes it.
void mrl_db_set_reachability_hook(void (*hook)(int up));
// The client library's reason for the last failed connection attempt, the password
// shown as *****; "" before any failure.
const char *DBconnect_error();
// The connections made so far: every successful connection attempt counts, the
// reconnects inside DBselect, DBexecute and the transactions included. A change
// tells that the session is a new one, without what the old one held (its
// advisory locks, its settings).
long mrl_db_connection_serial();
// The server's version number of the current connection (as 150004), 0 when none.
int mrl_db_server_version();
// The encryption of the current connection: whether it is encrypted, with which
// protocol and cipher, and whether the server's certificate was verified (sslmode
// verify-ca: against the root certificates; verify-full: and its host name too;
// require: against a root certificate file named in the settings that exists).
struct mrl_db_tls_state {
  bool encrypted = false;
  std::string protocol;  // "TLSv1.3"; empty when not encrypted
  std::string cipher;
  std::string sslmode;   // the mode in force, DBSSLMode or libpq's own default
  bool verified = false;
};
mrl_db_tls_state mrl_db_tls();
// Asks the server to notice within about DBTimeout that this client has gone silent,
// with the client's own limits (keepalive probes while idle, a limit on data left
// unacknowledged); nothing without DBTimeout. Ignored by the server over a Unix socket.
void mrl_db_server_keepalives();
// Closes the connection, if any.
void DBclose();
void mrl_db_close();
// Nothing to prepare: kept for callers of the shared interface.
void DBinit();
void mrl_db_init();

// Queries: a result, or null when it failed; reconnects until the server answers.
db_result DBselect(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A result, null, or the down marker; never reconnects.
db_result DBselect_once(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "query limit n" as DBselect does it.
db_result DBselectN(const char *query, int n);
// "query limit n" as DBselect_once does it.
db_result mrl_db_select_n(const char *query, int n);
// The working step of every select; args is not consumed.
db_result mrl_db_vselect(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Statements: rows affected, -1 failed; reconnects, so never -2.
int DBexecute(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Rows affected, -1 failed, -2 the server went away; never reconnects.
int mrl_db_execute(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The working step of every statement; args is not consumed.
int mrl_db_vexecute(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

// The next row of result, or null at the end and for a null result or the down marker.
db_row mrl_db_fetch(db_result result);
#define DBfetch(result) mrl_db_fetch(result)
// Releases the current row and the result; ignores null and the down marker.
void PG_DBfree_result(db_result result);
// The server's message for the last statement that failed ("" before any), without
// its severity and its line break; for a reason in a log line.
const char *mrl_db_last_error();
// 0 when the column is SQL NULL, -1 otherwise.
int mrl_db_is_null(const char *field);
#define DBis_null(field) mrl_db_is_null(field)

// Transactions, reconnecting; a nested begin, or a commit or rollback outside a
// transaction, stops the process. A commit of a failed transaction rolls back.
int DBbegin();
int DBcommit();
int DBrollback();
// The same without reconnecting: they may return -2.
int mrl_db_begin();
int mrl_db_commit();
int mrl_db_rollback();
// Runs operation, reconnecting and repeating it while its outcome is -2.
int DBtxn_operation(int (*operation)());
// The transaction level (0 or 1) and the failed-transaction flag (0 or 1).
int mrl_db_txn_level();
int mrl_db_txn_error();
// 0 while no statement of the transaction failed, else -1.
int DBtxn_status();
// 0 inside a transaction, else -1.
int DBtxn_ongoing();

// Escapes src (null reads as empty) into dst of len bytes, never cutting a doubled character.
void DBescape_string(const char *src, char *dst, size_t len);
// A new escaped copy of src; the caller frees it.
char *DBdyn_escape_string(const char *src);
// A new escaped copy of the first max_chars UTF-8 characters of src; the caller frees it.
char *DBdyn_escape_string_len(const char *src, size_t max_chars);
// Decodes a bytea column of the escape form in place; returns the number of bytes.
size_t mrl_pg_unescape_bytea(unsigned char *io);
