/*
 * Counts requests and times them by label position rather than by label text. The constructor lays
 * out the values for method, route and status and fills route_label_, which maps a router's route
 * index to its place among the route values. Finished and ServerAnswered then turn a request into
 * those positions and update the counter and the histogram. Started and Finished must pair up, as
 * they raise and lower the in-flight gauge.
 */
#include "internal/ops/http_metrics.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace orvex::ops {

namespace {

// Methods outside this list share the value "other", so a client can't grow the label set.
constexpr std::array<std::string_view, 9> kMethods = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                      "PATCH", "OPTIONS", "CONNECT", "TRACE"};
constexpr int kFirstStatus = 100, kLastStatus = 599;
// 599 - 100 + 1 = 500, so statuses take positions 0 to 499 and 500 is left for the rest.
constexpr size_t kOtherStatus = kLastStatus - kFirstStatus + 1;  // the value after the last status

size_t MethodIndex(std::string_view m) {
  for (size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == m) return i;
  return kMethods.size();
}

// StatusLabel must list its values in the same order: 404 gives 304, and 99 or 600 gives 500.
size_t StatusIndex(int status) {
  if (status < kFirstStatus || status > kLastStatus) return kOtherStatus;
  return size_t(status - kFirstStatus);
}

metrics::Label MethodLabel() {
  metrics::Label l{"method", {}};
  for (auto m : kMethods) l.values.emplace_back(m);
  l.values.emplace_back("other");
  return l;
}

metrics::Label StatusLabel() {
  metrics::Label l{"status", {}};
  for (int s = kFirstStatus; s <= kLastStatus; ++s) l.values.push_back(std::to_string(s));
  l.values.emplace_back("other");
  return l;
}

// Distinct route patterns in registration order, then the two values of unrouted answers.
metrics::Label RouteLabel(const web::Router& r, std::vector<size_t>& index) {
  metrics::Label l{"route", {}};
  for (const auto& [method, path] : r.Routes()) {
    auto it = std::find(l.values.begin(), l.values.end(), path);
    // Computed before push_back, which may invalidate the iterator. For a new path this is the
    // current size, the place it is about to fill; DELETE and PUT on one path share a position.
    index.push_back(size_t(it - l.values.begin()));
    if (it == l.values.end()) l.values.push_back(path);
  }
  l.values.emplace_back(HttpMetrics::kNoRouteLabel);
  l.values.emplace_back(HttpMetrics::kRedirectLabel);
  return l;
}

// Seconds; from well under a millisecond (/health) to the slowest bcrypt-bound logins.
const std::vector<double> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                            0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

}  // namespace

// RouteLabel fills route_label_ while requests_ is being built, so route_label_ has to stay
// declared before requests_.
HttpMetrics::HttpMetrics(const web::Router& r)
    : requests_({MethodLabel(), RouteLabel(r, route_label_), StatusLabel()}),
      duration_(requests_.Labels()[1], kLatencyBounds) {
  size_t routes = requests_.Labels()[1].values.size();
  no_route_ = routes - 2;
  redirect_ = routes - 1;
}

void HttpMetrics::Started() { in_flight_.Inc(); }

void HttpMetrics::Finished(std::string_view method, size_t route, int status, std::chrono::nanoseconds took) {
  in_flight_.Dec();
  // The redirect marker is tested first; another index past the routes known at construction
  // counts as unrouted.
  size_t label = route == kRedirect ? redirect_ : route < route_label_.size() ? route_label_[route] : no_route_;
  requests_.Inc({MethodIndex(method), label, StatusIndex(status)});
  duration_.Observe(label, std::chrono::duration<double>(took).count());
}

void HttpMetrics::ServerAnswered(std::string_view method, int status, std::chrono::nanoseconds took) {
  requests_.Inc({MethodIndex(method), no_route_, StatusIndex(status)});
  duration_.Observe(no_route_, std::chrono::duration<double>(took).count());
}

void HttpMetrics::Register(metrics::Registry& reg) const {
  reg.Add("orvex_http_requests_total", "API requests answered, by method, route pattern and status.", requests_);
  reg.Add("orvex_http_request_duration_seconds", "Time from routing an API request to its answer, by route pattern.",
          duration_);
  reg.Add("orvex_http_requests_in_flight", "API requests being handled.", in_flight_);
}

}  // namespace orvex::ops
