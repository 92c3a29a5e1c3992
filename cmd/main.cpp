// The process entry: options, configuration, storage connections, routes, serving, and the
// wait for SIGINT/SIGTERM followed by shutdown.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/signals.hpp"
#include "internal/handler/docs.hpp"
#include "internal/handler/router.hpp"
#include "internal/middleware/logger.hpp"
#include "internal/ops/operations.hpp"
#include "pkg/applog/applog.hpp"
#include "pkg/async/blocking.hpp"
#include "pkg/auth/jwt.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/database/database.hpp"
#include "pkg/flag/flag.hpp"
#include "pkg/web/router.hpp"
#include "pkg/web/server.hpp"

namespace {

using namespace orvex;

// After shutdown, how long blocking work that abandoned requests left running (a statement, a
// hash) may take to end; it touches the routes and the server, so only then are they destroyed.
constexpr auto kAbandonedWorkWait = std::chrono::seconds(1);
// Bounds server.shutdownTimeout and server.drainDelay so that a deadline can't overflow.
constexpr int64_t kMaxShutdownSeconds = int64_t(365) * 24 * 3600;

}  // namespace

int main(int argc, char** argv) {
  // First, while this is the only thread: every later thread inherits the signals blocked.
  entry::ShutdownSignals signals;
  // A peer that goes away must give EPIPE on its socket, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  flag::FlagSet flags(argc > 0 ? argv[0] : "orvex-api");
  flags.String("env", "dev", "运行环境 (dev, stage, prod)");
  auto parsed = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome != flag::Outcome::kOk) {
    applog::WriteAll(STDERR_FILENO, parsed.output);
    return parsed.outcome == flag::Outcome::kHelp ? 0 : 2;
  }
  std::string env = flags.Get("env");
  if (const char* app_env = std::getenv("APP_ENV"); app_env && *app_env) env = app_env;

  // The configuration's own line waits for the log settings it holds.
  applog::Hold();
  auto loaded = config::LoadConfig(env);
  if (!loaded) {
    // A file that was read but did not decode may still say which form its log takes.
    if (auto log = config::LoadLogSettings(env)) applog::Configure(log->Format, log->Level);
    applog::Fatal("加载配置失败: " + loaded.error().Message());
  }
  const config::Config& cfg = **loaded;
  applog::Configure(cfg.Log.Format, cfg.Log.Level);
  for (const auto& warning : config::StartupWarnings(cfg)) applog::Warn(warning);
  // With an empty key anyone could sign an administrator's token.
  if (cfg.JWT.Secret.empty()) applog::Fatal("加载配置失败: jwt.secret 不能为空");
  // auth.strict: no short or published key outside debug mode; an empty retired key never.
  if (auto st =
          auth::CheckSecrets(cfg.JWT.Secret, cfg.JWT.PreviousSecrets, cfg.Auth.Strict && cfg.Server.Mode != "debug");
      !st)
    applog::Fatal("加载配置失败: " + st.error().Message());
  if (!handler::SwaggerBundleFound()) applog::Warn(handler::kSwaggerBundleWarning);

  if (auto st = web::SetMode(cfg.Server.Mode); !st) {
    applog::Line(STDERR_FILENO, applog::Level::kFatal, "", st.error().Message() + "\n", st.error().Message());
    return 1;
  }

  if (auto st = database::InitDatabase(cfg); !st) applog::Fatal("初始化数据库失败: " + st.error().Message());
  if (auto st = cache::InitRedis(cfg); !st) applog::Fatal("初始化Redis失败: " + st.error().Message());

  // Built once here and handed to the routes: nothing on the request path reads a global.
  const handler::Deps deps{.cfg = cfg, .db = database::DB(), .redis = *cache::RedisClient()};
  auto router = std::make_unique<web::Router>();
  if (auto st = handler::SetupRoutes(*router, deps); !st) {
    applog::Line(STDERR_FILENO, applog::Level::kFatal, "", st.error().Message() + "\n", st.error().Message());
    (void)cache::CloseRedis();
    (void)database::CloseDatabase();
    return 1;
  }
  if (cfg.Server.Mode == "debug") handler::SetupTestRoutes(*router);
  // Every route is registered: the API document lists these and no others, and the login's
  // lockout answer only where logins are throttled.
  handler::ServeDocumentOf(*router, cfg.Auth.MaxFailedLogins > 0 && cfg.Auth.LockoutSeconds > 0);

  applog::Print("服务器启动在端口 " + cfg.Server.Port + "，环境: " + env);

  // Subscribed before the port is bound: once a client can connect, a signal always gets the
  // shutdown lines (serving begins right after the subscription in the documented order, and
  // binding here instead of on a thread of its own must not open a window after it).
  signals.Subscribe();
  web::ServerLimits limits = handler::Limits();
  limits.conns_per_client = size_t(std::max<int64_t>(cfg.Server.MaxConnsPerClient, 0));
  auto listening = router->Listen(cfg.GetListenAddr(), limits);
  if (!listening) applog::Fatal("服务器启动失败: " + listening.error().Message());
  std::unique_ptr<web::Server> server = std::move(*listening);
  // The operations listener (/livez, /readyz, /metrics), only when configured: without it the
  // router has no observer and nothing else changes.
  std::unique_ptr<ops::Operations> operations;
  if (!cfg.Admin.Addr.empty()) {
    web::Server* api = server.get();
    operations = std::make_unique<ops::Operations>(
        *router, ops::Sources{database::DB(), cache::RedisClient(), [api] { return int64_t(api->OpenConnections()); },
                              [api] { return int64_t(api->RefusedConnections()); }});
    router->SetObserver(&operations->Http());
    auto st = server->ListenAlso(cfg.Admin.Addr, [o = operations.get()](web::Context& c) { return o->Serve(c); });
    if (!st) applog::Fatal("运维服务启动失败: " + st.error().Message());
  }
  // Answers the server gives below the router get an access line and are counted like the rest.
  server->SetOwnAnswerHook([format = applog::CurrentFormat(), http = operations ? &operations->Http() : nullptr](
                               const web::Context& c, std::chrono::nanoseconds took) {
    middleware::LogServerAnswer(c, took, format);
    if (http) http->ServerAnswered(c.Method(), c.Status(), took);
  });
  server->Start();

  signals.Wait();

  applog::Print("正在关闭服务器...");
  // Balancers polling /readyz stop sending before the API's listener closes.
  if (operations) operations->SetDraining();
  // They poll every few seconds: the API keeps accepting and serving until they have seen it. A
  // second signal cuts the delay short and skips the drain, as it ends the drain's wait.
  bool hurried = false;
  if (cfg.Server.DrainDelay > 0)
    hurried = signals.WaitUntil(
        std::chrono::steady_clock::now() + std::chrono::seconds(std::min(cfg.Server.DrainDelay, kMaxShutdownSeconds)),
        [] { return false; });
  // Set by the server's last connection, on one of its threads.
  std::atomic<bool> drained{false};
  if (cfg.Server.ShutdownTimeout > 0 && !hurried) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(std::min(cfg.Server.ShutdownTimeout, kMaxShutdownSeconds));
    server->Drain([&] {
      drained = true;
      signals.Poke();
    });
    // A second signal ends the wait like the deadline does.
    signals.WaitUntil(deadline, [&] { return drained.load(); });
  }
  applog::Print("服务器已关闭");
  (void)cache::CloseRedis();
  (void)database::CloseDatabase();
  server->Stop();
  if (!async::StopBlocking(kAbandonedWorkWait)) {
    // A call that does not return (a database that stopped answering) can't be joined, and
    // the objects it uses must not be destroyed under it: end without destroying anything.
    std::fflush(nullptr);
    std::quick_exit(0);
  }
  return 0;
}
