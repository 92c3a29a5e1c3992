// Protocol abuse against a running server: request smuggling through ambiguous framing, header
// values reflected into answers, and percent-decoding of the path.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pkg/web/server.hpp"
#include "test/support/test_conn.hpp"

namespace orvex::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Conn;

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class ServerSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetMode("test"));
    // Answers with what it saw: the decoded path, the body size, and the X-Request-ID value
    // reflected as the request-ID step does.
    auto echo = [](Context& c) -> Task<void> {
      c.SetHeader("X-Request-Id", c.Header("X-Request-ID"));
      c.JSON(200, json::Object{{"path", std::string(c.Path())}, {"size", c.Body().size()}});
      co_return;
    };
    router_.GET("/echo", echo, "echo");
    router_.POST("/echo", echo, "echo");
    router_.GET("/api/admin/users", echo, "users");
    router_.NoRoute([](Context& c) -> Task<void> {
      c.JSON(404, json::Object{{"path", std::string(c.Path())}});
      co_return;
    });
    auto s = Server::Listen(router_, "127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(2); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Exchange(std::string_view request) {
    Conn c(server_->Port());
    c.Send(request);
    return c.ReadAll();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Framings that one parser could read differently from another in front of it: each is refused
// with 400 and the connection closed, so no second request can hide in the body.
TEST_F(ServerSecurityTest, AmbiguousFramingIsRefused) {
  const std::string cases[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
      "GET /echo HTTP/1.1\nHost: x\n\n",
      "GET /echo HTTP/1.1\r\n Host: x\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    std::string a = Exchange(request);
    EXPECT_THAT(a, StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(Count(a, "HTTP/1.1 "), 1u) << a;
  }
}

// A line that begins with SP or HTAB continues the one before (obs-fold): a proxy that passes it
// on may read another header block than the server, so it is refused wherever it stands, also
// when it arrives in a segment of its own.
TEST_F(ServerSecurityTest, FoldedHeaderLinesAreRefused) {
  const std::vector<std::string> cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-Request-ID: a\r\n Set-Cookie: evil=1\r\n\r\n"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\nX-B: c\r\n\r\n"},
      {"GET /echo HTTP/1.1\r\nX-A: a\r\n b\r\nHost: x\r\n\r\n"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\r\n", " b\r\n\r\n"},
      {"GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\r", "\n\tb\r\n\r\n"},
  };
  for (const auto& parts : cases) {
    SCOPED_TRACE(parts[0]);
    Conn c(server_->Port());
    for (const auto& p : parts) {
      c.Send(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string a = c.ReadAll();
    EXPECT_THAT(a, StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(Count(a, "HTTP/1.1 "), 1u) << a;
  }
  // Spaces inside a value, and a body that begins with one, are no fold.
  std::string a = Exchange("POST /echo HTTP/1.1\r\nHost: x\r\nX-A:  a  b \r\nContent-Length: 3\r\n\r\n  x");
  EXPECT_THAT(a, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(a, HasSubstr("\"size\":3"));
}

// Transfer codings other than a lone "chunked", and any Transfer-Encoding in HTTP/1.0, leave the
// body length open to interpretation; today they are accepted (an empty or Content-Length body,
// the rest read as the next request). The server must answer 400 and close. Enable once the
// session refuses them.
TEST_F(ServerSecurityTest, TransferCodingsOtherThanChunkedAreRefused) {
  const std::string cases[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
      "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    std::string a = Exchange(request);
    EXPECT_THAT(a, StartsWith("HTTP/1.1 400 "));
    EXPECT_EQ(Count(a, "HTTP/1.1 "), 1u) << a;
  }
}

// Request header values are reflected (X-Request-ID): a value can never carry a line break out.
TEST_F(ServerSecurityTest, ReflectedHeaderValuesCannotSplitTheAnswer) {
  std::string a;
  // Control bytes inside a value (a lone CR, NUL, DEL) are refused outright.
  for (std::string value : {std::string("a\rSet-Cookie: evil=1"), std::string("a\0b", 3), std::string("a\x7f")}) {
    a = Exchange("GET /echo HTTP/1.1\r\nHost: x\r\nX-Request-ID: " + value + "\r\n\r\n");
    EXPECT_THAT(a, StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(a, Not(HasSubstr("Set-Cookie")));
  }
}

}  // namespace
}  // namespace orvex::web
