#pragma once
#include "pkg/config/config.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/web/context.hpp"

namespace orvex::middleware {
// The CORS step, built once from the section given. Fails with "conflict settings: all origins
// disabled" or the bad-origin text.
errors::Result<web::Step> CORSMiddleware(const config::CORSConfig& cfg);
// The same from the process-wide configuration, or a fallback policy when none is loaded.
errors::Result<web::Step> CORSMiddleware();
}  // namespace orvex::middleware
