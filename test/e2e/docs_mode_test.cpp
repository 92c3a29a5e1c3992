// The API document the running server gives: the operations of its mode and no others, each of
// which the server answers, and the project's one version (the build info's).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "test/support/e2e.hpp"

namespace t = orvex::testing;
namespace json = boost::json;

namespace {

// Starts a server in release or debug mode and compares the API document it serves with what it
// really answers. Start writes the mode into the configuration, waits on nothing but the server
// itself and returns the parsed document; the tests then walk its paths and send requests to the
// same port. The version in the document is checked against the build metric, which is read from
// the separate admin port.
constexpr int kRedisDb = 8;  // the limiter is off: nothing is stored

class DocumentOfTheMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    db_ = std::make_unique<t::TestDatabase>("e2e_docs_mode");
  }
  // Must run before BuildInfoVersion, which needs admin_port_. The checks are EXPECT because the
  // function returns a value; if the server gives no document, json::parse throws and ends the
  // test.
  json::object Start(const char* mode) {
    port_ = t::FreePort();
    admin_port_ = t::FreePort();
    std::map<std::string, std::string> sections = {
        {"server", "  port: \"" + std::to_string(port_) + "\"\n  mode: " + mode + "\n"},
        {"admin", t::AdminSection(admin_port_)}};
    EXPECT_TRUE(
        server_.Start(t::ServerProcess::ConfigYaml(port_, db_->Name(), kRedisDb, sections), {"-env", "dev"}, {}, port_))
        << server_.Stderr();
    auto doc = t::Http(port_, "GET", "/swagger/doc.json");
    EXPECT_EQ(doc.status, 200);
    return json::parse(doc.body).as_object();
  }
  // The version orvex_build_info gives.
  std::string BuildInfoVersion() {
    auto m = t::Http(admin_port_, "GET", "/metrics");
    std::smatch v;
    // The closing brace follows the version directly, so the pattern relies on version being the
    // last label.
    std::regex re(R"(orvex_build_info\{[^}]*version="([^"]*)\"\} 1)");
    return std::regex_search(m.body, v, re) ? v[1].str() : "(no orvex_build_info)";
  }

  std::unique_ptr<t::TestDatabase> db_;
  t::ServerProcess server_;
  int port_ = 0, admin_port_ = 0;
};

bool DebugPath(std::string_view p) { return p.starts_with("/debug/") || p.starts_with("/test/"); }

TEST_F(DocumentOfTheMode, ReleaseListsOnlyWhatItAnswers) {
  json::object doc = Start("release");
  const auto& paths = doc.at("paths").as_object();
  // Keeps the loop below from passing merely because the document lists almost nothing.
  ASSERT_GE(paths.size(), 8u);
  for (const auto& [path, item] : paths) {
    EXPECT_FALSE(DebugPath(path)) << path;
    // Parameters filled in: an ID and a bundle name.
    std::string target = std::regex_replace(std::string(path), std::regex(R"(\{id\})"), "2");
    target = std::regex_replace(target, std::regex(R"(\{any\})"), "index.html");
    for (const auto& [method, op] : item.as_object()) {
      std::string m(method);
      // The document has its methods in lower case, while HTTP methods are case-sensitive and sent
      // in upper case.
      for (char& ch : m) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      auto answer = t::Http(port_, m, target, {{"Content-Type", "application/json"}}, m == "GET" ? "" : "{}");
      // No token is sent, so guarded routes may answer 401 and others 400; either proves that the
      // route exists. A status of 0 means that no answer came.
      EXPECT_NE(answer.status, 404) << m << " " << target << ": " << answer.body;
      EXPECT_NE(answer.status, 0) << m << " " << target;
    }
  }
  for (const auto& tag : doc.at("tags").as_array()) EXPECT_NE(tag.at("name").as_string(), "debug");
  EXPECT_EQ(doc.at("info").at("version").as_string(), BuildInfoVersion());
}

TEST_F(DocumentOfTheMode, DebugAddsTheProfilingAndTestRoutes) {
  json::object doc = Start("debug");
  std::set<std::string> debug_paths;
  for (const auto& [path, item] : doc.at("paths").as_object())
    if (DebugPath(path)) debug_paths.emplace(path);
  // A superset test, so further profiling routes may be added without changing this list.
  EXPECT_THAT(debug_paths, ::testing::IsSupersetOf(
                               {"/debug/pprof/", "/debug/pprof/heap", "/test/redis", "/test/database", "/test/jwt"}));
  EXPECT_TRUE(doc.at("paths").as_object().contains("/api/auth/login"));
  EXPECT_EQ(t::Http(port_, "GET", "/test/jwt").status, 200);
  EXPECT_EQ(doc.at("info").at("version").as_string(), BuildInfoVersion());
}

}  // namespace
