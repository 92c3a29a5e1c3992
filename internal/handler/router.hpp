#pragma once
#include "pkg/errors/errors.hpp"
#include "pkg/web/router.hpp"

namespace orvex::handler {
// Builds the user layers over the process-wide database handle, installs the global chain
// (CORS, access log, request ID, rate limit, recovery) and registers every route.
// Fails only when the CORS policy refuses the configured origins.
errors::Status SetupRoutes(web::Router& r);
// GET /test/redis, /test/database, /test/jwt (debug configuration only).
void SetupTestRoutes(web::Router& r);
}  // namespace orvex::handler
