/*
 * Drives the operations listener's handler in-process, with no socket, and checks what a client
 * would see. The fixture builds an Operations over a one-route API router, and each request then
 * runs through a chain whose only handler is Serve. One test walks a table of paths and methods
 * and then reads headers and metrics text. The other follows readiness into a drain, where the
 * order of the requests matters because /readyz answers leave a trace in /metrics.
 */
#include "internal/ops/operations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/metrics/metrics.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web::SetMode("test"));
    api_.GET(
        "/health", [](web::Context&) -> web::Task<void> { co_return; }, "health");
    // The route is registered first because Operations expects a complete router. Empty Sources
    // give readiness nothing to probe, so /readyz answers 200 with empty checks.
    ops_ = std::make_unique<Operations>(api_, Sources{});
  }
  web::Response Do(const std::string& method, const std::string& target) {
    web::Chain chain{[this](web::Context& c) { return ops_->Serve(c); }};
    return web::RunChain(chain, web::NewRequest(method, target));
  }
  static std::string HeaderOf(const web::Response& r, std::string_view name) {
    for (const auto& h : r.headers)
      if (h.name == name) return h.value;
    // A missing header reads as empty, so comparing it with a non-empty value fails the test.
    return "";
  }
  web::Router api_;
  std::unique_ptr<Operations> ops_;
};

TEST_F(OperationsTest, RoutesAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
  };
  const Case cases[] = {
      {"GET", "/livez", 200, R"({"status":"ok"})"},
      {"HEAD", "/livez", 200, R"({"status":"ok"})"},  // the server drops a HEAD body
      {"GET", "/readyz", 200, R"({"checks":{},"status":"ok"})"},
      {"GET", "/metrics", 200, nullptr},
      {"POST", "/metrics", 405, "405 method not allowed\n"},
      {"GET", "/livez/", 404, "404 page not found\n"},
      {"GET", "/health", 404, "404 page not found\n"},  // the API's routes are not here
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    web::Response r = Do(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    if (tc.body != nullptr) {
      EXPECT_EQ(r.body, tc.body);
    }
  }
  EXPECT_EQ(HeaderOf(Do("DELETE", "/readyz"), "Allow"), "GET, HEAD");
  web::Response m = Do("GET", "/metrics");
  EXPECT_EQ(HeaderOf(m, "Content-Type"), metrics::kContentType);
  EXPECT_THAT(m.body, HasSubstr("# TYPE orvex_build_info gauge\norvex_build_info{commit=\""));
  EXPECT_THAT(m.body, HasSubstr(std::string("version=\"") + kBuildVersion + "\"} 1\n"));
  // The leading newline ties the match to a sample line; a comment line naming the metric would
  // not match.
  EXPECT_THAT(m.body, HasSubstr("\nprocess_resident_memory_bytes "));
  EXPECT_THAT(m.body, HasSubstr("\norvex_ratelimit_decisions_total{outcome=\"refused\"} "));
}

TEST_F(OperationsTest, ReadinessFailsFromTheFirstMomentOfADrain) {
  // The gauge tells what /readyz last answered: nothing before the first, 0 from the drain on.
  EXPECT_THAT(Do("GET", "/metrics").body, Not(HasSubstr("orvex_readiness_ready")));
  EXPECT_EQ(Do("GET", "/readyz").status, 200);
  EXPECT_THAT(Do("GET", "/metrics").body, HasSubstr("\norvex_readiness_ready 1\n"));
  ops_->SetDraining();
  // No /readyz request came between SetDraining and this scrape, so the 0 must come from the drain
  // itself, not from the last answer, which was 1.
  EXPECT_THAT(Do("GET", "/metrics").body, HasSubstr("\norvex_readiness_ready 0\n"));
  web::Response r = Do("GET", "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"draining"})");
  EXPECT_EQ(Do("GET", "/livez").status, 200);
}

}  // namespace
}  // namespace orvex::ops
