// Transport security end to end: the built server against private MariaDB and Redis servers that
// demand TLS, with certificates made for the test run.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test/support/e2e.hpp"

namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kIdleRedisDb = 15;  // limiter off: nothing is stored

using Env = std::vector<std::pair<std::string, std::string>>;

// Status keeps its -1 when the server did serve, so it means something only after a failed start.
// The error text is filled in either way.
struct Started {
  bool serving = false;
  int status = -1;  // exit status when it did not serve
  std::string stderr_text;
};

// Starts the server with `yaml`; when it serves, registers and logs in one user (the database
// answers through the connection under test) and stops it again.
Started RunServer(const std::string& yaml, int port, const Env& env = {}) {
  t::ServerProcess server;
  Started out;
  out.serving = server.Start(yaml, {"-env", "dev"}, env, port);
  // A failed start is followed by a wait for the exit, so the status is final and the fatal line
  // has been written when the text is read.
  if (!out.serving) {
    out.status = server.Wait(30s);
    out.stderr_text = server.Stderr();
    return out;
  }
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  // The name is the same on every run, so each run that serves needs a database in which no
  // earlier run registered it.
  auto reg = t::Http(port, "POST", "/api/auth/register", json, R"({"name":"tls-user","password":"pw-123456"})");
  EXPECT_EQ(reg.status, 200) << reg.body;
  auto login = t::Http(port, "POST", "/api/auth/login", json, R"({"name":"tls-user","password":"pw-123456"})");
  EXPECT_EQ(login.status, 200) << login.body;
  // A clean exit is part of the check, and it comes before the error text is read so that the text
  // is complete.
  EXPECT_EQ(server.Stop(), 0);
  out.stderr_text = server.Stderr();
  return out;
}

// Wraps a value for YAML or a message without escaping anything in it.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Making certificates and starting a database server is done once for the suite and shared through
// static members. The tests stay apart by each using new databases on that server.
class DatabaseTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing is created without the services. SetUp then skips every test, so no test body
    // touches the null pointers.
    if (!t::HaveServices()) return;
    certs_ = new t::TestCerts();
    ASSERT_TRUE(certs_->Ok()) << "scripts/certs.sh failed";
    // The certificates must exist first, because ServerArgs builds its paths from them.
    db_ = new t::PrivateMariaDB(ServerArgs("server"));
    ASSERT_TRUE(db_->Ok()) << db_->LastError();
  }
  static void TearDownTestSuite() {
    // The database server goes before the certificates it was started with. After a skipped suite
    // both pointers are null, and deleting null does nothing.
    delete db_;
    delete certs_;
    db_ = nullptr;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  }

  // A server that accepts TLS connections only, presenting `cert`.pem.
  static std::vector<std::string> ServerArgs(const std::string& cert) {
    return {"--ssl-ca=" + certs_->Path("ca.pem"), "--ssl-cert=" + certs_->Path(cert + ".pem"),
            "--ssl-key=" + certs_->Path(cert + ".key"), "--require-secure-transport=ON"};
  }
  // A fresh database on the private server, and the config that reaches it with `tls_lines`.
  static std::string Yaml(int port, const std::string& tls_lines) {
    // The counter gives orvex_tls_1, orvex_tls_2 and so on, so no two configurations in this
    // process share a database.
    static int n = 0;
    std::string name = "orvex_tls_" + std::to_string(++n);
    EXPECT_TRUE(db_->CreateDatabase(name));
    // The database name is left empty because the whole section is replaced. The TLS lines are
    // appended to that section, so they need its two-space indent and a final newline.
    return t::ServerProcess::ConfigYaml(port, "", kIdleRedisDb, {{"database", db_->DatabaseYaml(name) + tls_lines}});
  }
  // The address is the one the server dials. A cause may be only the beginning of the real one,
  // since the callers search for this text inside the output.
  static std::string Fatal(const std::string& cause) {
    return "初始化数据库失败: 连接数据库失败: dial tcp 127.0.0.1:" + std::to_string(db_->Port()) + ": " + cause;
  }

  static t::TestCerts* certs_;
  static t::PrivateMariaDB* db_;
};

t::TestCerts* DatabaseTLS::certs_ = nullptr;
t::PrivateMariaDB* DatabaseTLS::db_ = nullptr;

// Finds the text anywhere, not just as a whole line. A needle that ends in a newline ties the
// match to the end of a line.
bool HasLine(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A whole application-log line "YYYY/MM/DD hh:mm:ss <message>".
bool HasMessage(const std::string& text, const std::string& message) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // The newline in the search makes the message end its line. When a match has no proper stamp
  // before it, the search moves on by one character and tries the next.
  for (size_t at = text.find(message + "\n"); at != std::string::npos; at = text.find(message + "\n", at + 1)) {
    // The stamp is 20 characters: 10 for the date, 8 for the time and a space after each. So a
    // message on the first line starts at 20, and on a later one the character 21 places back must
    // be a newline. Matches before 20 are ruled out here, which keeps the subtraction below from
    // wrapping round.
    bool line_start = at == 20 || (at > 20 && text[at - 21] == '\n');
    if (line_start && std::regex_match(text.substr(at - 20, 20), stamp)) return true;
  }
  return false;
}

// The text of the warnings that weaken a connection; none may appear for a checked one.
constexpr std::string_view kNotChecked = "certificate is not checked";

// With no TLS lines the server connects in plain text, which the private database was started to
// refuse.
TEST_F(DatabaseTLS, PlainIsRefusedByTheServer) {
  int port = t::FreePort();
  auto r = RunServer(Yaml(port, ""), port);
  ASSERT_FALSE(r.serving);
  EXPECT_EQ(r.status, 1);
  // MariaDB 10.11 refuses as access denied; later servers name the transport (error 3159).
  EXPECT_TRUE(std::regex_search(
      r.stderr_text,
      std::regex(R"(\d\d:\d\d:\d\d 初始化数据库失败: 连接数据库失败: Error (1045 \(28000\): Access denied for user|)"
                 R"(3159 \(08004\): Connections using insecure transport are prohibited))")))
      << r.stderr_text;
}

TEST_F(DatabaseTLS, VerifiedConnectionsServeAndBadCertificatesStopStartUp) {
  // The environment matters as much as the YAML here: without a tlsCA line, SSL_CERT_FILE decides
  // which authorities are accepted.
  struct Case {
    std::string name;
    std::string tls_lines;
    Env env;
    std::string fatal_cause;  // empty: serves
  };
  // The first one signed the private server's certificate; the second did not, so trusting it
  // alone must fail.
  const std::string ca = certs_->Path("ca.pem"), other = certs_->Path("other-ca.pem");
  for (const Case& c : {
           Case{"true with the CA file", "  tls: true\n  tlsCA: " + Quoted(ca) + "\n", {}, ""},
           Case{"quoted TRUE, any case", "  tls: \"TRUE\"\n  tlsCA: " + Quoted(ca) + "\n", {}, ""},
           // OpenSSL's default store is what SSL_CERT_FILE names: the system store of the test.
           Case{"true with the system store", "  tls: \"true\"\n", {{"SSL_CERT_FILE", ca}}, ""},
           Case{"true, the system store lacks the CA",
                "  tls: \"true\"\n",
                {{"SSL_CERT_FILE", other}},
                "TLS/SSL error: self-signed certificate in certificate chain"},
           Case{"true with another CA file",
                "  tls: true\n  tlsCA: " + Quoted(other) + "\n",
                {},
                "TLS/SSL error: self-signed certificate in certificate chain"},
           Case{"a CA file that does not exist", "  tls: true\n  tlsCA: /nonexistent/ca.pem\n", {}, "TLS/SSL error: "},
       }) {
    SCOPED_TRACE(c.name);
    int port = t::FreePort();
    auto r = RunServer(Yaml(port, c.tls_lines), port, c.env);
    // Serving is not enough for a checked connection: the warning about an unchecked certificate
    // must be absent too. The cases that fail give a cause instead, and for the missing file it is
    // only the common prefix.
    if (c.fatal_cause.empty()) {
      EXPECT_TRUE(r.serving) << r.stderr_text;
      EXPECT_FALSE(HasLine(r.stderr_text, std::string(kNotChecked))) << r.stderr_text;
      continue;
    }
    // An unexpected start ends the whole test here, so the cases after it do not run.
    ASSERT_FALSE(r.serving);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(r.stderr_text, Fatal(c.fatal_cause))) << r.stderr_text;
  }
}

TEST_F(DatabaseTLS, UnverifiedModesServeWithAWarning) {
  struct Case {
    std::string tls;
    std::string warning;
  };
  for (const Case& c : {
           Case{"skip-verify",
                "database.tls is \"skip-verify\": the connection is encrypted, but the "
                "server's certificate is not checked"},
           Case{"preferred",
                "database.tls is \"preferred\": the server's certificate is not checked, and "
                "the connection is plain text when the server offers no TLS"},
       }) {
    SCOPED_TRACE(c.tls);
    int port = t::FreePort();
    // An unrelated CA file changes nothing here, but is worth a warning of its own.
    auto r =
        RunServer(Yaml(port, "  tls: " + c.tls + "\n  tlsCA: " + Quoted(certs_->Path("other-ca.pem")) + "\n"), port);
    EXPECT_TRUE(r.serving) << r.stderr_text;
    // Compared as a complete line with its time stamp, so extra words on either side of the
    // warning would fail.
    EXPECT_TRUE(HasMessage(r.stderr_text, c.warning)) << r.stderr_text;
    EXPECT_TRUE(HasMessage(r.stderr_text, "database.tlsCA is used only with database.tls \"true\"")) << r.stderr_text;
  }
}

TEST_F(DatabaseTLS, AnUnknownModeStopsStartUp) {
  int port = t::FreePort();
  // The value is quoted so that YAML cannot read it as a boolean. The expected message has no
  // address in it, unlike those made by Fatal.
  auto r = RunServer(Yaml(port, "  tls: \"yes\"\n"), port);
  ASSERT_FALSE(r.serving);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.stderr_text,
                      "初始化数据库失败: 连接数据库失败: database.tls: unknown value \"yes\" (want \"false\", "
                      "\"true\", \"skip-verify\" or \"preferred\")\n"))
      << r.stderr_text;
}

// Against the shared plain server: "preferred" falls back, "skip-verify" insists on TLS.
TEST_F(DatabaseTLS, APlainServerServesPreferredButNotSkipVerify) {
  t::TestDatabase plain("tls_plain");
  int port = t::FreePort();
  // The database section is not rebuilt here; the TLS line is slipped in after a line of the base
  // configuration. That line must match exactly, for otherwise nothing is replaced and the mode is
  // never set.
  auto yaml = [&](const std::string& mode) {
    std::string base = t::ServerProcess::ConfigYaml(port, plain.Name(), kIdleRedisDb);
    return std::regex_replace(base, std::regex("  maxOpenConns: 50\n"), "  maxOpenConns: 50\n  tls: " + mode + "\n");
  };
  auto preferred = RunServer(yaml("preferred"), port);
  EXPECT_TRUE(preferred.serving) << preferred.stderr_text;

  // The port can be used again because RunServer stopped the first server before returning. The
  // user is registered only once in this database, since this second run must not get as far as
  // serving.
  auto skip = RunServer(yaml("skip-verify"), port);
  ASSERT_FALSE(skip.serving);
  EXPECT_EQ(skip.status, 1);
  EXPECT_TRUE(HasLine(skip.stderr_text, "初始化数据库失败: 连接数据库失败: dial tcp " + t::Env("ORVEX_TEST_DB_HOST") +
                                            ":" + t::Env("ORVEX_TEST_DB_PORT") +
                                            ": TLS/SSL error: SSL is required, but the server does not support it\n"))
      << skip.stderr_text;
}

// The private server restarted with a certificate for another host name.
TEST_F(DatabaseTLS, WrongHostNameStopsStartUpButNotSkipVerify) {
  // New arguments take effect at a start, hence stop, set, start. The server keeps this
  // certificate afterwards, so a test that needs the right one must not run after this. By default
  // tests run in the order they are defined, and this is the suite's last.
  db_->Stop();
  db_->SetServerArgs(ServerArgs("wronghost"));
  ASSERT_TRUE(db_->Start()) << db_->LastError();
  int port = t::FreePort();
  // The authority is the right one, so the chain is accepted and only the host name is left to
  // fail.
  auto r = RunServer(Yaml(port, "  tls: true\n  tlsCA: " + Quoted(certs_->Path("ca.pem")) + "\n"), port);
  ASSERT_FALSE(r.serving);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLine(r.stderr_text, Fatal("TLS/SSL error: Validation of SSL server certificate failed: the "
                                           "certificate does not name the host \"127.0.0.1\"\n")))
      << r.stderr_text;

  // The same certificate is accepted once checking is off, which shows that the name was the sole
  // obstacle. The refused server has exited, so its port is free.
  auto skip = RunServer(Yaml(port, "  tls: skip-verify\n"), port);
  EXPECT_TRUE(skip.serving) << skip.stderr_text;
}

// The server against a Redis reached by `redis_lines`, with the limiter at 3 requests a minute.
std::string LimitedYaml(int port, const std::string& db_name, const std::string& redis_lines) {
  // The redis section is replaced whole, so the database number in use is the one in the given
  // lines and not the 0 passed here.
  return t::ServerProcess::ConfigYaml(
      port, db_name, 0, {{"redis", redis_lines}, {"rateLimit", "  enabled: true\n  requests: 3\n  window: 60\n"}});
}

// The extra lines come last in the section and bring their own indent and newline. An empty string
// leaves the connection plain.
std::string RedisLines(int redis_port, const std::string& extra, int db = 0) {
  return "  host: 127.0.0.1\n  port: " + std::to_string(redis_port) +
         "\n  password: \"\"\n  db: " + std::to_string(db) + "\n  poolSize: 0\n" + extra;
}

// Five requests from one address under a limit of 3: the limiter's script ran on the Redis under
// test for each (the per-thread pipelined connections), after the start-up PING (a pooled one).
void ExpectLimited(int port) {
  // Needs a counter that starts from nothing, as requests counted earlier from this address would
  // bring the first 429 forward.
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(t::Http(port, "GET", "/health").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429, 429}));
}

// The certificates, one TLS-only Redis and one plain database are shared by the suite. The tests
// share the Redis data as well, so it is emptied between them.
class RedisTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!t::HaveServices()) return;
    certs_ = new t::TestCerts();
    ASSERT_TRUE(certs_->Ok()) << "scripts/certs.sh failed";
    // Started from files that the certificates object owns, so it is created after that object and
    // deleted before it.
    redis_ = new t::PrivateRedis(
        t::PrivateRedis::TLSFiles{certs_->Path("server.pem"), certs_->Path("server.key"), certs_->Path("ca.pem")});
    ASSERT_TRUE(redis_->Ok());
    db_ = new t::TestDatabase("tls_redis");
  }
  static void TearDownTestSuite() {
    delete db_;
    delete redis_;
    delete certs_;
    db_ = nullptr;
    redis_ = nullptr;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    // The limiter's key is the client address, which is the same in every test, so counts left by
    // one would use up the next one's limit.
    redis_->Cli("FLUSHALL");
  }
  // The start of the fatal line for Redis. Callers add the cause, ending it with a newline where
  // the rest of the line must match exactly.
  static std::string Fatal(const std::string& cause) { return "初始化Redis失败: Redis连接失败: " + cause; }

  static t::TestCerts* certs_;
  static t::PrivateRedis* redis_;
  static t::TestDatabase* db_;
};

t::TestCerts* RedisTLS::certs_ = nullptr;
t::PrivateRedis* RedisTLS::redis_ = nullptr;
t::TestDatabase* RedisTLS::db_ = nullptr;

TEST_F(RedisTLS, LimitedRequestsPassOverVerifiedTLS) {
  struct Case {
    std::string name;
    std::string tls_lines;
    Env env;
  };
  const std::string ca = certs_->Path("ca.pem");
  for (const Case& c : {
           Case{"the CA file", "  tls: true\n  tlsCA: " + Quoted(ca) + "\n", {}},
           Case{"the system store", "  tls: \"true\"\n", {{"SSL_CERT_FILE", ca}}},
       }) {
    SCOPED_TRACE(c.name);
    // SetUp empties Redis once per test, not per case. Without this the second case would begin at
    // a count of 3 and get 429 at once.
    redis_->Cli("FLUSHALL");
    int port = t::FreePort();
    t::ServerProcess server;
    ASSERT_TRUE(server.Start(LimitedYaml(port, db_->Name(), RedisLines(redis_->Port(), c.tls_lines)), {"-env", "dev"},
                             c.env, port))
        << server.Stderr();
    ExpectLimited(port);
    // Five requests were sent but the counter stands at 3, so the refused ones do not raise it. It
    // also shows that the count was kept in this Redis.
    EXPECT_EQ(redis_->Cli("GET rate_limit:127.0.0.1"), "3\n");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_FALSE(HasLine(server.Stderr(), std::string(kNotChecked))) << server.Stderr();
  }
}

TEST_F(RedisTLS, SkipVerifyServesWithAWarning) {
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(LimitedYaml(port, db_->Name(), RedisLines(redis_->Port(), "  tls: skip-verify\n")),
                           {"-env", "dev"}, {}, port))
      << server.Stderr();
  ExpectLimited(port);
  EXPECT_EQ(server.Stop(), 0);
  // The server has been stopped by now, so its output is complete when the warning is looked for.
  EXPECT_TRUE(HasMessage(server.Stderr(),
                         "redis.tls is \"skip-verify\": the connection is encrypted, but the server's "
                         "certificate is not checked"))
      << server.Stderr();
}

TEST_F(RedisTLS, BadSettingsStopStartUp) {
  // The shared Redis keeps its port for the whole suite, so the address can be built once for all
  // the expected messages.
  const std::string addr = "127.0.0.1:" + std::to_string(redis_->Port());
  struct Case {
    std::string name;
    std::string tls_lines;
    Env env;
    std::string fatal;
  };
  // Messages ending in a newline are checked to the end of the line. For the missing CA file and
  // for plain text only the beginning is fixed, and the rest may be anything.
  for (const Case& c : {
           Case{"an unrelated CA file",
                "  tls: true\n  tlsCA: " + Quoted(certs_->Path("other-ca.pem")) + "\n",
                {},
                Fatal("redis: dial tcp " + addr +
                      ": tls: certificate verify failed: self-signed certificate in certificate chain\n")},
           Case{"a system store without the CA",
                "  tls: true\n",
                {{"SSL_CERT_FILE", certs_->Path("other-ca.pem")}},
                Fatal("redis: dial tcp " + addr +
                      ": tls: certificate verify failed: self-signed certificate in certificate chain\n")},
           Case{"a CA file that does not exist",
                "  tls: true\n  tlsCA: /nonexistent/ca.pem\n",
                {},
                Fatal("redis: tls: CA file /nonexistent/ca.pem: ")},
           Case{"preferred",
                "  tls: preferred\n",
                {},
                Fatal("redis.tls: \"preferred\" is not possible with Redis, which never offers TLS on a plain port: "
                      "use \"true\", \"skip-verify\" or \"false\"\n")},
           Case{"an unknown mode",
                "  tls: \"on\"\n",
                {},
                Fatal("redis.tls: unknown value \"on\" (want \"false\", \"true\", \"skip-verify\" or "
                      "\"preferred\")\n")},
           Case{"plain text to the TLS port", "", {}, Fatal("redis: ")},
       }) {
    SCOPED_TRACE(c.name);
    int port = t::FreePort();
    t::ServerProcess server;
    // These are EXPECT checks, so one case that goes wrong does not keep the others from running.
    EXPECT_FALSE(server.Start(LimitedYaml(port, db_->Name(), RedisLines(redis_->Port(), c.tls_lines)), {"-env", "dev"},
                              c.env, port));
    EXPECT_EQ(server.Wait(30s), 1);
    EXPECT_TRUE(HasLine(server.Stderr(), c.fatal)) << server.Stderr();
  }
}

// An ACL user allowed only what the server sends: AUTH with the user name, SELECT, PING, the
// limiter's script by EVALSHA and EVAL, and the commands the script calls, on its keys alone.
TEST(RedisACL, AUserWithOnlyTheCommandsInUse) {
  // A plain TEST has no fixture, so the check for the services stands in the body.
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  // Redis applies the rules from left to right, so -@all has to come before the commands that are
  // added back. Likewise resetkeys clears the key patterns before the single one for the limiter
  // is granted.
  ASSERT_EQ(redis.Cli("ACL SETUSER orvex on '>pw-acl' resetkeys '~rate_limit:*' resetchannels -@all +auth +select "
                      "+ping +evalsha +eval +get +set +ttl +expire +incrby"),
            "OK\n");
  t::TestDatabase db("tls_acl");
  // Written out here because RedisLines has no user name and an empty password. Database 2 is not
  // the default one, so the connection needs SELECT, and the counter must be read from there too.
  auto lines = [&](const std::string& password) {
    return "  host: 127.0.0.1\n  port: " + std::to_string(redis.Port()) +
           "\n  username: orvex\n  password: " + Quoted(password) + "\n  db: 2\n  poolSize: 0\n";
  };
  // Both servers use this port in turn. The first is stopped, and its object destroyed at the end
  // of the block, before the second starts.
  int port = t::FreePort();
  {
    t::ServerProcess server;
    ASSERT_TRUE(server.Start(LimitedYaml(port, db.Name(), lines("pw-acl")), {"-env", "dev"}, {}, port))
        << server.Stderr();
    ExpectLimited(port);
    // Reads database 2, where the configured connection put the counter; without the -n option the
    // command would look in database 0.
    EXPECT_EQ(redis.Cli("-n 2 GET rate_limit:127.0.0.1"), "3\n");
    EXPECT_EQ(server.Stop(), 0);
  }
  // Only the password differs from the run that worked, so the failure is down to the login. The
  // expected line ends with the reply of Redis itself, passed on unchanged.
  t::ServerProcess wrong;
  EXPECT_FALSE(wrong.Start(LimitedYaml(port, db.Name(), lines("not-the-password")), {"-env", "dev"}, {}, port));
  EXPECT_EQ(wrong.Wait(30s), 1);
  EXPECT_TRUE(
      HasLine(wrong.Stderr(),
              "初始化Redis失败: Redis连接失败: WRONGPASS invalid username-password pair or user is disabled.\n"))
      << wrong.Stderr();
}

}  // namespace
