#pragma once
#include "pkg/web/context.hpp"

namespace orvex::middleware {
// Per-client-address fixed-window limiter kept in Redis.
web::Step RateLimitMiddleware();
}  // namespace orvex::middleware
