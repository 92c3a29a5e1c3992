/*
 * Exercises configuration loading from end to end: finding the file, overlaying ORVEX_ variables
 * and secret files, decoding into the record, and the start-up warnings. The LoadConfigTest tests
 * write YAML into a scratch directory, set variables and call Load, which runs LoadConfig with
 * stderr captured; they then compare fields, messages or warnings. Working directory, environment
 * and process-wide record are shared by the whole process, so the fixture sets them up before a
 * test and clears them afterwards. ShippedConfigTest reuses that fixture on the real files in the
 * source tree. The plain TEST cases build a Config by hand and touch no file, apart from
 * ShippedFiles, which parses the shipped YAML directly.
 */
#include "pkg/config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/confload/confload.hpp"

namespace orvex::config {
namespace {

namespace fs = std::filesystem;

// Value forms are mixed: server.port is a YAML number that lands in a text field, and allowHeaders
// is one comma-separated text that becomes a list, while the comma in charset stays because that
// field is text. Two warning tests cut or replace exact pieces of this text by length, so a change
// of spacing or spelling here must be followed there.
const char* kFullYaml = R"(server:
  port: 8080
  mode: debug
  host: 127.0.0.1
  trustedProxies: [10.0.0.0/8, 192.0.2.1]
  maxConnsPerClient: 64
database:
  host: 127.0.0.1
  port: 3306
  username: orvex
  password: "p@ss:word"
  dbname: orvex
  charset: utf8mb4,utf8
  parseTime: true
  loc: Asia%2FShanghai
  maxIdleConns: 10
  maxOpenConns: 100
redis:
  host: localhost
  port: 6379
  password: secret
  db: 2
  poolSize: 7
  cluster: true
  addrs: [10.0.0.1:7000, "10.0.0.2:7000"]
jwt:
  secret: s3cret
  expireHours: 24
rateLimit:
  enabled: true
  requests: 100
  window: 60
cors:
  allowOrigins: [http://localhost:3000]
  allowMethods: [GET, POST]
  allowHeaders: Origin,Content-Type
log:
  level: info
  format: json
  output: stdout
admin:
  addr: 127.0.0.1:9464
)";

// Runs the test in a scratch directory tree: <root>/a/b/c is the working directory, so the
// three search directories all lie inside the scratch tree.
class LoadConfigTest : public ::testing::Test {
 protected:
  // The working directory sits three levels below the root because the loader also looks in
  // ../config and ../../config; at a smaller depth those would fall outside the scratch tree and
  // could pick up foreign files.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    // The path is made canonical because tests compare it with the absolute paths the loader
    // reports; a temporary directory reached through a symbolic link would otherwise differ in
    // text.
    root_ = fs::canonical(::mkdtemp(tmpl.data())).string();
    work_ = root_ + "/a/b/c";
    fs::create_directories(work_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    // The record outlives a test within one process, so it is cleared here; the failure tests rely
    // on nullptr meaning that their own load set nothing.
    SetCurrentForTesting(nullptr);
  }
  // The old working directory comes back before the tree is deleted; otherwise the process would
  // stand in a removed directory and the next SetUp could not read its current path. Unsetting a
  // variable that a test has already unset, or that was listed twice, does no harm.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    for (const auto& n : set_env_) ::unsetenv(n.c_str());
    SetCurrentForTesting(nullptr);
  }
  // Resolves `rel` against work_, not against the current directory, and creates missing parents.
  // An existing file is replaced, and the temporary stream closes at the end of its statement, so
  // a Load that follows reads the complete text.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(work_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Use this instead of a bare setenv: the name is remembered for TearDown, so the variable can't
  // leak into later tests. An empty value is still set, which is a case of its own for the loader.
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_env_.push_back(name);
  }
  // LoadConfig with the application log captured.
  errors::Result<const Config*> Load(std::string_view env, std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = LoadConfig(env);
    // The capture must end before returning, whether the load succeeded or failed, because
    // googletest allows one stderr capture at a time and the next Load starts another.
    std::string out = ::testing::internal::GetCapturedStderr();
    if (log) *log = out;
    return r;
  }

  std::string root_, work_;
  fs::path old_cwd_;
  // Names that SetEnv has set, in order and possibly repeated; TearDown unsets them.
  std::vector<std::string> set_env_;
};

// Loads with an empty environment name, which selects dev and so finds config/dev.yaml. The
// transport settings are absent from this YAML and have their own test, DecodesTransportSettings.
TEST_F(LoadConfigTest, DecodesEveryField) {
  Write("config/dev.yaml", kFullYaml);
  std::string log;
  auto r = Load("", &log);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Config& c = **r;
  // The result points at the process-wide record itself, not at a copy, so pointers are compared
  // here and not contents.
  EXPECT_EQ(Current(), *r);
  EXPECT_EQ(c.Server.Port, "8080");
  EXPECT_EQ(c.Server.Mode, "debug");
  EXPECT_EQ(c.Server.Host, "127.0.0.1");
  EXPECT_EQ(c.Server.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_EQ(c.Server.MaxConnsPerClient, 64);
  EXPECT_EQ(c.Admin.Addr, "127.0.0.1:9464");
  EXPECT_EQ(c.GetListenAddr(), "127.0.0.1:8080");
  EXPECT_EQ(c.Database.Host, "127.0.0.1");
  EXPECT_EQ(c.Database.Port, 3306);
  EXPECT_EQ(c.Database.Username, "orvex");
  EXPECT_EQ(c.Database.Password, "p@ss:word");
  EXPECT_EQ(c.Database.DBName, "orvex");
  // The comma does not split this value since the target is text; the same kind of text in
  // allowHeaders below becomes two entries because its target is a list.
  EXPECT_EQ(c.Database.Charset, "utf8mb4,utf8");
  EXPECT_TRUE(c.Database.ParseTime);
  EXPECT_EQ(c.Database.Loc, "Asia%2FShanghai");
  EXPECT_EQ(c.Database.MaxIdleConns, 10);
  EXPECT_EQ(c.Database.MaxOpenConns, 100);
  EXPECT_EQ(c.Redis.Host, "localhost");
  EXPECT_EQ(c.Redis.Port, 6379);
  EXPECT_EQ(c.Redis.Password, "secret");
  EXPECT_EQ(c.Redis.DB, 2);
  EXPECT_EQ(c.Redis.PoolSize, 7);
  EXPECT_TRUE(c.Redis.Cluster);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000"}));
  EXPECT_EQ(c.JWT.Secret, "s3cret");
  EXPECT_EQ(c.JWT.ExpireHours, 24);
  EXPECT_TRUE(c.RateLimit.Enabled);
  EXPECT_EQ(c.RateLimit.Requests, 100);
  EXPECT_EQ(c.RateLimit.Window, 60);
  EXPECT_EQ(c.CORS.AllowOrigins, std::vector<std::string>{"http://localhost:3000"});
  EXPECT_EQ(c.CORS.AllowMethods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(c.CORS.AllowHeaders, (std::vector<std::string>{"Origin", "Content-Type"}));
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.Admin.Addr, "127.0.0.1:9464");
  // Nothing is escaped or decoded on the way into the DSN: the password keeps its "@" and ":", and
  // loc keeps "%2F" as written in the file.
  EXPECT_EQ(c.GetDSN(),
            "orvex:p@ss:word@tcp(127.0.0.1:3306)/orvex?charset=utf8mb4,utf8&parseTime=true&loc=Asia%2FShanghai");
  EXPECT_EQ(c.GetRedisAddr(), "localhost:6379");

  // One application-log line with the absolute path: "YYYY/MM/DD hh:mm:ss 已加载配置文件: ...".
  const std::string tail = " 已加载配置文件: " + work_ + "/config/dev.yaml\n";
  // The time stamp takes 19 bytes: 10 for the date, 1 space and 8 for the time. The tail starts at
  // its own leading space. This must be an ASSERT, as substr(19) and the index checks below need a
  // log at least that long.
  ASSERT_EQ(log.size(), 19 + tail.size()) << log;
  EXPECT_EQ(log.substr(19), tail);
  // Offset 4 is the slash after the year, and offset 13 the colon after the hour (10 date bytes, a
  // space, two hour digits).
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[13], ':');
}

// The files are written from the farthest directory to the nearest. With ports 3 and 2 present the
// nearer ../config wins with 2; once the working directory's own config holds a file, the next
// load gives 1. The names also vary: one has no extension at all.
TEST_F(LoadConfigTest, SearchesParentDirectoriesAndPrefersEarlierOnes) {
  Write("../../config/stage.yaml", "server:\n  port: 3\n");
  Write("../config/stage", "server:\n  port: 2\n");
  auto r = Load("stage");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Server.Port, "2");
  Write("config/stage.json", "server:\n  port: 1\n");  // YAML content whatever the extension
  EXPECT_EQ((*Load("stage"))->Server.Port, "1");
}

// An empty file is a valid configuration and not an error. The DSN and Redis address still keep
// their fixed punctuation around zero values, so a port that is absent prints as 0.
TEST_F(LoadConfigTest, EmptyFileGivesZeroRecord) {
  Write("config/dev.yaml", "");
  auto r = Load("dev");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Server.Port, "");
  EXPECT_EQ((*r)->Database.Port, 0);
  EXPECT_FALSE((*r)->RateLimit.Enabled);
  EXPECT_TRUE((*r)->CORS.AllowOrigins.empty());
  EXPECT_EQ((*r)->GetDSN(), ":@tcp(:0)/?charset=&parseTime=false&loc=");
  EXPECT_EQ((*r)->GetRedisAddr(), ":0");
}

TEST_F(LoadConfigTest, EnvironmentOverrides) {
  Write("config/dev.yaml", kFullYaml);
  SetEnv("ORVEX_SERVER.PORT", "9090");
  SetEnv("ORVEX_SERVER.MODE", "");  // empty: the file's value stays
  // Integer fields accept hexadecimal text: 0x18EB is 4096 + 2048 + 224 + 11 = 6379.
  SetEnv("ORVEX_REDIS.PORT", "0x18EB");
  SetEnv("ORVEX_CORS.ALLOWORIGINS", "http://a.test,http://b.test");
  // A variable named after a section replaces the whole section with a text, so the keys below it
  // vanish and the Database fields checked later are zero values. Other sections, such as redis,
  // are untouched.
  SetEnv("ORVEX_DATABASE", "off");
  // The file has no log.extra, so this variable is passed over; it neither adds a key nor fails
  // the load.
  SetEnv("ORVEX_LOG.EXTRA", "ignored");
  auto r = Load("dev");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Config& c = **r;
  EXPECT_EQ(c.Server.Port, "9090");
  EXPECT_EQ(c.Server.Mode, "debug");
  EXPECT_EQ(c.Redis.Port, 6379);
  EXPECT_EQ(c.CORS.AllowOrigins, (std::vector<std::string>{"http://a.test", "http://b.test"}));
  EXPECT_EQ(c.Database.Host, "");
  EXPECT_EQ(c.Database.Port, 0);
  EXPECT_FALSE(c.Database.ParseTime);
  EXPECT_EQ(c.Redis.Host, "localhost");
}

// Underscore names work like dotted ones, and when both are set for one key the dotted form
// decides, whatever order they were set in: requests is 8 here, not 7.
TEST_F(LoadConfigTest, UnderscoreVariableNames) {
  Write("config/dev.yaml", kFullYaml);
  SetEnv("ORVEX_JWT_SECRET", "underscore");
  SetEnv("ORVEX_RATELIMIT_REQUESTS", "7");
  SetEnv("ORVEX_RATELIMIT.REQUESTS", "8");  // the dotted form wins
  SetEnv("ORVEX_SERVER_TRUSTEDPROXIES", "10.1.0.0/16,192.0.2.7");
  SetEnv("ORVEX_SERVER_HOST", "::1");
  // "yes" is not accepted as a boolean when it comes from a variable. One such value fails the
  // load as a whole, and the error names the key in its documented spelling.
  SetEnv("ORVEX_DATABASE_PARSETIME", "yes");
  auto bad = Load("dev");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("'database.parseTime' expected a boolean"), std::string::npos)
      << bad.error().Message();
  ::unsetenv("ORVEX_DATABASE_PARSETIME");
  // The environment is read afresh by each load, so removing the bad variable is enough for this
  // one to succeed with the same file.
  auto r = Load("dev");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->JWT.Secret, "underscore");
  EXPECT_EQ((*r)->RateLimit.Requests, 8);
  EXPECT_EQ((*r)->Server.TrustedProxies, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.7"}));
  // The colons in ::1 would run into the port separator, hence the brackets: "::1" and "8080" give
  // "[::1]:8080".
  EXPECT_EQ((*r)->GetListenAddr(), "[::1]:8080");
}

TEST_F(LoadConfigTest, SecurityKeysAndSecretsFromFiles) {
  Write("config/dev.yaml",
        "jwt:\n  secret: in-file\n  previousSecrets: [a, b]\nauth:\n  strict: true\nlog:\n  audit: true\n"
        "database:\n  password: \"\"\nredis:\n  password: \"\"\n");
  auto r = Load("dev");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->JWT.PreviousSecrets, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*r)->Auth.Strict);
  EXPECT_TRUE((*r)->Log.Audit);

  const std::string dir = fs::current_path().string();
  // The files differ in their line ends: the trailing newline here must not become part of the
  // secret, the next file gives one list entry per line, and the last has no newline at all.
  std::ofstream(dir + "/jwt") << "from-file\n";
  std::ofstream(dir + "/old") << "old-1\nold-2\n";
  std::ofstream(dir + "/db") << "db-pass";
  SetEnv("ORVEX_JWT_SECRET_FILE", dir + "/jwt");
  SetEnv("ORVEX_JWT_PREVIOUSSECRETS_FILE", dir + "/old");
  SetEnv("ORVEX_DATABASE_PASSWORD_FILE", dir + "/db");
  // This file is never created. A secret file that can't be read fails the whole load, although
  // the other three are fine, rather than leaving the password empty.
  SetEnv("ORVEX_REDIS_PASSWORD_FILE", dir + "/missing");
  auto bad = Load("dev");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "读取密钥文件失败: ORVEX_REDIS_PASSWORD_FILE: open " + dir + "/missing: No such file or directory");
  ::unsetenv("ORVEX_REDIS_PASSWORD_FILE");
  r = Load("dev");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The secret file takes precedence over the value in the YAML: "from-file" replaces "in-file",
  // and the list old-1, old-2 replaces a, b instead of being appended to it.
  EXPECT_EQ((*r)->JWT.Secret, "from-file");
  EXPECT_EQ((*r)->JWT.PreviousSecrets, (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ((*r)->Database.Password, "db-pass");
  EXPECT_EQ((*r)->Redis.Password, "");
  // Every secret key is one the record reads.
  for (const auto& k : SecretKeys())
    EXPECT_NE(std::find(KnownKeys().begin(), KnownKeys().end(), k), KnownKeys().end()) << k;
}

TEST_F(LoadConfigTest, VariableForAKeyMissingFromTheFileHasNoEffect) {
  // The two keys differ in presence: server.port is not written at all, while jwt.secret is
  // written with no value. Presence in the file decides whether a variable applies, not whether
  // there is a value.
  Write("config/dev.yaml", "server:\n  mode: release\njwt:\n  secret:\n");
  SetEnv("ORVEX_SERVER.PORT", "9090");
  SetEnv("ORVEX_JWT.SECRET", "from-env");  // null in the file: present, so reachable
  auto r = Load("dev");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Server.Port, "");
  EXPECT_EQ((*r)->JWT.Secret, "from-env");
}

// An empty variable leaves the file's address in force, so "off" is the word that turns the
// operations listener off, in the file or in the variable.
TEST_F(LoadConfigTest, AdminAddrOffTurnsTheListenerOff) {
  Write("config/dev.yaml", "admin:\n  addr: off\n");
  EXPECT_EQ((*Load("dev"))->Admin.Addr, "");
  Write("config/dev.yaml", "admin:\n  addr: 127.0.0.1:9464\n");
  SetEnv("ORVEX_ADMIN_ADDR", "");
  EXPECT_EQ((*Load("dev"))->Admin.Addr, "127.0.0.1:9464");
  SetEnv("ORVEX_ADMIN_ADDR", "Off");
  EXPECT_EQ((*Load("dev"))->Admin.Addr, "");
}

// Variables that override nothing warn with the nearest key: a misspelled name, or the name of a
// key the file lacks (only keys present in the file are overridden).
TEST_F(LoadConfigTest, WarningsNameVariablesThatOverrideNothing) {
  std::string file = kFullYaml;
  // Takes out the key so that its variable has nothing to override. The 19 characters end just
  // before the newline, which remains as a blank line that YAML ignores.
  file.erase(file.find("  maxOpenConns: 100\n"), 19);
  Write("config/dev.yaml", file);
  SetEnv("ORVEX_JWT_SECRT", "from-env");
  SetEnv("ORVEX_RATE_LIMIT_REQUESTS", "5");
  SetEnv("ORVEX_DATABASE_MAX_OPEN_CONNS", "1");
  SetEnv("ORVEX_DATABASE_MAXOPENCONNS", "2");
  SetEnv("ORVEX_SERVER_PROT", "");  // empty: overrides nothing whatever its name
  auto r = Load("dev");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The file lacks the key, so neither spelling of the variable supplies a value, not even the
  // correct ORVEX_DATABASE_MAXOPENCONNS with its 2.
  EXPECT_EQ((*r)->Database.MaxOpenConns, 0);
  // Warnings about variables come sorted by the bytes of their names, not in the order they were
  // set. MAXOPENCONNS precedes MAX_OPEN_CONNS because "O" (0x4F) sorts before "_" (0x5F).
  EXPECT_EQ(StartupWarnings(**r),
            (std::vector<std::string>{
                "ORVEX_DATABASE_MAXOPENCONNS is ignored: the file has no key database.maxOpenConns (only keys in "
                "the file can be overridden)",
                "unknown variable ORVEX_DATABASE_MAX_OPEN_CONNS (did you mean database.maxOpenConns?)",
                "unknown variable ORVEX_JWT_SECRT (did you mean jwt.secret?)",
                "unknown variable ORVEX_RATE_LIMIT_REQUESTS (did you mean rateLimit.requests?)",
            }));
}

// Covers a failure at each stage: broken YAML, a top level that is a list instead of a map, and
// values that don't decode. Just the start of the message is compared, which leaves the parser's
// own wording free.
TEST_F(LoadConfigTest, FailuresLeaveTheRecordUnset) {
  struct Case {
    std::string file, env_name, env_value, message_prefix;
  };
  const Case cases[] = {
      {"server: [1\n", "", "", "读取配置文件失败: While parsing config: line "},
      {"- a\n", "", "", "读取配置文件失败: While parsing config: "},
      {"database:\n  parseTime: true\n", "ORVEX_DATABASE.PARSETIME", "yes",
       "解析配置文件失败: decoding failed due to the following error(s):\n\n'database.parseTime' expected a "
       "boolean: cannot parse \"yes\": invalid syntax"},
      {"redis:\n  port: 6379\n  db: 1\n", "ORVEX_REDIS.PORT", "63_79x",
       "解析配置文件失败: decoding failed due to the following error(s):\n\n'redis.port' "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write("config/dev.yaml", c.file);
    // Variables stay set for the cases that follow. That works because ORVEX_DATABASE.PARSETIME
    // from the third case names a key that the fourth file lacks, so it has no effect there.
    if (!c.env_name.empty()) SetEnv(c.env_name, c.env_value);
    std::string log;
    auto r = Load("dev", &log);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(c.message_prefix)) << r.error().Message();
    // The "loaded" line belongs to success alone, so a failed load must write nothing to the log.
    EXPECT_EQ(log, "");
    EXPECT_EQ(Current(), nullptr);
  }
}

// The message lists the directories in search order, nearest first, as absolute paths; a new
// search directory or a different order changes this text.
TEST_F(LoadConfigTest, NotFoundListsTheThreeDirectories) {
  auto r = Load("prod");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "读取配置文件失败: Config File \"prod\" Not Found in \"[" + work_ + "/config " +
                                     root_ + "/a/b/config " + root_ + "/a/config]\"");
  EXPECT_EQ(Current(), nullptr);
}

// Finds the source tree through ORVEX_SOURCE_DIR and falls back to the path built in at compile
// time when the variable is unset or empty. The pointer is tested before it is read, since getenv
// returns nullptr for an unset name.
std::string SourceDir() {
  const char* d = std::getenv("ORVEX_SOURCE_DIR");
  return d && *d ? d : ORVEX_SOURCE_DIR_DEFAULT;
}

// Every key is present in each shipped file, even when empty, so that its environment
// variable can reach it.
TEST(ShippedFiles, EveryKeyPresent) {
  // Spelled in lower case, as the overlay stores keys. A key added to the shipped files must be
  // added here too, since the total is compared below.
  const char* keys[] = {"server.port",
                        "server.mode",
                        "server.host",
                        "server.trustedproxies",
                        "server.shutdowntimeout",
                        "server.draindelay",
                        "server.maxconnsperclient",
                        "database.host",
                        "database.port",
                        "database.username",
                        "database.password",
                        "database.dbname",
                        "database.charset",
                        "database.parsetime",
                        "database.loc",
                        "database.maxidleconns",
                        "database.maxopenconns",
                        "database.tls",
                        "database.tlsca",
                        "database.addrs",
                        "database.causalreads",
                        "redis.host",
                        "redis.port",
                        "redis.password",
                        "redis.db",
                        "redis.poolsize",
                        "redis.cluster",
                        "redis.addrs",
                        "redis.username",
                        "redis.tls",
                        "redis.tlsca",
                        "jwt.secret",
                        "jwt.expirehours",
                        "ratelimit.enabled",
                        "ratelimit.requests",
                        "ratelimit.window",
                        "cors.alloworigins",
                        "cors.allowmethods",
                        "cors.allowheaders",
                        "log.level",
                        "log.format",
                        "log.output",
                        "admin.addr"};
  // The security settings: in stage and prod only, dev.yaml stays as documented.
  const char* security[] = {"jwt.previoussecrets", "auth.strict",          "log.audit",
                            "auth.revocation",     "auth.maxfailedlogins", "auth.lockoutseconds"};
  for (const char* env : {"dev", "stage", "prod"}) {
    SCOPED_TRACE(env);
    const bool secured = std::string_view(env) != "dev";
    auto text = confload::ReadFile(SourceDir() + "/config/" + env + ".yaml");
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto tree = confload::ParseYAML(*text);
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    // The lookup answers nullopt for every name, so no variable of the machine running the test
    // can change the result; the settings reflect the file alone.
    auto settings = confload::Overlay(*tree, "ORVEX", [](const std::string&) { return std::nullopt; });
    for (const char* k : keys) EXPECT_EQ(settings.count(k), 1u) << k;
    for (const char* k : security) EXPECT_EQ(settings.count(k), secured ? 1u : 0u) << k;
    // The equal total rules out keys beyond the lists: 43 for dev and 43 + 6 = 49 for stage and
    // prod. Together with the counts above, it makes the match exact.
    EXPECT_EQ(settings.size(), std::size(keys) + (secured ? std::size(security) : 0));
  }
}

// Gives the shipped-file tests the same clean-up of environment, record and working directory
// under a suite name of their own.
class ShippedConfigTest : public LoadConfigTest {};

TEST_F(ShippedConfigTest, DevAndProd) {
  // Makes the source tree's config directory the first one searched. TearDown returns to the
  // directory saved in SetUp, not to the scratch one.
  fs::current_path(SourceDir());
  // This result is read again after prod and stage have loaded, so a record must stay valid when a
  // later load replaces the process-wide one.
  auto dev = Load("dev");
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_EQ((*dev)->Server.Mode, "debug");
  EXPECT_EQ((*dev)->Server.Port, "8080");
  EXPECT_EQ((*dev)->Admin.Addr, "127.0.0.1:9464");
  EXPECT_EQ((*dev)->GetDSN(), "orvex:orvex-local@tcp(127.0.0.1:23061)/orvex?charset=utf8mb4&parseTime=true&loc=Local");
  EXPECT_EQ((*dev)->GetRedisAddr(), "127.0.0.1:23791");
  EXPECT_FALSE((*dev)->JWT.Secret.empty());
  EXPECT_EQ((*dev)->CORS.AllowMethods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS"}));
  EXPECT_EQ((*dev)->CORS.AllowHeaders,
            (std::vector<std::string>{"Origin", "Content-Type", "Authorization", "X-Request-ID"}));

  auto prod = Load("prod");
  ASSERT_TRUE(prod.has_value()) << prod.error().Message();
  EXPECT_EQ((*prod)->Server.Mode, "release");
  EXPECT_EQ((*prod)->JWT.Secret, "");
  EXPECT_EQ((*prod)->Database.Password, "");
  EXPECT_EQ((*prod)->Redis.Password, "");
  // The shipped prod file holds jwt.secret as an empty value, which counts as present, so the
  // variable can supply it. It stays set for the later loads in this test and causes no warning
  // because the key exists.
  SetEnv("ORVEX_JWT.SECRET", "from-env");
  EXPECT_EQ((*Load("prod"))->JWT.Secret, "from-env");
  // Stage and prod turn the security settings on; dev has none of them.
  EXPECT_TRUE((*prod)->Auth.Strict && (*prod)->Log.Audit && (*prod)->JWT.PreviousSecrets.empty());
  EXPECT_FALSE((*dev)->Auth.Strict || (*dev)->Log.Audit);

  // Every key of the shipped files is read; only dev's debug router on every interface warns.
  EXPECT_EQ(StartupWarnings(**dev), (std::vector<std::string>{"the router runs in debug mode with the API listener on "
                                                              ":8080, not a loopback address: its debug routes are "
                                                              "open to the network"}));
  EXPECT_EQ((*dev)->Server.Host, "");
  EXPECT_TRUE((*dev)->Server.TrustedProxies.empty());
  auto stage = Load("stage");
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  // Balancers polling readiness get time to stop sending, except on a developer's machine.
  EXPECT_EQ((*dev)->Server.DrainDelay, 0);
  EXPECT_EQ((*stage)->Server.DrainDelay, 5);
  EXPECT_EQ((*prod)->Server.DrainDelay, 5);
  EXPECT_EQ(StartupWarnings(**stage), std::vector<std::string>{});
  EXPECT_TRUE((*stage)->Auth.Strict && (*stage)->Log.Audit);
  EXPECT_EQ(StartupWarnings(**Load("prod")), std::vector<std::string>{});

  // Revocation and throttling: off in dev as the original behaviour, on in stage and prod.
  EXPECT_FALSE((*dev)->Auth.Revocation);
  EXPECT_EQ((*dev)->Auth.MaxFailedLogins, 0);
  // The list copies the record pointers, so the temporary Result of the second load may end; what
  // it pointed to must live on.
  for (const Config* c : {*stage, *Load("prod")}) {
    EXPECT_TRUE(c->Auth.Revocation);
    EXPECT_EQ(c->Auth.MaxFailedLogins, 5);
    EXPECT_EQ(c->Auth.LockoutSeconds, 300);
  }
  // Values from variables arrive as text and are converted to the field's type: "10" becomes an
  // integer and "false" a boolean that overrides the file's true.
  SetEnv("ORVEX_AUTH_MAXFAILEDLOGINS", "10");
  SetEnv("ORVEX_AUTH_REVOCATION", "false");
  EXPECT_EQ((*Load("prod"))->Auth.MaxFailedLogins, 10);
  EXPECT_FALSE((*Load("prod"))->Auth.Revocation);
}

// An underscore in a key would make its underscore variable name ambiguous (ORVEX_A_B for
// a.b and for a_b).
TEST(KnownKeys, NoKeyContainsAnUnderscore) {
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(KnownKeys().empty());
  for (const auto& k : KnownKeys()) EXPECT_EQ(k.find('_'), std::string::npos) << k;
  for (const char* k : {"server.host", "server.trustedProxies", "admin.addr", "rateLimit.enabled"})
    EXPECT_NE(std::find(KnownKeys().begin(), KnownKeys().end(), k), KnownKeys().end()) << k;
}

// A baseline that causes no warning, so a test sees just the effect of its own change. The mode
// has to be set, because an empty one counts as debug and the empty host would then warn; the
// lifetime and the window must be above 0.
Config GoodConfig() {
  Config c;
  c.Server.Port = "8080";
  c.Server.Mode = "release";
  c.JWT.ExpireHours = 24;
  // Filled by position: enabled, requests, window. Reordering the fields of RateLimitConfig would
  // change the meaning without a compile error in some cases.
  c.RateLimit = {true, 100, 60};
  return c;
}

TEST(StartupWarnings, SettingsThatCantWorkAsMeant) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  };
  const std::string debug_api = "the router runs in debug mode with the API listener on ";
  const std::string debug_ops = "the router runs in debug mode with the operations listener on ";
  const std::string open = ", not a loopback address: its debug routes are open to the network";
  const Case cases[] = {
      {"sound", [](Config&) {}, {}},
      {"tokens born expired",
       [](Config& c) { c.JWT.ExpireHours = 0; },
       {"jwt.expireHours is 0: tokens would be born expired (set it above 0)"}},
      {"negative lifetime",
       [](Config& c) { c.JWT.ExpireHours = -3; },
       {"jwt.expireHours is -3: tokens would be born expired (set it above 0)"}},
      {"window 0",
       [](Config& c) { c.RateLimit.Window = 0; },
       {"rateLimit.window is 0 with the rate limit on: counters would never reset (set it above 0)"}},
      {"window 0, limiter off",
       [](Config& c) {
         // With the limiter off no counter exists that would need a reset, so the same window of 0
         // passes silently.
         c.RateLimit = {false, 100, 0};
       },
       {}},
      {"debug on every interface", [](Config& c) { c.Server.Mode = "debug"; }, {debug_api + ":8080" + open}},
      {"empty mode is the router's debug mode",
       [](Config& c) { c.Server.Mode = "", c.Server.Host = "0.0.0.0"; },
       {debug_api + "0.0.0.0:8080" + open}},
      {"debug on a public address",
       [](Config& c) { c.Server.Mode = "debug", c.Server.Host = "192.0.2.1"; },
       {debug_api + "192.0.2.1:8080" + open}},
      {"debug on loopback", [](Config& c) { c.Server.Mode = "debug", c.Server.Host = "127.0.0.1"; }, {}},
      {"debug on 127.0.0.2", [](Config& c) { c.Server.Mode = "debug", c.Server.Host = "127.0.0.2"; }, {}},
      {"debug on ::1", [](Config& c) { c.Server.Mode = "debug", c.Server.Host = "::1"; }, {}},
      {"debug on localhost", [](Config& c) { c.Server.Mode = "debug", c.Server.Host = "LocalHost"; }, {}},
      {"release on every interface", [](Config& c) { c.Server.Host = ""; }, {}},
      {"operations listener open",
       [](Config& c) { c.Server.Mode = "debug", c.Server.Host = "127.0.0.1", c.Admin.Addr = ":9464"; },
       {debug_ops + ":9464" + open}},
      {"operations listener public, API open too",
       [](Config& c) { c.Server.Mode = "debug", c.Admin.Addr = "0.0.0.0:9464"; },
       {debug_api + ":8080" + open, debug_ops + "0.0.0.0:9464" + open}},
      {"operations listener on loopback",
       [](Config& c) { c.Server.Mode = "debug", c.Server.Host = "localhost", c.Admin.Addr = "[::1]:9464"; },
       {}},
      {"operations listener in release mode", [](Config& c) { c.Admin.Addr = ":9464"; }, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = GoodConfig();
    tc.change(c);
    // The empty key list selects the overload that takes names from its caller, and env_names
    // stays empty, so neither a loaded file nor the real environment can add a warning.
    EXPECT_EQ(StartupWarnings(c, {}), tc.want);
  }
}

TEST(StartupWarnings, UnknownKeysWithTheNearestKnownOne) {
  // A hint appears when a known key is close enough: trustedproxy is three edits from
  // trustedproxies and gets one, jwt.expire lacks five letters and gets none. The bare section
  // names log and cors count as known.
  const std::vector<std::string> file_keys = {"server.port",
                                              "log",
                                              "ratelimit.enabeld",
                                              "server.hots",
                                              "ratelimits.window",
                                              "server.trustedproxy",
                                              "database.pasword",
                                              "metrics.port",
                                              "jwt.expire",
                                              "server.x\ny",
                                              "cors",
                                              "admin.addr",
                                              "server.port2",
                                              "redis.db2",
                                              "a"};
  // Warnings keep the order of the input keys. A known section is shown in its documented spelling
  // even if the rest is wrong (rateLimit.enabeld), whereas an unknown one stays as given. The
  // newline is written as %0A, which holds the warning on one line.
  EXPECT_EQ(StartupWarnings(GoodConfig(), file_keys),
            (std::vector<std::string>{
                "unknown key rateLimit.enabeld (did you mean rateLimit.enabled?)",
                "unknown key server.hots (did you mean server.host?)",
                "unknown key ratelimits.window (did you mean rateLimit.window?)",
                "unknown key server.trustedproxy (did you mean server.trustedProxies?)",
                "unknown key database.pasword (did you mean database.password?)",
                "unknown key metrics.port",
                "unknown key jwt.expire",
                "unknown key server.x%0Ay",
                "unknown key server.port2 (did you mean server.port?)",
                "unknown key redis.db2 (did you mean redis.db?)",
                "unknown key a",
            }));
}

TEST(StartupWarnings, VariablesByName) {
  const std::vector<std::string> file_keys = {"server.port", "jwt.secret", "admin.addr"};
  // Several names must stay silent: whole sections, _FILE variables of secret keys (even with
  // redis.password absent from the file), variables that other parts of the project use, and
  // APP_ENV, which lacks the prefix. ORVEX_SECRET_FILE does warn, as no key is called just
  // "secret".
  const std::vector<std::string> env_names = {"ORVEX_SERVER_PORT",
                                              "ORVEX_SERVER.PORT",
                                              "ORVEX_JWT.SECRET",
                                              "ORVEX_ADMIN_ADDR",
                                              "ORVEX_DATABASE",
                                              "ORVEX_RATELIMIT",
                                              "ORVEX_JWT_SECRET_FILE",
                                              "ORVEX_REDIS.PASSWORD_FILE",
                                              "ORVEX_TRUSTED_PROXIES",
                                              "ORVEX_SWAGGER_DIR",
                                              "ORVEX_TEST_DB_PORT",
                                              "ORVEX_LOCAL_DB_PORT",
                                              "ORVEX_BINARY",
                                              "ORVEX_SOURCE_DIR",
                                              "ORVEX_E2E_ADMIN",
                                              "APP_ENV",
                                              "ORVEX_server.port",
                                              "ORVEX_SERVER_PORTS",
                                              "ORVEX_SECRET_FILE",
                                              "ORVEX_CORS_ALLOWORIGINS",
                                              "ORVEX_TOTALLY_UNRELATED",
                                              "ORVEX_ADMIN_ADDR\n1",
                                              "ORVEX_RATELIMIT_WINDOW"};
  // Sorted by bytes again, so the lower-case ORVEX_server.port comes last. Letter case matters in
  // a variable's name: that one is unknown although it differs from a valid name in case alone,
  // and it still gets the hint.
  EXPECT_EQ(StartupWarnings(GoodConfig(), file_keys, env_names),
            (std::vector<std::string>{
                "unknown variable ORVEX_ADMIN_ADDR%0A1 (did you mean admin.addr?)",
                "ORVEX_CORS_ALLOWORIGINS is ignored: the file has no key cors.allowOrigins (only keys in the file "
                "can be overridden)",
                "ORVEX_RATELIMIT_WINDOW is ignored: the file has no key rateLimit.window (only keys in the file can "
                "be overridden)",
                "unknown variable ORVEX_SECRET_FILE",
                "unknown variable ORVEX_SERVER_PORTS (did you mean server.port?)",
                "unknown variable ORVEX_TOTALLY_UNRELATED",
                "unknown variable ORVEX_server.port (did you mean server.port?)",
            }));
}

TEST_F(LoadConfigTest, WarningsNameTheFilesUnknownKeys) {
  std::string file = kFullYaml;
  // Swaps two letters in place; 15 is the length of "  enabled: true", and the replacement is
  // equally long. The first match is the one under rateLimit.
  file.replace(file.find("  enabled: true"), 15, "  enabeld: true");
  Write("config/dev.yaml", file + "Metrics:\n  Enabled: true\n");
  SetEnv("ORVEX_RATELIMIT", "x");  // a section emptied by its variable is still written in the file
  auto r = Load("dev");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE((*r)->RateLimit.Enabled);
  // Keys come back in lower case and not in the file's order: metrics is written last but reported
  // first, and "Metrics: Enabled" appears as metrics.enabled.
  EXPECT_EQ(StartupWarnings(**r), (std::vector<std::string>{
                                      "unknown key metrics.enabled",
                                      "unknown key rateLimit.enabeld (did you mean rateLimit.enabled?)",
                                  }));
  // A record that no load produced has no file keys.
  EXPECT_EQ(StartupWarnings(GoodConfig()), std::vector<std::string>{});
}

TEST(GetListenAddr, HostAndPort) {
  struct Case {
    std::string host, port, want;
  };
  // A host already in brackets is not bracketed twice, and a port may be a service name since it
  // is plain text. With both parts empty just the colon remains.
  for (const auto& c :
       {Case{"", "8080", ":8080"}, Case{"127.0.0.1", "8080", "127.0.0.1:8080"}, Case{"::1", "8080", "[::1]:8080"},
        Case{"[::1]", "8080", "[::1]:8080"}, Case{"api.local", "http", "api.local:http"}, Case{"", "", ":"}}) {
    Config cfg;
    cfg.Server.Host = c.host;
    cfg.Server.Port = c.port;
    EXPECT_EQ(cfg.GetListenAddr(), c.want) << c.host;
  }
}

TEST_F(LoadConfigTest, DecodesTransportSettings) {
  // The booleans are unquoted on purpose of the check: YAML reads them as true and false, not as
  // words, and they must still reach fields of type string.
  Write("config/dev.yaml",
        "database:\n  tls: true\n  tlsCA: /etc/ssl/db-ca.pem\n  addrs: [10.0.3.1:3306, 10.0.3.2:3306]\n"
        "  causalReads: false\nredis:\n  username: orvex\n  tls: skip-verify\n  tlsCA: \"\"\n");
  auto r = Load("");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Database.TLS, "1") << "a plain YAML true reaches a text field as 1";
  EXPECT_EQ((*r)->Database.TLSCA, "/etc/ssl/db-ca.pem");
  EXPECT_EQ((*r)->Database.Addrs, (std::vector<std::string>{"10.0.3.1:3306", "10.0.3.2:3306"}));
  EXPECT_EQ((*r)->Database.CausalReads, "0") << "a plain YAML false reaches a text field as 0";
  EXPECT_EQ((*r)->Redis.Username, "orvex");
  EXPECT_EQ((*r)->Redis.TLS, "skip-verify");
  EXPECT_EQ((*r)->Redis.TLSCA, "");
  // The DSN does not carry them: a CA path's slashes would break it.
  EXPECT_EQ((*r)->GetDSN(), ":@tcp(:0)/?charset=&parseTime=false&loc=");
}

TEST(ParseTLSMode, WordsAndBooleans) {
  struct Case {
    std::string text;
    TLSMode want;
  };
  // "1" and "0" belong to the accepted words because a plain YAML true or false reaches a text
  // field in that form; refusing them would make `tls: true` in a file an error.
  for (const Case& c : {Case{"", TLSMode::kOff}, Case{"false", TLSMode::kOff}, Case{"0", TLSMode::kOff},
                        Case{"False", TLSMode::kOff}, Case{"true", TLSMode::kVerify}, Case{"1", TLSMode::kVerify},
                        Case{"TRUE", TLSMode::kVerify}, Case{"skip-verify", TLSMode::kSkipVerify},
                        Case{"Skip-Verify", TLSMode::kSkipVerify}, Case{"preferred", TLSMode::kPreferred}}) {
    auto got = ParseTLSMode("redis.tls", c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Near misses are refused instead of being taken as plain: other YAML-style booleans, a leading
  // space (the text is not trimmed) and an underscore in place of the hyphen.
  for (const char* bad : {"yes", "on", "required", " true", "skip_verify"}) {
    auto got = ParseTLSMode("redis.tls", bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // The key passed in opens the message and the rejected text is quoted unchanged, so a stray
    // space is visible to the reader.
    EXPECT_EQ(got.error().Message(), "redis.tls: unknown value \"" + std::string(bad) +
                                         "\" (want \"false\", \"true\", \"skip-verify\" or \"preferred\")");
  }
}

TEST(GetDSN, ValuesVerbatim) {
  Config c;
  // Filled by position up to MaxOpenConns; the TLS and cluster fields after it keep their
  // defaults. A field inserted before that point would shift these values.
  c.Database = {"db.host", 23061, "u", "p", "name", "utf8mb4", false, "", 0, 0};
  EXPECT_EQ(c.GetDSN(), "u:p@tcp(db.host:23061)/name?charset=utf8mb4&parseTime=false&loc=");
  c.Redis.Host = "::1";
  c.Redis.Port = -1;
  // Unlike GetListenAddr, this puts no brackets around an IPv6 host, and a negative port is
  // printed as it stands.
  EXPECT_EQ(c.GetRedisAddr(), "::1:-1");
}

}  // namespace
}  // namespace orvex::config
