#pragma once
// The configuration record and its loading. No defaults: a missing key is its type's zero value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"

namespace orvex::config {

struct ServerConfig {
  std::string Port;
  std::string Mode;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string DBName;
  std::string Charset;
  bool ParseTime = false;
  std::string Loc;
  int64_t MaxIdleConns = 0;
  int64_t MaxOpenConns = 0;
};

struct RedisConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireHours = 0;
};

struct RateLimitConfig {
  bool Enabled = false;
  int64_t Requests = 0;
  int64_t Window = 0;
};

struct CORSConfig {
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
};

struct LogConfig {
  std::string Level;
  std::string Format;
  std::string Output;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  RedisConfig Redis;
  JWTConfig JWT;
  RateLimitConfig RateLimit;
  CORSConfig CORS;
  LogConfig Log;

  // "user:password@tcp(host:port)/dbname?charset=..&parseTime=..&loc=..", values verbatim.
  std::string GetDSN() const;
  // "host:port".
  std::string GetRedisAddr() const;
};

// Finds, parses, overlays and decodes the file for `env` ("" means "dev"); on success sets the
// process-wide record and logs "已加载配置文件: <path>".
errors::Result<const Config*> LoadConfig(std::string_view env);

// The process-wide record, or nullptr before a successful LoadConfig.
const Config* Current();
// Replaces the process-wide record (tests and start-up only; never while serving).
void SetCurrentForTesting(const Config* cfg);

}  // namespace orvex::config
