/*
 * Checks the router's observable behaviour by passing requests to a Router through Serve and
 * examining the Response that comes back. RouterTest builds a fresh route table for each test, and
 * Do sends one request into it; tables of cases then compare status, body and headers. The chain
 * tests follow a trace string or the final status, and the debug-output tests capture standard
 * output. SetMode changes process-wide state, so tests that build a router set the mode first, and
 * whatever mode a test leaves behind is what the next one starts from.
 */
#include "pkg/web/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <tuple>

#include "pkg/web/context_levers.hpp"
#include "pkg/web/path.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::web {
namespace {

using ::testing::HasSubstr;

// Compares the name exactly, case included, and returns the first match. A missing header gives
// the same "" as an empty one, which is how the tests below assert that a step did not run.
std::string HeaderOf(const Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "";
}

// A route table shaped like the application's, with steps that show what ran.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the Router is constructed, because in debug mode the constructor itself writes a
    // warning line.
    ASSERT_TRUE(SetMode("test"));
    r_ = std::make_unique<Router>();
    // Comes before the registrations: a route's chain is put together when it is registered, so a
    // step added later would not reach routes that already exist.
    r_->Use([](Context& c) -> Task<void> {
      c.SetHeader("X-Global", "1");
      co_return;
    });
    // Makes a handler that reports its own name and the path parameters as JSON, so a body shows
    // both which route matched and what was captured. The name is captured by value because the
    // handler outlives this call.
    auto answer = [](std::string name) {
      return [name](Context& c) -> Task<void> {
        json::Object o{{"route", name}};
        // The route key goes in first, yet the expected bodies show id or any ahead of it, so they
        // do not follow insertion order.
        for (const auto& [k, v] : ContextLevers::MutableParams(c)) o[k] = v;
        c.JSON(200, o);
        co_return;
      };
    };
    r_->GET("/health", answer("health"), "health");
    r_->GET("/swagger/*any", answer("swagger"), "swagger");
    auto pprof = r_->Group("/debug/pprof");
    // A relative path of "/" keeps its slash when joined, so this registers /debug/pprof/ and the
    // form without the slash is answered by a redirect.
    pprof.GET("/", answer("pprof-index"), "index");
    pprof.GET("/cmdline", answer("pprof-cmdline"), "cmdline");
    auto api = r_->Group("/api");
    auto auth = api.Group("/auth");
    auth.POST("/login", answer("login"), "login");
    // Returns without calling Next, and the handler behind it still runs: only Abort stops a
    // chain, as PassOnReturnAndAbort shows.
    auto guard = [](Context& c) -> Task<void> {
      c.SetHeader("X-Guard", "1");
      co_return;
    };
    auto user = api.Group("/user", {guard});
    user.GET("/profile", answer("profile-get"), "profile");
    user.PUT("/profile", answer("profile-put"), "profile");
    auto admin = api.Group("/admin", {guard});
    admin.GET("/users", answer("users"), "users");
    admin.DELETE("/users/:id", answer("delete"), "delete");
    admin.PUT("/users/:id/status", answer("status"), "status");
    r_->NoRoute([](Context& c) -> Task<void> {
      c.JSON(404, json::Object{{"code", 404}, {"message", "接口不存在"}});
      co_return;
    });
  }

  Response Do(std::string method, std::string target, std::vector<Header> headers = {},
              std::string peer = "192.0.2.10:40000") {
    return Serve(*r_, NewRequest(std::move(method), std::move(target), std::move(headers), "", std::move(peer)));
  }

  std::unique_ptr<Router> r_;
};

struct DispatchCase {
  const char* method;
  const char* target;
  int status;
  const char* body;  // exact body, or "" to skip the check
};

// Parameters arrive percent-decoded, so a%20b is captured as "a b", and a catch-all keeps its
// leading slash, so /swagger/index.html gives "/index.html". Rows with a null body expect the
// answer of the no-route chain.
TEST_F(RouterTest, DispatchTable) {
  const std::string not_found = R"({"code":404,"message":"接口不存在"})";
  const DispatchCase cases[] = {
      {"GET", "/health", 200, R"({"route":"health"})"},
      {"GET", "/api/user/%70rofile", 200, R"({"route":"profile-get"})"},
      {"PUT", "/api/user/profile", 200, R"({"route":"profile-put"})"},
      {"DELETE", "/api/admin/users/42", 200, R"({"id":"42","route":"delete"})"},
      {"DELETE", "/api/admin/users/a%20b", 200, R"({"id":"a b","route":"delete"})"},
      {"PUT", "/api/admin/users/7/status", 200, R"({"id":"7","route":"status"})"},
      {"GET", "/swagger/index.html", 200, R"({"any":"/index.html","route":"swagger"})"},
      {"GET", "/swagger/", 200, R"({"any":"/","route":"swagger"})"},
      {"GET", "/debug/pprof/", 200, R"({"route":"pprof-index"})"},
      // Only the method's own routes count; there is never a 405.
      {"DELETE", "/health", 404, nullptr},
      {"POST", "/api/user/profile", 404, nullptr},
      {"PATCH", "/api/admin/users/1", 404, nullptr},
      {"get", "/health", 404, nullptr},
      // No cleaning, no case folding, no empty parameter.
      {"GET", "/api//user/profile", 404, nullptr},
      {"GET", "/API/user/profile", 404, nullptr},
      {"GET", "/api/./user/profile", 404, nullptr},
      {"DELETE", "/api/admin/users/", 404, nullptr},
      {"GET", "/", 404, nullptr},
      {"OPTIONS", "/health", 404, nullptr},
      {"HEAD", "/health", 404, nullptr},
      {"OPTIONS", "*", 404, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    Response resp = Do(tc.method, tc.target);
    EXPECT_EQ(resp.status, tc.status);
    // A null body selects the no-route JSON; any other value, "" included, is compared exactly.
    EXPECT_EQ(resp.body, tc.body ? tc.body : not_found);
    // Matched or not, the global chain ran.
    EXPECT_EQ(HeaderOf(resp, "X-Global"), "1");
  }
}

// Covers both guarded groups, the unguarded /api/auth beside them and an unmatched path. The last
// two show that a guard stays with its group and does not leak to siblings or into the no-route
// chain.
TEST_F(RouterTest, GroupGuardsRunBeforeTheHandlerOnlyInTheirGroup) {
  EXPECT_EQ(HeaderOf(Do("GET", "/api/user/profile"), "X-Guard"), "1");
  EXPECT_EQ(HeaderOf(Do("GET", "/api/admin/users"), "X-Guard"), "1");
  EXPECT_EQ(HeaderOf(Do("POST", "/api/auth/login"), "X-Guard"), "");
  EXPECT_EQ(HeaderOf(Do("GET", "/nowhere"), "X-Guard"), "");
}

// One request and the redirect expected for it; a 404 row has an empty location, meaning that no
// Location header is sent.
struct RedirectCase {
  const char* method;
  const char* target;
  int status;
  const char* location;
};

// A path that matches only after adding or removing its final slash is redirected: 301 for GET,
// and 307 for other methods so that the client repeats the same method and body. The query string
// is carried over, so /api/user/profile/?a=1 goes to /api/user/profile?a=1.
TEST_F(RouterTest, TrailingSlashRedirects) {
  const RedirectCase cases[] = {
      {"GET", "/health/", 301, "/health"},
      {"PUT", "/api/user/profile/", 307, "/api/user/profile"},
      {"GET", "/api/user/profile/?a=1", 301, "/api/user/profile?a=1"},
      {"GET", "/debug/pprof", 301, "/debug/pprof/"},
      {"GET", "/swagger", 301, "/swagger/"},
      {"DELETE", "/api/admin/users/5/", 307, "/api/admin/users/5"},
      {"POST", "/api/auth/login/", 307, "/api/auth/login"},
      {"HEAD", "/x/", 404, ""},  // HEAD has no routes at all
      // The decoded path goes out escaped: no header splitting through %0D%0A.
      {"DELETE", "/api/admin/users/a%20b/", 307, "/api/admin/users/a%20b"},
      {"DELETE", "/api/admin/users/x%0D%0ASet-Cookie:%20a/", 307, "/api/admin/users/x%0D%0ASet-Cookie:%20a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    Response resp = Do(tc.method, tc.target);
    EXPECT_EQ(resp.status, tc.status);
    EXPECT_EQ(HeaderOf(resp, "Location"), tc.location);
    // The 404 row went through the no-route chain, where the global step does run, so the redirect
    // checks below do not apply to it.
    if (tc.status == 404) continue;
    // Answered by the router itself: no global step ran.
    EXPECT_EQ(HeaderOf(resp, "X-Global"), "");
    EXPECT_TRUE(resp.written);
    // Only the 301 carries a small HTML body with a link; a 307 has neither a body nor a
    // Content-Type.
    if (tc.status == 301) {
      EXPECT_EQ(HeaderOf(resp, "Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(resp.body, std::string("<a href=\"") + tc.location + "\">Moved Permanently</a>.\n");
    } else {
      EXPECT_EQ(HeaderOf(resp, "Content-Type"), "");
      EXPECT_EQ(resp.body, "");
    }
  }
}

// The prefix is put in front of the Location only when the peer is in the trusted range. It is
// cleaned and stripped of unexpected characters first: /a/../b<script>//c becomes /bscript/c, and
// the doubled slash of //evil.example collapses, so the result stays a path on the same host
// instead of naming another one.
TEST_F(RouterTest, ForwardedPrefixOnlyFromTrustedProxies) {
  auto trusted = TrustedProxies::Parse({"10.0.0.0/8"});
  ASSERT_TRUE(trusted);
  r_->SetTrustedProxies(*trusted);
  struct Case {
    const char* peer;
    const char* prefix;
    const char* location;
  } cases[] = {
      {"10.0.0.5:1", "/api/v1", "/api/v1/health"},
      {"10.0.0.5:1", "gw", "/gw/health"},
      {"10.0.0.5:1", "/a/../b<script>//c", "/bscript/c/health"},
      {"10.0.0.5:1", "//evil.example", "/evilexample/health"},
      {"10.0.0.5:1", "", "/health"},
      {"192.0.2.1:1", "/api/v1", "/health"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.peer) + " " + tc.prefix);
    Response resp = Do("GET", "/health/", {{"X-Forwarded-Prefix", tc.prefix}}, tc.peer);
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(HeaderOf(resp, "Location"), tc.location);
  }
}

TEST(ChainTest, PassOnReturnAndAbort) {
  ASSERT_TRUE(SetMode("test"));
  std::string trace;
  // Each step writes "name<" on entry and ">name " on exit, so nesting in the trace shows which
  // steps ran inside another's Next.
  auto step = [&trace](std::string name, bool pass_on, bool abort) {
    return [&trace, name, pass_on, abort](Context& c) -> Task<void> {
      trace += name + "<";
      if (abort) c.Abort();
      if (pass_on) co_await c.Next();
      trace += ">" + name + " ";
    };
  };
  RunChain({step("a", true, false), step("b", false, false), step("c", true, false), step("d", false, false)},
           NewRequest("GET", "/"));
  // Step b returns without calling Next, yet c still runs after it, inside a's Next. Step c does
  // call Next, so d is nested within c, and a closes last.
  EXPECT_EQ(trace, "a<b<>b c<d<>d >c >a ");

  trace.clear();
  Response resp =
      RunChain({step("a", true, false), step("b", false, true), step("c", false, false)}, NewRequest("GET", "/"));
  // Abort keeps c from starting but does not unwind: a's Next returns normally and a finishes.
  EXPECT_EQ(trace, "a<b<>b >a ");
  // Nothing written: the current status goes out with an empty body.
  EXPECT_TRUE(resp.written);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
}

// A step that only sets a status still produces a finished answer: 202 goes out instead of the
// default 200.
TEST(ChainTest, UnwrittenAnswerCarriesTheStatusSetBySteps) {
  ASSERT_TRUE(SetMode("test"));
  Router r;
  r.POST(
      "/x",
      [](Context& c) -> Task<void> {
        c.SetStatus(202);
        co_return;
      },
      "x");
  Response resp = Serve(r, NewRequest("POST", "/x"));
  EXPECT_EQ(resp.status, 202);
  EXPECT_TRUE(resp.written);
}

// The limit counts group steps and the handler together. Group g has 61 steps, so its route
// reaches exactly 62; h adds one more, and its handler would be the 63rd.
TEST(ChainTest, SixtyTwoStepsAtMost) {
  ASSERT_TRUE(SetMode("test"));
  auto noop = [](Context&) -> Task<void> { co_return; };
  Router r;
  auto g = r.Group("/g", Chain(61, noop));
  g.GET("/ok", noop, "ok");  // 61 + handler = 62
  EXPECT_DEATH(
      {
        auto h = g.Group("/h", {noop});
        h.GET("/x", noop, "x");
      },
      "too many handlers");
}

TEST(ModeTest, AcceptedAndRefusedModes) {
  EXPECT_TRUE(SetMode(""));
  EXPECT_EQ(GetMode(), Mode::kDebug);
  EXPECT_TRUE(SetMode("release"));
  EXPECT_EQ(GetMode(), Mode::kRelease);
  EXPECT_TRUE(SetMode("test"));
  EXPECT_EQ(GetMode(), Mode::kTest);
  // Mode names are case-sensitive. A refused name must be quoted in the message next to the
  // accepted ones, and must leave the current mode alone.
  auto refused = SetMode("Debug");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("\"Debug\""));
  EXPECT_THAT(refused.error().Message(), HasSubstr("debug, release, test"));
  EXPECT_EQ(GetMode(), Mode::kTest);  // unchanged
}

TEST(DebugOutputTest, RoutesRedirectsAndWarningOnlyInDebugMode) {
  ASSERT_TRUE(SetMode("debug"));
  ::testing::internal::CaptureStdout();
  {
    // Built inside the capture, since the warning is written by the constructor and the route line
    // during registration.
    Router r;
    r.Use([](Context&) -> Task<void> { co_return; });
    r.GET(
        "/health", [](Context&) -> Task<void> { co_return; }, "healthHandler");
    Serve(r, NewRequest("GET", "/health/"));
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[orvex-debug] warning"));
  // The two steps are the one added by Use and the handler itself; the spaces are matched loosely
  // because the columns are padded.
  EXPECT_THAT(out, ::testing::ContainsRegex(R"(GET +/health +-> healthHandler \(2 steps\))"));
  EXPECT_THAT(out, HasSubstr("redirect 301: /health/ -> /health"));

  ASSERT_TRUE(SetMode("release"));
  ::testing::internal::CaptureStdout();
  {
    Router r;
    r.GET(
        "/health", [](Context&) -> Task<void> { co_return; }, "healthHandler");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The redirect line goes to standard output beside the access log; a decoded %0D%0A in a path
// parameter must not start a line there.
TEST(DebugOutputTest, RedirectLineCannotForgeLogLines) {
  ASSERT_TRUE(SetMode("debug"));
  ::testing::internal::CaptureStdout();
  {
    Router r;
    r.DELETE(
        "/users/:id", [](Context&) -> Task<void> { co_return; }, "delete");
    // The final slash forces the redirect that prints the decoded path, here holding a CR, an LF
    // and a DEL.
    Response resp = Serve(r, NewRequest("DELETE", "/users/x%0D%0A[2000-01-01%2000:00:00]%20forged%7F/"));
    EXPECT_EQ(resp.status, 307);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(SetMode("test"));
  // The source path is logged decoded except for control characters, which are escaped again,
  // while the target appears in its Location form, where "[" is %5B as well.
  EXPECT_THAT(out, HasSubstr("redirect 307: /users/x%0D%0A[2000-01-01 00:00:00] forged%7F/ -> /users/x%0D%0A%5B"));
  EXPECT_FALSE(std::regex_search(out, std::regex("(^|[\r\n])\\[2000-01-01"))) << out;
}

// The observer sees every dispatch once, with the matched route's index (or no route, or a
// redirect) and the answer's status, also when a step throws.
TEST_F(RouterTest, ObserverSeesRouteIndexAndStatus) {
  // Started and Finished move open in opposite directions, so zero at the end means that they were
  // paired, including for the step that throws.
  struct Seen : RequestObserver {
    int open = 0;
    std::vector<std::tuple<std::string, size_t, int>> done;
    void Started() override { ++open; }
    void Finished(std::string_view method, size_t route, int status, std::chrono::nanoseconds took) override {
      --open;
      EXPECT_GE(took.count(), 0);
      done.emplace_back(std::string(method), route, status);
    }
  } seen;
  r_->GET(
      "/boom", [](Context&) -> Task<void> { throw std::runtime_error("boom"); }, "boom");
  r_->SetObserver(&seen);
  // Taken after /boom is registered, so that its index can be looked up too.
  auto routes = r_->Routes();
  auto index = [&](std::string_view method, std::string_view path) {
    for (size_t i = 0; i < routes.size(); ++i)
      if (routes[i].first == method && routes[i].second == path) return i;
    // Differs from kNoRoute and kRedirect, so a mistyped path in this test cannot pass as one of
    // them.
    return size_t(-100);
  };
  ::testing::internal::CaptureStderr();  // the recovery entry of /boom
  Do("DELETE", "/api/admin/users/42");
  Do("PUT", "/api/user/profile");
  Do("GET", "/nowhere");
  Do("GET", "/health/");
  Do("GET", "/boom");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.open, 0);
  using T = std::tuple<std::string, size_t, int>;
  EXPECT_EQ(seen.done, (std::vector<T>{{"DELETE", index("DELETE", "/api/admin/users/:id"), 200},
                                       {"PUT", index("PUT", "/api/user/profile"), 200},
                                       {"GET", RequestObserver::kNoRoute, 404},
                                       {"GET", RequestObserver::kRedirect, 301},
                                       {"GET", index("GET", "/boom"), 500}}));
}

// A rooted path drops ".." at the root, so /../a becomes /a, while a relative one keeps what it
// cannot resolve, so a/../../b becomes ../b. JoinPaths keeps a final slash of the relative part
// and returns the base unchanged when that part is empty.
TEST(PathTest, CleanAndJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"},
      {"./", "."},         {"/a/b/..", "/a"},
  };
  for (auto [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPaths("/", "/health"), "/health");
  EXPECT_EQ(JoinPaths("/debug/pprof", "/"), "/debug/pprof/");
  EXPECT_EQ(JoinPaths("/api", "auth"), "/api/auth");
  EXPECT_EQ(JoinPaths("/api", ""), "/api");
}

}  // namespace
}  // namespace orvex::web
