#include "pkg/cache/redis.hpp"

#include <openssl/sha.h>

#include <limits>
#include <memory>

#include "pkg/applog/applog.hpp"
#include "pkg/resp/client.hpp"
#include "pkg/resp/cluster.hpp"
#include "pkg/resp/commands.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace orvex::cache {

namespace {

// Written once by InitRedis before serving; later only read. Close keeps the object so that
// late commands get the closed-client error instead of a dangling pointer.
std::unique_ptr<resp::Commands> g_client;

const errors::Error& ErrNotInitialized() {
  static const errors::Error e("redis: client not initialized");
  return e;
}

errors::Error Unexpected(const resp::Reply& r) {
  return errors::Error("redis: unexpected reply type " + std::to_string(int(r.type)));
}

Task<errors::Result<resp::Reply>> Do(resp::Commands& client, std::vector<std::string> args) {
  co_return co_await client.Do(std::move(args), resp::Retry::kDefault);
}

// The hot command of every request, by the route its caller chose: from a web server I/O thread
// the shared pipelined connection of that thread (no hop to the client's thread), else the pool.
Task<errors::Result<resp::Reply>> DoOn(resp::Commands& client, Route route, std::vector<std::string> args,
                                       resp::Retry retry) {
  if (route == Route::kShared) co_return co_await client.DoShared(std::move(args), retry);
  co_return co_await client.Do(std::move(args), retry);
}

// The transport settings, with the start-up warnings for the ones that weaken it. Redis has no
// way to offer TLS on a plain connection (no STARTTLS), so "preferred" can only mean guessing
// from a failed handshake: it is refused instead.
errors::Status TransportSecurity(const config::RedisConfig& r, resp::Options& opt) {
  auto mode = config::ParseTLSMode("redis.tls", r.TLS);
  if (!mode) return std::unexpected(mode.error());
  switch (*mode) {
    case config::TLSMode::kOff:
      break;
    case config::TLSMode::kVerify:
      opt.tls = resp::TLSMode::kVerify;
      opt.tls_ca = r.TLSCA;
      break;
    case config::TLSMode::kSkipVerify:
      opt.tls = resp::TLSMode::kSkipVerify;
      applog::Warn(
          "redis.tls is \"skip-verify\": the connection is encrypted, but the server's "
          "certificate is not checked");
      break;
    case config::TLSMode::kPreferred:
      return errors::Fail(
          "redis.tls: \"preferred\" is not possible with Redis, which never offers TLS on a plain port: use "
          "\"true\", \"skip-verify\" or \"false\"");
  }
  if (!r.TLSCA.empty() && *mode != config::TLSMode::kVerify) {
    applog::Warn("redis.tlsCA is used only with redis.tls \"true\"");
  }
  return {};
}

}  // namespace

const errors::Error& ErrNil() { return resp::ErrNil(); }

errors::Status InitRedis(const config::Config& cfg) {
  constexpr std::string_view kFailed = "Redis连接失败";
  resp::Options opt;
  opt.addr = cfg.GetRedisAddr();
  opt.username = cfg.Redis.Username;
  opt.password = cfg.Redis.Password;
  opt.db = cfg.Redis.DB;
  opt.pool_size = cfg.Redis.PoolSize;
  // TLS and the ACL user hold for every connection, on every node of a cluster too.
  if (auto st = TransportSecurity(cfg.Redis, opt); !st) return errors::WrapFail(kFailed, st.error());
  if (cfg.Redis.Cluster) {
    // The seeds give the slot map; each node then gets a client of its own with these settings.
    resp::ClusterOptions co;
    co.node = std::move(opt);
    co.seeds = cfg.Redis.Addrs;
    if (co.seeds.empty()) co.seeds.push_back(cfg.GetRedisAddr());
    auto cluster = resp::Cluster::New(std::move(co));
    if (!cluster) return errors::WrapFail(kFailed, cluster.error());
    g_client = std::move(*cluster);
  } else {
    auto client = resp::Client::New(std::move(opt));
    if (!client) return errors::WrapFail(kFailed, client.error());
    g_client = resp::SingleNode(std::move(*client));
  }
  auto pong = g_client->DoBlocking({"ping"});
  if (!pong) return errors::WrapFail(kFailed, pong.error());
  applog::Print("Redis连接成功");
  return {};
}

resp::Commands* RedisClient() { return g_client.get(); }

errors::Status CloseRedis() {
  if (!g_client) return {};
  return g_client->Close();
}

Task<errors::Result<std::string>> GetString(resp::Commands& client, std::string key) {
  std::vector<std::string> cmd{"get", std::move(key)};
  auto r = co_await Do(client, std::move(cmd));
  if (!r) co_return errors::Fail(r.error());
  if (r->type == resp::Type::kNil) co_return errors::Fail(ErrNil());
  if (r->type != resp::Type::kBulk && r->type != resp::Type::kStatus) co_return errors::Fail(Unexpected(*r));
  co_return std::move(r->str);
}

Task<errors::Status> SetString(resp::Commands& client, std::string key, std::string value,
                               std::chrono::nanoseconds expiry) {
  using namespace std::chrono;
  std::vector<std::string> cmd{"set", std::move(key), std::move(value)};
  if (expiry > 0ns && expiry % 1s == 0ns) {
    cmd.insert(cmd.end(), {"ex", std::to_string(duration_cast<seconds>(expiry).count())});
  } else if (expiry > 0ns) {
    int64_t ms = duration_cast<milliseconds>(expiry).count();
    if (ms < 1) {
      resp::Warn("expiry " + timefmt::DurationText(expiry) + " is below the 1ms minimum; raised to 1ms");
      ms = 1;
    }
    cmd.insert(cmd.end(), {"px", std::to_string(ms)});
  } else if (expiry == -1ns) {
    cmd.push_back("keepttl");
  }
  auto r = co_await Do(client, std::move(cmd));
  if (!r) co_return errors::Fail(r.error());
  if (r->type == resp::Type::kStatus && r->str == "OK") co_return errors::Status{};
  if (r->type == resp::Type::kNil) co_return errors::Fail(ErrNil());
  co_return errors::Fail(Unexpected(*r));
}

Task<errors::Result<std::chrono::nanoseconds>> TTL(resp::Commands& client, std::string key) {
  using namespace std::chrono;
  std::vector<std::string> cmd{"ttl", std::move(key)};
  auto r = co_await Do(client, std::move(cmd));
  if (!r) co_return errors::Fail(r.error());
  if (r->type != resp::Type::kInteger) co_return errors::Fail(Unexpected(*r));
  int64_t n = r->integer;
  if (n == -1 || n == -2) co_return nanoseconds(n);
  // Saturate instead of overflowing for lifetimes beyond ~292 years.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (n > kMaxSeconds) co_return nanoseconds::max();
  if (n < -kMaxSeconds) co_return nanoseconds::min();
  co_return duration_cast<nanoseconds>(seconds(n));
}

Task<errors::Result<int64_t>> IncrBy(resp::Commands& client, std::string key, int64_t by) {
  std::vector<std::string> cmd{"incrby", std::move(key), std::to_string(by)};
  auto r = co_await Do(client, std::move(cmd));
  if (!r) co_return errors::Fail(r.error());
  if (r->type != resp::Type::kInteger) co_return errors::Fail(Unexpected(*r));
  co_return r->integer;
}

Task<errors::Result<std::string>> GetString(std::string key) {
  if (!g_client) co_return errors::Fail(ErrNotInitialized());
  co_return co_await GetString(*g_client, std::move(key));
}

Task<errors::Status> SetString(std::string key, std::string value, std::chrono::nanoseconds expiry) {
  if (!g_client) co_return errors::Fail(ErrNotInitialized());
  co_return co_await SetString(*g_client, std::move(key), std::move(value), expiry);
}

Task<errors::Result<std::chrono::nanoseconds>> TTL(std::string key) {
  if (!g_client) co_return errors::Fail(ErrNotInitialized());
  co_return co_await TTL(*g_client, std::move(key));
}

Task<errors::Result<int64_t>> IncrBy(std::string key, int64_t by) {
  if (!g_client) co_return errors::Fail(ErrNotInitialized());
  co_return co_await IncrBy(*g_client, std::move(key), by);
}

Script::Script(std::string src) : source(std::move(src)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    sha1 += kHex[b >> 4];
    sha1 += kHex[b & 15];
  }
}

Task<errors::Result<std::vector<int64_t>>> EvalIntegers(const Script& script, std::vector<std::string> keys,
                                                        std::vector<std::string> args, Route route) {
  if (!g_client) co_return errors::Fail(ErrNotInitialized());
  co_return co_await EvalIntegers(*g_client, script, std::move(keys), std::move(args), route);
}

Task<errors::Result<std::vector<int64_t>>> EvalIntegers(resp::Commands& client, const Script& script,
                                                        std::vector<std::string> keys, std::vector<std::string> args,
                                                        Route route) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("evalsha");
  cmd.push_back(script.sha1);
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  // A script that may have run already is never sent again: it may change data (a counter
  // counted twice). NOSCRIPT says it did not run.
  auto r = co_await DoOn(client, route, cmd, resp::Retry::kOnlyIfNotRun);
  if (!r && r.error().Message().starts_with("NOSCRIPT")) {
    // Not cached on this server (first use, restart, SCRIPT FLUSH): eval sends and caches it.
    cmd[0] = "eval";
    cmd[1] = script.source;
    r = co_await DoOn(client, route, std::move(cmd), resp::Retry::kOnlyIfNotRun);
  }
  if (!r) co_return errors::Fail(r.error());
  if (r->type != resp::Type::kArray) co_return errors::Fail(Unexpected(*r));
  std::vector<int64_t> out;
  for (const auto& e : r->elements) {
    if (e.type != resp::Type::kInteger) co_return errors::Fail(Unexpected(e));
    out.push_back(e.integer);
  }
  co_return out;
}

}  // namespace orvex::cache
