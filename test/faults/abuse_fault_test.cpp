// Abusive clients against a running server: many open connections, clients sending a byte at a
// time, oversized headers and bodies, clients that vanish mid-request. Others keep being
// answered within a bound, and no descriptor is left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test/faults/faults.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;
using f::Dial;
using f::Exchange;
using f::Parse;
using f::SendAll;
using f::Swarm;

namespace {

using Abuse = f::ServedFixture;
const std::string& kHealth = f::kHealthRequest;

TEST_F(Abuse, ManyOpenConnectionsAreAllServedAndReleased) {
  int n = int(f::EnvLong("ORVEX_FAULTS_CONNS", 500));
  Swarm swarm;
  ASSERT_EQ(swarm.Open(port_, n), n);
  EXPECT_EQ(swarm.RoundTrip(kHealth, 200, 60s), n);
  // All of them idle on keep-alive: others are still served, and each one still works.
  ExpectOthersServed("with " + std::to_string(n) + " idle connections");
  EXPECT_EQ(swarm.RoundTrip(kHealth, 200, 60s), n);
  swarm.CloseAll();
  ExpectNoDescriptorLeak();
}

TEST_F(Abuse, ClientsSendingAByteAtATimeDoNotStarveOthers) {
  int n = int(f::EnvLong("ORVEX_FAULTS_SLOW", 50));
  auto pause = std::chrono::milliseconds(f::EnvLong("ORVEX_FAULTS_SLOW_BYTE_MS", 30));
  // Refused by the validator: the slow clients test the connection handling, not bcrypt.
  const std::string body = R"({"name":"slow-client"})";
  const std::string req =
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    fds.push_back(Dial(port_));
    ASSERT_GE(fds.back(), 0) << "connection " << i;
  }
  std::atomic<bool> sent{false};
  std::thread slow([&] {
    for (char c : req) {
      for (int fd : fds) SendAll(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(pause);
    }
    sent = true;
  });
  while (!sent) {
    ExpectOthersServed("while slow clients send");
    std::this_thread::sleep_for(100ms);
  }
  slow.join();
  // A slow request is still a request: each gets its answer.
  int answered = 0;
  for (int fd : fds) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    while (!Parse(in)) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) break;
      in.append(buf, size_t(k));
    }
    auto r = Parse(in);
    answered += r && r->first == 400 && r->second.find("'Password' failed on the 'required' tag") != std::string::npos;
    ::close(fd);
  }
  EXPECT_EQ(answered, n);
  ExpectNoDescriptorLeak();
}

TEST_F(Abuse, OversizedHeadersAndBodiesAreRefused) {
  const std::string too_large = R"({"code":413,"message":"请求体过大"})";
  const std::string login = R"({"name":"prober","password":"pw-123456"})";
  auto post = [](const std::string& extra, const std::string& body) {
    return "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra + "\r\n" +
           body;
  };
  auto padded = [&](size_t total) { return std::string(total - login.size(), ' ') + login; };
  auto chunked = [](size_t total) {
    std::string out;
    for (size_t left = total; left > 0;) {
      size_t n = std::min<size_t>(left, 65536);
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", n);
      out += head + std::string(n, ' ') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // "" when not checked
  } cases[] = {
      {"one 70 KiB header",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431, ""},
      {"2000 small headers",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 2000; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
             return h;
           }() +
           "\r\n",
       431, ""},
      {"body of 1 MiB + 1 sent",
       post("Content-Length: " + std::to_string((1 << 20) + 1) + "\r\n", padded((1 << 20) + 1)), 413, too_large},
      {"Content-Length of 1 TB, nothing sent", post("Content-Length: 1000000000000\r\n", ""), 413, too_large},
      {"chunked body of 2 MiB", post("Transfer-Encoding: chunked\r\n", chunked(2 << 20)), 413, too_large},
      {"body of exactly 1 MiB", post("Content-Length: " + std::to_string(1 << 20) + "\r\n", padded(1 << 20)), 200, ""},
  };
  for (const auto& c : cases) {
    auto start = f::Clock::now();
    std::string in = Exchange(port_, c.request, c.status != 200);
    auto r = Parse(in);
    ASSERT_TRUE(r) << c.name << ": " << in.substr(0, 200);
    EXPECT_EQ(r->first, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r->second, c.body) << c.name;
    }
    EXPECT_LT(f::Clock::now() - start, 10s) << c.name;
  }
  // Many at once, while others are served.
  std::vector<std::thread> big;
  for (int i = 0; i < 16; ++i)
    big.emplace_back([&, i] { Exchange(port_, i % 2 ? cases[0].request : cases[4].request); });
  ExpectOthersServed("during oversized requests");
  for (auto& th : big) th.join();
  ExpectNoDescriptorLeak();
}

// Resident memory of a process in KiB (VmRSS), -1 when unreadable.
long ResidentKiB(pid_t pid) {
  std::string status = t::Shell("grep '^VmRSS:' /proc/" + std::to_string(pid) + "/status");
  return status.empty() ? -1 : std::atol(status.c_str() + 6);
}

// Sends `head` and then `filler` over and over (up to `limit` bytes) until the server answers or
// closes; returns what it answered.
std::string Flood(int port, const std::string& head, char filler, size_t limit) {
  int fd = Dial(port);
  if (fd < 0) return "";
  SendAll(fd, head);
  const std::string piece(64 << 10, filler);
  size_t sent = 0;
  auto deadline = f::Clock::now() + 30s;
  while (sent < limit && f::Clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // an answer, or the server closed
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += size_t(n);
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  while (!Parse(in)) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    in.append(buf, size_t(k));
  }
  ::close(fd);
  return in;
}

// A chunk line or a trailer section that never ends is cut off at its bound, on the API listener
// and on the operations listener alike: the server's memory stays where it was.
TEST(AbuseChunked, EndlessChunkFramingLeavesMemoryWhereItWas) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("f_chunked");
  const int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(
      server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), f::kIdleRedisDb, {{"admin", t::AdminSection(admin)}}),
                   {"-env", "dev"}, {}, port))
      << server.Stderr();
  ASSERT_TRUE(f::Eventually(5s, [&] { return t::CanConnect(admin); }));
  // Every I/O thread has served and answered a refusal once before the baseline.
  Swarm warm;
  warm.Open(port, 32);
  warm.RoundTrip(f::kHealthRequest, 200, 10s);
  warm.CloseAll();
  for (int i = 0; i < 8; ++i) Exchange(port, "GARBAGE\r\n\r\n");
  const long before = ResidentKiB(server.Pid());
  ASSERT_GT(before, 0);

  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start;
    char filler;
    int status;
  } cases[] = {
      {"extension without end", head + "1;a=", 'b', 400},
      {"trailer without end", head + "1\r\nx\r\n0\r\nX-T: ", 't', 431},
      {"chunk size of endless zeros", head, '0', 400},
  };
  for (int listener : {port, admin}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (listener == admin ? " (operations listener)" : ""));
      std::string in = Flood(listener, c.start, c.filler, size_t(32) << 20);
      auto r = Parse(in);
      EXPECT_TRUE(r) << "no answer: " << in.substr(0, 200);
      EXPECT_EQ(r ? r->first : 0, c.status);
      long now = ResidentKiB(server.Pid());
      EXPECT_LT(now - before, 8 << 10) << "resident " << before << " KiB before, " << now << " KiB after";
    }
  }
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

// server.maxConnsPerClient: one address holds at most that many connections; a further one is
// closed at accept without an answer, and a freed place can be taken again.
TEST(AbuseConnsPerClient, ConnectionsBeyondTheLimitAreClosed) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("f_perclient");
  const int port = t::FreePort(), admin = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(
          port, db.Name(), f::kIdleRedisDb,
          {{"server", "  port: \"" + std::to_string(port) + "\"\n  mode: release\n  maxConnsPerClient: 4\n"},
           {"admin", t::AdminSection(admin)}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();
  ASSERT_TRUE(f::Eventually(5s, [&] { return t::CanConnect(admin); }));
  Swarm held;
  ASSERT_EQ(held.Open(port, 4), 4);
  EXPECT_EQ(held.RoundTrip(f::kHealthRequest, 200, 10s), 4);
  std::string refused = Exchange(port, f::kHealthRequest);
  EXPECT_EQ(refused, "") << "a fifth connection was answered";
  EXPECT_EQ(held.RoundTrip(f::kHealthRequest, 200, 10s), 4) << "the four held ones still work";
  EXPECT_NE(t::Http(admin, "GET", "/metrics").body.find("\norvex_http_refused_connections_total 1\n"),
            std::string::npos);
  held.CloseAll();
  EXPECT_TRUE(f::Eventually(5s, [&] { return Parse(Exchange(port, f::kHealthRequest, false)).has_value(); }));
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

// Closes with a reset instead of a FIN.
void Abort(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST_F(Abuse, ClientsThatVanishMidRequestLeaveNothingBehind) {
  auto body = [](const std::string& name) { return R"({"name":")" + name + R"(","password":"pw-123456"})"; };
  auto post = [](const std::string& b, size_t send) {
    std::string r =
        "POST /api/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(b.size()) + "\r\n\r\n" + b;
    return r.substr(0, std::min(send, r.size()));
  };
  constexpr int kEach = 20;
  std::vector<std::thread> clients;
  for (int i = 0; i < kEach; ++i) {
    std::string name = "gone" + std::to_string(i);
    clients.emplace_back([&, name, i] {
      struct Step {
        std::string data;
        bool reset;
      } steps[] = {
          {"GET /hea", false},                                // inside the request line
          {post(body("half" + name), 60), i % 2 == 0},        // inside the headers
          {post(body("part" + name), 130), i % 2 == 1},       // inside the body
          {post(body(name), std::string::npos), i % 2 == 0},  // whole request, answer never read
      };
      for (const auto& s : steps) {
        int fd = Dial(port_);
        if (fd < 0) continue;
        SendAll(fd, s.data);
        if (s.reset)
          Abort(fd);
        else
          ::close(fd);
      }
    });
  }
  // Half-closed after a whole request: the answer still arrives.
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, kHealth);
  ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[4096];
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
  ::close(fd);
  auto half = Parse(in);
  ASSERT_TRUE(half) << in;
  EXPECT_EQ(half->first, 200);

  for (auto& th : clients) th.join();
  ExpectOthersServed("after vanished clients");
  // A request whose client left is still carried out; the cut-off ones wrote nothing.
  EXPECT_TRUE(f::Eventually(10s, [&] {
    return db_->Query("SELECT COUNT(*) FROM `user` WHERE name LIKE 'gone%'") == std::to_string(kEach) + "\n";
  })) << db_->Query("SELECT COUNT(*) FROM `user` WHERE name LIKE 'gone%'");
  EXPECT_EQ(db_->Query("SELECT COUNT(*) FROM `user` WHERE name LIKE 'half%' OR name LIKE 'part%'"), "0\n");
  ExpectNoDescriptorLeak();
}

}  // namespace
