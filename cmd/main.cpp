// The process entry: options, configuration, storage connections, routes, serving, and the
// wait for SIGINT/SIGTERM followed by shutdown.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/handler/docs.hpp"
#include "internal/handler/router.hpp"
#include "pkg/applog/applog.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/database/database.hpp"
#include "pkg/flag/flag.hpp"
#include "pkg/web/router.hpp"

namespace {

using namespace orvex;

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks until SIGINT or SIGTERM. One already pending arrived before the wait began, so it
// gets its default action (the process ends without the shutdown lines).
void WaitForShutdownSignal(const sigset_t& set) {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM))) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // not reached when the default action ends us
  }
  siginfo_t info;
  while (sigwaitinfo(&set, &info) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so every later thread inherits the mask and only the
  // main thread's wait takes these signals.
  const sigset_t shutdown_signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &shutdown_signals, nullptr);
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

  auto loaded = config::LoadConfig(env);
  if (!loaded) applog::Fatal("加载配置失败: " + loaded.error().Message());
  const config::Config& cfg = **loaded;
  for (const auto& warning : config::StartupWarnings(cfg)) applog::Print(warning);
  // With an empty key anyone could sign an administrator's token.
  if (cfg.JWT.Secret.empty()) applog::Fatal("加载配置失败: jwt.secret 不能为空");
  if (!handler::SwaggerBundleFound()) applog::Print(handler::kSwaggerBundleWarning);

  if (auto st = web::SetMode(cfg.Server.Mode); !st) {
    applog::WriteAll(STDERR_FILENO, st.error().Message() + "\n");
    return 1;
  }

  if (auto st = database::InitDatabase(cfg); !st) applog::Fatal("初始化数据库失败: " + st.error().Message());
  if (auto st = cache::InitRedis(cfg); !st) applog::Fatal("初始化Redis失败: " + st.error().Message());

  auto router = std::make_unique<web::Router>();
  if (auto st = handler::SetupRoutes(*router); !st) {
    applog::WriteAll(STDERR_FILENO, st.error().Message() + "\n");
    (void)cache::CloseRedis();
    (void)database::CloseDatabase();
    return 1;
  }
  if (cfg.Server.Mode == "debug") handler::SetupTestRoutes(*router);

  applog::Print("服务器启动在端口 " + cfg.Server.Port + "，环境: " + env);

  // Never destroyed: the serve thread uses it until the process ends.
  std::thread([router = router.release(), addr = cfg.GetListenAddr()] {
    if (auto st = router->Run(addr); !st) applog::Fatal("服务器启动失败: " + st.error().Message());
  }).detach();

  WaitForShutdownSignal(shutdown_signals);

  applog::Print("正在关闭服务器...");
  applog::Print("服务器已关闭");
  (void)cache::CloseRedis();
  (void)database::CloseDatabase();
  // The server is not drained: end the process here rather than run static destructors
  // under request workers that are still running.
  std::fflush(nullptr);
  std::_Exit(0);
}
