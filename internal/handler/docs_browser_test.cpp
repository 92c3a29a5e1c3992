// The documentation page in a real headless browser: the page loads the bundle's scripts, reads
// doc.json and lists the API's operations. A screenshot of the page is kept in the build tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/handler/docs.hpp"
#include "pkg/web/router.hpp"
#include "test/support/net.hpp"

#ifndef ORVEX_SCREENSHOT
#define ORVEX_SCREENSHOT "swagger-ui.png"
#endif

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

class SwaggerBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // ORVEX_CHROMIUM names the browser; otherwise the first chromium on PATH.
    if (const char* set = std::getenv("ORVEX_CHROMIUM"); set && *set) {
      chromium_ = set;
    } else {
      chromium_ = Output("command -v chromium || command -v chromium-browser");
      while (!chromium_.empty() && (chromium_.back() == '\n' || chromium_.back() == ' ')) chromium_.pop_back();
    }
    if (chromium_.empty() || ::access(chromium_.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    if (!SwaggerBundleFound()) GTEST_SKIP() << "swagger-ui-dist is not installed (npm ci)";

    // The server runs until the test process ends.
    static web::Router* router = [] {
      auto* r = new web::Router();
      r->GET("/swagger/*any", SwaggerHandler(), "docs");
      return r;
    }();
    static const int port = [] {
      const int p = orvex::testing::FreePort();
      std::thread([p] { (void)router->Run("127.0.0.1:" + std::to_string(p)); }).detach();
      for (int i = 0; i < 200 && !orvex::testing::CanConnect(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return p;
    }();
    ASSERT_TRUE(orvex::testing::CanConnect(port));
    page_ = "http://127.0.0.1:" + std::to_string(port) + "/swagger/index.html";
  }

  // One headless run on a fresh profile; the page's scripts get ten seconds of virtual time.
  std::string Run(const std::string& args) {
    char tmpl[] = "/tmp/orvex-chromium-XXXXXX";
    const std::string profile = ::mkdtemp(tmpl);
    // Chromium refuses to start as root without its sandbox turned off; other users keep it.
    const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
    std::string out = Output("timeout 90 " + chromium_ + " --headless --disable-gpu --disable-quic" + sandbox +
                             " --no-first-run --disable-background-networking --disable-component-update"
                             " --disable-sync --disable-dev-shm-usage --user-data-dir=" +
                             profile + " --virtual-time-budget=10000 " + args + " " + page_ + " 2>/dev/null");
    std::filesystem::remove_all(profile);
    return out;
  }

  std::string chromium_, page_;
};

TEST_F(SwaggerBrowser, PageListsTheEightApiOperations) {
  const std::string dom = Run("--dump-dom");
  EXPECT_NE(dom.find("swagger-ui swagger-container"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_EQ(dom.find("Failed to load API definition"), std::string::npos) << dom.substr(0, 4000);
  EXPECT_NE(dom.find(">orvex-api<"), std::string::npos) << "the document's title";
  // Each operation is a block with its tag and operationId, and its method and path.
  struct Op {
    const char* id;
    const char* method;
    const char* path;
  } ops[] = {
      {"operations-auth-Register", "post", "/api/auth/register"},
      {"operations-auth-Login", "post", "/api/auth/login"},
      {"operations-user-GetProfile", "get", "/api/user/profile"},
      {"operations-user-UpdateProfile", "put", "/api/user/profile"},
      {"operations-user-ChangePassword", "put", "/api/user/password"},
      {"operations-admin-GetUserList", "get", "/api/admin/users"},
      {"operations-admin-DeleteUser", "delete", "/api/admin/users/{id}"},
      {"operations-admin-UpdateUserStatus", "put", "/api/admin/users/{id}/status"},
  };
  for (const auto& op : ops) {
    const size_t at = dom.find(std::string("id=\"") + op.id + "\"");
    ASSERT_NE(at, std::string::npos) << op.id << "\n" << dom.substr(0, 4000);
    const size_t next = dom.find("id=\"operations-", at + 1);
    const std::string block = dom.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_NE(block.find(std::string("class=\"opblock-summary opblock-summary-") + op.method + "\""), std::string::npos)
        << op.id << " " << op.method;
    EXPECT_NE(block.find(std::string("data-path=\"") + op.path + "\""), std::string::npos) << op.id << " " << op.path;
  }
}

TEST_F(SwaggerBrowser, ScreenshotOfThePage) {
  const std::filesystem::path shot = ORVEX_SCREENSHOT;
  std::filesystem::remove(shot);
  Run("--hide-scrollbars --window-size=1280,2400 --screenshot=" + shot.string());
  ASSERT_TRUE(std::filesystem::exists(shot)) << shot;
  std::ifstream in(shot, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  // A rendered page with its operation list, not an empty canvas.
  EXPECT_GT(std::filesystem::file_size(shot), 50'000u) << shot;
}

}  // namespace
}  // namespace orvex::handler
