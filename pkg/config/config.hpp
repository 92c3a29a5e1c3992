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
  // Interface to listen on; empty means every interface.
  std::string Host;
  // IPs and CIDR ranges whose forwarding headers are believed; ORVEX_TRUSTED_PROXIES wins.
  std::vector<std::string> TrustedProxies;
  // Seconds that shutdown lets requests in flight finish; 0 (or absent) does not wait.
  int64_t ShutdownTimeout = 0;
  // Seconds between the shutdown signal and the drain, while /readyz already answers 503 and the
  // API still serves, so that balancers polling readiness stop sending first; 0 (or absent): none.
  int64_t DrainDelay = 0;
  // Connections one client address may hold open on the API listener; 0 (or absent): no limit.
  int64_t MaxConnsPerClient = 0;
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
  std::string TLS;    // see ParseTLSMode
  std::string TLSCA;  // PEM file of the certificate authorities to trust; "" is the system's
  // Nodes of a Galera cluster, "host:port"; empty: host and port alone.
  std::vector<std::string> Addrs;
  // With Addrs: "" (on), "true" or "false"; on, every read sees the writes committed before it.
  std::string CausalReads;
};

struct RedisConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;
  bool Cluster = false;            // Redis Cluster, found through Addrs
  std::vector<std::string> Addrs;  // cluster seed nodes, "host:port"
  std::string TLS;
  std::string TLSCA;
  std::string Username;  // an ACL user: AUTH then sends the user name before the password
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireHours = 0;
  // Keys that still verify tokens (until they expire) but sign none: the key rotation.
  std::vector<std::string> PreviousSecrets;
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
  // One application-log line per administrator action, password change and logout.
  bool Audit = false;
};

struct AdminConfig {
  // "host:port" of the operations listener; empty means off, and so does "off" (in any letter
  // case), which is read as empty: an empty variable can't override the file's address.
  std::string Addr;
};

// Account security beyond the documented behaviour; every field off while absent.
struct AuthConfig {
  // Tokens: HS256 only, "exp" required, time claims numbers; secrets of 32 bytes or more and not
  // one published in this repository (outside debug mode); a login password over 72 bytes never
  // matches.
  bool Strict = false;
  // Disabling, deleting or a password change ends the account's earlier tokens; adds logout.
  bool Revocation = false;
  // Failed logins per name allowed within LockoutSeconds; throttling is on when both are above 0.
  int64_t MaxFailedLogins = 0;
  int64_t LockoutSeconds = 0;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  RedisConfig Redis;
  JWTConfig JWT;
  RateLimitConfig RateLimit;
  CORSConfig CORS;
  LogConfig Log;
  AdminConfig Admin;
  AuthConfig Auth;

  // "user:password@tcp(host:port)/dbname?charset=..&parseTime=..&loc=..", values verbatim.
  std::string GetDSN() const;
  // "host:port".
  std::string GetRedisAddr() const;
  // The API's listen address: server.host, ":" and server.port (":port" when the host is
  // empty); an IPv6 host is put in brackets.
  std::string GetListenAddr() const;
};

// Every key a setting reads, spelled as in the record's documentation ("rateLimit.enabled").
const std::vector<std::string>& KnownKeys();

// Warnings for a configuration that loads but can't work as meant: keys of the file that no
// setting reads (with the nearest known key when one is close), ORVEX_ variables that override
// nothing (a name that is no key's, with the nearest key, or a key the file lacks), tokens born
// expired, rate counters that never reset, the debug router on a listener other than loopback.
// `file_keys` are the file's dotted keys (lower case, as the loader keeps them); `env_names` the
// names of the set, non-empty environment variables.
std::vector<std::string> StartupWarnings(const Config& cfg, const std::vector<std::string>& file_keys,
                                         const std::vector<std::string>& env_names = {});
// The same for a record LoadConfig produced, with the keys of the file it read and the
// variables set at the time.
std::vector<std::string> StartupWarnings(const Config& cfg);

// What database.tls and redis.tls ask of a connection. "" or "false": plain; "true": TLS with
// the certificate and host name checked; "skip-verify": TLS, nothing checked; "preferred": TLS
// when the server offers it. The letter case is free, and the YAML booleans count as their words.
enum class TLSMode { kOff, kVerify, kSkipVerify, kPreferred };
// `key` names the setting in the error.
errors::Result<TLSMode> ParseTLSMode(std::string_view key, std::string_view text);

// The keys that hold secrets: besides ORVEX_<KEY>, each may be read from the file that
// ORVEX_<KEY>_FILE names (dotted or underscore spelling).
const std::vector<std::string>& SecretKeys();

// Finds, parses, overlays and decodes the file for `env` ("" means "dev"); on success sets the
// process-wide record and logs "已加载配置文件: <path>".
errors::Result<const Config*> LoadConfig(std::string_view env);

// log.format and log.level of the file for `env`, found, parsed and overlaid as LoadConfig does,
// for the fatal line of a load that failed: it then takes the form the file asks for whenever
// these two can be read. Fails when the file can't be read or log.format does not decode.
errors::Result<LogConfig> LoadLogSettings(std::string_view env);

// The process-wide record, or nullptr before a successful LoadConfig.
const Config* Current();
// Replaces the process-wide record (tests and start-up only; never while serving).
void SetCurrentForTesting(const Config* cfg);

}  // namespace orvex::config
