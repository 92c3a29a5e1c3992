// The CORS step built from an origin list taken from the input (plain, wildcard and "/regex/"
// entries), then run on a request with an Origin, method and Host from the input.
// Input lines: origins (comma-separated), Origin, method, Host.
// Checks: a refused origin gets a bare 403 without CORS headers; an admitted one is echoed
// exactly (or "*"); a preflight ends in 204.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/middleware/cors.hpp"
#include "pkg/config/config.hpp"
#include "pkg/web/testing.hpp"

namespace {

using namespace orvex;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "cors invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t e = s.find(sep, pos);
    out.push_back(s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (e == std::string_view::npos) return out;
    pos = e + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = Split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  if (lines.size() < 4) return 0;

  config::Config cfg;
  for (auto o : Split(lines[0], ',')) cfg.CORS.AllowOrigins.emplace_back(o);
  cfg.CORS.AllowMethods = {"GET", "post", " PUT "};
  cfg.CORS.AllowHeaders = {"authorization", "Content-Type", "*"};
  config::SetCurrentForTesting(&cfg);
  auto step = middleware::CORSMiddleware();
  config::SetCurrentForTesting(nullptr);
  if (!step) return 0;

  std::string origin(lines[1]), method(lines[2]), host(lines[3]);
  if (method.empty()) method = "GET";
  std::vector<web::Header> headers = {{"Origin", origin}, {"Host", host}};
  web::Chain chain = {*step, [](web::Context& c) -> web::Task<void> {
                        c.Data(200, "text/plain", "ok");
                        co_return;
                      }};
  web::Request req = web::NewRequest(method, "/", headers);
  web::Response resp = web::RunChain(chain, std::move(req));

  std::string acao;
  bool any_cors = false;
  for (const auto& h : resp.headers) {
    if (h.name.starts_with("Access-Control-")) any_cors = true;
    if (h.name == "Access-Control-Allow-Origin") acao = h.value;
  }
  if (resp.status == 403) {
    if (any_cors) Fail("a refused origin got CORS headers", origin);
    if (!resp.body.empty()) Fail("a refusal with a body", resp.body);
  } else if (!acao.empty()) {
    if (acao != "*" && acao != origin) Fail("Allow-Origin is not the request's Origin", acao);
    if (method == "OPTIONS" && resp.status != 204) Fail("preflight not answered 204", std::to_string(resp.status));
  } else if (resp.status != 200) {
    Fail("unexpected status", std::to_string(resp.status));
  }
  return 0;
}
