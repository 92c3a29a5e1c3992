// The accounts API end to end: a real server process, a real MariaDB, byte-exact envelopes.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "test/e2e/log_lines.hpp"
#include "test/support/e2e.hpp"

namespace t = orvex::testing;

namespace {

using orvex::testing::Field;

// Starts one server process on one test database for the whole suite and sends it real HTTP
// requests, comparing status codes and JSON bodies with fixed text. SetUpTestSuite registers the
// administrator before the tests run; Register, Post and Do then talk to the shared port_, and db_
// is queried for what the answers don't show. Rows and failure counts stay behind between tests,
// so a new test needs account names that the others don't use. ProdAuth picks the expected answers
// where revocation or throttling changes them.
class Api : public ::testing::Test {
 protected:
  // Without the services this returns early and leaves the static pointers null; SetUp then skips
  // the tests before they can use them.
  static void SetUpTestSuite() {
    if (!t::HaveServices()) return;
    // Failure counts of an earlier run would lock this run's names (these runs are serial).
    if (ProdAuth())
      t::RedisCli(5, "--scan --pattern 'login_failures:*' | xargs -r redis-cli -h 127.0.0.1 -p " +
                         t::Env("ORVEX_TEST_REDIS_PORT") + " -n 5 del >/dev/null");
    db_ = new t::TestDatabase("e2e_api");
    port_ = t::FreePort();
    server_ = new t::ServerProcess();
    // The last argument of ConfigYaml is the Redis database number. It must stay the same 5 whose
    // login_failures keys are deleted above, or old counts would reach this server.
    ASSERT_TRUE(server_->Start(t::ServerProcess::ConfigYaml(port_, db_->Name(), 5), {"-env", "dev"}, {}, port_))
        << server_->Stderr();
    // Account 1 is the administrator: register it first.
    auto r = Post("/api/auth/register", R"({"name":"admin","password":"admin-pass"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Kept for the admin calls of later tests, so no test may delete, disable or log out this
    // account.
    admin_token_ = Field(r.body, "token");
  }
  // The server is deleted before the database it works on. After a skipped suite both pointers are
  // null, for which delete does nothing.
  static void TearDownTestSuite() {
    // With JSON logs every line the server wrote is one JSON object.
    if (server_ && t::JsonLogs()) {
      t::JsonObjects(server_->Stdout());
      t::JsonObjects(server_->Stderr());
    }
    delete server_;
    delete db_;
    server_ = nullptr;
    db_ = nullptr;
  }
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  }

  // The run with the shipped prod.yaml's security settings (revocation, failed-login throttling).
  static bool ProdAuth() { return t::ProdSecurity(); }

  static t::HttpResponse Post(const std::string& path, const std::string& body, const std::string& token = "") {
    return Do("POST", path, body, token);
  }
  // An empty token leaves the Authorization header out altogether, which is how Post reaches the
  // open routes. The JSON content type is sent even with an empty body, as in the GET and DELETE
  // calls.
  static t::HttpResponse Do(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return t::Http(port_, method, path, h, body);
  }
  // Creates an account and hands back its token. The check is EXPECT because gtest's ASSERT macros
  // can't be used in a function that returns a value, so a refused registration is reported and
  // the test goes on. Name and password are pasted into the JSON unescaped and must hold no quotes
  // or backslashes.
  static std::string Register(const std::string& name, const std::string& pw = "secret-pw") {
    auto r = Post("/api/auth/register", R"({"name":")" + name + R"(","password":")" + pw + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Field(r.body, "token");
  }

  // Static because gtest builds a new fixture object for each test, while the server, its port and
  // the administrator's token have to last for the suite.
  static inline t::TestDatabase* db_ = nullptr;
  static inline t::ServerProcess* server_ = nullptr;
  static inline int port_ = 0;
  static inline std::string admin_token_;
};

TEST_F(Api, RegisterAnswersLoginResponseAndStoresHash) {
  auto r = Post("/api/auth/register", R"({"name":"alice","password":"alice-pw"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The pattern fixes the order of the members and leaves open what varies: id, times and token.
  // The last token part has 43 base64url characters, which is 32 bytes without padding (256 bits /
  // 6 = 42.7, rounded up).
  std::regex shape(
      R"(^\{"code":200,"data":\{"user":\{"id":\d+,"name":"alice","status":1,"created_at":"[^"]+","updated_at":"[^"]+"\},"token":"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}"\},"message":"注册成功"\}$)");
  EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
  std::string row =
      db_->Query("SELECT name, LEFT(password,7), LENGTH(password), status FROM `user` WHERE name='alice'");
  // Columns come back separated by tabs and the row ends in a line feed. A bcrypt hash is 60
  // characters long and starts with its version and cost, here 2a and 10, so this shows that the
  // password isn't stored as plain text.
  EXPECT_EQ(row, "alice\t$2a$10$\t60\t1\n");

  // The password differs from the first one, so the name alone causes the refusal.
  auto dup = Post("/api/auth/register", R"({"name":"alice","password":"other-pw"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, R"({"code":400,"message":"用户名已存在"})");
}

TEST_F(Api, BodyErrorsAnswer400WithDecoderOrValidatorText) {
  // The rows go from nothing to read (EOF), through JSON that breaks off inside a string
  // (unexpected EOF), to JSON that parses but fails validation. With {} both missing fields are
  // reported in one error text, joined by a line feed. The name "ab" has two characters and fails
  // the min rule, which the three-character name below passes.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", R"({"code":400,"error":"EOF","message":"请求参数错误"})"},
      {"   ", R"({"code":400,"error":"EOF","message":"请求参数错误"})"},
      {R"({"name":"ab)", R"({"code":400,"error":"unexpected EOF","message":"请求参数错误"})"},
      {"{}",
       R"({"code":400,"error":"Key: 'UserRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\nKey: 'UserRegisterRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag","message":"请求参数错误"})"},
      {R"({"name":"ab","password":"123456"})",
       R"({"code":400,"error":"Key: 'UserRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag","message":"请求参数错误"})"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/auth/register", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // Three Chinese characters are three characters, not nine bytes; "NAME" matches ignoring case.
  auto ok = Post("/api/auth/register", R"({"NAME":"张三丰","password":"123456"} trailing)");
  // The body also carries text after the closing brace; status 200 shows that reading stops at the
  // end of the first JSON value.
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A number beyond a 64-bit float is refused only where it is kept as a float (the profile's
// map): a member the endpoint ignores skips it, and a text field calls it a number.
TEST_F(Api, NumberBeyondAFloatOnlyMattersWhereKept) {
  // 1e999 is far above the largest 64-bit float, about 1.8e308.
  auto r = Post("/api/auth/register", R"({"name":"dora","password":"secret1","note":1e999})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto login = Post("/api/auth/login", R"({"name":1e999,"password":"secret1"})");
  EXPECT_EQ(
      login.body,
      R"({"code":400,"error":"json: cannot unmarshal number into field UserLoginRequest.name of type string","message":"请求参数错误"})");
  // Offset 5 is where the number starts: the characters {"x": take up 0 to 4.
  auto profile = Do("PUT", "/api/user/profile", R"({"x":1e999})", Field(r.body, "token"));
  EXPECT_EQ(profile.body, R"({"code":400,"error":"json: number out of range at offset 5","message":"请求参数错误"})");
}

TEST_F(Api, OverlongPasswordIsRefusedAndNothingStored) {
  std::string pw;
  // The bcrypt limit of 72 bytes is 24 of these three-byte characters, so 25 is the smallest count
  // that goes over it.
  for (int i = 0; i < 25; ++i) pw += "密";  // 25 characters, 75 bytes
  auto r = Post("/api/auth/register", R"({"name":"longpw","password":")" + pw + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":400,"message":"创建用户失败: bcrypt: password length exceeds 72 bytes"})");
  // The error text alone wouldn't rule out a row written before hashing failed.
  EXPECT_EQ(db_->Query("SELECT COUNT(*) FROM `user` WHERE name='longpw'"), "0\n");
}

TEST_F(Api, LoginChecksDisabledBeforePassword) {
  Register("bob", "bob-pass");
  auto ok = Post("/api/auth/login", R"({"name":"bob","password":"bob-pass"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(R"("message":"登录成功")"), std::string::npos) << ok.body;

  // A wrong password and an unknown name must give the same body, so that the answer doesn't
  // reveal which names exist.
  auto wrong = Post("/api/auth/login", R"({"name":"bob","password":"nope-nope"})");
  EXPECT_EQ(wrong.body, R"({"code":400,"message":"用户名或密码错误"})");
  auto unknown = Post("/api/auth/login", R"({"name":"nobody","password":"nope-nope"})");
  EXPECT_EQ(unknown.body, R"({"code":400,"message":"用户名或密码错误"})");

  std::string id = db_->Query("SELECT id FROM `user` WHERE name='bob'");
  // Query ends its row with a line feed, which would break the URL: "12\n" becomes "12".
  id.pop_back();
  auto dis = Do("PUT", "/api/admin/users/" + id + "/status", R"({"status":0})", admin_token_);
  EXPECT_EQ(dis.body, R"({"code":200,"message":"状态更新成功"})");
  // The password is wrong on purpose. With the right one the test couldn't tell whether the
  // account status or the password is checked first.
  auto blocked = Post("/api/auth/login", R"({"name":"bob","password":"wrong-one"})");
  EXPECT_EQ(blocked.body, R"({"code":400,"message":"用户账号已被禁用"})");
}

TEST_F(Api, ProfileReadChangeAndPassword) {
  std::string tok = Register("carol", "carol-pw");
  auto p = Do("GET", "/api/user/profile", "", tok);
  EXPECT_EQ(p.status, 200);
  EXPECT_NE(p.body.find(R"("message":"获取成功")"), std::string::npos);
  EXPECT_NE(p.body.find(R"("name":"carol","status":1)"), std::string::npos) << p.body;

  // Register runs first, as an argument of Do, so this account asks for the name it already has.
  // That must not count as a clash with itself, whereas the same name asked for by carol does.
  auto taken = Do("PUT", "/api/user/profile", R"({"name":"alice2x"})", Register("alice2x"));
  EXPECT_EQ(taken.status, 200);
  auto clash = Do("PUT", "/api/user/profile", R"({"name":"alice2x"})", tok);
  EXPECT_EQ(clash.body, R"({"code":400,"message":"用户名已存在"})");
  // The request also asks for status 0. It is answered with success, but the status stays 1: users
  // can't change it through their own profile.
  auto renamed = Do("PUT", "/api/user/profile", R"({"name":"carol-new","status":0})", tok);
  EXPECT_EQ(renamed.status, 200);
  EXPECT_NE(renamed.body.find(R"("name":"carol-new","status":1)"), std::string::npos) << renamed.body;
  auto notext = Do("PUT", "/api/user/profile", R"({"name":5})", tok);
  EXPECT_EQ(notext.status, 400);
  EXPECT_NE(notext.body.find(R"("message":"请求参数错误")"), std::string::npos) << notext.body;
  auto arr = Do("PUT", "/api/user/profile", "[1]", tok);
  EXPECT_EQ(arr.status, 400);

  auto badold = Do("PUT", "/api/user/password", R"({"old_password":"xx","new_password":"newpass1"})", tok);
  EXPECT_EQ(badold.body, R"({"code":400,"message":"原密码错误"})");
  // The old password is correct here, so the length of the new one is the sole reason for the
  // refusal.
  auto shortnew = Do("PUT", "/api/user/password", R"({"old_password":"carol-pw","new_password":"12345"})", tok);
  EXPECT_EQ(
      shortnew.body,
      R"({"code":400,"error":"Key: 'NewPassword' Error:Field validation for 'NewPassword' failed on the 'min' tag","message":"请求参数错误"})");
  auto changed = Do("PUT", "/api/user/password", R"({"old_password":"carol-pw","new_password":"newpass1"})", tok);
  EXPECT_EQ(changed.body, R"({"code":200,"message":"密码修改成功"})");
  // Logs in with the new name and the new password together, which proves that both changes were
  // stored.
  auto relog = Post("/api/auth/login", R"({"name":"carol-new","password":"newpass1"})");
  EXPECT_EQ(relog.status, 200);
}

TEST_F(Api, GuardsAnswer401And403) {
  struct Case {
    std::string auth, want;
  } cases[] = {
      {"", R"({"code":401,"message":"缺少授权头"})"},
      {"Basic abc", R"({"code":401,"message":"无效的授权头格式"})"},
      // HTTP drops the blank that ends a field value, so "Bearer " arrives as "Bearer".
      {"Bearer ", R"({"code":401,"message":"无效的授权头格式"})"},
      {"Bearer a.b",
       R"({"code":401,"message":"无效的令牌: token is malformed: token contains an invalid number of segments"})"},
  };
  // Calls Http directly because Do puts "Bearer " before its token and so couldn't send these
  // malformed headers. The row with empty text sends no header at all, not an empty one.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto r = t::Http(port_, "GET", "/api/user/profile", h);
    EXPECT_EQ(r.status, 401) << c.auth;
    EXPECT_EQ(r.body, c.want) << c.auth;
  }
  // A valid token of an ordinary user passes the first guard and is stopped by the second, hence
  // 403 and not 401.
  auto user = Do("GET", "/api/admin/users", "", Register("dave"));
  EXPECT_EQ(user.status, 403);
  EXPECT_EQ(user.body, R"({"code":403,"message":"权限不足"})");
}

TEST_F(Api, AdminListsDeletesAndValidatesIds) {
  Register("erin");
  auto list = Do("GET", "/api/admin/users?page=1&limit=2", "", admin_token_);
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("data":{"pagination":{"limit":2,"page":1,"total":)"), std::string::npos) << list.body;
  // Out-of-range values fall back to the defaults and aren't cut to the nearest bound: limit 101
  // gives 10, not 100, and page -2 gives 1.
  auto clamp = Do("GET", "/api/admin/users?page=-2&limit=101", "", admin_token_);
  EXPECT_NE(clamp.body.find(R"("pagination":{"limit":10,"page":1,)"), std::string::npos) << clamp.body;
  // This page is the largest signed 64-bit number, so a plain (page - 1) * limit would overflow.
  // The answer must still be an empty list, not an error.
  auto far = Do("GET", "/api/admin/users?page=9223372036854775807&limit=100", "", admin_token_);
  EXPECT_EQ(far.status, 200);
  EXPECT_NE(far.body.find(R"("users":[])"), std::string::npos) << far.body;

  // 4294967296 is 2^32, one more than an unsigned 32-bit ID can hold. Signs are refused too, even
  // where the number would fit, as in "+1".
  for (std::string bad : {"abc", "4294967296", "-1", "+1", "1.5"}) {
    auto r = Do("DELETE", "/api/admin/users/" + bad, "", admin_token_);
    EXPECT_EQ(r.body, R"({"code":400,"message":"无效的用户ID"})") << bad;
  }
  auto status2 = Do("PUT", "/api/admin/users/5/status", R"({"status":2})", admin_token_);
  EXPECT_EQ(
      status2.body,
      R"({"code":400,"error":"Key: 'Status' Error:Field validation for 'Status' failed on the 'oneof' tag","message":"请求参数错误"})");
  // 4000000000 still fits into 32 unsigned bits, so it passes the ID check and gets as far as the
  // search for the account.
  auto missing = Do("DELETE", "/api/admin/users/4000000000", "", admin_token_);
  EXPECT_EQ(missing.body, R"({"code":400,"message":"用户不存在"})");

  std::string tok = Register("frank");
  std::string id = db_->Query("SELECT id FROM `user` WHERE name='frank'");
  id.pop_back();
  // Leading zeros are accepted and read as decimal: for ID 12 the path ends in 0012.
  auto del = Do("DELETE", "/api/admin/users/00" + id, "", admin_token_);
  EXPECT_EQ(del.body, R"({"code":200,"message":"删除成功"})");
  EXPECT_EQ(db_->Query("SELECT COUNT(*) FROM `user` WHERE name='frank'"), "0\n");
  // The token outlives the account; the profile then reports the service's not-found text.
  // With the shipped prod.yaml's revocation on, the delete ended it instead.
  auto gone = Do("GET", "/api/user/profile", "", tok);
  if (ProdAuth()) {
    EXPECT_EQ(gone.body, R"({"code":401,"message":"无效的令牌: token has been revoked"})");
  } else {
    EXPECT_EQ(gone.status, 500);
    EXPECT_EQ(gone.body, R"({"code":500,"message":"用户不存在"})");
  }
}

// The logout route exists only with revocation on; it ends every token of the caller.
TEST_F(Api, LogoutOnlyWithRevocation) {
  const std::string tok = Register("gina", "gina-pass");
  auto out = Post("/api/auth/logout", "", tok);
  if (!ProdAuth()) {
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.body, R"({"code":404,"message":"接口不存在"})");
    return;
  }
  EXPECT_EQ(out.body, R"({"code":200,"message":"登出成功"})");
  EXPECT_EQ(Do("GET", "/api/user/profile", "", tok).body,
            R"({"code":401,"message":"无效的令牌: token has been revoked"})");
  // Logging out ends the tokens issued so far but doesn't block the account, so a fresh login
  // gives a working token.
  auto again = Post("/api/auth/login", R"({"name":"gina","password":"gina-pass"})");
  EXPECT_EQ(Do("GET", "/api/user/profile", "", Field(again.body, "token")).status, 200);
}

// With prod.yaml's throttling (5 failures per name), the sixth login is refused whatever its
// password; without it, every attempt checks the password.
TEST_F(Api, FailedLoginsLockTheNameOnlyWithThrottling) {
  Register("hank", "hank-pass");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Post("/api/auth/login", R"({"name":"hank","password":"wrong-pass"})").body,
              R"({"code":400,"message":"用户名或密码错误"})");
  // Sent with the right password, so that a refusal can come from the lock alone.
  auto sixth = Post("/api/auth/login", R"({"name":"hank","password":"hank-pass"})");
  if (!ProdAuth()) {
    EXPECT_EQ(sixth.status, 200) << sixth.body;
    return;
  }
  EXPECT_EQ(sixth.status, 429);
  // The pattern accepts 290 to 300 seconds, which leaves about ten seconds for the attempts made
  // since the lock time began to run.
  EXPECT_TRUE(std::regex_match(
      sixth.body, std::regex(R"(\{"code":429,"message":"请求过于频繁，请稍后再试","retry_after":(29\d|300)\})")))
      << sixth.body;
}

TEST_F(Api, ConcurrentRegistrationsOfOneNameLeaveOneRow) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<int> statuses(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { statuses[i] = Post("/api/auth/register", R"({"name":"racer","password":"racer-pw"})").status; });
  for (auto& th : threads) th.join();
  // A lookup before the insert isn't enough here, since several requests can find the name free at
  // once. One must win, and the row count below confirms it.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(db_->Query("SELECT COUNT(*) FROM `user` WHERE name='racer'"), "1\n");
}

TEST_F(Api, NoRouteRedirectAndHealth) {
  auto h = t::Http(port_, "GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"message":"服务运行正常","status":"ok"})");
  // A known path with the wrong method gets the same 404 as an unknown path, not 405, and paths
  // are matched with regard to case.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{{"DELETE", "/health"},
                                                                      {"POST", "/api/user/profile"},
                                                                      {"PATCH", "/api/admin/users/1"},
                                                                      {"GET", "/API/user/profile"}}) {
    auto r = t::Http(port_, m, p);
    EXPECT_EQ(r.status, 404) << m << " " << p;
    EXPECT_EQ(r.body, R"({"code":404,"message":"接口不存在"})");
  }
  auto redir = t::Http(port_, "GET", "/health/");
  EXPECT_EQ(redir.status, 301);
  EXPECT_EQ(redir.Header("Location"), "/health");
  EXPECT_FALSE(redir.Has("X-Request-Id"));
  // GET is redirected with 301, but PUT with 307, which obliges the client to repeat the method
  // and body. The query string has to survive in the new location.
  auto put = t::Http(port_, "PUT", "/api/user/profile/?a=1");
  EXPECT_EQ(put.status, 307);
  EXPECT_EQ(put.Header("Location"), "/api/user/profile?a=1");
  auto decoded = t::Http(port_, "GET", "/api/user/%70rofile");
  EXPECT_EQ(decoded.status, 401);  // routed to the profile, stopped by the guard
}

}  // namespace
