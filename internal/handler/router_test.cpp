/*
 * Sends in-process requests through a fully assembled router and checks the statuses, bodies and
 * headers that come back. SetupRoutes is called in both forms: over the process-wide handles, and
 * over a Deps record holding local ones. The web mode, the configuration record and
 * ORVEX_TRUSTED_PROXIES belong to the whole process, so a test must set them before it calls
 * SetupRoutes and put them back for the next one. Cases that count requests or need sessions talk
 * to a real Redis and are skipped without ORVEX_TEST_REDIS_PORT.
 */
#include "internal/handler/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/handler/docs.hpp"
#include "pkg/auth/jwt.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/resp/client.hpp"
#include "pkg/resp/commands.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::handler {
namespace {

using ::testing::HasSubstr;

// Compares names exactly as spelled and takes the first match. A missing header and an empty one
// both read as "", so a check against "" asks for a header that is present and has text.
std::string HeaderOf(const web::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "";
}

// Without a loaded configuration the CORS step uses its fallback policy and the rate limiter is
// off, so the route table can be checked without the storage servers.
class SetupRoutesTest : public ::testing::Test {
 protected:
  // The mode has to be set before SetupRoutes, which decides from it which routes exist. The
  // document comes last so that it describes the routes registered before it.
  std::unique_ptr<web::Router> Build(const char* mode, bool test_routes) {
    EXPECT_TRUE(web::SetMode(mode));
    auto r = std::make_unique<web::Router>();
    auto st = SetupRoutes(*r);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    if (test_routes) SetupTestRoutes(*r);
    ServeDocumentOf(*r, true);
    return r;
  }
  web::Response Do(const web::Router& r, const char* method, const char* target) {
    return web::Serve(r, web::NewRequest(method, target));
  }
  // The mode outlives the fixture, so it goes back to "test" for whichever test runs next.
  void TearDown() override { ASSERT_TRUE(web::SetMode("test")); }
};

// The capture spans both the building of the router and the requests, because the last check reads
// the route listing printed in debug mode. The requests are finished before the first expectation,
// so failure messages do not end up in the captured text.
TEST_F(SetupRoutesTest, RouteTableInDebugMode) {
  ::testing::internal::CaptureStdout();
  auto r = Build("debug", true);
  web::Response health = Do(*r, "GET", "/health");
  web::Response redirect = Do(*r, "GET", "/health/");
  web::Response missing = Do(*r, "DELETE", "/health");
  web::Response options = Do(*r, "OPTIONS", "/api/auth/login");
  web::Response test_jwt = Do(*r, "GET", "/test/jwt");
  web::Response test_redis = Do(*r, "GET", "/test/redis");
  web::Response test_db = Do(*r, "GET", "/test/database");
  web::Response pprof = Do(*r, "GET", "/debug/pprof");
  web::Response doc = Do(*r, "GET", "/swagger/doc.json");
  web::Response profile = Do(*r, "GET", "/api/user/profile");
  web::Response admin = Do(*r, "GET", "/api/admin/users");
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"message":"服务运行正常","status":"ok"})");
  EXPECT_NE(HeaderOf(health, "X-Request-Id"), "");

  // A redirect for a stray trailing slash is answered by the router itself, ahead of the global
  // chain, which is why it has no request ID. The 404 answers below do carry one: for them the
  // chain has run.
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(HeaderOf(redirect, "Location"), "/health");
  EXPECT_EQ(HeaderOf(redirect, "X-Request-Id"), "");

  // DELETE on a path that exists only for GET is a 404 here, not a 405. The OPTIONS request has no
  // Origin header, so it is no CORS preflight and falls through to the same answer.
  for (const auto* nr : {&missing, &options}) {
    EXPECT_EQ(nr->status, 404);
    EXPECT_EQ(nr->body, R"({"code":404,"message":"接口不存在"})");
    EXPECT_NE(HeaderOf(*nr, "X-Request-Id"), "");
  }
  EXPECT_EQ(test_jwt.body, R"({"message":"JWT功能正常","status":"ok"})");
  EXPECT_EQ(test_redis.body, R"({"message":"Redis连接正常","status":"ok"})");
  EXPECT_EQ(test_db.body, R"({"message":"数据库连接正常","status":"ok"})");
  // The reverse of the /health/ case: this route is registered with the slash, so the redirect
  // adds it.
  EXPECT_EQ(pprof.status, 301);
  EXPECT_EQ(HeaderOf(pprof, "Location"), "/debug/pprof/");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, DocumentOf(r->Routes()));
  // Neither request has an Authorization header, so the guard answers before a handler could reach
  // the missing database.
  EXPECT_EQ(profile.status, 401);
  EXPECT_EQ(admin.status, 401);
  // Longest chain: five global steps, two guards, the handler.
  EXPECT_THAT(out, ::testing::ContainsRegex(R"(GET +/api/admin/users +-> .*\(8 steps\))"));
}

// Both routers are built before any request is sent, so the current mode is already "" when the
// release router answers. Its 404 therefore shows that the set of routes is fixed while building.
// The empty mode counts as debug.
TEST_F(SetupRoutesTest, DebugOnlyRoutesFollowTheMode) {
  ::testing::internal::CaptureStdout();
  auto release = Build("release", false);
  auto empty_mode = Build("", false);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Do(*release, "GET", "/debug/pprof/").status, 404);
  EXPECT_EQ(Do(*release, "GET", "/test/redis").status, 404);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Do(*empty_mode, "GET", "/debug/pprof/cmdline").status, 200);
  // The mode alone does not bring the /test routes: they come from SetupTestRoutes, which Build
  // was told to leave out.
  EXPECT_EQ(Do(*empty_mode, "GET", "/test/redis").status, 404);
  ::testing::internal::GetCapturedStdout();
}

// One bad entry refuses the whole setup, and the message names both the variable and the entry.
// Spaces after the commas are accepted.
TEST_F(SetupRoutesTest, TrustedProxiesFromTheEnvironment) {
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(setenv("ORVEX_TRUSTED_PROXIES", "10.0.0.0/8, bogus", 1), 0);
  ASSERT_TRUE(web::SetMode("release"));
  web::Router bad;
  auto st = SetupRoutes(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ORVEX_TRUSTED_PROXIES: invalid IP address: bogus");

  ASSERT_EQ(setenv("ORVEX_TRUSTED_PROXIES", "10.0.0.0/8, 192.0.2.1", 1), 0);
  web::Router good;
  ASSERT_TRUE(SetupRoutes(good));
  // The variable is gone before Trusted() is asked, so the answers below come from the list parsed
  // during SetupRoutes.
  unsetenv("ORVEX_TRUSTED_PROXIES");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(good.Trusted().Contains("10.1.2.3"));
  EXPECT_TRUE(good.Trusted().Contains("192.0.2.1"));
  EXPECT_FALSE(good.Trusted().Contains("192.0.2.2"));
}

TEST_F(SetupRoutesTest, TrustedProxiesFromTheConfigurationUnlessTheVariableIsSet) {
  config::Config cfg;
  cfg.CORS.AllowOrigins = {"*"};
  // An entry may have spaces around it or be a comma-separated list itself; the three strings here
  // give four trusted entries.
  cfg.Server.TrustedProxies = {"10.0.0.0/8", " 192.0.2.1", "198.51.100.0/24, 203.0.113.5"};
  config::SetCurrentForTesting(&cfg);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(web::SetMode("release"));
  web::Router from_file;
  auto st = SetupRoutes(from_file);
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* ip : {"10.1.2.3", "192.0.2.1", "198.51.100.7", "203.0.113.5"})
    EXPECT_TRUE(from_file.Trusted().Contains(ip)) << ip;
  EXPECT_FALSE(from_file.Trusted().Contains("192.0.2.2"));

  ASSERT_EQ(setenv("ORVEX_TRUSTED_PROXIES", "", 1), 0);  // empty: the setting stays in force
  web::Router empty_variable;
  ASSERT_TRUE(SetupRoutes(empty_variable));
  EXPECT_TRUE(empty_variable.Trusted().Contains("10.1.2.3"));

  ASSERT_EQ(setenv("ORVEX_TRUSTED_PROXIES", "192.0.2.9", 1), 0);
  web::Router from_env;
  ASSERT_TRUE(SetupRoutes(from_env));
  EXPECT_TRUE(from_env.Trusted().Contains("192.0.2.9"));
  EXPECT_FALSE(from_env.Trusted().Contains("10.1.2.3"));
  unsetenv("ORVEX_TRUSTED_PROXIES");

  // The registered record is this same object, so the change is seen without registering it again.
  cfg.Server.TrustedProxies = {"10.0.0.0/8", "bogus"};
  web::Router bad;
  auto refused = SetupRoutes(bad);
  ::testing::internal::GetCapturedStdout();
  // The record is a local, so the process-wide pointer must be cleared before the test returns,
  // and the assertion below returns at once when it fails.
  config::SetCurrentForTesting(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "server.trustedProxies: invalid IP address: bogus");
}

// Routes built from Deps use the settings, secret and client given: with no process-wide
// configuration and no process-wide Redis client a request is still limited and authenticated.
TEST_F(SetupRoutesTest, RoutesBuiltFromDepsReadNoGlobal) {
  const char* port = std::getenv("ORVEX_TEST_REDIS_PORT");
  if (port == nullptr || *port == '\0') GTEST_SKIP() << "ORVEX_TEST_REDIS_PORT unset";
  resp::Options o;
  o.addr = std::string("127.0.0.1:") + port;
  o.db = 5;
  auto redis = resp::Client::New(o);
  ASSERT_TRUE(redis) << redis.error().Message();
  // The address is made from the process id so that concurrent runs do not count against the same
  // limiter key. The remainder has at most four decimal digits, which always form a valid IPv6
  // group: process 123456 gives 2001:db8::ee:3456. The key is deleted before and after, so an
  // earlier run cannot use up the limit.
  const std::string ip = "2001:db8::ee:" + std::to_string(::getpid() % 10000);
  (void)(*redis)->DoBlocking({"del", "rate_limit:" + ip});

  config::Config cfg;
  cfg.CORS.AllowOrigins = {"*"};
  cfg.JWT = {"deps-secret", 1};
  // The limiter is on and allows a single request, so the second one from the same address must be
  // refused.
  cfg.RateLimit = {true, 1, 60};
  config::SetCurrentForTesting(nullptr);
  ASSERT_TRUE(web::SetMode("release"));
  web::Router r;
  auto node = resp::SingleNode(std::move(*redis));
  ASSERT_TRUE(SetupRoutes(r, Deps{.cfg = cfg, .db = nullptr, .redis = *node}));

  const std::string token = auth::Signer("deps-secret", 1).Generate(2, "u").value();
  // The last argument is the peer address; an IPv6 address needs brackets there to keep its colons
  // apart from the port.
  auto admin = [&] {
    return web::Serve(
        r, web::NewRequest("GET", "/api/admin/users", {{"Authorization", "Bearer " + token}}, "", "[" + ip + "]:1"));
  };
  ::testing::internal::CaptureStdout();
  // The two initialisers run from left to right, so "first" really is the request that uses up the
  // limit.
  web::Response first = admin(), second = admin();
  ::testing::internal::GetCapturedStdout();
  (void)node->DoBlocking({"del", "rate_limit:" + ip});
  EXPECT_EQ(first.status, 403) << first.body;  // the token verified: only the admin guard refuses
  EXPECT_EQ(first.body, R"({"code":403,"message":"权限不足"})");
  // The first request counted although it ended in a 403: the limiter runs ahead of the guards.
  EXPECT_EQ(second.status, 429) << second.body;
}

// The adapter reads the process-wide configuration and Redis client once, at its call: a later
// change of the record changes neither the keys nor the limit.
TEST_F(SetupRoutesTest, ProcessWideHandlesAreReadOnceAtTheCall) {
  const char* port = std::getenv("ORVEX_TEST_REDIS_PORT");
  if (port == nullptr || *port == '\0') GTEST_SKIP() << "ORVEX_TEST_REDIS_PORT unset";
  config::Config cfg;
  cfg.CORS.AllowOrigins = {"*"};
  cfg.JWT = {"global-secret", 1};
  cfg.RateLimit = {true, 1, 60};
  cfg.Redis.Host = "127.0.0.1";
  cfg.Redis.Port = std::atoi(port);
  cfg.Redis.DB = 5;
  config::SetCurrentForTesting(&cfg);
  ::testing::internal::CaptureStderr();  // "Redis连接成功"
  auto up = cache::InitRedis(cfg);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(up) << up.error().Message();
  const std::string ip = "2001:db8::ef:" + std::to_string(::getpid() % 10000);
  (void)cache::RedisClient()->DoBlocking({"del", "rate_limit:" + ip});
  ASSERT_TRUE(web::SetMode("release"));
  web::Router r;
  ASSERT_TRUE(SetupRoutes(r));
  // The secret, the limiter switch and the record itself all change after the routes are built.
  // The token below is signed with the old secret and must still verify, and the second request
  // must still be limited.
  cfg.JWT.Secret = "changed";
  cfg.RateLimit.Enabled = false;
  config::SetCurrentForTesting(nullptr);

  const std::string token = auth::Signer("global-secret", 1).Generate(2, "u").value();
  auto admin = [&] {
    return web::Serve(
        r, web::NewRequest("GET", "/api/admin/users", {{"Authorization", "Bearer " + token}}, "", "[" + ip + "]:1"));
  };
  ::testing::internal::CaptureStdout();
  web::Response first = admin(), second = admin();
  ::testing::internal::GetCapturedStdout();
  (void)cache::RedisClient()->DoBlocking({"del", "rate_limit:" + ip});
  // The client is closed only after the key has been deleted through it.
  EXPECT_TRUE(cache::CloseRedis());
  EXPECT_EQ(first.body, R"({"code":403,"message":"权限不足"})");
  EXPECT_EQ(second.status, 429) << second.body;
}

// The logout route exists, and the document lists the login's lockout, only where the settings
// turn them on; either without the other.
TEST_F(SetupRoutesTest, SessionSettingsAddTheirRouteAndDocumentation) {
  const char* port = std::getenv("ORVEX_TEST_REDIS_PORT");
  if (port == nullptr || *port == '\0') GTEST_SKIP() << "ORVEX_TEST_REDIS_PORT unset";
  resp::Options o;
  o.addr = std::string("127.0.0.1:") + port;
  o.db = 5;
  auto redis = resp::Client::New(o);
  ASSERT_TRUE(redis) << redis.error().Message();
  auto node = resp::SingleNode(std::move(*redis));
  ASSERT_TRUE(web::SetMode("release"));
  config::SetCurrentForTesting(nullptr);
  // For logout, 404 means that the route was never registered, while 401 means that it exists and
  // its guard refused a request without a header.
  struct Case {
    bool revocation;
    int64_t max_failed, lockout;
    int logout_status;
    bool lockout_documented;
  } cases[] = {
      {false, 0, 0, 404, false},  {true, 0, 0, 401, false},
      {false, 5, 300, 404, true}, {false, 5, 0, 404, false},  // throttling needs both
      {true, 5, 300, 401, true},
  };
  // Each case gets its own configuration and router, since routes are only ever added; the Redis
  // node is shared.
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.revocation << " " << tc.max_failed << " " << tc.lockout);
    config::Config cfg;
    cfg.JWT = {"deps-secret", 1};
    cfg.CORS.AllowOrigins = {"*"};
    cfg.Auth.Revocation = tc.revocation;
    cfg.Auth.MaxFailedLogins = tc.max_failed;
    cfg.Auth.LockoutSeconds = tc.lockout;
    web::Router r;
    ASSERT_TRUE(SetupRoutes(r, Deps{.cfg = cfg, .db = nullptr, .redis = *node}));
    // As the process entry does once every route is registered.
    ServeDocumentOf(r, tc.max_failed > 0 && tc.lockout > 0);
    ::testing::internal::CaptureStdout();
    web::Response logout = web::Serve(r, web::NewRequest("POST", "/api/auth/logout"));
    web::Response doc = web::Serve(r, web::NewRequest("GET", "/swagger/doc.json"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(logout.status, tc.logout_status) << logout.body;
    if (tc.logout_status == 401) {
      EXPECT_EQ(logout.body, R"({"code":401,"message":"缺少授权头"})");
    }
    // Comparing two booleans checks absence as strictly as presence.
    EXPECT_EQ(doc.body.find(kLoginLockoutResponse) != std::string::npos, tc.lockout_documented);
    EXPECT_EQ(doc.body.find("\"/api/auth/logout\"") != std::string::npos, tc.revocation);
  }
}

}  // namespace
}  // namespace orvex::handler
