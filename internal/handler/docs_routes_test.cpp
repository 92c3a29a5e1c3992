// The API document names exactly the routes the router has: in release mode the API, /health
// and the browser; in debug mode also the profiling and test routes, which the document tags
// "debug". What doc.json serves is cut down to the routes of the mode.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/handler/docs.hpp"
#include "internal/handler/router.hpp"

namespace orvex::handler {
namespace {

namespace json = boost::json;
using Routes = std::set<std::pair<std::string, std::string>>;

bool RestOfPath(const json::object& op, std::string_view name) {
  if (auto* params = op.if_contains("parameters"))
    for (const auto& p : params->as_array()) {
      // Shared parameters are references; the one marked x-rest-of-path is written in place.
      const auto& o = p.as_object();
      if (o.contains("$ref") || o.at("in").as_string() != "path" || o.at("name").as_string() != name) continue;
      if (auto* rest = o.if_contains("x-rest-of-path")) return rest->as_bool();
    }
  return false;
}

// "{id}" becomes ":id", a parameter marked x-rest-of-path "*any", as the router writes them.
std::string RouterPath(std::string_view doc_path, const json::object& op) {
  std::string out;
  for (size_t i = 0; i < doc_path.size();) {
    if (doc_path[i] != '{') {
      out += doc_path[i++];
      continue;
    }
    size_t end = doc_path.find('}', i);
    std::string_view name = doc_path.substr(i + 1, end - i - 1);
    out += (RestOfPath(op, name) ? "*" : ":") + std::string(name);
    i = end + 1;
  }
  return out;
}

// The operations of a document; with debug false, those tagged "debug" left out.
Routes DocumentRoutes(std::string_view text, bool debug) {
  Routes out;
  json::value doc = json::parse(text);
  for (const auto& [path, item] : doc.at("paths").as_object())
    for (const auto& [method, op] : item.as_object()) {
      if (method == "parameters" || method == "summary" || method == "description") continue;
      bool debug_only = false;
      for (const auto& tag : op.at("tags").as_array()) debug_only |= tag.as_string() == "debug";
      if (debug_only && !debug) continue;
      // Routes of a setting beyond the original keys (x-only-with names it) are registered only
      // with it on, which these routers are not.
      if (op.as_object().contains("x-only-with")) continue;
      std::string m(method);
      for (char& ch : m) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      out.emplace(m, RouterPath(path, op.as_object()));
    }
  return out;
}

Routes RouterRoutes(const char* mode) {
  EXPECT_TRUE(web::SetMode(mode));
  ::testing::internal::CaptureStdout();  // the router's debug lines
  web::Router r;
  EXPECT_TRUE(SetupRoutes(r));
  if (std::string_view(mode) == "debug") SetupTestRoutes(r);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(web::SetMode("test"));
  auto list = r.Routes();
  return Routes(list.begin(), list.end());
}

std::string Text(const Routes& routes) {
  std::string out;
  for (const auto& [m, p] : routes) out += "\n  " + m + " " + p;
  return out;
}

TEST(ApiDocument, NamesExactlyTheRoutesOfEachMode) {
  for (const char* mode : {"release", "debug"}) {
    Routes router = RouterRoutes(mode), doc = DocumentRoutes(kOpenAPIDocument, std::string_view(mode) == "debug");
    Routes missing, extra;
    for (const auto& r : router)
      if (!doc.contains(r)) missing.insert(r);
    for (const auto& d : doc)
      if (!router.contains(d)) extra.insert(d);
    EXPECT_TRUE(missing.empty()) << mode << ": routes the document does not describe:" << Text(missing);
    EXPECT_TRUE(extra.empty()) << mode << ": operations without a route:" << Text(extra);
    EXPECT_GE(router.size(), 10u) << mode;
  }
}

TEST(ApiDocument, ServedDocumentHasTheRoutesOfTheModeAndTheProjectVersion) {
  for (const char* mode : {"release", "debug"}) {
    Routes router = RouterRoutes(mode);
    std::vector<std::pair<std::string, std::string>> list(router.begin(), router.end());
    std::string served = DocumentOf(list);
    EXPECT_EQ(DocumentRoutes(served, true), router) << mode;
    json::value doc = json::parse(served);
    EXPECT_EQ(doc.at("info").at("version").as_string(), kProjectVersion);
    std::set<std::string> tags;
    for (const auto& t : doc.at("tags").as_array()) tags.emplace(t.at("name").as_string());
    EXPECT_EQ(tags.contains("debug"), std::string_view(mode) == "debug") << mode;
    // Shared parts stay: the answers the operations refer to.
    EXPECT_TRUE(doc.at("components").as_object().contains("schemas"));
  }
  // A route only some configurations register is listed only with it.
  std::vector<std::pair<std::string, std::string>> some = {
      {"GET", "/health"}, {"DELETE", "/api/admin/users/:id"}, {"GET", "/swagger/*any"}};
  EXPECT_EQ(DocumentRoutes(DocumentOf(some), true), Routes(some.begin(), some.end()));
}

}  // namespace
}  // namespace orvex::handler
