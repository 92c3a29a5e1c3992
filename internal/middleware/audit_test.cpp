#include "internal/middleware/audit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>

#include "internal/middleware/auth.hpp"
#include "internal/middleware/logger.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::middleware {
namespace {

// Standard error captured into a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string Text() const {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

// A handler that fails is still audited, with the 500 the recovery step will answer, and its
// failure goes on.
TEST(AuditedTest, FailingHandlerIsAuditedWith500AndItsFailurePropagates) {
  StderrCapture err;
  web::Chain chain = {
      [](web::Context& c) -> web::Task<void> {
        c.Set(kUserID, uint64_t(7));
        c.Set(kRequestID, std::string("rid-\n1"));
        co_await c.Next();
      },
      Audited("change_password", AuditTarget::kCaller,
              [](web::Context&) -> web::Task<void> {
                throw std::runtime_error("boom");
                co_return;
              }),
  };
  EXPECT_THROW(web::RunChain(chain, web::NewRequest("PUT", "/api/user/password")), std::runtime_error);
  // The request ID is the client's text: quoted, so its line feed can't start a line.
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d audit action=change_password )"
                                                      R"(actor_id=7 target_id=7 status=500 request_id="rid-\\n1" )"
                                                      R"(client=192\.0\.2\.10\n)")))
      << err.Text();
}

}  // namespace
}  // namespace orvex::middleware
