/*
 * Sends seven requests through a real router with HttpMetrics as its observer, then reads the
 * figures back from the scraped text. Expected counts follow from the requests: four on the user
 * pattern, one redirect and two unrouted.
 */
#include "internal/ops/http_metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/web/testing.hpp"

namespace orvex::ops {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Requests are labelled by the route pattern they matched, never by the raw path, and clients
// can't add label values with odd methods or paths.
TEST(HttpMetrics, LabelsByRoutePatternMethodAndStatus) {
  ASSERT_TRUE(web::SetMode("test"));
  web::Router r;
  auto ok = [](web::Context& c) -> web::Task<void> {
    c.JSON(200, json::Object{});
    co_return;
  };
  r.GET("/health", ok, "health");
  r.DELETE("/users/:id", ok, "delete");
  r.PUT("/users/:id", ok, "put");
  r.NoRoute([](web::Context& c) -> web::Task<void> {
    c.JSON(404, json::Object{});
    co_return;
  });
  // Built after the routes, whose patterns it copies, and attached before the first request so
  // that none goes uncounted.
  HttpMetrics m(r);
  r.SetObserver(&m);
  metrics::Registry reg;
  m.Register(reg);

  for (const char* id : {"1", "2", "a%20b"}) web::Serve(r, web::NewRequest("DELETE", std::string("/users/") + id));
  web::Serve(r, web::NewRequest("PUT", "/users/9"));
  // The extra slash earns a 301, counted under redirect instead of /health.
  web::Serve(r, web::NewRequest("GET", "/health/"));
  web::Serve(r, web::NewRequest("BREW", "/coffee/pot-1"));
  web::Serve(r, web::NewRequest("GET", "/x/y/z"));

  std::string text = reg.Scrape();
  EXPECT_THAT(text, HasSubstr("orvex_http_requests_total{method=\"DELETE\",route=\"/users/:id\",status=\"200\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("orvex_http_requests_total{method=\"PUT\",route=\"/users/:id\",status=\"200\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("orvex_http_requests_total{method=\"GET\",route=\"redirect\",status=\"301\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("orvex_http_requests_total{method=\"other\",route=\"none\",status=\"404\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("orvex_http_requests_total{method=\"GET\",route=\"none\",status=\"404\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("coffee")));
  EXPECT_THAT(text, Not(HasSubstr("/users/1")));
  // The histogram has no method label: three DELETE and one PUT add up to 4.
  EXPECT_THAT(text, HasSubstr("orvex_http_request_duration_seconds_count{route=\"/users/:id\"} 4\n"));
  // The +Inf bucket holds all observations of its route, here BREW and GET /x/y/z.
  EXPECT_THAT(text, HasSubstr("orvex_http_request_duration_seconds_bucket{route=\"none\",le=\"+Inf\"} 2\n"));
  // Back to 0: every Started had its Finished, the redirect and the 404s included.
  EXPECT_THAT(text, HasSubstr("orvex_http_requests_in_flight 0\n"));
}

}  // namespace
}  // namespace orvex::ops
