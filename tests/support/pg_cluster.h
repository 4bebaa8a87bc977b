// pg_cluster: a throwaway PostgreSQL cluster that a test program starts once and removes at its end.
#pragma once

#include <string>

struct pg_cluster_info {
  std::string dir;         // the cluster's own temporary directory (data, socket, server log)
  std::string socket_dir;  // directory of the server's Unix socket
  std::string host;        // "127.0.0.1": the tests and the monitor connect over loopback TCP
  int port = 0;            // a free loopback port chosen at start
  std::string user;        // a superuser role that logs in with a password over TCP
  std::string password;    // its password
  std::string server_log;  // path of the server's log file
};

// A loopback port that nothing listens on, kept for this process while it runs (no
// other test program takes it, also while the server on it is stopped).
int free_loopback_port();

// Starts the cluster on the first call (initdb, pg_ctl start; as root the server
// runs as the postgres account); later calls return the same cluster. The cluster
// is stopped and its directory removed when the test program exits.
const pg_cluster_info &pg_cluster();

// Runs sql with psql as the superuser in database db; returns what psql printed
// (unaligned, tuples only). A failing statement, or psql running longer than
// timeout_sec, fails the calling test.
std::string pg_psql(const std::string &db, const std::string &sql, int timeout_sec = 120);

// Drops database name if it exists, creates it, and, with_schema, loads the
// reference schema of the job tables (schema/*.sql) into it.
void pg_create_db(const std::string &name, bool with_schema = true);

// Points the monitor's connection settings (CONFIG_DBHOST, CONFIG_DBPORT,
// CONFIG_DBNAME, CONFIG_DBUSER, CONFIG_DBPASSWORD) at database name.
void pg_use_db(const std::string &name);

// The lines of a configuration file that connect to database name (DBHost,
// DBPort, DBName, DBUser, DBPassword), each ended by a line feed.
std::string pg_config_lines(const std::string &name);

// Stops the server (fast shutdown) and starts it again on the same port.
void pg_server_stop();
void pg_server_start();

// A streaming standby of the cluster: a base backup (pg_basebackup -R) started as a
// hot standby on a port and socket of its own, replicating over the cluster's socket.
struct pg_standby_info {
  std::string dir;         // its own temporary directory (data, socket, server log)
  int port = 0;            // a free loopback port chosen at start
  std::string server_log;
};

// Makes and starts the standby on the first call, applying each commit apply_delay_sec
// seconds late (recovery_min_apply_delay; 0: at once), and waits until it accepts
// logins; later calls return the same standby. It is stopped and its directory
// removed when the test program exits.
const pg_standby_info &pg_standby(int apply_delay_sec = 0);
// Runs sql with psql as the superuser in database db of the standby, as pg_psql does.
std::string pg_standby_psql(const std::string &db, const std::string &sql);
// The lines of a configuration file that connect to database name on the standby.
std::string pg_standby_config_lines(const std::string &name);
