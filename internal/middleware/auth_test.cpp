/*
 * Sends requests through chains of guards and checks the answer, whether the handler ran and what
 * the context held. GuardTest makes its own configuration current, Token mints tokens from it, and
 * Run adds a recording handler behind the guards. The configuration has to be in place both when a
 * token is minted and when AuthMiddleware() is called, because the guard takes its keys at that
 * moment.
 */
#include "internal/middleware/auth.hpp"

#include <gtest/gtest.h>

#include "pkg/auth/jwt.hpp"
#include "pkg/config/config.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::middleware {
namespace {

// The configuration is installed by pointer, so a later edit of cfg_ is seen by the calls that
// follow. TearDown clears the pointer before cfg_ is destroyed.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.JWT.Secret = "guard-secret";
    cfg_.JWT.ExpireHours = 1;
    config::SetCurrentForTesting(&cfg_);
  }
  void TearDown() override { config::SetCurrentForTesting(nullptr); }

  // Changes the lifetime for this one token and puts it back to 1 hour, so later tokens are
  // unaffected. With hours = 0 the token has already expired when a guard validates it.
  std::string Token(uint64_t id, std::string name, int64_t hours = 1) {
    cfg_.JWT.ExpireHours = hours;
    auto t = auth::GenerateToken(id, name);
    cfg_.JWT.ExpireHours = 1;
    return t.value();
  }

  struct Outcome {
    web::Response resp;
    bool handler_ran = false;
    std::optional<uint64_t> user_id;
    std::string username, token;
  };

  // Runs the guards followed by a handler that records what it saw.
  Outcome Run(web::Chain guards, std::vector<web::Header> headers) {
    Outcome out;
    // Holding out by reference is fine here: RunChain returns the finished response before Run
    // returns.
    guards.push_back([&out](web::Context& c) -> web::Task<void> {
      out.handler_ran = true;
      c.JSON(200, json::Object{{"ok", true}});
      co_return;
    });
    out.resp = web::RunChain(std::move(guards), web::NewRequest("GET", "/api/user/profile", std::move(headers)),
                             nullptr, [&out](const web::Context& c) {
                               out.user_id = GetUserID(c);
                               // These keys are looked up by their text, which gives a type-erased
                               // value; any_cast throws if a guard stored anything but a
                               // std::string.
                               if (auto* v = c.Get("username")) out.username = std::any_cast<std::string>(*v);
                               if (auto* v = c.Get("token")) out.token = std::any_cast<std::string>(*v);
                             });
    return out;
  }

  config::Config cfg_;
};

// The exact body expected, field order included: Envelope(401, "未认证") gives
// {"code":401,"message":"未认证"}. The message is inserted unescaped, so it must not contain quotes
// or backslashes.
std::string Envelope(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("})";
}

// Matches this exact spelling of the name and gives "" when the header is absent, which fails the
// comparison in the test.
std::string ContentType(const web::Response& r) {
  for (const auto& h : r.headers)
    if (h.name == "Content-Type") return h.value;
  return "";
}

TEST_F(GuardTest, AuthRefusesWithEnvelopeAndStopsTheChain) {
  // The messages show which check refused: a missing or empty header first, then the format, then
  // the token. "Bearer" alone fails on format, while "Bearer " passes it and fails in validation
  // as an empty token. The lower-case scheme is refused even though its token is good. An "x"
  // added to a good token alters only its last segment, the signature.
  struct Case {
    std::string name;
    std::vector<web::Header> headers;
    std::string message;
  } cases[] = {
      {"no header", {}, "缺少授权头"},
      {"empty header", {{"Authorization", ""}}, "缺少授权头"},
      {"basic scheme", {{"Authorization", "Basic dXNlcjpwdw=="}}, "无效的授权头格式"},
      {"lower-case bearer", {{"Authorization", "bearer " + Token(2, "u")}}, "无效的授权头格式"},
      {"bearer alone", {{"Authorization", "Bearer"}}, "无效的授权头格式"},
      {"bearer and blank only",
       {{"Authorization", "Bearer "}},
       "无效的令牌: token is malformed: token contains an invalid number of segments"},
      {"expired",
       {{"Authorization", "Bearer " + Token(2, "u", 0)}},
       "无效的令牌: token has invalid claims: token is expired"},
      {"foreign secret",
       {{"Authorization", "Bearer " + Token(2, "u") + "x"}},
       "无效的令牌: token signature is invalid: signature is invalid"},
      {"first of two headers counts",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + Token(2, "u")}},
       "无效的授权头格式"},
  };
  for (const auto& c : cases) {
    auto out = Run({AuthMiddleware()}, c.headers);
    EXPECT_EQ(out.resp.status, 401) << c.name;
    EXPECT_EQ(out.resp.body, Envelope(401, c.message)) << c.name;
    EXPECT_EQ(ContentType(out.resp), "application/json; charset=utf-8") << c.name;
    // The 401 alone wouldn't show that the chain stopped, so the handler's flag and the stored ID
    // are checked too.
    EXPECT_FALSE(out.handler_ran) << c.name;
    EXPECT_FALSE(out.user_id) << c.name;
  }
}

TEST_F(GuardTest, AuthStoresCallerAndPassesOn) {
  const std::string token = Token(42, "alice");
  // The second set shows that the header's name is matched without regard to case and that the
  // first of two wins: picking "Basic x" would give 401.
  for (const std::vector<web::Header>& headers :
       {std::vector<web::Header>{{"Authorization", "Bearer " + token}},
        std::vector<web::Header>{{"authorization", "Bearer " + token}, {"Authorization", "Basic x"}}}) {
    auto out = Run({AuthMiddleware()}, headers);
    EXPECT_EQ(out.resp.status, 200);
    EXPECT_TRUE(out.handler_ran);
    EXPECT_EQ(out.user_id, 42u);
    EXPECT_EQ(out.username, "alice");
    EXPECT_EQ(out.token, token);
  }
}

// The guard keeps the keys of the moment it was built; built with no configuration loaded, it
// refuses every token.
TEST_F(GuardTest, AuthKeepsTheKeysOfItsConstruction) {
  const std::string token = Token(2, "u");
  const std::vector<web::Header> bearer{{"Authorization", "Bearer " + token}};
  web::Step guard = AuthMiddleware();
  cfg_.JWT.Secret = "rotated";
  // The token was signed with "guard-secret" and the guard was built before the change, so it is
  // still accepted although the configuration now says "rotated".
  EXPECT_EQ(Run({guard}, bearer).user_id, 2u);

  // The configuration is absent only while this guard is built. It is back, with the token's own
  // secret, before the request runs, so the refusal can come only from the moment of construction.
  config::SetCurrentForTesting(nullptr);
  web::Step unconfigured = AuthMiddleware();
  config::SetCurrentForTesting(&cfg_);
  cfg_.JWT.Secret = "guard-secret";
  auto out = Run({unconfigured}, bearer);
  EXPECT_EQ(out.resp.body, Envelope(401, "无效的令牌: 配置未初始化"));
  EXPECT_FALSE(out.handler_ran);
}

TEST_F(GuardTest, AdminAdmitsOnlyUserOne) {
  // The ID alone decides: the name "admin" with ID 2 gets 403. ID 0 counts as authenticated, so it
  // gets 403 as well, not 401.
  struct Case {
    std::string name;
    std::vector<web::Header> headers;
    int status;
    std::string message;  // empty when the handler answers
  } cases[] = {
      {"administrator", {{"Authorization", "Bearer " + Token(1, "root")}}, 200, ""},
      {"other user", {{"Authorization", "Bearer " + Token(2, "admin")}}, 403, "权限不足"},
      {"user zero", {{"Authorization", "Bearer " + Token(0, "")}}, 403, "权限不足"},
      {"no header: the authentication guard answers", {}, 401, "缺少授权头"},
  };
  for (const auto& c : cases) {
    auto out = Run({AuthMiddleware(), AdminMiddleware()}, c.headers);
    EXPECT_EQ(out.resp.status, c.status) << c.name;
    // One comparison covers both outcomes: the handler must run for the administrator, whose
    // message is empty, and must not run for the other three.
    EXPECT_EQ(out.handler_ran, c.message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(out.resp.body, Envelope(c.status, c.message)) << c.name;
    }
  }
}

TEST_F(GuardTest, AdminWithoutAuthenticatedUserAnswersUnauthenticated) {
  // No authentication guard stands in front here, so nothing has set the user ID.
  auto out = Run({AdminMiddleware()}, {});
  EXPECT_EQ(out.resp.status, 401);
  EXPECT_EQ(out.resp.body, Envelope(401, "未认证"));
  EXPECT_FALSE(out.handler_ran);

  // A "user_id" of another type is not an authenticated user.
  web::Step set_int = [](web::Context& c) -> web::Task<void> {
    // The literal 1 is stored as an int, so the uint64_t lookup in GetUserID finds nothing,
    // although the number equals the administrator's ID.
    c.Set("user_id", 1);
    co_await c.Next();
  };
  out = Run({set_int, AdminMiddleware()}, {});
  EXPECT_EQ(out.resp.status, 401);
  EXPECT_FALSE(out.handler_ran);
}

}  // namespace
}  // namespace orvex::middleware
