// Shutdown of the built binary while requests are in flight: the drain that
// server.shutdownTimeout turns on, and shutdown without it. The requests are logins held by a
// lock on the user table, so they are known to be inside the server when the signal comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/e2e.hpp"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLogins = 40;
// The blocking pool runs at least this many jobs at once, so at least this many logins reach
// the database and wait there for the lock; the rest wait in the server for a thread.
constexpr int kAtLeastWaiting = 16;
const std::string kUser = R"({"name":"drain_user","password":"secret123"})";

// One request on a keep-alive connection of its own: what came back, and what came after.
struct Exchange {
  int status = 0;  // 0: no answer
  bool connection_close = false;
  bool closed_after = false;  // the server closed the connection after the answer
};

void SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Reads one answer (header block and Content-Length bytes); fills status and the close header.
bool ReadAnswer(int fd, Exchange& x) {
  std::string raw;
  char buf[16384];
  size_t head_end = std::string::npos, length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      std::istringstream head(raw.substr(0, head_end));
      std::string line;
      std::getline(head, line);
      x.status = line.size() >= 12 ? std::atoi(line.c_str() + 9) : 0;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::stoul(line.substr(15));
        if (strcasecmp(line.c_str(), "Connection: close") == 0) x.connection_close = true;
      }
    }
    if (head_end != std::string::npos && raw.size() >= head_end + length) return true;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      x.status = 0;
      return false;
    }
    raw.append(buf, size_t(n));
  }
}

bool ClosedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

Exchange KeepAliveLogin(int port) {
  Exchange x;
  int fd = Connect(port, 30);
  if (fd < 0) return x;
  SendAll(fd, "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(kUser.size()) + "\r\n\r\n" + kUser);
  if (ReadAnswer(fd, x)) x.closed_after = ClosedByServer(fd);
  ::close(fd);
  return x;
}

long At(const std::vector<std::string>& lines, const std::string& m) {
  return std::find(lines.begin(), lines.end(), m) - lines.begin();
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveServices()) GTEST_SKIP() << "test MariaDB/Redis not configured";
    db_ = std::make_unique<TestDatabase>("shutdown");
  }
  void TearDown() override {
    lock_.reset();
    for (auto& t : logins_)
      if (t.joinable()) t.join();
  }

  // The server with server.shutdownTimeout set to `timeout` and server.drainDelay to `delay`
  // (each left out when negative), and the operations listener on `admin` when it is not 0.
  void Start(ServerProcess& server, int port, int timeout, int delay = -1, int admin = 0) {
    std::string section = "  port: \"" + std::to_string(port) + "\"\n  mode: release\n";
    if (timeout >= 0) section += "  shutdownTimeout: " + std::to_string(timeout) + "\n";
    if (delay >= 0) section += "  drainDelay: " + std::to_string(delay) + "\n";
    std::map<std::string, std::string> sections;
    if (admin != 0) sections["admin"] = AdminSection(admin);
    const std::string database = "  host: " + Env("ORVEX_TEST_DB_HOST") + "\n  port: " + Env("ORVEX_TEST_DB_PORT") +
                                 "\n  username: " + Env("ORVEX_TEST_DB_USER") + "\n  password: \"" +
                                 Env("ORVEX_TEST_DB_PASSWORD") + "\"\n  dbname: " + db_->Name() +
                                 "\n  charset: utf8mb4\n  parseTime: true\n  loc: Local\n  maxIdleConns: 10\n"
                                 "  maxOpenConns: 20\n";
    server.DiscardStdout();
    sections["server"] = section;
    sections["database"] = database;
    ASSERT_TRUE(server.Start(ServerProcess::ConfigYaml(port, db_->Name(), 0, sections), {"-env", "dev"}, {}, port))
        << server.Stderr();
  }

  // Locks the user table and sends kLogins logins, each on a keep-alive connection of its own;
  // returns once they are inside the server.
  void StartHeldLogins(int port) {
    lock_ = std::make_unique<SqlSession>(db_->Name());
    ASSERT_TRUE(lock_->Run("LOCK TABLES `user` WRITE"));
    for (int i = 0; i < kLogins; ++i)
      logins_.emplace_back([this, i, port] { results_[size_t(i)] = KeepAliveLogin(port); });
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db_->Name() +
                                "' AND STATE LIKE 'Waiting for table%'";
    auto deadline = Clock::now() + 20s;
    while (std::atoi(db_->Query(waiting).c_str()) < kAtLeastWaiting && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(std::atoi(db_->Query(waiting).c_str()), kAtLeastWaiting);
    // The others were sent at the same time; let the server read them too.
    std::this_thread::sleep_for(300ms);
  }

  void Unlock() { lock_.reset(); }

  void JoinLogins() {
    for (auto& t : logins_) t.join();
    logins_.clear();
  }

  static bool WaitForMessage(const ServerProcess& server, const std::string& m, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto lines = Messages(server.Stderr());
      if (std::find(lines.begin(), lines.end(), m) != lines.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<SqlSession> lock_;
  std::vector<std::thread> logins_;
  std::array<Exchange, kLogins> results_{};
};

TEST_F(ShutdownTest, DrainAnswersEveryRequestInFlightThenExits) {
  const int port = FreePort();
  ServerProcess server;
  Start(server, port, 10);
  ASSERT_EQ(Http(port, "POST", "/api/auth/register", {{"Content-Type", "application/json"}}, kUser).status, 200);

  // A keep-alive connection that has had its answer and sends nothing more.
  int idle = Connect(port, 30);
  ASSERT_GE(idle, 0);
  SendAll(idle, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Exchange health;
  ASSERT_TRUE(ReadAnswer(idle, health));
  ASSERT_FALSE(health.connection_close);

  StartHeldLogins(port);
  const auto signalled = Clock::now();
  ::kill(server.Pid(), SIGTERM);
  ASSERT_TRUE(WaitForMessage(server, "正在关闭服务器...", 10s)) << server.Stderr();

  // At once: the idle connection is closed and new ones are refused, while the logins wait.
  EXPECT_TRUE(ClosedByServer(idle));
  ::close(idle);
  auto refused_by = Clock::now() + 2s;
  while (CanConnect(port) && Clock::now() < refused_by) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(CanConnect(port));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.Running());
  auto so_far = Messages(server.Stderr());
  EXPECT_EQ(std::count(so_far.begin(), so_far.end(), "服务器已关闭"), 0) << "closed while requests were in flight";

  Unlock();
  EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
  EXPECT_LT(Clock::now() - signalled, 10s) << "the drain lasted until its time-out";
  JoinLogins();
  for (int i = 0; i < kLogins; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results_[size_t(i)].status, 200);
    EXPECT_TRUE(results_[size_t(i)].connection_close);
    EXPECT_TRUE(results_[size_t(i)].closed_after);
  }
  auto lines = Messages(server.Stderr());
  EXPECT_LT(At(lines, "服务器启动在端口 " + std::to_string(port) + "，环境: dev"), At(lines, "正在关闭服务器..."));
  ASSERT_LT(At(lines, "正在关闭服务器..."), long(lines.size())) << server.Stderr();
  EXPECT_EQ(At(lines, "正在关闭服务器...") + 1, At(lines, "服务器已关闭")) << server.Stderr();
}

// With server.drainDelay, from the signal on /readyz answers 503 "draining" while the API still
// takes new connections and serves them, kept-alive ones too; after the delay the drain runs as
// without it, and the process exits 0.
TEST_F(ShutdownTest, DrainDelayServesWhileReadinessSaysDraining) {
  constexpr int kDelay = 3;
  const int port = FreePort(), admin = FreePort();
  ServerProcess server;
  Start(server, port, 10, kDelay, admin);
  ASSERT_EQ(Http(admin, "GET", "/readyz").status, 200) << server.Stderr();
  int kept = Connect(port, 30);
  ASSERT_GE(kept, 0);
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  SendAll(kept, health);
  Exchange before;
  ASSERT_TRUE(ReadAnswer(kept, before));

  const auto signalled = Clock::now();
  ::kill(server.Pid(), SIGTERM);
  ASSERT_TRUE(WaitForMessage(server, "正在关闭服务器...", 10s)) << server.Stderr();
  auto ready = Http(admin, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"status":"draining"})");
  auto fresh = Http(port, "GET", "/health");
  EXPECT_EQ(fresh.status, 200) << "a new API connection during the delay";
  SendAll(kept, health);
  Exchange again;
  EXPECT_TRUE(ReadAnswer(kept, again));
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.connection_close);
  const bool within_delay = Clock::now() - signalled < std::chrono::seconds(kDelay);
  auto so_far = Messages(server.Stderr());
  EXPECT_EQ(std::count(so_far.begin(), so_far.end(), "服务器已关闭"), 0);

  // Then the drain: the idle connection is closed, and with nothing in flight the process ends.
  EXPECT_TRUE(ClosedByServer(kept));
  ::close(kept);
  EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
  EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(kDelay));
  EXPECT_TRUE(within_delay) << "the checks above ran after the delay: they prove nothing";
  auto lines = Messages(server.Stderr());
  ASSERT_LT(At(lines, "正在关闭服务器..."), long(lines.size())) << server.Stderr();
  EXPECT_EQ(At(lines, "正在关闭服务器...") + 1, At(lines, "服务器已关闭")) << server.Stderr();
}

// Without the setting, with 0, after a second signal (also one during the drain delay) and after
// the time-out, shutdown does not wait for the requests: both lines, Redis and the database
// closed, exit 0, and no held login succeeds.
TEST_F(ShutdownTest, RequestsInFlightAreNotWaitedForOtherwise) {
  struct Case {
    const char* name;
    int timeout;
    bool second_signal;
    int delay = -1;
  };
  const Case cases[] = {
      {"no setting", -1, false},
      {"zero", 0, false},
      {"second signal", 10, true},
      {"time-out passes", 1, false},
      {"second signal during the drain delay", 10, true, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    ServerProcess server;
    Start(server, port, c.timeout, c.delay);
    StartHeldLogins(port);
    auto from = Clock::now();
    ::kill(server.Pid(), SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(WaitForMessage(server, "正在关闭服务器...", 10s)) << server.Stderr();
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(server.Running());
      from = Clock::now();
      ::kill(server.Pid(), SIGINT);
    }
    EXPECT_EQ(server.Wait(15s), 0) << server.Stderr();
    if (c.timeout > 0 && !c.second_signal) {
      EXPECT_GE(Clock::now() - from, std::chrono::seconds(c.timeout));
    } else {
      EXPECT_LT(Clock::now() - from, 5s);
    }
    Unlock();
    JoinLogins();
    // Those held by the lock never answer; those that waited for a pooled connection fail with
    // the closed handle's error, answered while the process ends.
    int unanswered = 0;
    for (int i = 0; i < kLogins; ++i) {
      EXPECT_TRUE(results_[size_t(i)].status == 0 || results_[size_t(i)].status == 400) << i;
      unanswered += results_[size_t(i)].status == 0;
    }
    EXPECT_GE(unanswered, kAtLeastWaiting);
    auto lines = Messages(server.Stderr());
    ASSERT_LT(At(lines, "正在关闭服务器..."), long(lines.size())) << server.Stderr();
    EXPECT_EQ(At(lines, "正在关闭服务器...") + 1, At(lines, "服务器已关闭")) << server.Stderr();
    results_ = {};
  }
}

}  // namespace
}  // namespace orvex::testing
