#pragma once
// The operations listener's answers: GET /livez, GET /readyz and GET /metrics. They run outside
// the API's router and its global chain (no CORS, rate limit or access log).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/ops/http_metrics.hpp"
#include "internal/ops/readiness.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/web/context.hpp"

namespace orvex::sql {
class DB;
}
namespace orvex::resp {
class Commands;
}

namespace orvex::ops {

// What the figures and the readiness probes read; all must outlive the Operations.
struct Sources {
  sql::DB* db = nullptr;
  resp::Commands* redis = nullptr;       // one node or a cluster
  std::function<int64_t()> connections;  // open connections of the API listener
  std::function<int64_t()> refused;      // connections it closed at accept (server.maxConnsPerClient)
};

class Operations {
 public:
  // api: the API's router with every route registered (its patterns label the figures).
  Operations(const web::Router& api, Sources src, Readiness::Options readiness = {});
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // To be given to the API router (SetObserver).
  HttpMetrics& Http() { return http_; }

  // From now on /readyz answers 503: the process is draining.
  void SetDraining() { draining_.store(true, std::memory_order_relaxed); }

  // Answers one request of the operations listener.
  web::Task<void> Serve(web::Context& c) const;

  // The text exposition (blocking: reads /proc and the pools).
  std::string Scrape() const;

 private:
  HttpMetrics http_;
  metrics::Registry registry_;
  std::unique_ptr<Readiness> readiness_;
  std::atomic<bool> draining_{false};
  // The last /readyz answer for orvex_readiness_ready: -1 none yet, 0 not ready, 1 ready.
  mutable std::atomic<int> last_ready_{-1};
};

// The version and commit the binary was built from.
extern const char* const kBuildVersion;
extern const char* const kBuildCommit;

}  // namespace orvex::ops
