/*
 * Assembles the HTTP routes: it builds the user handler from its repository, service and signer,
 * then registers the middleware, the public, user and administrator groups and the 404 answer.
 * Both SetupRoutes overloads gather their dependencies into a Parts value and pass it to Install,
 * which does the registration. Optional features follow from what Parts holds: without a
 * revocation store there is no logout route, and without a configuration strict passwords and
 * auditing are off. Bad proxy or CORS settings come back as an error status.
 */
#include "internal/handler/router.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/handler/docs.hpp"
#include "internal/handler/pprof.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/middleware/audit.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/middleware/cors.hpp"
#include "internal/middleware/logger.hpp"
#include "internal/middleware/rate_limit.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/response/envelope.hpp"
#include "internal/service/user_service.hpp"
#include "internal/session/session.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/database/database.hpp"
#include "pkg/json/value.hpp"
#include "pkg/web/recovery.hpp"

namespace orvex::handler {

namespace {

// Comma-separated IPs and CIDR ranges of proxies whose forwarding headers are believed; when
// set and not empty it wins over server.trustedProxies.
constexpr const char* kTrustedProxiesEnv = "ORVEX_TRUSTED_PROXIES";

// Entries split at commas, blanks around each trimmed, empty ones dropped.
void AppendEntries(std::string_view rest, std::vector<std::string>& entries) {
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would never end.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Stored as a new string, so the entries do not depend on the environment or configuration
    // text they were cut from.
    if (!item.empty()) entries.emplace_back(item);
  }
}

// The variable replaces the configured list; the two are never merged. If it does not parse, that
// is an error, with no fall back to the configuration. Errors carry the name of the source they
// came from.
errors::Result<web::TrustedProxies> ConfiguredTrustedProxies(const config::Config* cfg) {
  std::vector<std::string> entries;
  if (const char* raw = std::getenv(kTrustedProxiesEnv); raw && *raw) {
    AppendEntries(raw, entries);
    auto parsed = web::TrustedProxies::Parse(entries);
    if (!parsed) return errors::WrapFail(kTrustedProxiesEnv, parsed.error());
    return parsed;
  }
  // Each configured entry is split as well, so one entry may hold several addresses. A null cfg
  // leaves the list empty.
  if (cfg != nullptr)
    for (const auto& e : cfg->Server.TrustedProxies) AppendEntries(e, entries);
  auto parsed = web::TrustedProxies::Parse(entries);
  if (!parsed) return errors::WrapFail("server.trustedProxies", parsed.error());
  return parsed;
}

// A fixed {"message":…,"status":"ok"} answer.
web::Step StatusOK(std::string message) {
  // Encoded once: the answer never changes.
  return
      [body = json::Encode(json::Object{{"message", message}, {"status", "ok"}})](web::Context& c) -> web::Task<void> {
        // body belongs to the closure, not to the coroutine's frame, so the step must outlive the
        // task it returns.
        c.Data(200, "application/json; charset=utf-8", body);
        co_return;
      };
}

// Turns a UserHandler member function into a route step. Each step holds a share of the handler,
// which keeps it alive after Install's local pointer is gone.
template <class Method>
web::Step Bind(std::shared_ptr<UserHandler> h, Method m) {
  return [h, m](web::Context& c) { return ((*h).*m)(c); };
}

// What the routes are built from; a handle or setting is never looked up again afterwards.
struct Parts {
  const config::Config* cfg;  // null: none loaded
  sql::DB* db;
  // Kept as a Result so that Install can report a bad CORS setting to the caller.
  errors::Result<web::Step> cors;
  web::Step rate_limit;
  std::shared_ptr<const auth::Signer> signer;  // never null
  service::Sessions sessions;                  // empty: revocation and throttling off
};

// Takes parts by value because the CORS and rate-limit steps are moved out of it. An error can
// leave r partly set up: the trusted proxies are already stored when the CORS result is checked.
errors::Status Install(web::Router& r, Parts parts) {
  auto trusted = ConfiguredTrustedProxies(parts.cfg);
  if (!trusted) return std::unexpected(trusted.error());
  r.SetTrustedProxies(std::move(*trusted));

  auto userRepository = repository::NewUserRepository(parts.db);
  const bool strict = parts.cfg != nullptr && parts.cfg->Auth.Strict;
  auto userService = service::NewUserService(userRepository, parts.signer, {.strictPasswords = strict}, parts.sessions);
  auto userHandler = NewUserHandler(userService);
  // log.audit: the administrator's routes and the password change leave an audit line.
  const bool audit = parts.cfg != nullptr && parts.cfg->Log.Audit;
  auto audited = [audit](std::string action, middleware::AuditTarget target, web::Step h) {
    // With auditing off the handler is returned unwrapped, so the route carries no extra step.
    return audit ? middleware::Audited(std::move(action), target, std::move(h)) : h;
  };
  using middleware::AuditTarget;
  // One guard instance per group.
  auto guard = [&parts] {
    // With a revocation store the guard is given that store as well as the signer; otherwise the
    // signer is all it has to go by.
    return parts.sessions.revocations ? middleware::AuthMiddleware(parts.signer, parts.sessions.revocations)
                                      : middleware::AuthMiddleware(parts.signer);
  };

  if (!parts.cors) return std::unexpected(parts.cors.error());
  // The five middleware steps are added before any route, CORS first and recovery last. Keep that
  // order in mind when adding another.
  r.Use(std::move(*parts.cors));
  r.Use(middleware::LoggerMiddleware());
  r.Use(middleware::RequestIDMiddleware());
  r.Use(std::move(parts.rate_limit));
  r.Use(web::Recovery());

  r.GET("/swagger/*any", SwaggerHandler(), "SwaggerHandler");
  r.GET("/health", StatusOK("服务运行正常"), "health");

  // Outside debug mode these routes are not registered at all, so nothing in this function exposes
  // process details then.
  if (web::IsDebugging()) {
    auto pprof = r.Group("/debug/pprof");
    RegisterPprof(pprof);
  }

  auto api = r.Group("/api");
  {
    // Register and login carry no guard, since their callers have no token yet.
    auto auth = api.Group("/auth");
    auth.POST("/register", Bind(userHandler, &UserHandler::Register), "UserHandler.Register");
    auth.POST("/login", Bind(userHandler, &UserHandler::Login), "UserHandler.Login");
  }
  // Logout needs somewhere to record the revoked token, so the route exists only with a revocation
  // store. It gets a second group on the same prefix because the guard covers a whole group, and
  // register and login must stay open.
  if (parts.sessions.revocations) {
    auto signedIn = api.Group("/auth", {guard()});
    signedIn.POST("/logout", audited("logout", AuditTarget::kCaller, Bind(userHandler, &UserHandler::Logout)),
                  "UserHandler.Logout");
  }
  {
    auto user = api.Group("/user", {guard()});
    user.GET("/profile", Bind(userHandler, &UserHandler::GetProfile), "UserHandler.GetProfile");
    user.PUT("/profile", Bind(userHandler, &UserHandler::UpdateProfile), "UserHandler.UpdateProfile");
    // The one audited route in this group; its target is the caller, as the path names no user.
    user.PUT("/password",
             audited("change_password", AuditTarget::kCaller, Bind(userHandler, &UserHandler::ChangePassword)),
             "UserHandler.ChangePassword");
  }
  {
    // The guard is listed ahead of the administrator check. The audit target follows the path:
    // kNone for the list, kPathID for the routes with :id.
    auto admin = api.Group("/admin", {guard(), middleware::AdminMiddleware()});
    admin.GET("/users", audited("list_users", AuditTarget::kNone, Bind(userHandler, &UserHandler::GetUserList)),
              "UserHandler.GetUserList");
    admin.DELETE("/users/:id",
                 audited("delete_user", AuditTarget::kPathID, Bind(userHandler, &UserHandler::DeleteUser)),
                 "UserHandler.DeleteUser");
    admin.PUT("/users/:id/status",
              audited("update_user_status", AuditTarget::kPathID, Bind(userHandler, &UserHandler::UpdateUserStatus)),
              "UserHandler.UpdateUserStatus");
  }

  // Unmatched paths get the JSON envelope too, so clients can parse this 404 as they do other
  // envelope answers.
  r.NoRoute([](web::Context& c) -> web::Task<void> {
    c.JSON(404, response::Envelope(404, "接口不存在"));
    co_return;
  });
  return {};
}

}  // namespace

// Revocation and failed-login throttling, each only when its settings turn it on.
static service::Sessions SessionsFor(const config::AuthConfig& a, resp::Commands& redis) {
  service::Sessions s;
  if (a.Revocation) s.revocations = std::make_shared<session::Revocations>(redis);
  // Both numbers must be positive: 5 failed logins with a lockout of 0 seconds leaves throttle
  // empty, which means no throttling.
  if (a.MaxFailedLogins > 0 && a.LockoutSeconds > 0)
    s.throttle = std::make_shared<session::LoginThrottle>(redis, a.MaxFailedLogins, a.LockoutSeconds);
  return s;
}

// Install reads cfg only while it runs and copies the flags it needs into bools, so the routes
// themselves keep no pointer to it through Parts.
errors::Status SetupRoutes(web::Router& r, const Deps& deps) {
  return Install(r, Parts{
                        .cfg = &deps.cfg,
                        .db = deps.db,
                        .cors = middleware::CORSMiddleware(deps.cfg.CORS),
                        .rate_limit = middleware::RateLimitMiddleware(deps.cfg.RateLimit, deps.redis),
                        .signer = auth::NewSigner(deps.cfg),
                        .sessions = SessionsFor(deps.cfg.Auth, deps.redis),
                    });
}

errors::Status SetupRoutes(web::Router& r) {
  const config::Config* cfg = config::Current();
  resp::Commands* redis = cache::RedisClient();
  // A missing handle is not an error. The fallback Parts below leaves sessions empty, so a router
  // built that way has no logout route.
  if (cfg != nullptr && redis != nullptr)
    return SetupRoutes(r, Deps{.cfg = *cfg, .db = database::DB(), .redis = *redis});
  // Short of either (route tables checked without the storage servers), no sessions; with no
  // configuration loaded, the CORS fallback policy, the limiter off and a signer refusing every
  // token.
  return Install(r, Parts{
                        .cfg = cfg,
                        .db = database::DB(),
                        .cors = middleware::CORSMiddleware(),
                        .rate_limit = middleware::RateLimitMiddleware(),
                        .signer = auth::CurrentSigner(),
                    });
}

// The answer for an oversized body is encoded in advance, in the same envelope as the 404 above.
web::ServerLimits Limits() {
  web::ServerLimits limits;
  limits.too_large_type = "application/json; charset=utf-8";
  limits.too_large_body = json::Encode(response::Envelope(413, "请求体过大"));
  return limits;
}

// These answers are fixed texts: no route here contacts Redis or the database, or checks a token.
void SetupTestRoutes(web::Router& r) {
  auto test = r.Group("/test");
  test.GET("/redis", StatusOK("Redis连接正常"), "testRedis");
  test.GET("/database", StatusOK("数据库连接正常"), "testDatabase");
  test.GET("/jwt", StatusOK("JWT功能正常"), "testJWT");
}

}  // namespace orvex::handler
