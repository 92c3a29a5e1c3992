#include "pkg/config/config.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/applog/applog.hpp"
#include "pkg/confload/confload.hpp"

namespace orvex::config {

namespace {

std::atomic<const Config*> g_current{nullptr};

// Every record ever loaded stays alive: a caller may still hold the one Current() gave.
const Config* Keep(Config cfg) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<const Config>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::make_unique<const Config>(std::move(cfg)));
  return kept.back().get();
}

errors::Status Decode(const confload::Settings& settings, Config& c) {
  confload::Decoder d(settings);
  d.Text("server.port", c.Server.Port);
  d.Text("server.mode", c.Server.Mode);
  d.Text("database.host", c.Database.Host);
  d.Int("database.port", c.Database.Port);
  d.Text("database.username", c.Database.Username);
  d.Text("database.password", c.Database.Password);
  d.Text("database.dbname", c.Database.DBName);
  d.Text("database.charset", c.Database.Charset);
  d.Bool("database.parseTime", c.Database.ParseTime);
  d.Text("database.loc", c.Database.Loc);
  d.Int("database.maxIdleConns", c.Database.MaxIdleConns);
  d.Int("database.maxOpenConns", c.Database.MaxOpenConns);
  d.Text("redis.host", c.Redis.Host);
  d.Int("redis.port", c.Redis.Port);
  d.Text("redis.password", c.Redis.Password);
  d.Int("redis.db", c.Redis.DB);
  d.Int("redis.poolSize", c.Redis.PoolSize);
  d.Text("jwt.secret", c.JWT.Secret);
  d.Int("jwt.expireHours", c.JWT.ExpireHours);
  d.Bool("rateLimit.enabled", c.RateLimit.Enabled);
  d.Int("rateLimit.requests", c.RateLimit.Requests);
  d.Int("rateLimit.window", c.RateLimit.Window);
  d.List("cors.allowOrigins", c.CORS.AllowOrigins);
  d.List("cors.allowMethods", c.CORS.AllowMethods);
  d.List("cors.allowHeaders", c.CORS.AllowHeaders);
  d.Text("log.level", c.Log.Level);
  d.Text("log.format", c.Log.Format);
  d.Text("log.output", c.Log.Output);
  return d.Finish();
}

errors::Result<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return errors::Fail(std::string("getwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string Config::GetDSN() const {
  const auto& d = Database;
  return d.Username + ":" + d.Password + "@tcp(" + d.Host + ":" + std::to_string(d.Port) + ")/" + d.DBName +
         "?charset=" + d.Charset + "&parseTime=" + (d.ParseTime ? "true" : "false") + "&loc=" + d.Loc;
}

std::string Config::GetRedisAddr() const { return Redis.Host + ":" + std::to_string(Redis.Port); }

errors::Result<const Config*> LoadConfig(std::string_view env) {
  constexpr std::string_view kReadFailed = "读取配置文件失败";
  const std::string name = env.empty() ? "dev" : std::string(env);

  auto cwd = WorkingDirectory();
  if (!cwd) return errors::WrapFail(kReadFailed, cwd.error());
  auto dirs = confload::SearchDirs(*cwd, {"./config", "../config", "../../config"});
  auto path = confload::FindFile(name, dirs);
  if (!path) return errors::WrapFail(kReadFailed, path.error());
  auto text = confload::ReadFile(*path);
  if (!text) return errors::WrapFail(kReadFailed, text.error());
  auto tree = confload::ParseYAML(*text);
  if (!tree) return errors::WrapFail(kReadFailed, tree.error());

  Config cfg;
  if (auto st = Decode(confload::Overlay(*tree, "ORVEX", confload::ProcessEnv()), cfg); !st)
    return errors::WrapFail("解析配置文件失败", st.error());

  const Config* kept = Keep(std::move(cfg));
  g_current.store(kept, std::memory_order_release);
  applog::Print("已加载配置文件: " + *path);
  return kept;
}

const Config* Current() { return g_current.load(std::memory_order_acquire); }

void SetCurrentForTesting(const Config* cfg) { g_current.store(cfg, std::memory_order_release); }

}  // namespace orvex::config
