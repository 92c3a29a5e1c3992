#pragma once
// The process-wide Redis client and its thin commands (awaitable; never block an I/O thread).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/async/task.hpp"
#include "pkg/config/config.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/resp/commands.hpp"

namespace orvex::cache {

using async::Task;

// The distinct not-found error of GET (the key does not exist).
const errors::Error& ErrNil();

// Creates the client, PINGs, logs "Redis连接成功". Blocking: call on the main thread.
errors::Status InitRedis(const config::Config& cfg);
errors::Status CloseRedis();
// The process-wide client (for its figures and the readiness probe); nullptr before InitRedis.
resp::Commands* RedisClient();

Task<errors::Result<std::string>> GetString(resp::Commands& client, std::string key);
Task<errors::Status> SetString(resp::Commands& client, std::string key, std::string value,
                               std::chrono::nanoseconds expiry);
// -1ns: key without expiry; -2ns: no such key.
Task<errors::Result<std::chrono::nanoseconds>> TTL(resp::Commands& client, std::string key);
Task<errors::Result<int64_t>> IncrBy(resp::Commands& client, std::string key, int64_t by);
// The same over the process-wide client.
Task<errors::Result<std::string>> GetString(std::string key);
Task<errors::Status> SetString(std::string key, std::string value, std::chrono::nanoseconds expiry);
Task<errors::Result<std::chrono::nanoseconds>> TTL(std::string key);
Task<errors::Result<int64_t>> IncrBy(std::string key, int64_t by);

// A server-side Lua script, sent by its SHA-1 (evalsha) and loaded with eval when the server
// answers NOSCRIPT.
struct Script {
  explicit Script(std::string source);
  std::string source;
  std::string sha1;  // lower-case hex
};
// How a command reaches the server.
enum class Route {
  kPooled,  // through the client's pool, from any executor
  // on the caller's pipelined connection (resp::Commands::DoShared): only from an executor that one
  // thread alone runs, such as the web server's I/O threads
  kShared,
};

// Runs the script with KEYS and ARGV; its reply must be an array of integers. Sent again only
// where it surely did not run (no connection, or a reply saying the server did not run it): after
// a time-out or a connection lost under it the call fails instead.
Task<errors::Result<std::vector<int64_t>>> EvalIntegers(resp::Commands& client, const Script& script,
                                                        std::vector<std::string> keys, std::vector<std::string> args,
                                                        Route route);
// The same over the process-wide client.
Task<errors::Result<std::vector<int64_t>>> EvalIntegers(const Script& script, std::vector<std::string> keys,
                                                        std::vector<std::string> args, Route route = Route::kPooled);

}  // namespace orvex::cache
