// Request-target splitting and router dispatch over the server's route table.
// Input: "<method>\n<target>\n<header lines ...>", first byte bit 0 chooses a trusted peer.
// Checks: the client address is a standard address text; only route, redirect or 404 answers; path parameters never
// span a slash; a redirect's Location is a clean local path (no scheme-relative "//", no controls or spaces) and
// following it does not end in a redirect loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/web/router.hpp"
#include "pkg/web/testing.hpp"

namespace {

using namespace orvex;
using web::Context;
using web::Task;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "web_dispatch invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The client address feeds the access log and the rate-limit key: always an address; the
// peer's in standard text form, a forwarded one as the proxy wrote it.
void CheckClientIP(const Context& c) {
  std::string ip = c.ClientIP();
  auto parsed = web::ParseIP(ip);
  if (!parsed) Fail("ClientIP is not an address", ip);
  if (!web::PeerIsTrusted(c.Peer(), c.GetRouter()->Trusted()) && parsed->String() != ip)
    Fail("ClientIP of an untrusted peer is not in standard form", ip);
}

web::Step Answer(std::string param) {
  return [param](Context& c) -> Task<void> {
    CheckClientIP(c);
    if (!param.empty()) {
      std::string_view v = c.Param(param);
      if (param == "id" && v.find('/') != std::string_view::npos) Fail("':id' spans a slash", v);
      if (param == "any" && (v.empty() || v.front() != '/')) Fail("'*any' does not start with '/'", v);
    }
    c.Data(200, "text/plain", "ok");
    co_return;
  };
}

const web::Router& TheRouter() {
  static web::Router* r = [] {
    (void)web::SetMode("release");
    auto* r = new web::Router();
    auto trusted = web::TrustedProxies::Parse({"127.0.0.1", "10.0.0.0/8"});
    if (!trusted) Fail("trusted proxies", trusted.error().Message());
    r->SetTrustedProxies(*trusted);
    r->Use([](Context& c) -> Task<void> { co_await c.Next(); });
    r->NoRoute([](Context& c) -> Task<void> {
      CheckClientIP(c);
      c.Data(404, "text/plain", "none");
      co_return;
    });
    r->GET("/swagger/*any", Answer("any"), "swagger");
    r->GET("/health", Answer(""), "health");
    auto pprof = r->Group("/debug/pprof");
    pprof.GET("/", Answer(""), "pprof.Index");
    pprof.GET("/cmdline", Answer(""), "pprof.Cmdline");
    pprof.POST("/symbol", Answer(""), "pprof.Symbol");
    auto api = r->Group("/api");
    auto auth = api.Group("/auth");
    auth.POST("/register", Answer(""), "register");
    auth.POST("/login", Answer(""), "login");
    auto user = api.Group("/user");
    user.GET("/profile", Answer(""), "profile");
    user.PUT("/profile", Answer(""), "profile.update");
    user.PUT("/password", Answer(""), "password");
    auto admin = api.Group("/admin");
    admin.GET("/users", Answer(""), "users");
    admin.DELETE("/users/:id", Answer("id"), "users.delete");
    admin.PUT("/users/:id/status", Answer("id"), "users.status");
    auto test = r->Group("/test");
    test.GET("/redis", Answer(""), "redis");
    return r;
  }();
  return *r;
}

// The path part is ours (escaped); the query is passed on as the client sent it, so there only
// what could split or end the header line is refused.
void CheckLocation(std::string_view loc) {
  if (loc.empty() || loc.front() != '/') Fail("Location is not an absolute path", loc);
  if (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\')) Fail("Location is scheme-relative", loc);
  size_t q = loc.find('?');
  for (unsigned char ch : loc.substr(0, q))
    if (ch <= 0x20 || ch >= 0x7F) Fail("Location path holds a raw control, space or non-ASCII byte", loc);
  if (q != std::string_view::npos)
    for (unsigned char ch : loc.substr(q))
      if (ch <= 0x20 || ch == 0x7F) Fail("Location query holds a control or space", loc);
}

web::Response Send(std::string method, std::string target, std::vector<web::Header> headers, bool trusted_peer,
                   bool* split_ok) {
  web::Request req = web::NewRequest(std::move(method), "/", std::move(headers), "",
                                     trusted_peer ? "127.0.0.1:5000" : "192.0.2.10:40000");
  req.target = std::move(target);
  req.path.clear();
  *split_ok = web::SplitTarget(req);
  if (!*split_ok) return {};
  return web::Serve(TheRouter(), std::move(req));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool trusted_peer = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = in.find('\n', pos);
    lines.push_back(in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.size() < 2) return 0;
  std::string method(lines[0]);
  std::string target(lines[1]);
  // The HTTP parser ends the target at a space and refuses controls: such targets never arrive.
  for (unsigned char ch : target)
    if (ch <= 0x20 || ch == 0x7F) return 0;
  std::vector<web::Header> headers;
  for (size_t i = 2; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.push_back({std::string(lines[i].substr(0, colon)), std::string(value)});
  }

  // Address texts round-trip through their standard form.
  for (const auto& h : headers) {
    if (auto ip = web::ParseIP(h.value)) {
      auto again = web::ParseIP(ip->String());
      if (!again || again->bytes != ip->bytes || again->v4 != ip->v4) Fail("IP text does not round-trip", h.value);
    }
  }

  bool ok = false;
  web::Response resp = Send(method, target, headers, trusted_peer, &ok);
  for (int hop = 0; ok; ++hop) {
    if (resp.status == 200 || resp.status == 404) return 0;
    if (resp.status != 301 && resp.status != 307) Fail("unexpected status", std::to_string(resp.status));
    if (resp.status == 301 && method != "GET") Fail("301 for a method other than GET", method);
    std::string loc;
    for (const auto& h : resp.headers)
      if (h.name == "Location") loc = h.value;
    CheckLocation(loc);
    if (hop == 3) Fail("redirect loop", target + " -> " + loc);
    // Follow it as a client would: same method, the Location as the new target (a proxy would
    // have stripped its prefix again, so the forwarding headers are not sent twice).
    resp = Send(method, loc, {}, false, &ok);
    if (!ok) Fail("a Location that does not split", loc);
  }
  return 0;
}
