#pragma once
#include "pkg/errors/errors.hpp"
#include "pkg/web/context.hpp"

namespace orvex::middleware {
// The CORS step, built once from the process-wide configuration (a fallback policy when none is
// loaded). Fails with "conflict settings: all origins disabled" or the bad-origin text.
errors::Result<web::Step> CORSMiddleware();
}  // namespace orvex::middleware
