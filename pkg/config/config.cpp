/*
 * Turns a YAML file picked by environment name into a typed Config, with environment variables and
 * secret files laid over it, and reports settings that have no effect or are risky. LoadConfig
 * finds, parses, overlays and decodes in that order, then keeps the record for the life of the
 * process and publishes it through an atomic pointer that Current reads. DecodeFields is the
 * single list of keys: run on real settings it fills a record, run on empty ones it yields
 * KnownKeys, on which the warnings about unknown names rest. StartupWarnings compares those with
 * the file's keys and the variable names noted at load time.
 */
#include "pkg/config/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "pkg/applog/applog.hpp"
#include "pkg/confload/confload.hpp"
#include "pkg/text/ascii.hpp"

namespace orvex::config {

namespace {

// Points into a record owned by g_kept, or to one a test supplied; null until the first load. The
// release store and acquire load make the record's contents visible to a thread that sees the
// pointer.
std::atomic<const Config*> g_current{nullptr};

constexpr std::string_view kEnvPrefix = "ORVEX";
// admin.addr's word for "no operations listener".
constexpr std::string_view kAdminOff = "off";

// A loaded record with the keys of the file it came from and the names of the prefixed
// environment variables that were set (not empty) when it was loaded.
struct Loaded {
  Config cfg;
  std::vector<std::string> file_keys;
  std::vector<std::string> env_names;
};

std::mutex g_kept_mu;
// Every record ever loaded stays alive: a caller may still hold the one Current() gave.
std::vector<std::unique_ptr<const Loaded>> g_kept;

// The returned address stays good when the vector grows, because the vector moves the owning
// pointers and not the records. StartupWarnings later uses this same address to find the record's
// keys and variable names.
const Config* Keep(Config cfg, std::vector<std::string> file_keys, std::vector<std::string> env_names) {
  std::lock_guard lock(g_kept_mu);
  g_kept.push_back(std::make_unique<const Loaded>(Loaded{std::move(cfg), std::move(file_keys), std::move(env_names)}));
  return &g_kept.back()->cfg;
}

// Every setting needs its line here. A field left out is never filled from the file, and its key
// is reported as unknown, because KnownKeys is collected from these same calls.
void DecodeFields(confload::Decoder& d, Config& c) {
  d.Text("server.port", c.Server.Port);
  d.Text("server.mode", c.Server.Mode);
  d.Text("server.host", c.Server.Host);
  d.List("server.trustedProxies", c.Server.TrustedProxies);
  d.Int("server.shutdownTimeout", c.Server.ShutdownTimeout);
  d.Int("server.drainDelay", c.Server.DrainDelay);
  d.Int("server.maxConnsPerClient", c.Server.MaxConnsPerClient);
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
  d.Text("database.tls", c.Database.TLS);
  d.Text("database.tlsCA", c.Database.TLSCA);
  d.List("database.addrs", c.Database.Addrs);
  d.Text("database.causalReads", c.Database.CausalReads);
  d.Text("redis.host", c.Redis.Host);
  d.Int("redis.port", c.Redis.Port);
  d.Text("redis.username", c.Redis.Username);
  d.Text("redis.password", c.Redis.Password);
  d.Int("redis.db", c.Redis.DB);
  d.Int("redis.poolSize", c.Redis.PoolSize);
  d.Text("redis.tls", c.Redis.TLS);
  d.Text("redis.tlsCA", c.Redis.TLSCA);
  d.Bool("redis.cluster", c.Redis.Cluster);
  d.List("redis.addrs", c.Redis.Addrs);
  d.Text("jwt.secret", c.JWT.Secret);
  d.Int("jwt.expireHours", c.JWT.ExpireHours);
  d.List("jwt.previousSecrets", c.JWT.PreviousSecrets);
  d.Bool("rateLimit.enabled", c.RateLimit.Enabled);
  d.Int("rateLimit.requests", c.RateLimit.Requests);
  d.Int("rateLimit.window", c.RateLimit.Window);
  d.List("cors.allowOrigins", c.CORS.AllowOrigins);
  d.List("cors.allowMethods", c.CORS.AllowMethods);
  d.List("cors.allowHeaders", c.CORS.AllowHeaders);
  d.Text("log.level", c.Log.Level);
  d.Text("log.format", c.Log.Format);
  d.Text("log.output", c.Log.Output);
  d.Text("admin.addr", c.Admin.Addr);
  d.Bool("auth.strict", c.Auth.Strict);
  d.Bool("log.audit", c.Log.Audit);
  d.Bool("auth.revocation", c.Auth.Revocation);
  d.Int("auth.maxFailedLogins", c.Auth.MaxFailedLogins);
  d.Int("auth.lockoutSeconds", c.Auth.LockoutSeconds);
}

// ORVEX_<KEY>_FILE for the keys that hold secrets.
errors::Status OverlaySecretFiles(const confload::Value& tree, confload::Settings& settings,
                                  const confload::EnvLookup& env) {
  // The names are lower-cased to match the flattened keys of the tree. The flag is true just for
  // jwt.previousSecrets, the one secret that is decoded as a list.
  std::vector<confload::FileKey> keys;
  for (const auto& key : SecretKeys()) keys.push_back({text::LowerASCII(key), key == "jwt.previousSecrets"});
  return confload::OverlayFiles(settings, confload::Flatten(tree), "ORVEX", keys, env);
}

// The typed reads return nothing that is checked here, so a value that does not decode shows up
// only in the status of Finish. The record must not be used when that is an error.
errors::Status Decode(const confload::Settings& settings, Config& c) {
  confload::Decoder d(settings);
  DecodeFields(d, c);
  // An empty variable leaves the file's address in force, so a word turns the listener off.
  if (text::LowerASCII(c.Admin.Addr) == kAdminOff) c.Admin.Addr.clear();
  return d.Finish();
}

// Edit distance counting a swap of two neighbours as one edit (optimal string alignment).
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
  // extra row and column stand for the empty prefix, whose distance is simply the other one's
  // length.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are dropping a character of a, adding one of b, and replacing one, which
      // is free when the two are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "prot" against "port", at i = 3 and j = 3 the "ro" and "or" cross, so the value is
      // d[1][1] + 1 = 1, where plain replacement would count 2. The index test keeps i - 2 and j -
      // 2 within the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// One edit per five characters of the known key counts as a typo of it. With `as_variable`,
// key is a variable's name after the prefix, lower-cased with "_" for ".", and is compared with
// the known keys written the same way.
std::optional<std::string> NearestKnownKey(std::string_view key, bool as_variable = false) {
  std::optional<std::string> best;
  size_t best_d = 0;
  for (const auto& known : KnownKeys()) {
    // Integer division: "redis.port" has 10 characters and allows 2 edits, "redis.db" has 8 and
    // allows 1.
    const size_t limit = known.size() / 5;
    const size_t gap = key.size() > known.size() ? key.size() - known.size() : known.size() - key.size();
    if (gap > limit) continue;  // the distance is at least the difference in length
    // The caller's key is expected in lower case already, so only the known one is converted. The
    // documented spelling is what gets returned.
    std::string written = text::LowerASCII(known);
    if (as_variable) std::replace(written.begin(), written.end(), '.', '_');
    size_t d = EditDistance(key, written);
    // The strict comparison keeps the earlier key of KnownKeys on a tie.
    if (d <= limit && (!best || d < best_d)) best = known, best_d = d;
  }
  return best;
}

// Expects the file's keys flattened and in lower case, as LoadConfig stores them. The lookups are
// exact, so a key in mixed case would be reported as unknown.
std::vector<std::string> UnknownKeyWarnings(const std::vector<std::string>& file_keys) {
  // Lower case to the documented spelling, for every key and every section above one.
  std::map<std::string, std::string, std::less<>> spelling;
  std::set<std::string, std::less<>> leaves;
  // "server.port" adds the leaf itself and the section "server"; a deeper key would add one
  // section for each dot.
  for (const auto& k : KnownKeys()) {
    leaves.insert(text::LowerASCII(k));
    for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1))
      spelling.emplace(text::LowerASCII(k.substr(0, dot)), k.substr(0, dot));
    spelling.emplace(text::LowerASCII(k), k);
  }
  std::vector<std::string> out;
  for (const auto& key : file_keys) {
    // A known key, or a known section written empty.
    if (leaves.contains(key) || spelling.contains(key)) continue;
    // The known part in its documented spelling, the rest as the file has it.
    std::string shown = key;
    // Tries the longest section first and moves left. "ratelimit.widnow" finds "ratelimit" and is
    // shown as "rateLimit.widnow". Stopping at a dot in position 0 matters, since dot - 1 would
    // wrap round and the search would start again from the end.
    for (size_t dot = key.rfind('.'); dot != std::string::npos && dot > 0; dot = key.rfind('.', dot - 1)) {
      if (auto it = spelling.find(std::string_view(key).substr(0, dot)); it != spelling.end()) {
        shown = it->second + key.substr(dot);
        break;
      }
    }
    // The key is text from the file, so control characters in it are escaped before it goes into a
    // message.
    std::string line = "unknown key " + applog::EscapeControls(shown);
    if (auto near = NearestKnownKey(key)) line += " (did you mean " + *near + "?)";
    out.push_back(std::move(line));
  }
  return out;
}

// Variables the server reads besides the keys' own overrides.
constexpr std::string_view kServerVariables[] = {"ORVEX_TRUSTED_PROXIES", "ORVEX_SWAGGER_DIR"};
// The project's build, test and benchmark scripts hand their whole environment to the servers
// they start; their own variables are no misspelled settings.
constexpr std::string_view kToolPrefixes[] = {"ORVEX_TEST_",  "ORVEX_LOCAL_",    "ORVEX_E2E_",
                                              "ORVEX_BENCH_", "ORVEX_FAULTS_",   "ORVEX_BUILD_",
                                              "ORVEX_SOAK_",  "ORVEX_CONTRACT_", "ORVEX_INSTALL_"};
constexpr std::string_view kToolVariables[] = {"ORVEX_BINARY", "ORVEX_SOURCE_DIR", "ORVEX_SANITIZE",
                                               "ORVEX_NO_NPM", "ORVEX_IMAGE",      "ORVEX_CHROMIUM"};

// A variable that overrides nothing: its name is no key's (or section's) override in either
// spelling, nor a variable the server reads, or it names a key the file does not have (only
// keys present in the file are overridden).
std::vector<std::string> VariableWarnings(const std::vector<std::string>& file_keys,
                                          std::vector<std::string> env_names) {
  const std::string prefix = std::string(kEnvPrefix) + "_";
  // Override name (both spellings) to the key, "" for a section.
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& k : KnownKeys()) {
    for (bool underscores : {false, true}) {
      // Assignment lets a key take a name that a section already holds, while the emplace for
      // sections never replaces an entry. A name that fits both therefore counts as the key.
      names[confload::EnvName(kEnvPrefix, k, underscores)] = k;
      for (size_t dot = k.find('.'); dot != std::string::npos; dot = k.find('.', dot + 1))
        names.emplace(confload::EnvName(kEnvPrefix, k.substr(0, dot), underscores), "");
    }
  }
  const std::set<std::string, std::less<>> in_file(file_keys.begin(), file_keys.end());
  // The order of the environment is arbitrary; sorting gives the same warnings in the same order
  // on each start.
  std::sort(env_names.begin(), env_names.end());
  std::vector<std::string> out;
  for (const auto& name : env_names) {
    if (!name.starts_with(prefix)) continue;
    auto listed = [&](std::string_view n) { return n == name; };
    if (std::any_of(std::begin(kServerVariables), std::end(kServerVariables), listed) ||
        std::any_of(std::begin(kToolVariables), std::end(kToolVariables), listed) ||
        std::any_of(std::begin(kToolPrefixes), std::end(kToolPrefixes),
                    [&](std::string_view p) { return name.starts_with(p); }))
      continue;
    // A key's secret read from a file: ORVEX_JWT_SECRET_FILE.
    if (std::string_view(name).ends_with("_FILE")) {
      // Cuts the five characters of "_FILE": ORVEX_JWT_SECRET_FILE leads to ORVEX_JWT_SECRET and
      // so to jwt.secret. A section's name does not count, as its entry is empty.
      auto base = names.find(std::string_view(name).substr(0, name.size() - 5));
      if (base != names.end() && !base->second.empty()) continue;
    }
    const std::string shown = applog::EscapeControls(name);
    // The name is a valid override, so the one thing left to report is a key that the file lacks.
    // A section's name passes without a message.
    if (auto it = names.find(name); it != names.end()) {
      const std::string& key = it->second;
      if (!key.empty() && !in_file.contains(text::LowerASCII(key)))
        out.push_back(shown + " is ignored: the file has no key " + key + " (only keys in the file can be overridden)");
      continue;
    }
    // ORVEX_REDIS_PROT becomes "redis_prot", one swap away from "redis_port", so the hint names
    // redis.port. The dots are replaced because NearestKnownKey writes the known keys with
    // underscores too.
    std::string written = text::LowerASCII(name.substr(prefix.size()));
    std::replace(written.begin(), written.end(), '.', '_');
    std::string line = "unknown variable " + shown;
    if (auto near = NearestKnownKey(written, true)) line += " (did you mean " + *near + "?)";
    out.push_back(std::move(line));
  }
  return out;
}

// The names of the set, non-empty variables that begin with the prefix.
std::vector<std::string> PrefixedVariables() {
  const std::string prefix = std::string(kEnvPrefix) + "_";
  std::vector<std::string> out;
  // environ is a list of "NAME=value" strings ended by a null pointer.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    const size_t eq = kv.find('=');
    // When the equals sign is the last character the value is empty, and the variable is treated
    // as if it were not set.
    if (eq == std::string_view::npos || eq + 1 == kv.size() || !kv.starts_with(prefix)) continue;
    out.emplace_back(kv.substr(0, eq));
  }
  return out;
}

// Splits at the last colon, because an IPv6 host contains colons itself, and then removes its
// brackets. ":9090" gives an empty host, which IsLoopbackHost does not accept as loopback.
std::string HostOfAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Loopback by address or by the name localhost; an empty host is every interface.
bool IsLoopbackHost(std::string host) {
  // The API host arrives here straight from the settings, where it may be written with brackets;
  // inet_pton does not take them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (text::LowerASCII(host) == "localhost") return true;
  in_addr v4{};
  // The first byte decides, so all of 127.x.x.x counts and not just one address. inet_pton wants
  // host.c_str() to be a complete numeric address: other names and the empty string fall through
  // to false, and no name is looked up.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address carries its IPv4 part in the last four bytes, so byte 12 is the first IPv4
    // number.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

errors::Result<std::string> WorkingDirectory() {
  // The buffer doubles while getcwd reports it too small. The size is tested before growing, so
  // the last attempt is made with 2 MiB; any other error ends the loop at once.
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return errors::Fail(std::string("getwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// The result has the form user:password@tcp(host:port)/name?options and contains the password in
// plain text, so keep it out of logs. TLS, TLSCA, Addrs and CausalReads are not part of it and
// have to be read from the record.
std::string Config::GetDSN() const {
  const auto& d = Database;
  return d.Username + ":" + d.Password + "@tcp(" + d.Host + ":" + std::to_string(d.Port) + ")/" + d.DBName +
         "?charset=" + d.Charset + "&parseTime=" + (d.ParseTime ? "true" : "false") + "&loc=" + d.Loc;
}

// Empty text means off, and case does not matter. kPreferred is a valid result here even though a
// given server may not support it, so the caller must handle that mode itself. An unknown word is
// an error naming the key, never a silent fallback to no encryption.
errors::Result<TLSMode> ParseTLSMode(std::string_view key, std::string_view text) {
  std::string lower(text);
  // Works on a copy, so the error below can quote the text as written. The cast is needed because
  // tolower is undefined for negative char values.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // A plain YAML true/false reaches a text field as "1"/"0".
  if (lower.empty() || lower == "false" || lower == "0") return TLSMode::kOff;
  if (lower == "true" || lower == "1") return TLSMode::kVerify;
  if (lower == "skip-verify") return TLSMode::kSkipVerify;
  if (lower == "preferred") return TLSMode::kPreferred;
  return errors::Fail(std::string(key) + ": unknown value \"" + std::string(text) +
                      "\" (want \"false\", \"true\", \"skip-verify\" or \"preferred\")");
}

std::string Config::GetRedisAddr() const { return Redis.Host + ":" + std::to_string(Redis.Port); }

std::string Config::GetListenAddr() const {
  const std::string& h = Server.Host;
  // An IPv6 host needs brackets to keep its own colons apart from the port's; one already
  // bracketed is left alone. An empty host gives ":port".
  if (h.find(':') != std::string::npos && !h.starts_with('[')) return "[" + h + "]:" + Server.Port;
  return h + ":" + Server.Port;
}

// Runs DecodeFields over empty settings and a throwaway record, just to collect the key names the
// decoder was asked for. The static is built once, on first use, and the spelling is the
// documented one.
const std::vector<std::string>& KnownKeys() {
  static const std::vector<std::string> keys = [] {
    confload::Settings none;
    confload::Decoder d(none);
    Config c;
    DecodeFields(d, c);
    return d.Keys();
  }();
  return keys;
}

// OverlaySecretFiles offers the _FILE variables for exactly these keys, so a new secret setting
// has to be added here as well as in DecodeFields.
const std::vector<std::string>& SecretKeys() {
  static const std::vector<std::string> keys = {"jwt.secret", "jwt.previousSecrets", "database.password",
                                                "redis.password"};
  return keys;
}

// Only builds the texts; nothing is logged, changed or refused here. Messages about names come
// first, those about values after them.
std::vector<std::string> StartupWarnings(const Config& cfg, const std::vector<std::string>& file_keys,
                                         const std::vector<std::string>& env_names) {
  std::vector<std::string> out = UnknownKeyWarnings(file_keys);
  for (auto& w : VariableWarnings(file_keys, env_names)) out.push_back(std::move(w));
  if (cfg.JWT.ExpireHours <= 0)
    out.push_back("jwt.expireHours is " + std::to_string(cfg.JWT.ExpireHours) +
                  ": tokens would be born expired (set it above 0)");
  if (cfg.RateLimit.Enabled && cfg.RateLimit.Window <= 0)
    out.push_back("rateLimit.window is " + std::to_string(cfg.RateLimit.Window) +
                  " with the rate limit on: counters would never reset (set it above 0)");
  // The router's debug mode (also taken for an empty mode) serves the profiling routes.
  if (cfg.Server.Mode.empty() || cfg.Server.Mode == "debug") {
    auto exposed = [&](std::string_view what, const std::string& addr) {
      out.push_back("the router runs in debug mode with the " + std::string(what) + " on " +
                    applog::EscapeControls(addr) +
                    ", not a loopback address: its debug routes are open to the network");
    };
    // An empty host listens on every interface and is therefore reported too.
    if (!IsLoopbackHost(cfg.Server.Host)) exposed("API listener", cfg.GetListenAddr());
    // An empty address means this listener is off. Unlike the API host it includes the port, which
    // HostOfAddr takes away.
    if (!cfg.Admin.Addr.empty() && !IsLoopbackHost(HostOfAddr(cfg.Admin.Addr)))
      exposed("operations listener", cfg.Admin.Addr);
  }
  return out;
}

// Finds the names by the record's address, not by its contents. A copy of a loaded record, or one
// built by hand, matches nothing and gets only the warnings about values.
std::vector<std::string> StartupWarnings(const Config& cfg) {
  std::vector<std::string> file_keys, env_names;
  {
    // The lists are copied under the lock, so the checks themselves run without holding it.
    std::lock_guard lock(g_kept_mu);
    for (const auto& l : g_kept)
      if (&l->cfg == &cfg) file_keys = l->file_keys, env_names = l->env_names;
  }
  return StartupWarnings(cfg, file_keys, env_names);
}

// A failure at any step returns before Keep and the store, so the record published earlier stays
// in force. The wrapping text tells whether reading the file, reading a secret file or decoding
// failed.
errors::Result<const Config*> LoadConfig(std::string_view env) {
  constexpr std::string_view kReadFailed = "读取配置文件失败";
  // The environment's name selects the file to look for; an empty one means "dev".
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

  const auto env_lookup = confload::ProcessEnv();
  confload::Settings settings = confload::Overlay(*tree, kEnvPrefix, env_lookup);
  // Has to come before Decode, because the contents of the secret files go into the settings that
  // Decode reads.
  if (auto st = OverlaySecretFiles(*tree, settings, env_lookup); !st)
    return errors::WrapFail("读取密钥文件失败", st.error());
  Config cfg;
  if (auto st = Decode(settings, cfg); !st) return errors::WrapFail("解析配置文件失败", st.error());

  std::vector<std::string> file_keys;
  // Taken from the parsed file and not from the overlaid settings, since the warnings ask what the
  // file itself contains.
  for (const auto& [key, value] : confload::Flatten(*tree)) file_keys.push_back(key);
  const Config* kept = Keep(std::move(cfg), std::move(file_keys), PrefixedVariables());
  // Published only once it is complete and owned. Readers that took the previous pointer can go on
  // using it, as that record is never freed.
  g_current.store(kept, std::memory_order_release);
  applog::Print("已加载配置文件: " + *path);
  return kept;
}

// Reads just the format and the level; the other fields keep their defaults, and a bad value
// elsewhere in the file does not matter. Nothing is kept, published or printed, so Current is
// unaffected. Errors come back without the prefixes LoadConfig adds.
errors::Result<LogConfig> LoadLogSettings(std::string_view env) {
  auto cwd = WorkingDirectory();
  if (!cwd) return std::unexpected(cwd.error());
  auto path = confload::FindFile(env.empty() ? "dev" : env,
                                 confload::SearchDirs(*cwd, {"./config", "../config", "../../config"}));
  if (!path) return std::unexpected(path.error());
  auto text = confload::ReadFile(*path);
  if (!text) return std::unexpected(text.error());
  auto tree = confload::ParseYAML(*text);
  if (!tree) return std::unexpected(tree.error());
  const confload::Settings settings = confload::Overlay(*tree, "ORVEX", confload::ProcessEnv());
  LogConfig log;
  // Format and level each get a decoder, so that their failures stay separate: a bad format is
  // returned as an error, while a bad level only empties the level.
  confload::Decoder format(settings);
  format.Text("log.format", log.Format);
  if (auto st = format.Finish(); !st) return std::unexpected(st.error());
  // A level that does not decode leaves the default; the form is what matters here.
  confload::Decoder level(settings);
  level.Text("log.level", log.Level);
  if (!level.Finish()) log.Level.clear();
  return log;
}

// Null before the first successful load. The record is read-only and shared, and a later load
// publishes a new one instead of changing it, so a caller that needs consistent values should hold
// on to one pointer.
const Config* Current() { return g_current.load(std::memory_order_acquire); }

// Takes no ownership: the record must outlive every use through Current. It is not entered in
// g_kept, so the one-argument StartupWarnings finds no names for it unless LoadConfig made it.
void SetCurrentForTesting(const Config* cfg) { g_current.store(cfg, std::memory_order_release); }

}  // namespace orvex::config
