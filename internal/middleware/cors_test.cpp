/*
 * Checks the CORS step from outside, by building it from configured lists and running single
 * requests through a short chain. Build turns lists into a step, or into the error that refuses
 * them, and Send runs that step in front of a handler that leaves a mark, so a test can tell a
 * request that went on from one that was stopped. Most expectations compare whole header lists,
 * which pins the order and the repeated names as well as the values. The tables at the end cover
 * which origin lists are accepted and which origins they then match.
 */
#include "internal/middleware/cors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/config/config.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::middleware {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds the step from a configuration with these lists (the process-wide record is set only
// while the policy is built).
errors::Result<web::Step> Build(std::vector<std::string> origins, std::vector<std::string> methods = {},
                                std::vector<std::string> headers = {}) {
  config::Config cfg;
  cfg.CORS.AllowOrigins = std::move(origins);
  cfg.CORS.AllowMethods = std::move(methods);
  cfg.CORS.AllowHeaders = std::move(headers);
  // The record points at a local, so it has to be cleared again before this function returns. The
  // step stays usable afterwards because the policy holds its own copies of the strings.
  config::SetCurrentForTesting(&cfg);
  auto step = CORSMiddleware();
  config::SetCurrentForTesting(nullptr);
  return step;
}

// Runs the CORS step followed by a handler that marks that the chain went on.
web::Response Send(const web::Step& cors, std::string method, std::string origin, std::string host = "api.local:8080") {
  web::Request req;
  req.method = std::move(method);
  req.target = req.path = "/health";
  req.peer = "127.0.0.1:5000";
  req.headers.push_back({"Host", std::move(host)});
  // An empty origin stands for a request with no Origin header at all, not one with an empty
  // value.
  if (!origin.empty()) req.headers.push_back({"Origin", std::move(origin)});
  // The handler runs only if the CORS step did not abort. Its X-Reached header is proof of that,
  // and is why tests of passing requests filter that name out before comparing.
  web::Chain chain{cors, [](web::Context& c) -> web::Task<void> {
                     c.SetHeader("X-Reached", "yes");
                     c.Data(200, "text/plain; charset=utf-8", "ok");
                     co_return;
                   }};
  return web::RunChain(std::move(chain), std::move(req));
}

// Keeps order and duplicates, so the three separate Vary headers of a preflight stay visible.
Headers All(const web::Response& r) {
  Headers out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// Leaves out one chosen name and Content-Type, which are the handler's own headers, so that what
// remains comes from the CORS step.
Headers Without(const web::Response& r, std::string_view drop) {
  Headers out;
  for (const auto& h : r.headers)
    if (h.name != drop && h.name != "Content-Type") out.emplace_back(h.name, h.value);
  return out;
}

// A policy with one plain origin. Its methods and headers are given in mixed case and with spaces,
// so the expected values below also show the normalising.
class AppPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Build({"https://app.example"}, {"get", " POST "}, {"content-type", "authorization"});
    // A fatal failure in SetUp keeps the test body from running, so no test uses an empty step.
    ASSERT_TRUE(s) << s.error().Message();
    step = *s;
  }
  web::Step step;
};

TEST_F(AppPolicy, PreflightAnswers204WithPreparedHeadersAndStopsTheChain) {
  auto r = Send(step, "OPTIONS", "https://app.example");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.body, "");
  // The prepared set comes first, in the order it was built, and the echoed origin last, because
  // it is set after the set is applied. X-Reached is absent since the chain stopped.
  EXPECT_EQ(All(r), (Headers{
                        {"Access-Control-Allow-Credentials", "true"},
                        {"Access-Control-Allow-Methods", "GET,POST"},
                        {"Access-Control-Allow-Headers", "Content-Type,Authorization"},
                        {"Vary", "Origin"},
                        {"Vary", "Access-Control-Request-Method"},
                        {"Vary", "Access-Control-Request-Headers"},
                        {"Access-Control-Allow-Origin", "https://app.example"},
                    }));
}

TEST_F(AppPolicy, AllowedRequestGetsNormalHeadersAndGoesOn) {
  auto r = Send(step, "GET", "https://app.example");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // Exposed names are lower-cased before being made canonical, so "X-RateLimit-Limit" comes out as
  // "X-Ratelimit-Limit".
  EXPECT_EQ(
      Without(r, "X-Reached"),
      (Headers{
          {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Expose-Headers", "Content-Length,X-Ratelimit-Limit,X-Ratelimit-Remaining,X-Ratelimit-Reset"},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Origin", "https://app.example"},
      }));
}

TEST_F(AppPolicy, ForeignOriginIsRefusedWith403AndNoHeaders) {
  for (const char* method : {"GET", "OPTIONS"}) {
    // Besides a plain stranger: the listed origin in another case, the listed origin as a mere
    // prefix, and the "null" that browsers send for opaque origins. A plain entry has to equal the
    // whole Origin.
    for (const char* origin : {"https://evil.example", "https://APP.EXAMPLE", "https://app.example.evil", "null"}) {
      auto r = Send(step, method, origin);
      EXPECT_EQ(r.status, 403) << method << " " << origin;
      EXPECT_TRUE(r.written);
      EXPECT_EQ(r.body, "");
      EXPECT_TRUE(r.headers.empty()) << method << " " << origin;
    }
  }
}

// The same-origin cases repeat Send's default host after either scheme. None of them is in the
// allowed list, so a 200 here shows that the same-origin check comes before the list is consulted.
TEST_F(AppPolicy, NoOriginOrSameOriginIsLeftAlone) {
  struct Case {
    const char* method;
    const char* origin;
  } cases[] = {
      {"GET", ""},
      {"OPTIONS", ""},  // not a preflight without Origin
      {"GET", "http://api.local:8080"},
      {"GET", "https://api.local:8080"},
      {"OPTIONS", "http://api.local:8080"},
  };
  for (const auto& tc : cases) {
    auto r = Send(step, tc.method, tc.origin);
    EXPECT_EQ(r.status, 200) << tc.method << " " << tc.origin;
    // Not even Vary is added, because the step returns before it applies a set.
    EXPECT_EQ(Without(r, "X-Reached"), Headers{}) << tc.method << " " << tc.origin;
    EXPECT_EQ(r.body, "ok");
  }
  // Host is compared as sent: another port or a different case is a foreign origin.
  EXPECT_EQ(Send(step, "GET", "http://api.local:9090").status, 403);
  EXPECT_EQ(Send(step, "GET", "http://API.local:8080").status, 403);
}

TEST(CORSWildcard, StarAllowsEveryOriginWithStarAndNoVary) {
  // The "*" stands second on purpose: one such entry anywhere in the list opens the policy to all
  // origins.
  auto s = Build({"https://a.example", "*"}, {"GET"}, {"x-one"});
  ASSERT_TRUE(s);
  auto r = Send(*s, "GET", "https://anything.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      Without(r, "X-Reached"),
      (Headers{
          {"Access-Control-Allow-Credentials", "true"},
          {"Access-Control-Expose-Headers", "Content-Length,X-Ratelimit-Limit,X-Ratelimit-Remaining,X-Ratelimit-Reset"},
          {"Access-Control-Allow-Origin", "*"},
      }));
  // A "*" policy does not echo the Origin, so the preflight has no Vary entries either.
  auto p = Send(*s, "OPTIONS", "https://anything.test");
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(All(p), (Headers{
                        {"Access-Control-Allow-Credentials", "true"},
                        {"Access-Control-Allow-Methods", "GET"},
                        {"Access-Control-Allow-Headers", "X-One"},
                        {"Access-Control-Allow-Origin", "*"},
                    }));
}

TEST(CORSFallback, WithoutConfigurationEveryOriginIsAllowed) {
  // Cleared explicitly so that the result does not depend on which tests ran before.
  config::SetCurrentForTesting(nullptr);
  auto s = CORSMiddleware();
  ASSERT_TRUE(s);
  auto p = Send(*s, "OPTIONS", "https://x.test");
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(All(p), (Headers{
                        {"Access-Control-Allow-Credentials", "true"},
                        {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS"},
                        {"Access-Control-Allow-Headers", "*"},
                        {"Access-Control-Allow-Origin", "*"},
                    }));
  // The fallback exposes Content-Length alone, without the rate limit names that a configured
  // policy adds.
  auto r = Send(*s, "GET", "https://x.test");
  EXPECT_EQ(Without(r, "X-Reached"), (Headers{
                                         {"Access-Control-Allow-Credentials", "true"},
                                         {"Access-Control-Expose-Headers", "Content-Length"},
                                         {"Access-Control-Allow-Origin", "*"},
                                     }));
}

TEST(CORSPolicy, ListsAreTrimmedDedupedAndCanonical) {
  // The methods reduce to "put" and "delete" after trimming and lower-casing, and the four header
  // names to three. The first appearance fixes the position, and "*" is passed through between
  // real names.
  auto s = Build({"https://a.example"}, {"put", "PUT", " delete", "Put "},
                 {"X-CUSTOM-thing", " x-custom-THING ", "*", "accept"});
  ASSERT_TRUE(s);
  auto p = Send(*s, "OPTIONS", "https://a.example");
  ASSERT_EQ(p.status, 204);
  Headers got = All(p);
  // Index 0 is the credentials header, which leads each set, so the methods are at 1 and the
  // header names at 2.
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"Access-Control-Allow-Methods", "PUT,DELETE"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Headers", "X-Custom-Thing,*,Accept"}));
}

TEST(CORSPolicy, EmptyMethodAndHeaderListsLeaveTheirHeadersOut) {
  // Both lists take their empty defaults. A header with nothing to list is left out altogether,
  // not sent with an empty value.
  auto s = Build({"https://a.example"});
  ASSERT_TRUE(s);
  EXPECT_EQ(All(Send(*s, "OPTIONS", "https://a.example")), (Headers{
                                                               {"Access-Control-Allow-Credentials", "true"},
                                                               {"Vary", "Origin"},
                                                               {"Vary", "Access-Control-Request-Method"},
                                                               {"Vary", "Access-Control-Request-Headers"},
                                                               {"Access-Control-Allow-Origin", "https://a.example"},
                                                           }));
}

// Entries are judged as written, before trimming or lower-casing, and one bad entry refuses the
// whole list. The entries containing "*" are accepted without a scheme, which is why "*.example"
// passes where "app.example" does not.
TEST(CORSPolicy, OriginListsAreCheckedAtStartUp) {
  const std::string bad = "bad origin: origins must contain '*' or include http://,https://";
  struct Case {
    std::vector<std::string> origins;
    std::string error;  // "" when accepted
  } cases[] = {
      {{}, "conflict settings: all origins disabled"},
      {{"HTTPS://APP.EXAMPLE"}, bad},  // the scheme check is case-sensitive, on the entry as written
      {{"app.example"}, bad},
      {{"https://ok.example", "ftp://files.example"}, bad},
      {{" https://app.example"}, bad},  // checked before trimming
      {{""}, bad},
      {{"/^https://a\\.example$/"}, bad},  // a regular expression must also begin with a scheme
      {{"https://APP.EXAMPLE"}, ""},
      {{"https://*.example"}, ""},
      {{"*.example"}, ""},
      {{"http://localhost:3000", "https://app.example"}, ""},
      {{"/https?://app\\.example/"}, ""},  // the first "?" is ignored by the check
      {{"/https://[a-z]+\\.example$/i"}, ""},
  };
  for (const auto& tc : cases) {
    auto s = Build(tc.origins);
    if (tc.error.empty()) {
      EXPECT_TRUE(s) << (tc.origins.empty() ? "" : tc.origins[0]) << ": " << (s ? "" : s.error().Message());
    } else {
      // Fatal, because the next line may read the error only when there is one.
      ASSERT_FALSE(s) << (tc.origins.empty() ? "" : tc.origins[0]);
      EXPECT_EQ(s.error().Message(), tc.error);
    }
  }
}

// The entry passes the scheme check and fails only when compiled. Just the start of the message is
// compared, since the rest is RE2's own wording.
TEST(CORSPolicy, InvalidRegularExpressionRefusesStartUp) {
  auto s = Build({"/https://(unclosed/"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("bad origin: invalid regular expression \"/https://(unclosed/\": "))
      << s.error().Message();
}

// Each row builds a fresh policy and sends one GET. No origin here equals the default host, so the
// status comes from the list alone: 403 for no match, 200 for a match.
TEST(CORSPolicy, OriginMatching) {
  struct Case {
    std::vector<std::string> origins;
    const char* origin;
    int status;
  } cases[] = {
      // An entry with "*" other than the lone "*" matches only its own text.
      {{"https://*.example"}, "https://a.example", 403},
      {{"https://*.example"}, "https://*.example", 200},
      // Entries are lower-cased; an Origin is compared exactly as sent.
      {{"https://APP.EXAMPLE"}, "https://app.example", 200},
      {{"https://APP.EXAMPLE"}, "https://APP.EXAMPLE", 403},
      {{"https://app.example", "*"}, "https://other.example", 200},
      // Regular expressions match anywhere in the Origin; a trailing flag letter is ignored.
      {{"/https://[a-z]+\\.example$/"}, "https://app.example", 200},
      {{"/https://[a-z]+\\.example$/"}, "https://app.example.org", 403},
      {{"/https://[a-z]+\\.example$/"}, "http://app.example", 403},
      {{"/https://[a-z]+\\.example$/g"}, "https://zz.example", 200},
      {{"/https?://app\\.example/"}, "http://app.example:8080", 200},
      {{"https://a.example", "/https://b\\.example/"}, "https://b.example", 200},
  };
  for (const auto& tc : cases) {
    auto s = Build(tc.origins);
    ASSERT_TRUE(s) << tc.origins[0];
    auto r = Send(*s, "GET", tc.origin);
    EXPECT_EQ(r.status, tc.status) << tc.origins[0] << " vs " << tc.origin;
  }
}

}  // namespace
}  // namespace orvex::middleware
