// TLS and the password file (DBSSLMode, DBSSLRootCert, DBPassFile) against a test
// cluster that serves a certificate made here: the configuration check (-t) of the
// built program connects as a start would and says whether the session is
// encrypted, with which protocol, and whether the server's certificate was verified.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/pg_cluster.h"
#include "support/run.h"

namespace {

const std::string DB = "tls_jobs";

// The account -t runs as: as root it switches to QoExecutionUser, as a start does.
const passwd *check_account()
{
  return getpwnam(geteuid() == 0 ? "nobody" : getpwuid(geteuid())->pw_name);
}

void openssl(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const run_result r = run_program(argv, 120);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A certificate authority (name.crt, name.key) in dir.
void make_ca(const std::string &dir, const std::string &name)
{
  openssl({"req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout",
           dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-days", "2", "-subj", "/CN=" + name});
}

class Tls : public ::testing::Test {
protected:
  static std::string certs;

  // The cluster serves a certificate for 127.0.0.1 and localhost signed by the CA "ca";
  // "other-ca" signed nothing of it.
  static void SetUpTestSuite()
  {
    ASSERT_EQ(access("/usr/bin/openssl", X_OK), 0) << "openssl (Debian package openssl) is needed";
    const pg_cluster_info &c = pg_cluster();
    pg_create_db(DB);
    certs = c.dir + "/certs";
    ASSERT_EQ(mkdir(certs.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(make_ca(certs, "ca"));
    ASSERT_NO_FATAL_FAILURE(make_ca(certs, "other-ca"));
    write_file(certs + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ASSERT_NO_FATAL_FAILURE(openssl({"req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-keyout", certs + "/server.key", "-out",
                                     certs + "/server.csr", "-subj", "/CN=localhost"}));
    ASSERT_NO_FATAL_FAILURE(openssl({"x509", "-req", "-in", certs + "/server.csr", "-CA", certs + "/ca.crt", "-CAkey",
                                     certs + "/ca.key", "-CAcreateserial", "-out", certs + "/server.crt", "-days", "2",
                                     "-extfile", certs + "/server.ext"}));
    // The server reads its key only when the key belongs to it and no one else may read it.
    if (geteuid() == 0) {
      const passwd *pg = getpwnam("postgres");
      ASSERT_NE(pg, nullptr);
      ASSERT_EQ(chown((certs + "/server.key").c_str(), pg->pw_uid, pg->pw_gid), 0);
    }
    ASSERT_EQ(chmod((certs + "/server.key").c_str(), 0600), 0);
    for (const char *name : {"/ca.crt", "/other-ca.crt", "/server.crt"})
      ASSERT_EQ(chmod((certs + name).c_str(), 0644), 0);
    pg_psql("postgres", "ALTER SYSTEM SET ssl_cert_file = '" + certs + "/server.crt';");
    pg_psql("postgres", "ALTER SYSTEM SET ssl_key_file = '" + certs + "/server.key';");
    pg_psql("postgres", "ALTER SYSTEM SET ssl = on;");
    pg_psql("postgres", "SELECT pg_reload_conf();");
  }

  std::string dir;
  void SetUp() override { dir = make_temp_dir("tls"); }
  void TearDown() override { remove_tree(dir); }

  // -t with the cluster's connection lines (without the password when without_password)
  // and extra.
  run_result check(const std::string &extra, bool without_password = false)
  {
    std::string text;
    for (size_t at = 0, end; at < pg_config_lines(DB).size(); at = end + 1) {
      const std::string lines = pg_config_lines(DB);
      end = lines.find('\n', at);
      const std::string line = lines.substr(at, end - at + 1);
      if (!(without_password && line.rfind("DBPassword=", 0) == 0))
        text += line;
    }
    text += "QoPidFile=" + dir + "/monitor.pid\nQoLogFile=" + dir + "/monitor.log\n";
    if (geteuid() == 0)
      text += "QoExecutionUser=nobody\n";
    write_file(dir + "/monitor.conf", text + extra, 0644);
    return run_program({QORV_BINARY, "-t", "-c", dir + "/monitor.conf"}, 60);
  }
};
std::string Tls::certs;

TEST_F(Tls, TheCheckSaysWhetherTheSessionIsEncryptedAndTheServerVerified)
{
  struct Case {
    std::string extra;
    int status;
    std::string line;  // a line -t prints
  } cases[] = {
      {"DBSSLMode=verify-full\nDBSSLRootCert=" + certs + "/ca.crt\n", 0,
       "Database connection: encrypted with TLSv1.3 (TLS_AES_256_GCM_SHA384); the server's certificate was verified "
       "(sslmode verify-full)\n"},
      {"DBSSLMode=verify-ca\nDBSSLRootCert=" + certs + "/ca.crt\n", 0,
       "Database connection: encrypted with TLSv1.3 (TLS_AES_256_GCM_SHA384); the server's certificate was verified "
       "(sslmode verify-ca)\n"},
      {"DBSSLMode=require\n", 0,
       "Database connection: encrypted with TLSv1.3 (TLS_AES_256_GCM_SHA384); the server's certificate was not "
       "verified (sslmode require)\n"},
      // With a root certificate file, libpq's require verifies as verify-ca does.
      {"DBSSLMode=require\nDBSSLRootCert=" + certs + "/ca.crt\n", 0,
       "Database connection: encrypted with TLSv1.3 (TLS_AES_256_GCM_SHA384); the server's certificate was verified "
       "(sslmode require)\n"},
      {"DBSSLMode=require\nDBSSLRootCert=" + certs + "/other-ca.crt\n", 1, "Configuration check failed: 1 problem\n"},
      {"DBSSLMode=disable\n", 0, "Database connection: not encrypted (sslmode disable)\n"},
      // A certificate the given authorities did not sign: no connection at all.
      {"DBSSLMode=verify-full\nDBSSLRootCert=" + certs + "/other-ca.crt\n", 1, "Configuration check failed: 1 problem\n"},
      {"DBSSLMode=verify-all\n", 1, "Configuration check failed: 2 problems\n"},
  };
  for (const Case &c : cases) {
    const run_result r = check(c.extra);
    EXPECT_EQ(r.status, c.status) << c.extra << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << c.extra << r.out << r.err;
    EXPECT_EQ(r.out.find(pg_cluster().password), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(pg_cluster().password), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.extra;
    }
  }
  const run_result wrong_ca = check("DBSSLMode=verify-full\nDBSSLRootCert=" + certs + "/other-ca.crt\n");
  EXPECT_NE(wrong_ca.err.find("certificate verify failed"), std::string::npos) << wrong_ca.err;
  const run_result bad_mode = check("DBSSLMode=verify-all\n");
  EXPECT_NE(bad_mode.err.find("DBSSLMode [verify-all] is none of disable, allow, prefer, require, verify-ca and "
                              "verify-full"),
            std::string::npos)
      << bad_mode.err;
}

// The password comes from a file in libpq's format that only the account may read,
// as a systemd credential is; the check never prints it.
TEST_F(Tls, ThePasswordComesFromDBPassFile)
{
  const pg_cluster_info &c = pg_cluster();
  const std::string pass = dir + "/pgpass";
  write_file(pass, c.host + ":" + std::to_string(c.port) + ":" + DB + ":" + c.user + ":" + c.password + "\n", 0600);
  const passwd *account = check_account();
  ASSERT_NE(account, nullptr);
  ASSERT_EQ(chown(pass.c_str(), account->pw_uid, account->pw_gid), 0);

  run_result r = check("DBSSLMode=verify-full\nDBSSLRootCert=" + certs + "/ca.crt\nDBPassFile=" + pass + "\n", true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nDBPassFile=" + pass + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the server's certificate was verified (sslmode verify-full)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;

  // Without the file's password the server refuses the login.
  write_file(pass, c.host + ":" + std::to_string(c.port) + ":" + DB + ":" + c.user + ":wrong\n", 0600);
  ASSERT_EQ(chown(pass.c_str(), account->pw_uid, account->pw_gid), 0);
  r = check("DBPassFile=" + pass + "\n", true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
}

}  // namespace
