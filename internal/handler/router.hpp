#pragma once
#include "pkg/config/config.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/web/router.hpp"
#include "pkg/web/server.hpp"

namespace orvex::sql {
class DB;
}
namespace orvex::resp {
class Commands;
}

namespace orvex::handler {
// What the routes use, built once by the process entry; each must outlive the router.
struct Deps {
  const config::Config& cfg;
  sql::DB* db;
  resp::Commands& redis;
};

// Builds the user layers over deps.db, installs the global chain (CORS, access log, request ID,
// rate limit, recovery) and registers every route; the steps and handlers are given what they
// use, so no request reads a process-wide handle. Fails only when the trusted proxies or the
// CORS policy are refused.
errors::Status SetupRoutes(web::Router& r, const Deps& deps);
// The same over the process-wide configuration, database handle and Redis client, read once
// here. Short of a configuration or a client (route tables checked without the storage
// servers): no sessions; with no configuration, the CORS fallback policy, the limiter off and
// a signer that refuses every token.
errors::Status SetupRoutes(web::Router& r);
// The server's limits with this API's answer to a body above the limit (413 "请求体过大").
web::ServerLimits Limits();
// GET /test/redis, /test/database, /test/jwt (debug configuration only).
void SetupTestRoutes(web::Router& r);
}  // namespace orvex::handler
