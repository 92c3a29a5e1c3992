#pragma once
#include <string_view>

#include "pkg/config/config.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/resp/commands.hpp"
#include "pkg/web/context.hpp"

namespace orvex::middleware {
// Per-client-address fixed-window limiter kept in Redis, with the settings and the client given.
web::Step RateLimitMiddleware(config::RateLimitConfig settings, resp::Commands& client);
// The same with the process-wide configuration and client, read once at this call (no
// configuration loaded, or the limiter off: every request passes on).
web::Step RateLimitMiddleware();

// What the limiter decided, counted per thread: passed (the first request of a window
// included), refused (429), redis_error (no usable answer from Redis: 500), invalid_count (the
// stored value is not a decimal integer: 500); calls, the script calls sent (one counts every
// request queued behind it on the same I/O thread, of any client; on a Redis Cluster, of its slot).
struct RateLimitCounters {
  metrics::Counter passed, refused, redis_error, invalid_count, calls;
};
const RateLimitCounters& RateLimitMetrics();
// The limiter's Lua script (KEYS the counters; ARGV R, W and the number of requests counted on each).
std::string_view RateLimitScriptSource();
}  // namespace orvex::middleware
