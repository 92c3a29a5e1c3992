// CORS, request IDs, the access log and rate limiting seen from outside a running server.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "test/e2e/log_lines.hpp"
#include "test/support/e2e.hpp"

namespace t = orvex::testing;

namespace {

// Each limiter test counts under the same client address, so each has a logical database; the
// run with JSON logs goes on at the same time and has its own.
const int kRedisDb = t::JsonLogs() ? 9 : 6;
const int kBurstRedisDb = t::JsonLogs() ? 10 : 7;
constexpr int kIdleRedisDb = 8;  // tests with the limiter off: nothing is stored

// Gives each test its own database and server process, because the tests differ in their
// configuration and some stop the server to read its log. A test calls StartServer with the
// sections it needs, sends requests with Get or Http, and calls Stop before LogLines so that the
// output is complete.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    db_ = std::make_unique<t::TestDatabase>("e2e_front");
  }
  // A test that was skipped or that ran its own process hasn't started server_, which the check of
  // Dir() leaves out.
  void TearDown() override {
    // With JSON logs every line the server wrote is one JSON object.
    if (t::JsonLogs() && !server_.Dir().empty()) {
      t::JsonObjects(server_.Stdout());
      t::JsonObjects(server_.Stderr());
    }
  }
  // Empties the Redis database before a limiter test, since counts from an earlier run would use
  // up part of the limit. FLUSHDB removes everything there, so tests that run at the same time
  // must not share a number. A failed ASSERT leaves this function but not the test that called it.
  void StartServer(const std::map<std::string, std::string>& sections, int redis_db = kIdleRedisDb) {
    port_ = t::FreePort();
    if (redis_db != kIdleRedisDb) t::RedisCli(redis_db, "FLUSHDB");
    ASSERT_TRUE(
        server_.Start(t::ServerProcess::ConfigYaml(port_, db_->Name(), redis_db, sections), {"-env", "dev"}, {}, port_))
        << server_.Stderr();
  }
  t::HttpResponse Get(const std::string& path, std::vector<std::pair<std::string, std::string>> h = {}) {
    return t::Http(port_, "GET", path, h);
  }
  std::vector<t::AccessLine> LogLines() { return t::AccessLines(server_.Stdout()); }

  // Declared before server_ and therefore destroyed after it, so the database outlives the object
  // that runs the server on it.
  std::unique_ptr<t::TestDatabase> db_;
  t::ServerProcess server_;
  int port_ = 0;
};

// The odd case and the blanks are deliberate: "get" and " POST " must come out as GET,POST, and
// content-type as Content-Type.
const std::map<std::string, std::string> kAppExample = {
    {"cors",
     "  allowOrigins: [https://app.example]\n  allowMethods: [get, \" POST \"]\n"
     "  allowHeaders: [content-type, authorization]\n"}};

TEST_F(Front, CorsPreflightNormalAndRefusal) {
  StartServer(kAppExample);
  auto pre = t::Http(port_, "OPTIONS", "/api/auth/login", {{"Origin", "https://app.example"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Content-Type,Authorization");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "https://app.example");
  // Vary is sent as three separate header lines here, so Headers collects them all in order, where
  // a single value would hide the rest.
  EXPECT_EQ(pre.Headers("Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
  // The CORS step answers a preflight itself, before a request ID is given out.
  EXPECT_FALSE(pre.Has("X-Request-Id"));

  auto get = Get("/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Access-Control-Expose-Headers"),
            "Content-Length,X-Ratelimit-Limit,X-Ratelimit-Remaining,X-Ratelimit-Reset");
  EXPECT_EQ(get.Header("Vary"), "Origin");
  EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), "https://app.example");

  auto evil = Get("/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "");
  EXPECT_FALSE(evil.Has("Access-Control-Allow-Origin"));

  // An Origin equal to the server's own address isn't a cross-origin request, so it passes
  // although it isn't in the list, and gets no CORS headers.
  auto same = Get("/health", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
  EXPECT_FALSE(same.Has("Access-Control-Allow-Credentials"));

  // Without an Origin header this is no preflight; it goes on to the router, which has no OPTIONS
  // route.
  auto plain_options = t::Http(port_, "OPTIONS", "/health");
  EXPECT_EQ(plain_options.status, 404);
  EXPECT_EQ(plain_options.body, R"({"code":404,"message":"接口不存在"})");

  // Only the requests past the CORS step are logged: the GET /health, the same-origin one and
  // the plain OPTIONS.
  server_.Stop();
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 3u) << server_.Stdout();
  EXPECT_EQ(lines[0].client, "127.0.0.1");
  EXPECT_EQ(lines[0].method + " " + lines[0].target, "GET /health");
  EXPECT_EQ(lines[0].status, 200);
  if (!t::JsonLogs()) {
    // The text line ends in a blank after the duration. The units are alternatives and not a
    // character class because µ is two bytes in UTF-8.
    EXPECT_TRUE(std::regex_search(lines[0].raw, std::regex(R"(\] 127\.0\.0\.1 GET /health 200 [0-9.]+(ns|µs|ms|s) $)")))
        << lines[0].raw;
  }
  EXPECT_EQ(lines[2].method + " " + lines[2].target, "OPTIONS /health");
  EXPECT_EQ(lines[2].status, 404);
}

TEST_F(Front, BadOriginListsStopStartUp) {
  // An empty list would shut out every origin, and the second row fails because the scheme is
  // compared in lower case. Either must end the process with an error.
  struct Case {
    std::string origins, want;
  } cases[] = {
      {"[]", "conflict settings: all origins disabled"},
      {"[HTTPS://APP.EXAMPLE]", "bad origin: origins must contain '*' or include http://,https://"},
  };
  for (const auto& c : cases) {
    t::ServerProcess p;
    int port = t::FreePort();
    // No port is passed to Start, unlike in StartServer: this process is expected to end, not to
    // listen.
    ASSERT_TRUE(p.Start(
        t::ServerProcess::ConfigYaml(port, db_->Name(), kRedisDb, {{"cors", "  allowOrigins: " + c.origins + "\n"}})));
    int st = p.Wait(std::chrono::seconds(20));
    EXPECT_NE(st, 0);
    EXPECT_NE(st, -1);
    EXPECT_NE(p.Stderr().find(c.want), std::string::npos) << p.Stderr();
    // Status 0 means that nobody answered on the port.
    EXPECT_EQ(t::Http(port, "GET", "/health").status, 0);
  }
}

TEST_F(Front, RequestIdAndLoggedPaths) {
  StartServer({});
  auto echoed = Get("/health", {{"X-Request-ID", "abc-123"}});
  EXPECT_EQ(echoed.Header("X-Request-Id"), "abc-123");
  auto made = Get("/nowhere");
  EXPECT_EQ(made.status, 404);
  // Without an ID from the client the server makes one of 19 digits.
  EXPECT_TRUE(std::regex_match(made.Header("X-Request-Id"), std::regex(R"(\d{19})"))) << made.Header("X-Request-Id");
  Get("/api/user/%70rofile?q=%20x");
  Get("/a%0Ab");  // a decoded line feed must not split the log line
  server_.Stop();
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u) << server_.Stdout();
  // The path is logged decoded (%70 is p), but the query stays as it was sent.
  EXPECT_EQ(lines[2].target, "/api/user/profile?q=%20x") << lines[2].raw;
  EXPECT_EQ(lines[2].status, 401);
  // JSON escapes a line feed inside a string, so the decoded path can be kept there; the text form
  // has to leave it encoded.
  EXPECT_EQ(lines[3].target, t::JsonLogs() ? "/a\nb" : "/a%0Ab") << lines[3].raw;
  EXPECT_EQ(lines[3].status, 404);
}

TEST_F(Front, RateLimitThreePerWindow) {
  StartServer({{"rateLimit", "  enabled: true\n  requests: 3\n  window: 60\n"}}, kRedisDb);
  auto r1 = Get("/health");
  EXPECT_EQ(r1.status, 200);
  // The limit headers start with the second request of a window, so the first one has none. The
  // second then shows 3 - 2 = 1 remaining.
  EXPECT_FALSE(r1.Has("X-Ratelimit-Limit"));
  auto r2 = Get("/health");
  EXPECT_EQ(r2.Header("X-Ratelimit-Limit"), "3");
  EXPECT_EQ(r2.Header("X-Ratelimit-Remaining"), "1");
  auto r3 = Get("/nowhere");  // paths without a route count too
  EXPECT_EQ(r3.status, 404);
  EXPECT_EQ(r3.Header("X-Ratelimit-Remaining"), "0");
  auto r4 = Get("/health");
  EXPECT_EQ(r4.status, 429);
  EXPECT_EQ(r4.Header("X-Ratelimit-Remaining"), "0");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r4.body, m, std::regex(R"(\{"code":429,"message":"请求过于频繁，请稍后再试","retry_after":(\d+)\})")))
      << r4.body;
  int retry = std::stoi(m[1]);
  EXPECT_LE(retry, 60);
  long reset = std::stol(r4.Header("X-Ratelimit-Reset"));
  long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The header gives the reset as Unix seconds and the body as seconds from now. The two must
  // agree, with 2 seconds allowed for the time between the answer and reading the clock.
  EXPECT_NEAR(reset, now + retry, 2);
  EXPECT_TRUE(r4.Has("X-Request-Id"));
  // A redirect is answered before the limiter and does not count.
  EXPECT_EQ(Get("/health/").status, 301);
  // Refused requests do not increment the counter.
  EXPECT_EQ(t::RedisCli(kRedisDb, "GET rate_limit:127.0.0.1"), "3\n");
  // Redis answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // that the window will end.
  auto ttl = std::stoi(t::RedisCli(kRedisDb, "TTL rate_limit:127.0.0.1"));
  EXPECT_GT(ttl, 0);
}

// Sixteen threads send five requests each, 80 in all, within one window: 20 must pass and 60 be
// refused. Counting that isn't atomic would let more through. Any other status is added to neither
// counter and makes the sums fall short.
TEST_F(Front, RateLimitBurstPassesExactlyLimit) {
  StartServer({{"rateLimit", "  enabled: true\n  requests: 20\n  window: 60\n"}}, kBurstRedisDb);
  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 16; ++i)
    th.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        int s = Get("/health").status;
        if (s == 200) ++ok;
        if (s == 429) ++limited;
      }
    });
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(limited.load(), 60);
}

TEST_F(Front, SwaggerBundle) {
  StartServer({});
  auto idx = Get("/swagger/index.html");
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.Header("Content-Type"), "text/html; charset=utf-8");
  auto js = Get("/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "application/javascript");
  // The size tells the real script from a placeholder or an error page.
  EXPECT_GT(js.body.size(), 100000u);
  auto doc = Get("/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(doc.body.find("\"openapi\""), std::string::npos) << doc.body.substr(0, 200);
  // This 404 is plain text from the documentation route, not the JSON envelope that unknown paths
  // get.
  auto none = Get("/swagger/");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Not Found");
}

}  // namespace
