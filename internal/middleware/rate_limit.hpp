#pragma once
#include "pkg/config/config.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/resp/commands.hpp"
#include "pkg/web/context.hpp"

namespace orvex::middleware {
// Per-client-address fixed-window limiter kept in Redis, with the settings and the client given.
web::Step RateLimitMiddleware(config::RateLimitConfig settings, resp::Commands& client);
// The same with the process-wide configuration and client, read at each request.
web::Step RateLimitMiddleware();

// What the limiter decided, counted per thread: passed (the first request of a window
// included), refused (429), redis_error (no usable answer from Redis: 500), invalid_count (the
// stored value is not a decimal integer: 500).
struct RateLimitCounters {
  metrics::Counter passed, refused, redis_error, invalid_count;
};
const RateLimitCounters& RateLimitMetrics();
}  // namespace orvex::middleware
