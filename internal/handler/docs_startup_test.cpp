// Start-up names a missing documentation bundle in the application log (the page would
// otherwise stay blank without a word) and keeps serving; with the bundle it says nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/handler/docs.hpp"
#include "test/support/e2e.hpp"

namespace t = orvex::testing;

namespace {

TEST(DocsStartup, WarnsOnceWhenTheBundleIsMissing) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("docs_startup");
  char tmpl[] = "/tmp/orvex-no-bundle-XXXXXX";
  const std::filesystem::path empty = ::mkdtemp(tmpl);
  const std::filesystem::path bundle = empty / "bundle";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle / "swagger-ui-bundle.js") << "/* bundle */";

  const std::string warning(orvex::handler::kSwaggerBundleWarning);
  struct Case {
    std::filesystem::path dir;
    int lines;
  } cases[] = {{empty, 1}, {bundle, 0}};
  for (const auto& c : cases) {
    t::ServerProcess server;
    const int port = t::FreePort();
    ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 9), {"-env", "dev"},
                             {{"ORVEX_SWAGGER_DIR", c.dir.string()}}, port))
        << server.Stderr();
    // Still serving, and the document is there either way.
    EXPECT_EQ(t::Http(port, "GET", "/swagger/doc.json").status, 200);
    EXPECT_EQ(server.Stop(), 0);
    // An application-log line: the local time stamp, then the warning.
    int n = 0;
    std::istringstream lines(server.Stderr());
    for (std::string l; std::getline(lines, l);)
      n += std::regex_match(l, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")) && l.substr(20) == warning;
    EXPECT_EQ(n, c.lines) << c.dir << "\n" << server.Stderr();
  }
  std::filesystem::remove_all(empty);
}

}  // namespace
