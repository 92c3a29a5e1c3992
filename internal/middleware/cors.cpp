/*
 * Turns configured lists of origins, methods and headers into one policy and answers cross-origin
 * requests from it. Checking, normalising, compiling expressions and joining header values happen
 * once, when the step is made, so a bad list is reported there and not while serving. Per request,
 * the step leaves requests without an Origin and same-origin ones untouched, refuses unlisted
 * origins and otherwise applies the prepared headers. Requests share the policy through a pointer
 * to const, so it must not change once built.
 */
#include "internal/middleware/cors.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/config/config.hpp"
#include "pkg/text/ascii.hpp"

namespace orvex::middleware {
namespace {

struct Policy {
  bool allow_all = false;
  std::vector<std::string> plain;                 // normalised plain entries, compared as texts
  std::vector<std::unique_ptr<const RE2>> regex;  // "/expr/" entries, matched anywhere
  // Headers ready to copy, in the order they are applied: this set for ordinary requests, the next
  // for preflights.
  std::vector<std::pair<std::string, std::string>> normal;
  std::vector<std::pair<std::string, std::string>> preflight;
};

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Trimmed, lower-cased, later duplicates dropped, order of first appearance kept.
std::vector<std::string> Normalise(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& entry : in) {
    std::string v = text::LowerASCII(Trim(entry));
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

// The expression of an entry written as "/expr/" with an optional flag letter, else nullopt.
std::optional<std::string_view> RegexBody(std::string_view entry) {
  // For "/a/i" the rest is "a/i": the flag goes first, then the slash, leaving "a". A lone "/" or
  // "/i" is no expression, while "//" gives an empty one.
  if (entry.size() < 2 || entry.front() != '/') return std::nullopt;
  std::string_view rest = entry.substr(1);
  if (rest.back() != '/') {
    if (rest.size() < 2 || std::string_view("gimuy").find(rest.back()) == std::string_view::npos ||
        rest[rest.size() - 2] != '/')
      return std::nullopt;
    rest.remove_suffix(1);
  }
  rest.remove_suffix(1);
  return rest;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

errors::Status CheckOrigins(const std::vector<std::string>& origins) {
  if (origins.empty()) return errors::Fail("conflict settings: all origins disabled");
  for (const auto& entry : origins) {
    // A "*" anywhere in the entry exempts it from the scheme check.
    if (entry.find('*') != std::string::npos) continue;
    std::string probe = entry;
    if (auto body = RegexBody(entry)) {
      probe = std::string(*body);
      if (auto q = probe.find('?'); q != std::string::npos) probe.erase(q, 1);
    }
    if (!probe.starts_with("http://") && !probe.starts_with("https://"))
      return errors::Fail("bad origin: origins must contain '*' or include http://,https://");
  }
  return {};
}

errors::Result<std::shared_ptr<const Policy>> BuildPolicy(const std::vector<std::string>& origins,
                                                          const std::vector<std::string>& methods,
                                                          const std::vector<std::string>& headers,
                                                          const std::vector<std::string>& exposed) {
  if (auto st = CheckOrigins(origins); !st) return std::unexpected(st.error());

  auto p = std::make_shared<Policy>();
  for (const auto& entry : origins)
    if (entry == "*") p->allow_all = true;

  if (!p->allow_all) {
    // Skipped when a lone "*" is listed, so no expression is compiled then. The list is a
    // temporary that lives as long as the loop, which lets its entries be moved out.
    for (auto& entry : Normalise(origins)) {
      if (auto body = RegexBody(entry)) {
        RE2::Options opts;
        opts.set_log_errors(false);
        auto re = std::make_unique<const RE2>(re2::StringPiece(body->data(), body->size()), opts);
        if (!re->ok()) return errors::Fail("bad origin: invalid regular expression \"" + entry + "\": " + re->error());
        p->regex.push_back(std::move(re));
      } else {
        p->plain.push_back(std::move(entry));
      }
    }
  }

  // Lower-casing first makes "put" and "PUT" duplicates; upper-casing afterwards leaves a single
  // "PUT".
  auto methodList = Normalise(methods);
  for (auto& m : methodList) m = text::UpperASCII(m);
  auto canon = [](std::vector<std::string> v) {
    for (auto& h : v)
      if (h != "*") h = web::CanonicalHeaderKey(h);
    return v;
  };
  auto headerList = canon(Normalise(headers));
  auto exposedList = canon(Normalise(exposed));

  p->normal.emplace_back("Access-Control-Allow-Credentials", "true");
  if (!exposedList.empty()) p->normal.emplace_back("Access-Control-Expose-Headers", Join(exposedList));
  p->preflight.emplace_back("Access-Control-Allow-Credentials", "true");
  if (!methodList.empty()) p->preflight.emplace_back("Access-Control-Allow-Methods", Join(methodList));
  if (!headerList.empty()) p->preflight.emplace_back("Access-Control-Allow-Headers", Join(headerList));
  if (p->allow_all) {
    p->normal.emplace_back("Access-Control-Allow-Origin", "*");
    p->preflight.emplace_back("Access-Control-Allow-Origin", "*");
  } else {
    // The answer now depends on the Origin sent, so caches have to be told. The preflight's Vary
    // entries must stay adjacent, because Apply recognises a repeated name only by comparing it
    // with the entry just before.
    p->normal.emplace_back("Vary", "Origin");
    p->preflight.emplace_back("Vary", "Origin");
    p->preflight.emplace_back("Vary", "Access-Control-Request-Method");
    p->preflight.emplace_back("Vary", "Access-Control-Request-Headers");
  }
  return std::shared_ptr<const Policy>(std::move(p));
}

bool Allowed(const Policy& p, std::string_view origin) {
  if (p.allow_all) return true;
  for (const auto& e : p.plain)
    if (e == origin) return true;
  for (const auto& re : p.regex)
    if (RE2::PartialMatch(re2::StringPiece(origin.data(), origin.size()), *re)) return true;
  return false;
}

// A prepared set replaces earlier values; a name repeated inside the set is added, not replaced.
void Apply(web::Context& c, const std::vector<std::pair<std::string, std::string>>& set) {
  for (size_t i = 0; i < set.size(); ++i) {
    bool repeat = i > 0 && set[i - 1].first == set[i].first;
    if (repeat)
      c.AddHeader(set[i].first, set[i].second);
    else
      c.SetHeader(set[i].first, set[i].second);
  }
}

// The policy is taken by value so that the coroutine frame holds its own share of it. Returning
// without an abort lets the chain go on.
web::Task<void> corsStep(std::shared_ptr<const Policy> p, web::Context& c) {
  std::string_view origin = c.Header("Origin");
  if (origin.empty()) co_return;
  std::string_view host = c.Host();
  auto same = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host);
  };
  if (same("http://") || same("https://")) co_return;

  // Refused before any header is applied, so the 403 carries none of the policy's headers.
  if (!Allowed(*p, origin)) {
    c.AbortWithStatus(403);
    co_return;
  }
  const bool preflight = c.Method() == "OPTIONS";
  Apply(c, preflight ? p->preflight : p->normal);
  // The echoed origin differs between requests, so it cannot be part of the prepared set; under
  // "*" the set already holds the value.
  if (!p->allow_all) c.SetHeader("Access-Control-Allow-Origin", origin);
  if (preflight) c.AbortWithStatus(204);
}

errors::Result<web::Step> Build(errors::Result<std::shared_ptr<const Policy>> policy) {
  if (!policy) return std::unexpected(policy.error());
  return web::Step([p = std::move(*policy)](web::Context& c) { return corsStep(p, c); });
}

}  // namespace

errors::Result<web::Step> CORSMiddleware(const config::CORSConfig& cfg) {
  return Build(BuildPolicy(cfg.AllowOrigins, cfg.AllowMethods, cfg.AllowHeaders,
                           {"Content-Length", "X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Reset"}));
}

errors::Result<web::Step> CORSMiddleware() {
  if (const config::Config* cfg = config::Current()) return CORSMiddleware(cfg->CORS);
  return Build(BuildPolicy({"*"}, {"GET", "POST", "PUT", "DELETE", "OPTIONS"}, {"*"}, {"Content-Length"}));
}

}  // namespace orvex::middleware
