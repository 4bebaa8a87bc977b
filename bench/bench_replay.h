// bench_replay: the statements of a cycle read back from its debug log, and a plain libpq client that runs them again.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>
#include <vector>

// The lines of text without their line feeds; a last line without one counts when it is not empty.
std::vector<std::string_view> qo_bench_lines(std::string_view text);

// The statements that the log lines "query [txnlev:N] [...]" in log name, in order.
std::vector<std::string> qo_bench_statements_in_log(std::string_view log);

// A connection made the way the monitor makes its own (keyword form, the same
// parameters, the same session set-up statements and settings); null, with a message on standard
// error, when it fails. The caller closes it with PQfinish.
PGconn *qo_bench_replay_connect(const char *host, int port, const char *dbname, const char *user,
                                const char *password);

// Runs every statement with PQexec and reads every value of every row; 0, or -1 with
// a message on standard error when a statement fails. *checksum sums what was read,
// so that the reading cannot be left out; *value_bytes counts the bytes of the values
// (what a network between client and server carries, less the protocol's framing).
int qo_bench_replay(PGconn *conn, const std::vector<std::string> &statements, unsigned long *checksum,
                    size_t *value_bytes);
