/*
 * Runs real servers on loopback ports and checks, byte by byte, what they answer and when they
 * close a connection. A test registers routes, calls Listen with port 0 so that the system picks a
 * free port, starts the I/O threads, then talks raw HTTP through Conn, which also lets it send
 * broken or half-finished requests. The router is declared before the server because the server
 * keeps only a reference to it. Settings, the hook and the second listener go in before serving
 * starts; state that handlers or hooks share with a test is guarded by a lock, a gate or a promise
 * until the threads have stopped.
 */
#include "pkg/web/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/async/blocking.hpp"
#include "test/support/gate.hpp"
#include "test/support/test_conn.hpp"

namespace orvex::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Conn;

// Shares one router and one server setup among the tests that need nothing special; gtest builds a
// fresh fixture for each test, so no connection or limit carries over from one to the next. Tests
// that need their own limits, a hook or a drain build a server themselves further down.
class ServerTest : public ::testing::Test {
 protected:
  // Routes are registered before Listen and the server starts last, so the I/O threads never see
  // the router change. A failed ASSERT returns from here with server_ or thread_ still empty,
  // which TearDown has to cope with.
  void SetUp() override {
    ASSERT_TRUE(SetMode("test"));
    router_.GET(
        "/hello",
        [](Context& c) -> Task<void> {
          c.JSON(200, json::Object{{"message", "hi"}});
          co_return;
        },
        "hello");
    router_.POST(
        "/size",
        [](Context& c) -> Task<void> {
          // Reports the size the handler sees, after the server has removed any chunk framing, and
          // whether the peer address came through. The tests expect peer_ok before size in the
          // output although size is listed first here.
          c.JSON(200, json::Object{{"size", c.Body().size()}, {"peer_ok", c.ClientIP() == "127.0.0.1"}});
          co_return;
        },
        "size");
    router_.GET(
        "/inject",
        [](Context& c) -> Task<void> {
          // Tries to break the framing in two ways: a CRLF that would start a header of its own,
          // and a body length on a 204, which has no body. If the 999 went out, a client could
          // take the next 999 bytes on the connection for this answer's body.
          c.SetHeader("X-Bad", "a\r\nSet-Cookie: evil=1");
          c.SetHeader("Content-Length", "999");
          c.SetStatus(204);
          co_return;
        },
        "inject");
    router_.NoRoute([](Context& c) -> Task<void> {
      // Serializes to {"code":404}, which is 12 bytes; the HEAD test relies on that length.
      c.JSON(404, json::Object{{"code", 404}});
      co_return;
    });
    // The 413 answer is the application's, given with the limits.
    ServerLimits limits;
    limits.too_large_type = "application/json; charset=utf-8";
    limits.too_large_body = R"({"code":413,"message":"请求体过大"})";
    auto s = Server::Listen(router_, "127.0.0.1:0", limits);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Serve blocks until Stop, so it gets a thread of its own. That thread counts as one of the
    // two I/O threads.
    thread_ = std::thread([this] { server_->Serve(2); });
  }
  // gtest calls this even when SetUp failed, hence both checks. Stop has to come before join,
  // since Serve returns only once Stop is called; and a thread left joinable would end the whole
  // process when its std::thread is destroyed.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Declared before server_ so that it is destroyed after it: the server holds the router by
  // reference.
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Uses one connection for four requests, so every answer must end exactly where its Content-Length
// says. The first body, {"message":"hi"}, is 16 bytes; one byte more or less would shift the start
// of the next answer.
TEST_F(ServerTest, KeepAliveServesRequestsInOrderIncludingPipelined) {
  Conn c(server_->Port());
  ASSERT_TRUE(c.ok());
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadAnswer();
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nContent-Type: application/json; charset=utf-8\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nContent-Length: 16\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nDate: "));
  EXPECT_THAT(first, ::testing::EndsWith("\r\n\r\n{\"message\":\"hi\"}"));
  // Two requests in one segment, answered in order on the same connection.
  c.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  // The body abc runs straight into the next request line, so only Content-Length: 3 tells where
  // the second request starts. A server that dropped the bytes read beyond the body would leave
  // the 404 below unanswered.
  EXPECT_THAT(c.ReadAnswer(), HasSubstr("{\"peer_ok\":true,\"size\":3}"));
  EXPECT_THAT(c.ReadAnswer(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  // Connection: close from the client must both be echoed in the answer and end the connection,
  // where the requests before it kept it open.
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(c.ReadAnswer(), HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ServerTest, HeadSendsHeadersOnly) {
  Conn c(server_->Port());
  c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer announces 12 bytes but sends none, as HEAD demands. Without no_body the reader
  // would go by Content-Length and look for a body that does not come.
  std::string head = c.ReadAnswer(/*no_body=*/true);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 404 Not Found\r\n"));  // HEAD has no route of its own
  EXPECT_THAT(head, HasSubstr("Content-Length: 12\r\n"));
  // Nothing follows the header block: the next answer starts right away.
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.ReadAnswer(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Checks that what a handler sets cannot alter the framing. The text Set-Cookie must be missing
// altogether, so turning the line break into a space and sending the rest of the value would not
// pass either.
TEST_F(ServerTest, ResponseHeadersCannotBreakTheFraming) {
  Conn c(server_->Port());
  c.Send("GET /inject HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a = c.ReadAnswer(true);
  EXPECT_THAT(a, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(a, Not(HasSubstr("Set-Cookie")));
  EXPECT_THAT(a, Not(HasSubstr("Content-Length")));
}

// Walks both sides of the default limit of 1 << 20 = 1048576 bytes: a body of exactly that size is
// served, one declared a single byte longer is refused, and a chunked one is refused once its sum
// passes the limit.
TEST_F(ServerTest, BodyLimit) {
  {
    Conn c(server_->Port());
    std::string body(1 << 20, 'x');
    c.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_THAT(c.ReadAnswer(), HasSubstr("{\"peer_ok\":true,\"size\":1048576}"));
  }
  {
    Conn c(server_->Port());
    // Declares 1048577 bytes but sends only 70000, so the 413 has to come from the declared
    // length; a server that first waited for the whole body would not answer here.
    c.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" + std::string(70000, 'x'));
    std::string a = c.ReadAnswer();
    EXPECT_THAT(a, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
    EXPECT_THAT(a, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
    EXPECT_THAT(a, ::testing::EndsWith("{\"code\":413,\"message\":\"请求体过大\"}"));
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // Chunked: the limit is found while reading the body.
    Conn c(server_->Port());
    // One chunk of 600000 bytes is within the limit, two make 1200000 and exceed it. No header
    // gives the total away, so only the running sum can trigger the 413. The size line is written
    // in hex, here 927c0.
    std::string chunk(600000, 'y');
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    c.Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send(std::string(size) + "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_THAT(c.ReadAnswer(), StartsWith("HTTP/1.1 413 "));
  }
}

// The client holds its body back until the interim answer arrives, so the server must send 100
// Continue before it waits for those two bytes. The interim answer is a bare status line and a
// blank line, hence no_body; the final answer follows on the same connection.
TEST_F(ServerTest, ExpectContinue) {
  Conn c(server_->Port());
  c.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadAnswer(true), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ok");
  EXPECT_THAT(c.ReadAnswer(), HasSubstr("\"size\":2"));
}

TEST_F(ServerTest, BadRequestsAreRefusedAndClosed) {
  // Pairs a raw request with the start of the answer it must get. The default header limit is 64
  // << 10 = 65536 bytes, so the 70000-byte X-Big value goes over it and gets 431 where the
  // malformed requests get 400.
  const std::pair<std::string, std::string> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GET /hello HTTP/1.1\r\nHost: x\r\nBad Header: v\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 "},
      // Two framings at once is how requests get smuggled past proxies.
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& [request, want] : cases) {
    // Only the first 40 characters go into the trace, since one of the requests is over 70000
    // bytes long.
    SCOPED_TRACE(request.substr(0, 40));
    // Opens a new connection for each case, because a refusal closes the one it came on: after bad
    // framing the server cannot tell where a next request would begin.
    Conn c(server_->Port());
    c.Send(request);
    EXPECT_THAT(c.ReadAnswer(), StartsWith(want));
    EXPECT_TRUE(c.ClosedByServer());
  }
  // The server still serves.
  Conn c(server_->Port());
  // HTTP/1.0 does not require Host, so the header set that gets 400 above under HTTP/1.1 is served
  // here. Without a request for keep-alive, a 1.0 connection is closed after its answer.
  c.Send("GET /hello HTTP/1.0\r\n\r\n");
  std::string a = c.ReadAnswer();
  EXPECT_THAT(a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("Connection: close\r\n"));
}

// The parser holds a chunk line or the trailer section whole until it ends: both are bounded,
// the line at 4 KiB, the trailer by what the header block left of the header limit. The answer
// comes as soon as a bound is crossed, not when the client stops.
TEST_F(ServerTest, ChunkLinesAndTrailersAreBounded) {
  const std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  // The prefix 1;a= takes four bytes, so n - 4 letters fill the line to n. It announces one byte
  // of data and puts the rest into an extension, which makes line(4096) the longest line accepted
  // and line(4097) the first one refused.
  auto line = [](size_t n) { return "1;a=" + std::string(n - 4, 'b'); };  // n bytes before CRLF
  // Bodies named endless never finish their line or trailer, so they can be answered only if the
  // bound is checked on unfinished input. The data case writes its size as hex 1388, which is
  // 5000: 4999 CRs and one LF, full of bytes that a scan for line ends could mistake for lines.
  // The last case stays below 64 KiB in each part, and only the sum of 40 and 30 KiB crosses it.
  struct Case {
    std::string name, headers, body, want;
  } cases[] = {
      {"endless extension", "", "1;a=" + std::string(8 << 10, 'b'), "HTTP/1.1 400 "},
      {"endless run of 0", "", std::string(8 << 10, '0'), "HTTP/1.1 400 "},
      {"long line after a chunk", "", "3\r\nabc\r\n" + std::string(5000, '0') + "1", "HTTP/1.1 400 "},
      {"4097-byte line in one piece", "", line(4097) + "\r\nx\r\n0\r\n\r\n", "HTTP/1.1 400 "},
      {"4096-byte line", "", line(4096) + "\r\nx\r\n0\r\n\r\n", "HTTP/1.1 200 "},
      // Chunk data is no line, whatever it holds.
      {"5000 bytes of data", "", "1388\r\n" + std::string(4999, '\r') + "\n\r\n0\r\n\r\n", "HTTP/1.1 200 "},
      {"endless trailer", "", "1\r\nx\r\n0\r\nX-T: " + std::string(70 << 10, 't'), "HTTP/1.1 431 "},
      {"small trailer", "", "1\r\nx\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", "HTTP/1.1 200 "},
      // 40 KiB of header and 30 KiB of trailer: together above 64 KiB.
      {"trailer after a large header", "X-Big: " + std::string(40 << 10, 'h') + "\r\n",
       "1\r\nx\r\n0\r\nX-T: " + std::string(30 << 10, 't') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server_->Port());
    conn.Send(head + c.headers + "\r\n" + c.body);
    std::string a = conn.ReadAnswer();
    EXPECT_THAT(a, StartsWith(c.want));
    if (c.want == "HTTP/1.1 200 ") {
      // The accepted cases carry either one byte or the 5000 bytes of data; extensions and
      // trailers must not be counted as body.
      EXPECT_THAT(a, ::testing::ContainsRegex("\"size\":(1|5000)"));
    } else {
      EXPECT_TRUE(conn.ClosedByServer());
    }
  }
  // The bounds end with the request: what follows it in the same segment is the next request.
  Conn conn(server_->Port());
  // Sends two whole requests at once. The second one's chunk line of 4000 bytes leaves just 96
  // below the bound of 4096, so a count that carried over much from the first request would refuse
  // it.
  conn.Send(head + "\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n" + head + "\r\n" + line(4000) + "\r\nx\r\n0\r\n\r\n");
  EXPECT_THAT(conn.ReadAnswer(), HasSubstr("\"size\":2"));
  EXPECT_THAT(conn.ReadAnswer(), HasSubstr("\"size\":1"));
}

TEST(ServerIdleTest, SilentConnectionsAreClosed) {
  ASSERT_TRUE(SetMode("test"));
  Router r;
  r.GET(
      "/hello", [](Context& c) -> Task<void> { co_return; }, "hello");
  ServerLimits limits;
  // The two limits cover different silences: the first connection below stops inside a request and
  // falls under read_idle, the second has its answer and waits for a next request under
  // keep_alive_idle.
  limits.read_idle = std::chrono::milliseconds(200);
  limits.keep_alive_idle = std::chrono::milliseconds(300);
  auto s = Server::Listen(r, "127.0.0.1:0", limits);
  ASSERT_TRUE(s);
  std::thread t([&] { (*s)->Serve(1); });
  {
    Conn c((*s)->Port());
    c.Send("GET /hello HTTP/1.1\r\n");  // incomplete, then silence
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Conn c((*s)->Port());
    c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.ReadAnswer(), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_TRUE(c.ClosedByServer());  // idle between requests
  }
  (*s)->Stop();
  // Serve runs on this test's own thread, so it must be joined here, after Stop has made Serve
  // return.
  t.join();
}

// The idle limit restarts with every byte; the request's own limit does not, and it starts
// with the request's first byte, not with the connection.
TEST(ServerIdleTest, ATrickledRequestIsCutOffAtItsLimit) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(SetMode("test"));
  Router r;
  r.POST(
      "/size",
      [](Context& c) -> Task<void> {
        c.JSON(200, json::Object{{"size", c.Body().size()}});
        co_return;
      },
      "size");
  ServerLimits limits;
  // Far longer than the whole test, so a close seen below can only come from the request limit of
  // 300 ms.
  limits.read_idle = 10s;
  limits.request = 300ms;
  auto s = Server::Listen(r, "127.0.0.1:0", limits);
  ASSERT_TRUE(s);
  (*s)->Start(1);
  {
    Conn c((*s)->Port());
    c.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n");
    // Sends 15 of the 60 declared bytes over about 1.5 s. The request is therefore never complete,
    // yet no gap comes near the idle limit, and the 300 ms run out early in the loop.
    for (int i = 0; i < 15; ++i) {  // never idle for long
      std::this_thread::sleep_for(100ms);
      c.Send("x");
    }
    EXPECT_TRUE(c.ClosedByServer()) << "still open while the body trickles in";
  }
  {
    // A kept connection's next request gets its own time: the connection is older than the limit.
    Conn c((*s)->Port());
    c.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_THAT(c.ReadAnswer(), StartsWith("HTTP/1.1 200 "));
    // Waits out more than the 300 ms limit between two requests. The second then takes about 150
    // ms to arrive: within its own limit, but about 550 ms after the first, which a clock that was
    // not restarted would cut off.
    std::this_thread::sleep_for(400ms);
    c.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
    std::this_thread::sleep_for(150ms);
    c.Send("xy");
    EXPECT_THAT(c.ReadAnswer(), HasSubstr("\"size\":2"));
  }
  (*s)->Stop();
}

TEST(ServerConnsPerClientTest, ConnectionsBeyondTheLimitAreClosedAtAccept) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(SetMode("test"));
  Router r;
  r.GET(
      "/hello",
      [](Context& c) -> Task<void> {
        c.JSON(200, json::Object{{"message", "hi"}});
        co_return;
      },
      "hello");
  ServerLimits limits;
  limits.conns_per_client = 2;
  auto s = Server::Listen(r, "127.0.0.1:0", limits);
  ASSERT_TRUE(s);
  (*s)->Start(2);
  const std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  // Held by pointer so that it can be closed in the middle of the test while b stays open.
  auto a = std::make_unique<Conn>((*s)->Port());
  Conn b((*s)->Port());
  // Both answers are read before a third connection is opened, so the server has certainly
  // accepted and counted these two by then.
  for (Conn* c : {a.get(), &b}) {
    c->Send(req);
    EXPECT_THAT(c->ReadAnswer(), StartsWith("HTTP/1.1 200 "));
  }
  {
    Conn third((*s)->Port());
    third.Send(req);
    EXPECT_TRUE(third.ClosedByServer()) << "a third connection from the same address";
  }
  // Both kept connections still work, and a closed one frees its place.
  b.Send(req);
  EXPECT_THAT(b.ReadAnswer(), StartsWith("HTTP/1.1 200 "));
  a.reset();
  bool served = false;
  // The server learns of the closed connection on its own threads, some time after reset returns,
  // so a first attempt may still be refused. The loop retries up to 50 times, 20 ms apart, and
  // each failed attempt closes its own connection before the next.
  for (int i = 0; i < 50 && !served; ++i) {
    std::this_thread::sleep_for(20ms);
    Conn c((*s)->Port());
    c.Send(req);
    served = c.ReadAnswer().starts_with("HTTP/1.1 200 ");
  }
  EXPECT_TRUE(served);
  (*s)->Stop();
}

// Every answer given below the router reaches the hook once, with what was read of the request;
// routed answers and the second listener's do not.
TEST(ServerOwnAnswerTest, TheHookSeesEveryAnswerBelowTheRouter) {
  ASSERT_TRUE(SetMode("test"));
  Router r;
  r.POST(
      "/size",
      [](Context& c) -> Task<void> {
        c.JSON(200, json::Object{{"size", c.Body().size()}});
        co_return;
      },
      "size");
  struct Seen {
    std::string method, path, query, user_agent, client;
    int status;
    size_t bytes;
  };
  // The hook runs on either of two I/O threads, so seen needs the lock. Both are declared before
  // the server, which keeps them alive for as long as a thread could still call the hook.
  std::mutex mu;
  std::vector<Seen> seen;
  ServerLimits limits;
  limits.too_large_body = "too large";
  auto s = Server::Listen(r, "127.0.0.1:0", limits);
  ASSERT_TRUE(s);
  (*s)->SetOwnAnswerHook([&](const Context& c, std::chrono::nanoseconds took) {
    EXPECT_GE(took.count(), 0);
    std::lock_guard lock(mu);
    // Copies the fields into strings, so that what is kept for the checks does not depend on the
    // Context after the hook returns.
    seen.push_back({std::string(c.Method()), std::string(c.Path()), std::string(c.RawQuery()),
                    std::string(c.Header("User-Agent")), c.ClientIP(), c.Status(), c.Resp().body.size()});
  });
  ASSERT_TRUE((*s)->ListenAlso("127.0.0.1:0", [](Context& c) -> Task<void> { co_return; }));
  (*s)->Start(2);
  // Pairs a request with what the hook must report. Fields read before the fault are kept, such as
  // the ua of the request with a control byte; GARBAGE yields no request line and so reports - for
  // method and path. The 9 bytes of the 413 are the text "too large" set above. The string with
  // \x01 is split because the b after it would otherwise be read as part of the hex escape.
  struct Case {
    std::string request;
    Seen want;
  } cases[] = {
      {"POST /size?a=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: ua\r\nContent-Length: 2000000\r\n\r\n" +
           std::string(100000, 'x'),
       {"POST", "/size", "a=1", "ua", "127.0.0.1", 413, 9}},
      {"GET /p HTTP/1.1\r\nHost: x\r\nUser-Agent: ua\r\nX-Bad: a\x01"
       "b\r\n\r\n",
       {"GET", "/p", "", "ua", "127.0.0.1", 400, 15}},
      {"GET /p HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       {"GET", "/p", "", "", "127.0.0.1", 431, 35}},
      {"GARBAGE\r\n\r\n", {"-", "-", "", "", "127.0.0.1", 400, 15}},
      {"GET /p HTTP/1.1\r\n\r\n", {"GET", "/p", "", "", "127.0.0.1", 400, 15}},  // no Host
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0'),
       {"POST", "/size", "", "", "127.0.0.1", 400, 15}},
  };
  for (const auto& c : cases) {
    // Runs the cases one after another and reads each answer before going on, because the results
    // are compared by position below.
    Conn conn((*s)->Port());
    conn.Send(c.request);
    conn.ReadAnswer();
  }
  {
    // Neither of these may show up in seen: the first is answered by a route, and the second,
    // though refused below any handler, belongs to the second listener.
    Conn routed((*s)->Port());
    routed.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_THAT(routed.ReadAnswer(), StartsWith("HTTP/1.1 200 "));
    Conn also((*s)->AlsoPort());
    also.Send("GARBAGE\r\n\r\n");
    EXPECT_THAT(also.ReadAnswer(), StartsWith("HTTP/1.1 400 "));
  }
  (*s)->Stop();
  // Stop has joined the I/O threads, so seen can be read without the lock. The exact count catches
  // both a double report and one from the two connections above; it is an ASSERT because the loop
  // uses the same index for cases.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].request.substr(0, 40));
    const Seen &got = seen[i], &want = cases[i].want;
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.query, want.query);
    EXPECT_EQ(got.user_agent, want.user_agent);
    EXPECT_EQ(got.client, want.client);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.bytes, want.bytes);
  }
}

using orvex::testing::Gate;

// Sets up three connections in different states before the drain: one idle after an answer, one
// whose handler is held at the gate, and one with half a header block sent. Only the first may be
// closed right away; the other two must get their answers first.
TEST(ServerDrainTest, ClosesIdleConnectionsAndFinishesRequestsInFlight) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(SetMode("test"));
  Gate gate;
  Router r;
  r.GET(
      "/hello",
      [](Context& c) -> Task<void> {
        c.JSON(200, json::Object{{"message", "hi"}});
        co_return;
      },
      "hello");
  r.GET(
      "/slow",
      [&gate](Context& c) -> Task<void> {
        // Keeps the request in flight until the test opens the gate, while the server goes on
        // serving the other connections.
        co_await async::RunBlocking([&gate] { gate.Pass(); });
        c.JSON(200, json::Object{{"message", "done"}});
      },
      "slow");
  auto s = Server::Listen(r, "127.0.0.1:0");
  ASSERT_TRUE(s);
  Server& server = **s;
  server.Start(2);
  const uint16_t port = server.Port();

  Conn idle(port);
  idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // No Connection header means the connection is being kept alive, so it is the drain, not this
  // answer, that closes it later.
  ASSERT_THAT(idle.ReadAnswer(), Not(HasSubstr("Connection:")));
  Conn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  Conn partial(port);  // a request whose first bytes have arrived is in flight too
  partial.Send("GET /hello HTTP/1.1\r\n");
  while (gate.Entered() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the partial request's bytes reach the server

  std::promise<void> drained;
  auto done = drained.get_future();
  // The callback runs on a thread that the test does not choose, so it reports through a promise.
  // A second call would throw from set_value, so the promise also holds the server to calling it
  // once.
  server.Drain([&drained] { drained.set_value(); });
  EXPECT_FALSE(Conn(port).ok()) << "the listener is closed when Drain returns";
  EXPECT_TRUE(idle.ClosedByServer());

  partial.Send("Host: x\r\n\r\n");
  std::string a = partial.ReadAnswer();
  EXPECT_THAT(a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_TRUE(partial.ClosedByServer());
  // The partial request is finished by now and only busy is left, so a callback within these 100
  // ms would mean the drain had ignored a running handler.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "a request is still in flight";

  gate.Open();
  a = busy.ReadAnswer();
  EXPECT_THAT(a, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(a, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(a, ::testing::EndsWith("{\"message\":\"done\"}"));
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  server.Stop();
}

TEST(ServerDrainTest, WithoutConnectionsTheDrainEndsAtOnce) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(SetMode("test"));
  Router r;
  // The second round drains a server that was never started, so the callback and the closing of
  // the listener must not depend on I/O threads already running.
  for (bool serving : {true, false}) {
    SCOPED_TRACE(serving ? "serving" : "never served");
    auto s = Server::Listen(r, "127.0.0.1:0");
    ASSERT_TRUE(s);
    const uint16_t port = (*s)->Port();
    if (serving) (*s)->Start(2);
    std::promise<void> drained;
    auto done = drained.get_future();
    (*s)->Drain([&drained] { drained.set_value(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(Conn(port).ok());
  }
}

// The second listener answers with its own handler on the same threads, stays open through a
// drain, keeps its connections alive, and does not hold the drain up.
TEST(ServerListenAlsoTest, OutsideTheRouterAndTheDrain) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(SetMode("test"));
  Gate gate;
  Router r;
  r.GET(
      "/slow",
      [&gate](Context& c) -> Task<void> {
        co_await async::RunBlocking([&gate] { gate.Pass(); });
        c.JSON(200, json::Object{{"message", "done"}});
      },
      "slow");
  auto s = Server::Listen(r, "127.0.0.1:0");
  ASSERT_TRUE(s);
  Server& server = **s;
  // The handler answers with the path it was given, so a reply of /slow under ops proves that the
  // router, which has a route of that name, was not asked.
  ASSERT_TRUE(server.ListenAlso("127.0.0.1:0", [](Context& c) -> Task<void> {
    c.JSON(200, json::Object{{"ops", c.Path()}});
    co_return;
  }));
  EXPECT_EQ(server.OpenConnections(), 0u);
  server.Start(2);
  const uint16_t port = server.Port(), also = server.AlsoPort();
  ASSERT_NE(also, 0);
  // The address is valid, so the call can fail only because serving has begun; the null handler
  // plays no part.
  EXPECT_FALSE(server.ListenAlso("127.0.0.1:0", nullptr)) << "only before serving";

  Conn kept(also);
  kept.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");  // the router's route is not served here
  EXPECT_THAT(kept.ReadAnswer(), ::testing::EndsWith("{\"ops\":\"/slow\"}"));
  Conn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (gate.Entered() == 0) std::this_thread::sleep_for(1ms);
  // The gate has been entered, so busy is certainly open and counted. kept is open as well, which
  // would make it 2 if the second listener's connections were included.
  EXPECT_EQ(server.OpenConnections(), 1u) << "the second listener's connections are not counted";

  std::promise<void> drained;
  auto done = drained.get_future();
  server.Drain([&drained] { drained.set_value(); });
  EXPECT_FALSE(Conn(port).ok());
  // Opened after the drain began, whereas kept dates from before it: between them they show that
  // the second listener still accepts and that its older connections are left alone.
  Conn late(also);
  ASSERT_TRUE(late.ok()) << "the second listener stays open";
  late.Send("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a = late.ReadAnswer();
  EXPECT_THAT(a, Not(HasSubstr("Connection: close")));
  EXPECT_THAT(a, ::testing::EndsWith("{\"ops\":\"/readyz\"}"));
  kept.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(kept.ReadAnswer(), ::testing::EndsWith("{\"ops\":\"/metrics\"}"));

  gate.Open();
  EXPECT_THAT(busy.ReadAnswer(), HasSubstr("\r\nConnection: close\r\n"));
  // Both kept and late are still open here, so the drain can end only if it waits for the router's
  // connections alone.
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "open connections of the second listener";
  server.Stop();
}

TEST(ServerListenAlsoTest, ErrorsReadLikeListen) {
  ASSERT_TRUE(SetMode("test"));
  Router r;
  auto first = Server::Listen(r, "127.0.0.1:0");
  ASSERT_TRUE(first);
  // Takes an address that first is listening on and keeps it until the end of the test, so the
  // bind is sure to fail without a fixed port number.
  std::string addr = "127.0.0.1:" + std::to_string((*first)->Port());
  auto s = Server::Listen(r, "127.0.0.1:0");
  ASSERT_TRUE(s);
  auto st = (*s)->ListenAlso(addr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  // A failed attempt must leave the server as if it had no second listener.
  EXPECT_EQ((*s)->AlsoPort(), 0);
}

TEST(ServerListenTest, ErrorsReadNaturally) {
  ASSERT_TRUE(SetMode("test"));
  Router r;
  auto first = Server::Listen(r, "127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string addr = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Listen(r, addr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  // Two addresses that fail before any bind: 99999 is above the highest port, 65535, and the other
  // has no colon at all. An empty port after the colon is accepted, as the end of the test shows.
  EXPECT_FALSE(Server::Listen(r, "127.0.0.1:99999"));
  EXPECT_FALSE(Server::Listen(r, "127.0.0.1"));
  // In debug mode Run names the address before binding and repeats the failure on stderr.
  ASSERT_TRUE(SetMode("debug"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // first still holds the address, so Run comes back with the bind error instead of serving.
  auto run = r.Run(addr);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Returns to test mode before the next ASSERT, which could leave the test early with debug mode
  // still on.
  ASSERT_TRUE(SetMode("test"));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_THAT(out, HasSubstr("[orvex-debug] serving HTTP on " + addr + "\n"));
  EXPECT_THAT(err, HasSubstr("[orvex-debug] [error] listen tcp " + addr + ": bind: address already in use\n"));
  auto any = Server::Listen(r, "127.0.0.1:");  // empty port: the system picks one
  ASSERT_TRUE(any);
  EXPECT_NE((*any)->Port(), 0);
}

}  // namespace
}  // namespace orvex::web
