#pragma once
// The API's request figures: requests by method, route pattern and status, latency by route, and
// requests in flight.
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "pkg/metrics/metrics.hpp"
#include "pkg/web/router.hpp"

namespace orvex::ops {

class HttpMetrics : public web::RequestObserver {
 public:
  // Takes the route patterns of r as it stands: build it after every route is registered.
  explicit HttpMetrics(const web::Router& r);

  void Started() override;
  void Finished(std::string_view method, size_t route, int status, std::chrono::nanoseconds took) override;
  // An answer the server gave below the router (a refused framing, a limit): counted like a
  // request without a route, and never in flight.
  void ServerAnswered(std::string_view method, int status, std::chrono::nanoseconds took);

  void Register(metrics::Registry& reg) const;

  // Label value of a request that matched no route, and of a trailing-slash redirect.
  static constexpr std::string_view kNoRouteLabel = "none";
  static constexpr std::string_view kRedirectLabel = "redirect";

 private:
  std::vector<size_t> route_label_;  // route index -> value index of the route label
  size_t no_route_ = 0, redirect_ = 0;
  metrics::CounterVec requests_;
  metrics::HistogramVec duration_;
  metrics::Gauge in_flight_;
};

}  // namespace orvex::ops
