// Configuration decoding: arbitrary YAML, the environment overlay with a fixed environment,
// and lenient decoding into every field of the configuration record. Also the path cleaning
// and number helpers on the raw input. Checks: cleaning is idempotent, a float's text reads back
// as the same float, and a successful integer parse matches the digits it was given.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "pkg/confload/confload.hpp"

namespace {

using namespace orvex::confload;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "confload invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The same environment on every run: overrides of leaves, of a whole section, and empty values.
const std::map<std::string, std::string>& Env() {
  static const std::map<std::string, std::string> env = {{"ORVEX_SERVER.PORT", "9090"},
                                                         {"ORVEX_JWT.SECRET", "from-env"},
                                                         {"ORVEX_DATABASE.PORT", "0x10"},
                                                         {"ORVEX_RATELIMIT.ENABLED", "true"},
                                                         {"ORVEX_CORS.ALLOWORIGINS", "a b c"},
                                                         {"ORVEX_LOG", "section"},
                                                         {"ORVEX_REDIS.DB", ""},
                                                         {"ORVEX_A.B.C", "deep"}};
  return env;
}

void DecodeAll(const Settings& s) {
  Decoder d(s);
  std::string text;
  int64_t i = 0;
  bool b = false;
  std::vector<std::string> list;
  for (const char* k : {"server.port", "server.mode", "database.host", "database.username", "database.password",
                        "database.dbname", "database.charset", "database.loc", "redis.host", "redis.password",
                        "jwt.secret", "log.level", "log.format", "log.output"})
    d.Text(k, text);
  for (const char* k : {"database.port", "database.maxIdleConns", "database.maxOpenConns", "redis.port", "redis.db",
                        "redis.poolSize", "jwt.expireHours", "rateLimit.requests", "rateLimit.window"})
    d.Int(k, i);
  for (const char* k : {"database.parseTime", "rateLimit.enabled"}) d.Bool(k, b);
  for (const char* k : {"cors.allowOrigins", "cors.allowMethods", "cors.allowHeaders"}) d.List(k, list);
  (void)d.Finish();
}

void ConvertAll(const Value& v, int depth) {
  (void)ToInt(v);
  (void)ToBool(v);
  (void)ToText(v);
  (void)ToList(v);
  if (depth > 8) return;
  for (const auto& e : v.seq) ConvertAll(e, depth + 1);
  for (const auto& [k, e] : v.map) ConvertAll(e, depth + 1);
}

// Decimal digits with an optional sign only: the plain reading is the only reading.
bool PlainDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    auto it = Env().find(name);
    if (it == Env().end()) return std::nullopt;
    return it->second;
  };
  if (auto root = ParseYAML(text)) {
    Settings s = Overlay(*root, "ORVEX", env);
    DecodeAll(s);
    ConvertAll(*root, 0);
    for (const auto& [k, v] : s) ConvertAll(v, 0);
  }

  std::string_view line = text.substr(0, text.find('\n'));
  std::string cleaned = CleanPath(line);
  if (CleanPath(cleaned) != cleaned) Fail("CleanPath is not idempotent", line);
  (void)SearchDirs("/srv/app", {std::string(line), "./config", "../config"});

  if (auto n = ParseIntText(line)) {
    if (PlainDecimal(line) && *n != std::strtoll(std::string(line).c_str(), nullptr, 10))
      Fail("ParseIntText misread a plain decimal", line);
  } else if (PlainDecimal(line)) {
    Fail("ParseIntText refused a plain decimal", line);
  }

  if (size >= sizeof(double)) {
    double f;
    std::memcpy(&f, data, sizeof f);
    std::string s = FormatFloat(f);
    if (std::isfinite(f)) {
      if (s.find_first_of("eE") != std::string::npos) Fail("FormatFloat used an exponent", s);
      if (std::strtod(s.c_str(), nullptr) != f) Fail("FormatFloat does not read back", s);
    }
  }
  return 0;
}
