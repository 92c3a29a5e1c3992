// The documentation page in a real headless browser: the page must load the bundle's scripts,
// start the UI and ask for doc.json (which answers 500, so the UI shows its load error).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/handler/docs.hpp"
#include "pkg/web/router.hpp"
#include "test/support/net.hpp"

namespace orvex::handler {
namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(SwaggerBrowser, PageLoadsTheBundleAndAsksForDocJson) {
  // ORVEX_CHROMIUM names the browser; otherwise the first chromium on PATH.
  std::string chromium;
  if (const char* set = std::getenv("ORVEX_CHROMIUM"); set && *set) {
    chromium = set;
  } else {
    chromium = Output("command -v chromium || command -v chromium-browser");
    while (!chromium.empty() && (chromium.back() == '\n' || chromium.back() == ' ')) chromium.pop_back();
  }
  if (chromium.empty() || ::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // Chromium refuses to start as root without its sandbox turned off; other users keep it.
  const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
  if (SwaggerDir().empty()) GTEST_SKIP() << "swagger-ui-dist is not installed (npm ci)";

  // The server runs until the test process ends.
  static web::Router* router = new web::Router();
  router->GET("/swagger/*any", SwaggerHandler(), "docs");
  const int port = orvex::testing::FreePort();
  std::thread([port] { (void)router->Run("127.0.0.1:" + std::to_string(port)); }).detach();
  for (int i = 0; i < 200 && !orvex::testing::CanConnect(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(orvex::testing::CanConnect(port));

  char tmpl[] = "/tmp/orvex-chromium-XXXXXX";
  const std::string profile = ::mkdtemp(tmpl);
  std::string dom =
      Output("timeout 90 " + chromium + " --headless --disable-gpu" + sandbox +
             " --disable-background-networking --disable-component-update"
             " --disable-sync --no-first-run --disable-dev-shm-usage --user-data-dir=" +
             profile + " --virtual-time-budget=10000 --dump-dom http://127.0.0.1:" + std::to_string(port) +
             "/swagger/index.html 2>/dev/null");
  std::filesystem::remove_all(profile);

  // Rendered by the bundle's script only: the container, the load error and the document's URL.
  EXPECT_NE(dom.find("swagger-ui swagger-container"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("Failed to load API definition"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("Internal Server Error doc.json"), std::string::npos) << dom.substr(0, 2000);
}

}  // namespace
}  // namespace orvex::handler
