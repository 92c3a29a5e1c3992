// The eight endpoints through the real router, service, repository and a scratch database.
#include "internal/handler/user_handler.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <regex>

#include "internal/repository/user_repository.hpp"
#include "pkg/config/config.hpp"
#include "pkg/sql/sql.hpp"
#include "pkg/web/testing.hpp"
#include "test/support/e2e.hpp"

namespace orvex::handler {
namespace {

using orvex::testing::Env;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The rows cover plain numbers, text that is refused as a whole, and values past the int64 ends.
// Nothing is trimmed and no leading part is kept: " 1", "1 " and "1.5" are all 0. One sign is
// allowed, so "+-1" is 0 as well.
TEST(ListParameters, QueryIntegers) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"+-1", 0},
      {"abc", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseQueryInt(text), want) << "'" << text << "'";
}

// A missing parameter and an empty one take different paths to the same result: the first gets its
// default, the second reads as 0 and is then corrected. The last two rows sit on either side of
// the int64 end. Page 92233720368547759 skips 92233720368547758 * 100 = 9223372036854775800 rows,
// which still fits; one page later the product would be 9223372036854775900, so the offset
// saturates.
TEST(ListParameters, PagingClampsAndSaturates) {
  struct Case {
    std::optional<std::string> page, limit;
    int64_t want_page, want_limit, want_offset;
  } cases[] = {
      {std::nullopt, std::nullopt, 1, 10, 0},
      {"3", "20", 3, 20, 40},
      {"2", "100", 2, 100, 100},
      {"1", "0", 1, 10, 0},
      {"1", "101", 1, 10, 0},
      {"1", "-5", 1, 10, 0},
      {"", "", 1, 10, 0},  // given but empty: reads as 0
      {"-2", "5", 1, 5, 0},
      {"x", "5", 1, 5, 0},
      {"9223372036854775807", "100", kMax, 100, kMax},
      {"92233720368547760", "100", 92233720368547760, 100, kMax},  // first page past the int64 end
      {"92233720368547759", "100", 92233720368547759, 100, 9223372036854775800},
  };
  for (const auto& tc : cases) {
    Paging p = PagingFrom(tc.page, tc.limit);
    EXPECT_EQ(p.page, tc.want_page) << tc.page.value_or("<none>");
    EXPECT_EQ(p.limit, tc.want_limit) << tc.limit.value_or("<none>");
    EXPECT_EQ(p.offset, tc.want_offset) << tc.page.value_or("<none>");
  }
}

// Ids are read more strictly than query integers: a sign is refused, and a value that is too large
// is an error rather than saturated. Leading zeros do not count towards the size, so
// "00004294967295" passes while "4294967296" does not.
TEST(ListParameters, UserIDs) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"5", 5},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"00004294967295", 4294967295u},
      {"4294967296", {}},
      {"", {}},
      {"abc", {}},
      {"+5", {}},
      {"-1", {}},
      {" 5", {}},
      {"5 ", {}},
      {"1.0", {}},
      {"99999999999999999999999", {}},
  };
  // The comparison is between optionals, so an id of 0 and a refused text stay distinct.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseUserID(text), want) << "'" << text << "'";
}

// Gives each test a database of its own, so user ids start at 1 and tests cannot disturb each
// other's rows. The routes are bound by hand, without the global chain and the real guards; what
// is tested is the path from the handler down to the tables.
class UserHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but TearDown still runs, so it has to cope with members
    // that were never set.
    if (!orvex::testing::HaveServices()) GTEST_SKIP() << "test MariaDB not configured";
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The cast matters because tolower is undefined for negative char values.
    for (auto& ch : test) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The name comes from the running test, for example "uh_adminlist", which keeps the databases
    // of different tests apart. It must exist before the connection below is opened, since the
    // connection string names it.
    scratch_ = std::make_unique<orvex::testing::TestDatabase>("uh_" + test);
    auto db = sql::DB::Open(Env("ORVEX_TEST_DB_USER") + ":" + Env("ORVEX_TEST_DB_PASSWORD") + "@tcp(" +
                            Env("ORVEX_TEST_DB_HOST") + ":" + Env("ORVEX_TEST_DB_PORT") + ")/" + scratch_->Name() +
                            "?charset=utf8mb4&parseTime=True&loc=Local");
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    // Registration and login answer with a signed token, and the service is handed only a
    // repository, so the secret and lifetime go into the process-wide record. The record is a
    // member and so outlives every request of the test.
    cfg_.JWT.Secret = "handler-test-secret";
    cfg_.JWT.ExpireHours = 1;
    config::SetCurrentForTesting(&cfg_);
    ASSERT_TRUE(web::SetMode("test").has_value());

    // The repository gets a plain pointer, so db_ must stay alive as long as the router that holds
    // the handler.
    auto h = NewUserHandler(service::NewUserService(repository::NewUserRepository(db_.get())));
    router_ = std::make_unique<web::Router>();
    // Stands in for the authentication guard: the caller's id comes from a test header.
    web::Step as_user = [](web::Context& c) -> web::Task<void> {
      std::string_view v = c.Header("X-Test-User");
      uint64_t id = 0;
      // The id is stored only when the header parses as a number. Without the header nothing is
      // set, and the handler finds no user, just as for a caller who is not signed in.
      if (!v.empty() && std::from_chars(v.data(), v.data() + v.size(), id).ec == std::errc()) c.Set("user_id", id);
      co_return;
    };
    // Turns a member function into a route handler. The closure holds its own copy of the shared
    // pointer, so the handler lives as long as the routes do, even though h goes away when SetUp
    // returns.
    auto bind = [h](web::Task<void> (UserHandler::*m)(web::Context&)) {
      return [h, m](web::Context& c) { return ((*h).*m)(c); };
    };
    auto api = router_->Group("/api");
    auto auth = api.Group("/auth");
    auth.POST("/register", bind(&UserHandler::Register), "Register");
    auth.POST("/login", bind(&UserHandler::Login), "Login");
    auto user = api.Group("/user", {as_user});
    user.GET("/profile", bind(&UserHandler::GetProfile), "GetProfile");
    user.PUT("/profile", bind(&UserHandler::UpdateProfile), "UpdateProfile");
    user.PUT("/password", bind(&UserHandler::ChangePassword), "ChangePassword");
    auto admin = api.Group("/admin");
    admin.GET("/users", bind(&UserHandler::GetUserList), "GetUserList");
    admin.DELETE("/users/:id", bind(&UserHandler::DeleteUser), "DeleteUser");
    admin.PUT("/users/:id/status", bind(&UserHandler::UpdateUserStatus), "UpdateUserStatus");
  }
  // The order follows who uses what: the router holds the handler that points at the connection,
  // and the connection is closed before its database is dropped. Resetting a member that was never
  // set does nothing, which covers the skipped case.
  void TearDown() override {
    config::SetCurrentForTesting(nullptr);
    router_.reset();
    db_.reset();
    scratch_.reset();
  }

  web::Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                     std::optional<uint64_t> user = std::nullopt) {
    std::vector<web::Header> headers;
    // Without a user the header is left out entirely, which is how a test plays a caller who is
    // not signed in.
    if (user) headers.push_back({"X-Test-User", std::to_string(*user)});
    return web::Serve(*router_, web::NewRequest(method, target, headers, body));
  }
  // Registers through the API and then reads the id from the table. The name is pasted into JSON
  // and SQL as it stands, so it must need no escaping. stoull stops at the line end that follows
  // the digits.
  uint64_t Register(const std::string& name, const std::string& password = "secret1") {
    auto r = Call("POST", "/api/auth/register", R"({"name":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::stoull(scratch_->Query("SELECT id FROM user WHERE name='" + name + "'"));
  }
  // Results come back as text, with a tab between columns and a newline after each row, as in
  // "carol\t1\n".
  std::string Sql(const std::string& q) { return scratch_->Query(q); }

  config::Config cfg_;
  std::unique_ptr<orvex::testing::TestDatabase> scratch_;
  std::unique_ptr<sql::DB> db_;
  std::unique_ptr<web::Router> router_;
};

// A user object as the API writes it.
const std::string kTime = R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")re";
// Returns a regular expression, not plain text: the id and name go in unescaped, so a caller can
// pass \d+ or \w+ where the value does not matter. Callers match the whole body, so an extra
// member such as a password would fail the test.
std::string UserJSON(const std::string& id, const std::string& name, int status) {
  return R"(\{"id":)" + id + R"(,"name":")" + name + R"(","status":)" + std::to_string(status) + R"(,"created_at":)" +
         kTime + R"(,"updated_at":)" + kTime + R"(\})";
}

TEST_F(UserHandlerTest, RegisterAndLoginEnvelopes) {
  // The rows go from no body at all, through JSON cut short, to missing fields, a name that is too
  // short and a value of the wrong type. Answers are compared as whole strings, so member order
  // and wording are part of what is checked.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } bad[] = {
      {"", 400, R"({"code":400,"error":"EOF","message":"请求参数错误"})"},
      {R"({"name":"ab)", 400, R"({"code":400,"error":"unexpected EOF","message":"请求参数错误"})"},
      {"{}", 400,
       R"({"code":400,"error":"Key: 'UserRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\nKey: 'UserRegisterRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag","message":"请求参数错误"})"},
      {R"({"name":"ab","password":"secret1"})", 400,
       R"({"code":400,"error":"Key: 'UserRegisterRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag","message":"请求参数错误"})"},
      {R"({"name":7,"password":"secret1"})", 400,
       R"({"code":400,"error":"json: cannot unmarshal number into field UserRegisterRequest.name of type string","message":"请求参数错误"})"},
  };
  for (const auto& tc : bad) {
    auto r = Call("POST", "/api/auth/register", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, tc.answer) << tc.body;
  }

  // Member names match ignoring case; three Chinese characters pass "min" 3.
  auto ok = Call("POST", "/api/auth/register", R"({"NAME":"张三丰","Password":"secret1"})");
  EXPECT_EQ(ok.status, 200);
  // The id is 1 because none of the bad bodies above got as far as an insert. The token is only
  // checked for its form, three base64url parts joined by dots, since its content changes with
  // time.
  EXPECT_TRUE(std::regex_match(ok.body, std::regex(R"(\{"code":200,"data":\{"user":)" + UserJSON("1", "张三丰", 1) +
                                                   R"(,"token":"[\w-]+\.[\w-]+\.[\w-]+"\},"message":"注册成功"\})")))
      << ok.body;
  bool json_type = false;
  for (const auto& h : ok.headers)
    json_type |= h.name == "Content-Type" && h.value == "application/json; charset=utf-8";
  EXPECT_TRUE(json_type);

  // This body passes the field rules, and the refusal comes from the service. That is why its text
  // stands in "message" and there is no "error" member.
  auto dup = Call("POST", "/api/auth/register", R"({"name":"张三丰","password":"other12"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, R"({"code":400,"message":"用户名已存在"})");

  // At four characters this password is only subject to the login's own rule, that it is present,
  // so the service judges it and the answer is about the credentials.
  auto wrong = Call("POST", "/api/auth/login", R"({"name":"张三丰","password":"nope"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"code":400,"message":"用户名或密码错误"})");
  auto login_bad = Call("POST", "/api/auth/login", R"({"name":"张三丰"})");
  EXPECT_EQ(
      login_bad.body,
      R"({"code":400,"error":"Key: 'UserLoginRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag","message":"请求参数错误"})");
  // The decoder stops after the first JSON value, so text behind it does not spoil the request.
  auto login = Call("POST", "/api/auth/login", R"({"name":"张三丰","password":"secret1"} trailing)");
  EXPECT_EQ(login.status, 200);
  EXPECT_TRUE(std::regex_match(login.body, std::regex(R"(\{"code":200,"data":\{"user":)" + UserJSON("1", "张三丰", 1) +
                                                      R"(,"token":"[\w-]+\.[\w-]+\.[\w-]+"\},"message":"登录成功"\})")))
      << login.body;
}

TEST_F(UserHandlerTest, SignedInRoutes) {
  // No user is given, so each route must answer 401 before it looks at the body.
  for (auto [method, path] :
       {std::pair{"GET", "/api/user/profile"}, {"PUT", "/api/user/profile"}, {"PUT", "/api/user/password"}}) {
    auto r = Call(method, path, "{}");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, R"({"code":401,"message":"未认证"})") << path;
  }
  uint64_t id = Register("carol");
  // The second user is there only so that her name is taken when the first one tries to use it
  // below.
  Register("dave");

  auto profile = Call("GET", "/api/user/profile", "", id);
  EXPECT_EQ(profile.status, 200);
  EXPECT_TRUE(std::regex_match(
      profile.body,
      std::regex(R"(\{"code":200,"data":)" + UserJSON(std::to_string(id), "carol", 1) + R"(,"message":"获取成功"\})")))
      << profile.body;

  // The first three bodies are accepted without changing anything that matters here: "null" and
  // "{}" contain no change, and a status sent by the users themselves is not applied. Their
  // answers include timestamps, so only the status code is compared.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body; "" = just check the status
  } updates[] = {
      {"null", 200, ""},
      {"{}", 200, ""},
      {R"({"status":0})", 200, ""},
      {"[1]", 400,
       R"({"code":400,"error":"json: cannot unmarshal array into value of type map","message":"请求参数错误"})"},
      {R"({"name":5})", 400,
       R"({"code":400,"error":"json: cannot unmarshal number into field name of type string","message":"请求参数错误"})"},
      {R"({"name":null})", 400,
       R"({"code":400,"error":"json: cannot unmarshal null into field name of type string","message":"请求参数错误"})"},
      {R"({"name":"dave"})", 400, R"({"code":400,"message":"用户名已存在"})"},
  };
  for (const auto& tc : updates) {
    auto r = Call("PUT", "/api/user/profile", tc.body, id);
    EXPECT_EQ(r.status, tc.status) << tc.body << " -> " << r.body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(r.body, tc.answer) << tc.body;
    }
  }
  // Read after all the updates: neither the refused rename nor the accepted {"status":0} has
  // changed the row.
  EXPECT_EQ(Sql("SELECT name, status FROM user WHERE id=" + std::to_string(id)), "carol\t1\n");
  auto renamed = Call("PUT", "/api/user/profile", R"({"name":"carla"})", id);
  EXPECT_TRUE(std::regex_match(
      renamed.body,
      std::regex(R"(\{"code":200,"data":)" + UserJSON(std::to_string(id), "carla", 1) + R"(,"message":"更新成功"\})")))
      << renamed.body;

  // Both rules are reported in one answer, joined by a newline, with the old password first.
  // "12345" is one character short of the minimum.
  auto pw_bad = Call("PUT", "/api/user/password", R"({"new_password":"12345"})", id);
  EXPECT_EQ(
      pw_bad.body,
      R"({"code":400,"error":"Key: 'OldPassword' Error:Field validation for 'OldPassword' failed on the 'required' tag\nKey: 'NewPassword' Error:Field validation for 'NewPassword' failed on the 'min' tag","message":"请求参数错误"})");
  // "123456" just meets the minimum, so the body passes and the service is the one to refuse the
  // old password. The next call differs only in that field and succeeds.
  auto pw_wrong = Call("PUT", "/api/user/password", R"({"old_password":"nope","new_password":"123456"})", id);
  EXPECT_EQ(pw_wrong.body, R"({"code":400,"message":"原密码错误"})");
  auto pw = Call("PUT", "/api/user/password", R"({"old_password":"secret1","new_password":"123456"})", id);
  EXPECT_EQ(pw.status, 200);
  EXPECT_EQ(pw.body, R"({"code":200,"message":"密码修改成功"})");

  // The token outlives the account: the service's not-found message with 500.
  Sql("DELETE FROM user WHERE id=" + std::to_string(id));
  // The same missing account gives two status codes: reading the profile turns any service error
  // into a 500, while updating it answers 400.
  auto gone = Call("GET", "/api/user/profile", "", id);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, R"({"code":500,"message":"用户不存在"})");
  EXPECT_EQ(Call("PUT", "/api/user/profile", "{}", id).body, R"({"code":400,"message":"用户不存在"})");
}

TEST_F(UserHandlerTest, AdminList) {
  for (const char* n : {"ann", "bob", "cyd"}) Register(n);
  // No parameters are given, so the answer shows the defaults, page 1 and limit 10.
  auto all = Call("GET", "/api/admin/users");
  EXPECT_EQ(all.status, 200);
  // One user object followed by exactly two more. The names are matched by pattern, so the order
  // of the list is not fixed here.
  EXPECT_TRUE(std::regex_match(
      all.body, std::regex(R"(\{"code":200,"data":\{"pagination":\{"limit":10,"page":1,"total":3\},"users":\[)" +
                           UserJSON(R"(\d+)", R"(\w+)", 1) + "(," + UserJSON(R"(\d+)", R"(\w+)", 1) +
                           R"(){2}\]\},"message":"获取成功"\})")))
      << all.body;

  // The total stays 3 whatever the page. With limit 2, page 2 starts at offset 2 and holds the one
  // user left. For "?page=x&page=2" the first value counts: "x" reads as 0 and becomes page 1. The
  // last row saturates both the page number and the offset, and the answer is an empty page, not
  // an error.
  struct Case {
    std::string query;
    std::string pagination;
    size_t users;
  } cases[] = {
      {"?page=2&limit=2", R"({"limit":2,"page":2,"total":3})", 1},
      {"?limit=0", R"({"limit":10,"page":1,"total":3})", 3},
      {"?limit=101&page=-2", R"({"limit":10,"page":1,"total":3})", 3},
      {"?page=x&page=2&limit=1", R"({"limit":1,"page":1,"total":3})", 1},
      {"?page=9&limit=2", R"({"limit":2,"page":9,"total":3})", 0},
      {"?page=99999999999999999999&limit=100", R"({"limit":100,"page":9223372036854775807,"total":3})", 0},
  };
  for (const auto& tc : cases) {
    auto r = Call("GET", "/api/admin/users" + tc.query);
    EXPECT_EQ(r.status, 200) << tc.query;
    EXPECT_NE(r.body.find(R"("pagination":)" + tc.pagination), std::string::npos) << tc.query << " -> " << r.body;
    // Counts the users by a member that each user object has once and that appears nowhere else in
    // the answer.
    size_t n = 0;
    for (size_t p = r.body.find("\"created_at\""); p != std::string::npos; p = r.body.find("\"created_at\"", p + 1))
      ++n;
    EXPECT_EQ(n, tc.users) << tc.query;
  }
  // Past the last page the list is an empty array; a client never has to deal with null.
  EXPECT_NE(Call("GET", "/api/admin/users?page=9").body.find(R"("users":[])"), std::string::npos);

  // Makes the query itself fail, which other tests do not notice because the database belongs to
  // this one. Only the start of the message is compared, up to the server's code for a missing
  // table; the rest depends on the server and the database name.
  Sql("DROP TABLE user");
  auto broken = Call("GET", "/api/admin/users");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.starts_with(R"({"code":500,"message":"获取用户列表失败: Error 1146 (42S02): )"))
      << broken.body;
}

TEST_F(UserHandlerTest, AdminDeleteAndStatus) {
  uint64_t id = Register("erin");
  const std::string bad_id = R"({"code":400,"message":"无效的用户ID"})";
  // "%2B1" is "+1" with its sign percent-encoded, and 4294967296 is the first value that no longer
  // fits in 32 bits.
  for (const char* p : {"abc", "4294967296", "-1", "%2B1", "1.0"}) {
    EXPECT_EQ(Call("DELETE", std::string("/api/admin/users/") + p).body, bad_id) << p;
    // The id is checked before the body is read.
    EXPECT_EQ(Call("PUT", std::string("/api/admin/users/") + p + "/status", "not json").body, bad_id) << p;
  }
  // The id is written with two extra zeros, so user 1 is addressed as "001" and must still be
  // found.
  const std::string path = "/api/admin/users/00" + std::to_string(id) + "/status";
  // The rows run in order and only the last one is accepted, so the 0 read from the table
  // afterwards is its work. It also shows that 0 satisfies "required" and that the member name
  // matches in any case. 0.5 and "0" already fail as the wrong type, while 2 is a proper integer
  // and fails the rule.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"{}",
       R"({"code":400,"error":"Key: 'Status' Error:Field validation for 'Status' failed on the 'required' tag","message":"请求参数错误"})"},
      {R"({"status":null})",
       R"({"code":400,"error":"Key: 'Status' Error:Field validation for 'Status' failed on the 'required' tag","message":"请求参数错误"})"},
      {R"({"status":2})",
       R"({"code":400,"error":"Key: 'Status' Error:Field validation for 'Status' failed on the 'oneof' tag","message":"请求参数错误"})"},
      {R"({"status":"0"})",
       R"({"code":400,"error":"json: cannot unmarshal string into field status of type int","message":"请求参数错误"})"},
      {R"({"status":0.5})",
       R"({"code":400,"error":"json: cannot unmarshal number into field status of type int","message":"请求参数错误"})"},
      {R"({"Status":0})", R"({"code":200,"message":"状态更新成功"})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Call("PUT", path, tc.body).body, tc.answer) << tc.body;
  EXPECT_EQ(Sql("SELECT status FROM user WHERE id=" + std::to_string(id)), "0\n");
  EXPECT_EQ(Call("PUT", path, R"({"status":1})").body, R"({"code":200,"message":"状态更新成功"})");
  EXPECT_EQ(Sql("SELECT status FROM user WHERE id=" + std::to_string(id)), "1\n");

  // The largest id that parses, but no such row: the answer is the service's, which shows that the
  // id check let it through.
  EXPECT_EQ(Call("PUT", "/api/admin/users/4294967295/status", R"({"status":1})").body,
            R"({"code":400,"message":"用户不存在"})");
  EXPECT_EQ(Call("DELETE", "/api/admin/users/0" + std::to_string(id)).body, R"({"code":200,"message":"删除成功"})");
  // Deleting the same user again is an error and not a silent success.
  EXPECT_EQ(Call("DELETE", "/api/admin/users/" + std::to_string(id)).body, R"({"code":400,"message":"用户不存在"})");
}

}  // namespace
}  // namespace orvex::handler
