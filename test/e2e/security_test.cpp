// Key rotation, strict tokens and secrets, secrets from files and the audit trail, end to end:
// the built server against the local MariaDB and Redis.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pkg/crypto/crypto.hpp"
#include "test/e2e/log_lines.hpp"
#include "test/support/e2e.hpp"

namespace t = orvex::testing;
namespace crypto = orvex::crypto;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Forty copies of one character, which is over the 32 bytes that auth.strict asks of a key. Keys
// made from different letters differ, so a test can tell which key signed a token.
std::string LongKey(char c) { return std::string(40, c); }

// Fixture whose tests each start their own server processes, with a configuration built by Yaml
// and requests sent through Call and Account. Only the scratch directory is kept per test; it is
// made by the first call of File and removed in TearDown.
class Security : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, but TearDown still runs, so it has to cope
  // with a fixture that never made a file.
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  }

  // The harness's base configuration with whole sections replaced.
  static std::string Yaml(int port, const std::string& db, const std::map<std::string, std::string>& sections) {
    // The 0 is the Redis database number. A section named in the map replaces the base one whole,
    // so it must carry every setting the test depends on.
    return t::ServerProcess::ConfigYaml(port, db, 0, sections);
  }
  // The secret goes into a double-quoted YAML scalar without escaping, so it must hold no quote or
  // backslash. The previous keys are raw YAML: the caller passes a list such as "[]" or "[\"\"]",
  // while an empty string leaves the setting out altogether.
  static std::string JWT(const std::string& secret, const std::string& previous = "") {
    return "  secret: \"" + secret + "\"\n  expireHours: 24\n" +
           (previous.empty() ? "" : "  previousSecrets: " + previous + "\n");
  }

  // An empty token or request ID leaves its header out instead of sending it blank, so a call
  // without a token is a truly anonymous request.
  static t::HttpResponse Call(int port, const std::string& method, const std::string& path, const std::string& body,
                              const std::string& token = "", const std::string& request_id = "") {
    Headers h = {{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    if (!request_id.empty()) h.emplace_back("X-Request-ID", request_id);
    return t::Http(port, method, path, h, body);
  }
  // Serves both registration and login, since the two take the same JSON body and answer with a
  // token. Name and password are pasted in unescaped. A status other than 200 is recorded as a
  // failure without ending the test.
  static std::string Account(int port, const std::string& path, const std::string& name, const std::string& pw) {
    auto r = Call(port, "POST", path, R"({"name":")" + name + R"(","password":")" + pw + R"("})");
    EXPECT_EQ(r.status, 200) << path << " " << name << ": " << r.body;
    return t::Field(r.body, "token");
  }

  // A file in a scratch directory removed with the fixture.
  std::string File(const std::string& name, const std::string& content) {
    if (dir_.empty()) {
      // mkdtemp replaces the X characters in place, so the template must be a writable array and
      // not a pointer to a literal.
      char tmpl[] = "/tmp/orvex-security-XXXXXX";
      dir_ = ::mkdtemp(tmpl);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a server.
    std::ofstream(dir_ + "/" + name) << content;
    return dir_ + "/" + name;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
};

// Builds a compact token by hand: base64url header, dot, base64url payload, dot, and the base64url
// HMAC of everything before the second dot. The hash is not taken from the header's alg, so the
// caller must keep the two in step.
std::string Sign(std::string_view header, std::string_view payload, std::string_view secret, crypto::Hash hash) {
  std::string signing = crypto::Base64URLEncode(header) + "." + crypto::Base64URLEncode(payload);
  return signing + "." + crypto::Base64URLEncode(crypto::HMAC(hash, secret, signing));
}

// Whole seconds since the epoch, the unit of a token's exp claim.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Start-up stops, with one fatal line that says why, before any connection is opened (the
// configuration names no reachable database where that matters).
TEST_F(Security, StartupRefusesWeakKeysAndUnreadableSecretFiles) {
  // Kept without the newline that the file gets, so the search for it in the server's output works
  // whether or not the newline was trimmed.
  const std::string content = "CONTENT-OF-THE-SECRET-FILE-0123456789";
  const std::string secret_file = File("jwt", content + "\n");
  // Jwt and auth are the bodies of configuration sections, and env is added to the server's
  // environment. Fatal is the complete message of the last line. The lengths in it can be counted:
  // "short-key" is 9 bytes, and "old", at index 1 of the retired keys, is 3. The dev key has 35
  // bytes, so it is refused for being public and not for its length.
  struct Case {
    std::string name, mode, jwt, auth;
    Headers env;
    std::string fatal;
  } cases[] = {
      {"strict, short key",
       "release",
       JWT("short-key"),
       "  strict: true\n",
       {},
       "加载配置失败: jwt.secret 太短: 9 字节，auth.strict 要求至少 32 字节"},
      {"strict, the dev key",
       "release",
       JWT("orvex-dev-only-jwt-secret-change-me"),
       "  strict: true\n",
       {},
       "加载配置失败: jwt.secret 是本仓库公开的示例密钥，不能使用"},
      {"strict, short retired key",
       "test",
       JWT(LongKey('a'), "[" + LongKey('b') + ", old]"),
       "  strict: true\n",
       {},
       "加载配置失败: jwt.previousSecrets[1] 太短: 3 字节，auth.strict 要求至少 32 字节"},
      {"empty retired key, not strict",
       "release",
       JWT("k", "[\"\"]"),
       "",
       {},
       "加载配置失败: jwt.previousSecrets[0] 不能为空"},
      {"secret file missing",
       "release",
       JWT(""),
       "",
       {{"ORVEX_JWT_SECRET_FILE", "/nonexistent/jwt"}},
       "加载配置失败: 读取密钥文件失败: ORVEX_JWT_SECRET_FILE: open /nonexistent/jwt: No such file or directory"},
      {"secret file and variable",
       "release",
       JWT(""),
       "",
       {{"ORVEX_JWT_SECRET_FILE", secret_file}, {"ORVEX_JWT_SECRET", LongKey('v')}},
       "加载配置失败: 读取密钥文件失败: ORVEX_JWT_SECRET_FILE and ORVEX_JWT_SECRET are both set: set only one of "
       "them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = t::FreePort();
    std::map<std::string, std::string> sections = {
        {"server", "  port: \"" + std::to_string(port) + "\"\n  mode: " + c.mode + "\n"}, {"jwt", c.jwt}};
    // An empty auth leaves the base configuration's section as it is; an entry with an empty body
    // would replace it.
    if (!c.auth.empty()) sections["auth"] = c.auth;
    t::ServerProcess server;
    // No port is passed, unlike the starts that must end in a serving server: here the process
    // only has to launch, and its exit is checked next.
    ASSERT_TRUE(server.Start(Yaml(port, "orvex_never_opened", sections), {"-env", "dev"}, c.env));
    EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 1) << server.Stderr();
    // A failed load is written in the text form, the other fatal lines in the configured one.
    std::vector<std::string> lines;
    for (const auto& line : t::WholeLines(server.Stderr())) {
      // JsonObjects reads only lines that end in a newline, and WholeLines has cut it off. Without
      // putting it back the result would be empty and at(0) would throw.
      if (line.starts_with("{")) {
        lines.push_back(t::Text(t::JsonObjects(line + "\n").at(0), "message"));
      } else {
        lines.push_back(t::Messages(line).at(0));
      }
    }
    ASSERT_FALSE(lines.empty());
    // Just the last line is compared, so warnings may come before the fatal one. The check above
    // keeps back() from being called on an empty vector.
    EXPECT_EQ(lines.back(), c.fatal) << server.Stderr();
    // Checked for every case, though it is the last one that points the server at this file.
    EXPECT_EQ(server.Stderr().find(content), std::string::npos) << "the file's content was shown";
  }

  // In debug mode a short key is the developer's business.
  t::TestDatabase db("sec_debug");
  const int port = t::FreePort();
  t::ServerProcess debug;
  // The same 9-byte key with strict on stopped the release-mode server above. Here the port is
  // passed, so success means that the server came up.
  ASSERT_TRUE(debug.Start(Yaml(port, db.Name(),
                               {{"server", "  port: \"" + std::to_string(port) + "\"\n  mode: debug\n"},
                                {"jwt", JWT("short-key")},
                                {"auth", "  strict: true\n"}}),
                          {"-env", "dev"}, {}, port))
      << debug.Stderr();
}

// Rotation with nobody logged out: the old key moves to previousSecrets, its tokens still work,
// new ones are signed with the new key; once the old key is dropped its tokens stop working.
// The keys come from files, as a secret store hands them over.
TEST_F(Security, RotationFromSecretFilesKeepsTokensUntilTheOldKeyIsDropped) {
  // One database serves all three servers, so the account registered in the first phase can log in
  // during the second.
  t::TestDatabase db("sec_rotate");
  const std::string old_key = LongKey('o'), new_key = LongKey('n');
  const std::string old_file = File("old", old_key + "\n"), new_file = File("new", new_key + "\n");
  const std::string strict = "  strict: true\n";
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves this lambda only, not
  // the test that called it.
  auto start = [&](t::ServerProcess& s, int port, const std::string& jwt, const Headers& env) {
    ASSERT_TRUE(s.Start(Yaml(port, db.Name(), {{"jwt", jwt}, {"auth", strict}}), {"-env", "dev"}, env, port))
        << s.Stderr();
  };

  // Before: the old key alone, read from its file.
  const int before_port = t::FreePort();
  t::ServerProcess before;
  // The YAML secret is empty and the retired list is empty, so the key can only come from the file
  // named in the environment.
  start(before, before_port, JWT("", "[]"), {{"ORVEX_JWT_SECRET_FILE", old_file}});
  const std::string old_token = Account(before_port, "/api/auth/register", "rotor", "rotor-pass");
  EXPECT_EQ(Call(before_port, "GET", "/api/user/profile", "", old_token).status, 200);
  before.Stop();

  // During: the new key signs, the old one (one a line in its file) still verifies.
  const int during_port = t::FreePort();
  t::ServerProcess during;
  start(during, during_port, JWT("", "[]"),
        {{"ORVEX_JWT_SECRET_FILE", new_file}, {"ORVEX_JWT_PREVIOUSSECRETS_FILE", old_file}});
  // The current key did not sign this token, so a 200 here depends on the retired key being tried
  // as well.
  EXPECT_EQ(Call(during_port, "GET", "/api/user/profile", "", old_token).status, 200);
  const std::string new_token = Account(during_port, "/api/auth/login", "rotor", "rotor-pass");
  EXPECT_EQ(Call(during_port, "GET", "/api/user/profile", "", new_token).status, 200);

  // After: the old key dropped.
  const int after_port = t::FreePort();
  t::ServerProcess after;
  // The new key now comes from the YAML, while the previous phase read it from a file ending in a
  // newline. That new_token passes in both shows that the newline is not part of the key.
  start(after, after_port, JWT(new_key, "[]"), {});
  EXPECT_EQ(Call(after_port, "GET", "/api/user/profile", "", new_token).status, 200);
  // Tokens last 24 hours by the configuration, so the refusal comes from the missing key and not
  // from expiry, as the signature message confirms.
  auto refused = Call(after_port, "GET", "/api/user/profile", "", old_token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"code":401,"message":"无效的令牌: token signature is invalid: signature is invalid"})");
}

// The same tokens and passwords against a lenient and a strict server.
TEST_F(Security, StrictRefusesOtherAlgorithmsTokensWithoutExpAndOverlongPasswords) {
  t::TestDatabase db("sec_strict");
  const std::string key = t::TestJWTSecret();
  // Ten minutes ahead, so the hand-made tokens outlast both rounds.
  const std::string exp = std::to_string(Now() + 600);
  // Exactly as long as the part of a password that bcrypt reads, so this value with an X added
  // gives bcrypt the same input.
  const std::string p72(72, 'p');
  // The tokens name user_id 1, the account that the first round registers. They differ from a
  // plain HS256 token in one respect each, so a refusal points to that one rule.
  struct Probe {
    std::string name, token, strict_message;  // "" : 200 under strict too
  } probes[] = {
      {"HS256", Sign(R"({"alg":"HS256"})", R"({"user_id":1,"exp":)" + exp + "}", key, crypto::Hash::kSHA256), ""},
      {"HS512", Sign(R"({"alg":"HS512"})", R"({"user_id":1,"exp":)" + exp + "}", key, crypto::Hash::kSHA512),
       "无效的令牌: token is unverifiable: error while executing keyfunc: 意外的签名方法: HS512"},
      {"no exp", Sign(R"({"alg":"HS256"})", R"({"user_id":1})", key, crypto::Hash::kSHA256),
       "无效的令牌: token has invalid claims: token is missing required claim: exp claim is required"},
      {"exp in a string",
       Sign(R"({"alg":"HS256"})", R"({"user_id":1,"exp":")" + exp + R"("})", key, crypto::Hash::kSHA256),
       "无效的令牌: token is malformed: could not JSON decode claim: could not parse NumericData: claim exp is a "
       "string, "
       "not a number"},
  };
  // Lenient must come first: it registers the account that both rounds log in to and that the
  // probes name. The database outlives the loop.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    const int port = t::FreePort();
    std::map<std::string, std::string> sections;
    if (strict) sections["auth"] = "  strict: true\n";
    t::ServerProcess server;
    ASSERT_TRUE(server.Start(Yaml(port, db.Name(), sections), {"-env", "dev"}, {}, port)) << server.Stderr();
    if (!strict) Account(port, "/api/auth/register", "longpw", p72);  // account 1

    for (const auto& p : probes) {
      auto r = Call(port, "GET", "/api/user/profile", "", p.token);
      if (!strict || p.strict_message.empty()) {
        EXPECT_EQ(r.status, 200) << p.name << ": " << r.body;
      } else {
        EXPECT_EQ(r.body, R"({"code":401,"message":")" + p.strict_message + R"("})") << p.name;
      }
    }
    // bcrypt reads 72 bytes: P + anything matches P unless strict says no.
    auto login = Call(port, "POST", "/api/auth/login", R"({"name":"longpw","password":")" + p72 + R"(X"})");
    EXPECT_EQ(login.status, strict ? 400 : 200) << login.body;
    if (strict) {
      EXPECT_EQ(login.body, R"({"code":400,"message":"用户名或密码错误"})");
    }
    const std::string token = Account(port, "/api/auth/login", "longpw", p72);
    // The new password equals the real old one, so the lenient round's successful change leaves
    // the account usable with the same password in the strict round.
    auto change = Call(port, "PUT", "/api/user/password",
                       R"({"old_password":")" + p72 + R"(X","new_password":")" + p72 + R"("})", token);
    EXPECT_EQ(change.body,
              strict ? R"({"code":400,"message":"原密码错误"})" : R"({"code":200,"message":"密码修改成功"})");
  }
}

// Every field is a string, so lines from the text and JSON forms compare alike. The defaulted
// equality is what lets whole vectors be compared.
struct AuditLine {
  std::string action, actor, target, status, request_id, client;
  bool operator==(const AuditLine&) const = default;
};
// Lets GoogleTest print readable fields when two vectors of audit lines differ.
std::ostream& operator<<(std::ostream& os, const AuditLine& l) {
  return os << l.action << " actor=" << l.actor << " target=" << l.target << " status=" << l.status
            << " request_id=" << l.request_id << " client=" << l.client;
}

// The audit lines of a server's standard error in either form; "-" for an absent ID.
std::vector<AuditLine> AuditLines(const std::string& err, bool json) {
  std::vector<AuditLine> out;
  if (json) {
    // A null becomes "-", which the text form writes itself. The key must still be present,
    // because at() throws for a missing one.
    auto id = [](const boost::json::value& v) {
      return v.is_null() ? std::string("-") : std::to_string(v.to_number<uint64_t>());
    };
    for (const auto& o : t::JsonObjects(err)) {
      if (t::Text(o, "logger") != "audit") continue;
      EXPECT_EQ(t::Text(o, "level"), "info");
      EXPECT_EQ(t::Text(o, "message"), "audit");
      out.push_back({t::Text(o, "action"), id(o.at("actor_id")), id(o.at("target_id")),
                     std::to_string(o.at("status").to_number<int>()), t::Text(o, "request_id"), t::Text(o, "client")});
    }
    return out;
  }
  // The request ID is matched as a quoted string in which a backslash takes the next character
  // with it, so an escaped quote inside the ID does not end the match early.
  static const std::regex kLine(
      R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d audit action=(\S+) actor_id=(\S+) target_id=(\S+) status=(\d+) request_id=("(?:[^"\\]|\\.)*") client=(\S+)$)re");
  for (const auto& line : t::WholeLines(err)) {
    // Lines without the word are other log output and are passed over. One that has it but does
    // not fit the pattern fails the test, so a malformed audit line cannot go unnoticed.
    if (line.find(" audit ") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not an audit line: " << line;
      continue;
    }
    // The fifth group still has its quotes, so it parses as a JSON string: quote\" and=space in
    // the line becomes quote" and=space again.
    out.push_back({m[1], m[2], m[3], m[4], boost::json::value_to<std::string>(boost::json::parse(m[5].str())), m[6]});
  }
  return out;
}

// Administrator actions and password changes leave one line each, in the configured form and
// whatever log.level says; requests the guards refuse reach no action and leave none; without the
// setting there are none at all. No line holds a password or a token.
TEST_F(Security, AuditLinesForAdministratorActionsAndPasswordChanges) {
  for (std::string format : {"text", "json", "off"}) {
    SCOPED_TRACE(format);
    // A fresh database for each format restarts the account numbers, so the IDs in the paths and
    // in the expected lines hold every time.
    t::TestDatabase db("sec_audit");
    const int port = t::FreePort();
    const bool on = format != "off";
    const bool json = format == "json";
    // The level is warn although audit lines carry the level info, so finding them shows that the
    // level setting does not filter them.
    std::string log = "  level: warn\n  format: " + std::string(json ? "json" : "text") + "\n";
    if (on) log += "  audit: true\n";
    t::ServerProcess server;
    ASSERT_TRUE(server.Start(Yaml(port, db.Name(), {{"log", log}}), {"-env", "dev"}, {}, port)) << server.Stderr();

    // Registration order fixes the IDs: admin is 1, user2 is 2 and user3 is 3.
    const std::string admin = Account(port, "/api/auth/register", "admin", "admin-pass");
    const std::string user = Account(port, "/api/auth/register", "user2", "user2-pass");
    Account(port, "/api/auth/register", "user3", "user3-pass");
    // The requests run in this order on shared accounts. User 2 gets status 0 early on, yet the
    // token it already holds still reaches the later password change. The path with abc gives no
    // numeric target, whereas 999 is a number that matches no account.
    struct Request {
      std::string method, path, body, token, request_id;
    } requests[] = {
        {"GET", "/api/admin/users?page=1", "", admin, "rid-list"},
        {"PUT", "/api/admin/users/2/status", R"({"status":0})", admin, "rid-disable"},
        {"PUT", "/api/admin/users/abc/status", R"({"status":0})", admin, R"(quote" and=space)"},
        {"DELETE", "/api/admin/users/3", "", admin, "rid-delete"},
        {"DELETE", "/api/admin/users/999", "", admin, "rid-missing"},
        {"GET", "/api/admin/users", "", user, "rid-forbidden"},     // 403 from the guard
        {"DELETE", "/api/admin/users/1", "", "", "rid-anonymous"},  // 401 from the guard
        {"PUT", "/api/user/password", R"({"old_password":"wrong-pass","new_password":"user2-new"})", user,
         "rid-pw-bad"},
        {"PUT", "/api/user/password", R"({"old_password":"user2-pass","new_password":"user2-new"})", user, "rid-pw"},
    };
    std::vector<int> statuses;
    for (const auto& r : requests)
      statuses.push_back(Call(port, r.method, r.path, r.body, r.token, r.request_id).status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 400, 200, 400, 403, 401, 400, 200}));
    // Stopping first means that the server has finished writing before its standard error is read.
    server.Stop();

    const std::string err = server.Stderr();
    // Seven lines for nine requests, because the 403 and the 401 leave none. With the setting off
    // the list stays empty.
    std::vector<AuditLine> want;
    if (on) {
      want = {
          {"list_users", "1", "-", "200", "rid-list", "127.0.0.1"},
          {"update_user_status", "1", "2", "200", "rid-disable", "127.0.0.1"},
          {"update_user_status", "1", "-", "400", R"(quote" and=space)", "127.0.0.1"},
          {"delete_user", "1", "3", "200", "rid-delete", "127.0.0.1"},
          {"delete_user", "1", "999", "400", "rid-missing", "127.0.0.1"},
          {"change_password", "2", "2", "400", "rid-pw-bad", "127.0.0.1"},
          {"change_password", "2", "2", "200", "rid-pw", "127.0.0.1"},
      };
    }
    EXPECT_EQ(AuditLines(err, json), want) << err;
    // Stricter than the empty list above: the word may not appear anywhere, even in a line that
    // AuditLines would not pick up.
    if (!on) {
      EXPECT_EQ(err.find("audit"), std::string::npos) << err;
    }
    for (const std::string& secret :
         {admin, user, std::string("user2-pass"), std::string("user2-new"), std::string("wrong-pass")})
      EXPECT_EQ(err.find(secret), std::string::npos) << "a secret in the log: " << secret;
  }
}

}  // namespace
