// bench_replay: the statements of a cycle read back from its debug log, and a plain libpq client that runs them again.
#include "bench_replay.h"

#include <cstdio>
#include <string>

std::vector<std::string_view> qo_bench_lines(std::string_view text)
{
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos)
      end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> qo_bench_statements_in_log(std::string_view log)
{
  // The statement stands between "] [" after the transaction level and the
  // closing bracket that ends the line.
  constexpr std::string_view marker = "query [txnlev:";
  std::vector<std::string> statements;
  for (const std::string_view line : qo_bench_lines(log)) {
    const size_t at = line.find(marker);
    if (at == std::string_view::npos || line.empty() || line.back() != ']')
      continue;
    // "ignoring query [...] within failed transaction" lines name statements that never ran.
    if (line.find("ignoring query") != std::string_view::npos)
      continue;
    const size_t open = line.find("] [", at + marker.size());
    if (open == std::string_view::npos)
      continue;
    const size_t from = open + 3;
    statements.emplace_back(line.substr(from, line.size() - 1 - from));
  }
  return statements;
}

// Runs one statement of the session set-up; a query answers with rows, a setting with a status.
static int set_up(PGconn *conn, const char *sql)
{
  PGresult *r = PQexec(conn, sql);
  const ExecStatusType status = PQresultStatus(r);
  PQclear(r);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
    return 0;
  fprintf(stderr, "session set-up \"%s\" failed: %s", sql, PQerrorMessage(conn));
  return -1;
}

PGconn *qo_bench_replay_connect(const char *host, int port, const char *dbname, const char *user,
                                const char *password)
{
  const std::string port_text = std::to_string(port);
  const char *const keywords[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char *const values[] = {host, port_text.c_str(), dbname, user, password, nullptr};
  PGconn *conn = PQconnectdbParams(keywords, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "replay connection failed: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  constexpr const char *SESSION[] = {"select oid from pg_type where typname='bytea'",
                                     "set escape_string_warning to off", "show standard_conforming_strings",
                                     "set bytea_output=escape"};
  for (const char *sql : SESSION) {
    if (set_up(conn, sql) != 0) {
      PQfinish(conn);
      return nullptr;
    }
  }
  // The monitor's session compiles no statement to machine code.
  if (PQserverVersion(conn) >= 110000 && set_up(conn, "set jit = off") != 0) {
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

int qo_bench_replay(PGconn *conn, const std::vector<std::string> &statements, unsigned long *checksum,
                    size_t *value_bytes)
{
  unsigned long sum = 0;
  size_t bytes = 0;
  for (const std::string &sql : statements) {
    PGresult *r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      fprintf(stderr, "replayed statement failed: %s [%s]\n", PQresultErrorMessage(r), sql.c_str());
      PQclear(r);
      return -1;
    }
    const int rows = PQntuples(r);
    const int fields = PQnfields(r);
    for (int row = 0; row < rows; row++) {
      for (int field = 0; field < fields; field++) {
        if (PQgetisnull(r, row, field))
          continue;
        const char *value = PQgetvalue(r, row, field);
        for (const char *c = value; *c != '\0'; c++)
          sum += static_cast<unsigned char>(*c);
        bytes += static_cast<size_t>(PQgetlength(r, row, field));
      }
    }
    PQclear(r);
  }
  *checksum = sum;
  *value_bytes = bytes;
  return 0;
}
