#include "pkg/resp/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/resp/cluster.hpp"
#include "test/support/test_redis.hpp"

namespace orvex::resp {
namespace {

namespace asio = boost::asio;
using testing::FreePort;
using testing::PrivateRedis;
using namespace std::chrono_literals;

std::string SharedAddr() {
  const char* p = std::getenv("ORVEX_TEST_REDIS_PORT");
  return p && *p ? std::string("127.0.0.1:") + p : "";
}

#define REQUIRE_SHARED_REDIS() \
  if (SharedAddr().empty()) GTEST_SKIP() << "ORVEX_TEST_REDIS_PORT unset"

// A scripted TCP peer for what a real server can't be made to show (exact bytes, stalls,
// chosen error replies). Each connection runs `handler` on its own thread.
class FakeServer {
 public:
  struct Peer {
    int fd;
    std::string buf;
    // Reads one command (RESP array); empty on EOF.
    std::vector<std::string> ReadCommand() {
      for (;;) {
        Reply r;
        ParseResult p = ParseReply(buf, r);
        if (p.status == ParseStatus::kOk) {
          buf.erase(0, p.consumed);
          std::vector<std::string> out;
          for (auto& e : r.elements) out.push_back(e.str);
          return out;
        }
        char tmp[4096];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return {};
        buf.append(tmp, size_t(n));
      }
    }
    // Reads until exactly `n` bytes have arrived; returns them (shorter on EOF).
    std::string ReadBytes(size_t n) {
      while (buf.size() < n) {
        char tmp[4096];
        ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
        if (got <= 0) break;
        buf.append(tmp, size_t(got));
      }
      std::string out = buf.substr(0, n);
      buf.erase(0, out.size());
      return out;
    }
    void Send(std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  };

  explicit FakeServer(std::function<void(Peer&)> handler) : handler_(std::move(handler)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted_;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        peers_.emplace_back([this, fd] {
          Peer p{fd, {}};
          handler_(p);
        });
      }
    });
  }
  ~FakeServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : peers_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  std::function<void(Peer&)> handler_;
  int lfd_;
  int port_;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> peers_;
};

std::unique_ptr<Client> NewClient(Options o) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

TEST(Client, NegativePoolSizeIsRefusedAndZeroMeansTenPerProcessor) {
  Options o;
  o.addr = "127.0.0.1:1";
  o.pool_size = -1;
  auto bad = Client::New(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "redis.poolSize 不能为负数: -1");
  o.pool_size = 0;
  auto c = NewClient(o);
  EXPECT_EQ(c->GetOptions().pool_size, 10 * int64_t(std::thread::hardware_concurrency()));
}

TEST(RetryPause, RangesPerRetry) {
  struct Case {
    int retry;
    double u;
    std::chrono::nanoseconds at_least, below;
  };
  const std::vector<Case> cases = {
      {1, 0.0, 8ms, 8ms + 1ns},           {1, 0.999999, 23ms, 24ms}, {2, 0.5, 24ms, 24ms + 1ns},
      {2, 0.999999, 39ms, 40ms},          {3, 0.999999, 71ms, 72ms}, {6, 0.999999, 511ms, 512ms + 1ns},
      {12, 0.999999, 512ms, 512ms + 1ns}, {3, 1.0, 71ms, 72ms},
  };
  for (const auto& c : cases) {
    auto d = RetryPause(Options{}, c.retry, c.u);
    EXPECT_GE(d, c.at_least) << c.retry << " " << c.u;
    EXPECT_LT(d, c.below) << c.retry << " " << c.u;
  }
}

TEST(Client, RealServerRepliesAndErrors) {
  REQUIRE_SHARED_REDIS();
  Options o;
  o.addr = SharedAddr();
  o.db = 1;
  auto c = NewClient(o);
  const std::string key = "orvex_resp_test:" + std::to_string(::getpid());
  ASSERT_TRUE(c->DoBlocking({"del", key}));

  auto nil = c->DoBlocking({"get", key});
  ASSERT_TRUE(nil) << nil.error().Message();
  EXPECT_EQ(nil->type, Type::kNil);

  auto incr = c->DoBlocking({"incrby", key, "5"});
  ASSERT_TRUE(incr);
  EXPECT_EQ(incr->type, Type::kInteger);
  EXPECT_EQ(incr->integer, 5);

  const std::string binary("a\r\n\0b", 5);
  ASSERT_TRUE(c->DoBlocking({"set", key, binary}));
  auto got = c->DoBlocking({"get", key});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str, binary);

  // The server's message comes through unchanged, and the connection stays usable.
  auto err = c->DoBlocking({"incrby", key, "1"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "ERR value is not an integer or out of range");
  auto ping = c->DoBlocking({"ping"});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->str, "PONG");
  EXPECT_EQ(c->Stats().dials, 1);
  c->DoBlocking({"del", key});
}

asio::awaitable<errors::Result<Reply>> PingFrom(Client* c, std::thread::id* before, std::thread::id* after) {
  *before = std::this_thread::get_id();
  std::vector<std::string> cmd{"ping"};  // g++ 12 can't keep a braced list alive across co_await
  auto r = co_await c->Do(std::move(cmd));
  *after = std::this_thread::get_id();
  co_return r;
}

// The caller's coroutine runs on another io_context and must resume there.
// A key carrying CR LF and blanks must travel as one bulk string: sent inline, the part after
// the line break would run as a command of its own (here, deleting the canary).
TEST(Client, KeysWithLineBreaksAndBlanksStayOneKey) {
  REQUIRE_SHARED_REDIS();
  Options o;
  o.addr = SharedAddr();
  o.db = 1;
  auto c = NewClient(o);
  const std::string canary = "orvex_resp_canary:" + std::to_string(::getpid());
  const std::string key = "orvex_resp_key:" + std::to_string(::getpid()) + " x\r\ndel " + canary + "\r\n";
  ASSERT_TRUE(c->DoBlocking({"set", canary, "alive"}));
  ASSERT_TRUE(c->DoBlocking({"set", key, "v", "ex", "60"}));
  auto got = c->DoBlocking({"get", key});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->str, "v");
  auto alive = c->DoBlocking({"get", canary});
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->str, "alive");
  auto n = c->DoBlocking({"incrby", key + "n", "2"});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->integer, 2);
  c->DoBlocking({"del", key, key + "n", canary});
}

TEST(Client, AwaitResumesOnTheCallersExecutor) {
  REQUIRE_SHARED_REDIS();
  Options o;
  o.addr = SharedAddr();
  o.db = 1;
  auto c = NewClient(o);
  asio::io_context caller;
  std::thread::id before, after;
  auto fut = asio::co_spawn(caller, PingFrom(c.get(), &before, &after), asio::use_future);
  caller.run();
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str, "PONG");
  EXPECT_EQ(before, after);
  EXPECT_EQ(after, std::this_thread::get_id());
}

// AUTH and SELECT go out together before the first command: the fake peer answers nothing
// until it holds both, so a client waiting between them would time out.
TEST(Client, AuthAndSelectInOneRoundTrip) {
  struct Case {
    std::string password;
    int64_t db;
    std::string expect_init;
    int replies;
    std::string username = "";
  };
  const std::vector<Case> cases = {
      {"s3cret", 2, "*2\r\n$4\r\nauth\r\n$6\r\ns3cret\r\n*2\r\n$6\r\nselect\r\n$1\r\n2\r\n", 2},
      {"", 3, "*2\r\n$6\r\nselect\r\n$1\r\n3\r\n", 1},
      {"pw", 0, "*2\r\n$4\r\nauth\r\n$2\r\npw\r\n", 1},
      {"pw", -4, "*2\r\n$4\r\nauth\r\n$2\r\npw\r\n", 1},
      {"", 0, "", 0},
      // An ACL user: the user name goes first, also with an empty password (a nopass user).
      {"pw", 2, "*3\r\n$4\r\nauth\r\n$5\r\norvex\r\n$2\r\npw\r\n*2\r\n$6\r\nselect\r\n$1\r\n2\r\n", 2, "orvex"},
      {"", 0, "*3\r\n$4\r\nauth\r\n$1\r\nu\r\n$0\r\n\r\n", 1, "u"},
  };
  const std::string ping = "*1\r\n$4\r\nping\r\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expect_init);
    std::string init_seen, cmd_seen;
    FakeServer fake([&](FakeServer::Peer& p) {
      init_seen = p.ReadBytes(tc.expect_init.size());
      for (int i = 0; i < tc.replies; ++i) p.Send("+OK\r\n");
      cmd_seen = p.ReadBytes(ping.size());
      p.Send("+PONG\r\n");
      p.ReadBytes(1);  // until the client goes away
    });
    Options o;
    o.addr = fake.Addr();
    o.username = tc.username;
    o.password = tc.password;
    o.db = tc.db;
    o.read_timeout = 1s;
    auto c = NewClient(o);
    auto r = c->DoBlocking({"ping"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->str, "PONG");
    c->Close();
    EXPECT_EQ(init_seen, tc.expect_init);
    EXPECT_EQ(cmd_seen, ping);
  }
}

TEST(Client, RefusedAuthFailsTheCommandAndIsNotRetried) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  PrivateRedis server({"--requirepass", "right"});
  Options o;
  o.addr = server.Addr();
  o.password = "wrong";
  auto c = NewClient(o);
  auto r = c->DoBlocking({"ping"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("WRONGPASS")) << r.error().Message();
  EXPECT_EQ(c->Stats().dials, 1);
  EXPECT_EQ(c->Stats().open, 0);  // the refused connection was discarded

  Options good = o;
  good.password = "right";
  good.db = 2;
  auto c2 = NewClient(good);
  ASSERT_TRUE(c2->DoBlocking({"set", "k", "in-db-2"}));
  Options db0 = good;
  db0.db = 0;
  auto c3 = NewClient(db0);
  EXPECT_EQ(c3->DoBlocking({"get", "k"})->type, Type::kNil);
  EXPECT_EQ(c2->DoBlocking({"get", "k"})->str, "in-db-2");
}

// Only the listed server errors are retried (4 attempts in all), after at least 8 ms each.
TEST(Client, RetriesOnlyTheListedServerErrors) {
  struct Case {
    std::string reply;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"-LOADING Redis is loading the dataset in memory\r\n", 4},
      {"-READONLY You can't write against a read only replica.\r\n", 4},
      {"-CLUSTERDOWN The cluster is down\r\n", 4},
      {"-TRYAGAIN Multiple keys request during rehashing of slot\r\n", 4},
      {"-ERR max number of clients reached\r\n", 4},
      {"-ERR max number of clients reached!\r\n", 1},
      {"-LOADING\r\n", 1},
      {"-ERR unknown command\r\n", 1},
      {"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    std::atomic<int> commands{0};
    FakeServer fake([&](FakeServer::Peer& p) {
      while (!p.ReadCommand().empty()) {
        ++commands;
        p.Send(tc.reply);
      }
    });
    Options o;
    o.addr = fake.Addr();
    auto c = NewClient(o);
    auto start = std::chrono::steady_clock::now();
    auto r = c->DoBlocking({"get", "k"});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message() + "\r\n", tc.reply.substr(1));
    EXPECT_EQ(commands.load(), tc.attempts);
    EXPECT_GE(took, (tc.attempts - 1) * 8ms);
    EXPECT_EQ(fake.Accepted(), 1);  // a server error reply keeps the connection
  }
}

// A peer that never answers: each attempt times out, drops its connection and retries on a
// fresh one; the caller gets a time-out error, not a hang.
TEST(Client, ReadTimeoutDropsTheConnectionAndRetries) {
  FakeServer fake([](FakeServer::Peer& p) { p.ReadBytes(1 << 20); });
  Options o;
  o.addr = fake.Addr();
  o.read_timeout = 100ms;
  auto c = NewClient(o);
  auto r = c->DoBlocking({"get", "k"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("timeout"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fake.Accepted(), 4);
  EXPECT_EQ(c->Stats().open, 0);
}

TEST(Client, ServerClosingTheConnectionIsRetriedOnANewOne) {
  std::atomic<int> conns{0};
  FakeServer fake([&](FakeServer::Peer& p) {
    int n = ++conns;
    if (p.ReadCommand().empty()) return;
    if (n == 1) {  // hang up without answering
      ::shutdown(p.fd, SHUT_RDWR);
      return;
    }
    p.Send("+PONG\r\n");
    p.ReadBytes(1);
  });
  Options o;
  o.addr = fake.Addr();
  o.read_timeout = 30s;  // so only the hang-up, not a time-out, can end the first attempt
  auto c = NewClient(o);
  auto start = std::chrono::steady_clock::now();
  auto r = c->DoBlocking({"ping"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->str, "PONG");
  EXPECT_EQ(fake.Accepted(), 2);
}

TEST(Client, GarbageReplyIsAProtocolErrorNotRetried) {
  FakeServer fake([](FakeServer::Peer& p) {
    while (!p.ReadCommand().empty()) p.Send("%3\r\n");
  });
  Options o;
  o.addr = fake.Addr();
  auto c = NewClient(o);
  auto r = c->DoBlocking({"ping"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("redis: protocol error")) << r.error().Message();
  EXPECT_EQ(fake.Accepted(), 1);
  EXPECT_EQ(c->Stats().open, 0);
}

TEST(Client, PoolWaitTimesOutWhenEverySlotIsBusy) {
  REQUIRE_SHARED_REDIS();
  Options o;
  o.addr = SharedAddr();
  o.db = 1;
  o.pool_size = 1;
  o.pool_timeout = 200ms;
  auto c = NewClient(o);
  std::string key = "orvex_resp_test:blpop:" + std::to_string(::getpid());
  auto busy = std::async(std::launch::async, [&] { return c->DoBlocking({"blpop", key, "1"}); });
  std::this_thread::sleep_for(100ms);
  auto r = c->DoBlocking({"ping"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPoolTimeout()));
  auto b = busy.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, Type::kNilArray);
  EXPECT_TRUE(c->DoBlocking({"ping"}));  // the slot is free again
}

TEST(Client, NeverMoreConnectionsThanThePoolSize) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  PrivateRedis server;
  Options o;
  o.addr = server.Addr();
  o.pool_size = 3;
  auto c = NewClient(o);
  std::vector<std::future<errors::Result<Reply>>> all;
  for (int i = 0; i < 12; ++i)
    all.push_back(std::async(std::launch::async, [&] { return c->DoBlocking({"blpop", "none", "0.2"}); }));
  std::this_thread::sleep_for(100ms);
  Options probe;
  probe.addr = server.Addr();
  auto clients = NewClient(probe)->DoBlocking({"info", "clients"});
  ASSERT_TRUE(clients);
  EXPECT_NE(clients->str.find("blocked_clients:3\r\n"), std::string::npos) << clients->str;
  for (auto& f : all) EXPECT_TRUE(f.get());
  EXPECT_EQ(c->Stats().open, 3);
  EXPECT_EQ(c->Stats().dials, 3);
}

// Two connections come back one after the other; the next command takes the one returned last.
TEST(Client, IdleConnectionsAreReusedLastInFirstOut) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  PrivateRedis server;
  Options o;
  o.addr = server.Addr();
  auto c = NewClient(o);
  // Both blocking commands must overlap (two connections) even on a loaded machine, so they wait
  // long enough for the second to start while the first still holds its connection.
  auto first = std::async(std::launch::async, [&] { return c->DoBlocking({"blpop", "none", "0.5"}); });
  auto second = std::async(std::launch::async, [&] { return c->DoBlocking({"brpop", "none", "1"}); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  auto id = c->DoBlocking({"client", "id"});
  ASSERT_TRUE(id);
  auto list = c->DoBlocking({"client", "list"});
  ASSERT_TRUE(list);
  std::string mine = "id=" + std::to_string(id->integer) + " ";
  size_t at = list->str.find(mine);
  ASSERT_NE(at, std::string::npos) << list->str;
  std::string line = list->str.substr(at, list->str.find('\n', at) - at);
  EXPECT_NE(line.find("cmd=client|list"), std::string::npos) << list->str;
  EXPECT_NE(list->str.find("cmd=blpop"), std::string::npos) << list->str;
  EXPECT_EQ(c->Stats().dials, 2);
}

TEST(Client, IdleConnectionsExpire) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  PrivateRedis server;
  Options o;
  o.addr = server.Addr();
  o.idle_timeout = 100ms;
  // Taken after its lifetime: closed, and a new one dialed.
  auto c = NewClient(o);
  ASSERT_TRUE(c->DoBlocking({"ping"}));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(c->DoBlocking({"ping"}));
  EXPECT_EQ(c->Stats().dials, 2);
  EXPECT_EQ(c->Stats().open, 1);
  // The periodic clean-up closes it without any command.
  o.idle_check = 50ms;
  auto swept = NewClient(o);
  ASSERT_TRUE(swept->DoBlocking({"ping"}));
  EXPECT_EQ(swept->Stats().open, 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(swept->Stats().open, 0);
}

TEST(Client, ServerRestartFailsPromptlyThenRecovers) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  PrivateRedis server;
  Options o;
  o.addr = server.Addr();
  o.pool_size = 4;
  auto c = NewClient(o);
  std::vector<std::future<errors::Result<Reply>>> warm;
  for (int i = 0; i < 4; ++i)
    warm.push_back(std::async(std::launch::async, [&] { return c->DoBlocking({"blpop", "none", "0.1"}); }));
  for (auto& f : warm) ASSERT_TRUE(f.get());
  ASSERT_EQ(c->Stats().idle, 4);

  server.Stop();
  auto down = c->DoBlocking({"ping"});
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("refused"), std::string::npos) << down.error().Message();

  server.Start();
  // The breaker opened (4 failed dials); the background redial closes it within about a second.
  errors::Result<Reply> up = errors::Fail("not yet");
  for (int i = 0; i < 40 && !up; ++i) {
    up = c->DoBlocking({"ping"});
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->str, "PONG");
}

// After pool-size failed dials, commands fail with the last dial error without dialing; the
// once-a-second redial brings dialing back.
TEST(Client, DialBreakerAndRedial) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  int port = FreePort();
  Options o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  o.pool_size = 2;
  auto c = NewClient(o);
  auto r1 = c->DoBlocking({"ping"});
  ASSERT_FALSE(r1);
  const std::string dial_error = r1.error().Message();
  EXPECT_TRUE(dial_error.starts_with("redis: dial tcp 127.0.0.1:")) << dial_error;
  auto r2 = c->DoBlocking({"ping"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), dial_error);
  EXPECT_TRUE(c->Stats().breaker_open);
  EXPECT_EQ(c->Stats().pool_errors, 2u);

  PrivateRedis server({}, port);
  std::this_thread::sleep_for(1300ms);
  auto r3 = c->DoBlocking({"ping"});
  ASSERT_TRUE(r3) << r3.error().Message();
  EXPECT_FALSE(c->Stats().breaker_open);
}

TEST(Client, UnixSocketAddress) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  auto sock = std::filesystem::temp_directory_path() / ("orvex_resp_" + std::to_string(::getpid()) + ".sock");
  PrivateRedis server({"--unixsocket", sock.string()});
  for (int i = 0; i < 50 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(20ms);
  Options o;
  o.addr = sock.string();
  auto c = NewClient(o);
  auto r = c->DoBlocking({"ping"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->str, "PONG");
}

TEST(Client, CloseEndsInFlightAndLaterCommands) {
  REQUIRE_SHARED_REDIS();
  Options o;
  o.addr = SharedAddr();
  o.db = 1;
  auto c = NewClient(o);
  auto blocked = std::async(std::launch::async, [&] {
    return c->DoBlocking({"blpop", "orvex_resp_test:never", "10"});
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c->Close());
  auto r = blocked.get();  // would take 10 s if Close left it alone
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().Message();
  auto later = c->DoBlocking({"ping"});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrClosed()));
  EXPECT_TRUE(c->Close());  // twice is harmless
}

// ---- shared (pipelined) connections

// Runs `n` commands at once from coroutines of one io_context on this thread via DoShared; the
// context stops when all have their answer (the open shared connection keeps it busy).
std::vector<errors::Result<Reply>> RunShared(Client& c, int n, std::function<std::vector<std::string>(int)> cmd,
                                             Retry retry = Retry::kDefault) {
  asio::io_context ctx(1);
  std::vector<errors::Result<Reply>> out(size_t(n), errors::Fail("not run"));
  int left = n;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        ctx,
        [&, i, args = cmd(i)]() mutable -> asio::awaitable<void> {
          out[size_t(i)] = co_await c.DoShared(std::move(args), retry);
          if (--left == 0) ctx.stop();
        },
        asio::detached);
  }
  ctx.run();
  return out;
}

std::string Bulk(const std::string& s) {
  std::string r = "$";
  r += std::to_string(s.size());
  r += "\r\n";
  r += s;
  r += "\r\n";
  return r;
}

// An echo peer that counts its connections and the commands that reached it in one read.
TEST(Client, SharedCommandsOfOneContextGoOutTogetherOnOneConnection) {
  std::atomic<size_t> most_at_once{0};
  FakeServer fake([&](FakeServer::Peer& p) {
    for (;;) {
      auto args = p.ReadCommand();
      if (args.empty()) return;
      size_t batch = 1;
      std::string replies = Bulk(args[1]);
      // Whatever else arrived with it is answered in the same send.
      for (;;) {
        Reply r;
        ParseResult pr = ParseReply(p.buf, r);
        if (pr.status != ParseStatus::kOk) break;
        p.buf.erase(0, pr.consumed);
        replies += Bulk(r.elements[1].str);
        ++batch;
      }
      if (batch > most_at_once) most_at_once = batch;
      p.Send(replies);
    }
  });
  Options o;
  o.addr = fake.Addr();
  auto c = NewClient(o);
  auto out = RunShared(*c, 200, [](int i) { return std::vector<std::string>{"echo", std::to_string(i)}; });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(out[size_t(i)]) << i << ": " << out[size_t(i)].error().Message();
    EXPECT_EQ(out[size_t(i)]->str, std::to_string(i));
  }
  EXPECT_EQ(fake.Accepted(), 1);
  EXPECT_GT(most_at_once.load(), 1u);  // pipelined, not one round trip each
  PoolStats s = c->Stats();
  EXPECT_EQ(s.open, 0);  // outside the pool
  // The batch figures a scrape reads: every command written, in fewer writes and reads.
  EXPECT_EQ(s.pipe_commands, 200u);
  EXPECT_LT(s.pipe_writes, 200u);
  EXPECT_GE(s.pipe_writes, 1u);
  EXPECT_LT(s.pipe_reads, 200u);
  EXPECT_GE(s.pipe_reads, 1u);
}

// A connection that fails under written commands: each of them is retried on a new one,
// a time-out like a hang-up; server error replies stay with their command.
TEST(Client, SharedConnectionFailuresRetryEveryCommandOnIt) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "silent peer" : "peer hangs up");
    std::atomic<int> conns{0};
    FakeServer fake([&](FakeServer::Peer& p) {
      if (++conns == 1) {
        p.ReadCommand();
        if (hang)
          p.ReadBytes(1 << 20);
        else
          ::shutdown(p.fd, SHUT_RDWR);
        return;
      }
      for (;;) {
        auto args = p.ReadCommand();
        if (args.empty()) return;
        p.Send(args[1] == "bad" ? "-ERR bad\r\n" : "+" + args[1] + "\r\n");
      }
    });
    Options o;
    o.addr = fake.Addr();
    o.read_timeout = hang ? 200ms : 30s;
    auto c = NewClient(o);
    auto out = RunShared(*c, 20, [](int i) {
      return std::vector<std::string>{"echo", i == 7 ? std::string("bad") : std::to_string(i)};
    });
    for (int i = 0; i < 20; ++i) {
      if (i == 7) {
        ASSERT_FALSE(out[7]);
        EXPECT_EQ(out[7].error().Message(), "ERR bad");
        continue;
      }
      ASSERT_TRUE(out[size_t(i)]) << i << ": " << out[size_t(i)].error().Message();
      EXPECT_EQ(out[size_t(i)]->str, std::to_string(i));
    }
    EXPECT_EQ(fake.Accepted(), 2);
  }
}

std::vector<std::string> Ping(int) { return {"ping"}; }

// Connection attempts that nobody answers (a host down, packets dropped). The shared connections
// count towards the client's one breaker: once pool-size dials have failed, pooled and shared
// commands alike fail at once with the dial error, and the probe once a second finds the server
// again after it answers.
TEST(Client, UnansweredDialsStopDialingForEveryConnection) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  PrivateRedis server;
  testing::BlackHole hole(server.Port());
  Options o;
  o.addr = hole.Addr();
  o.pool_size = 4;
  o.dial_timeout = 1s;
  auto c = NewClient(o);
  ASSERT_TRUE(c->DoBlocking({"ping"}));
  ASSERT_TRUE(RunShared(*c, 1, Ping)[0]);
  hole.SetDark(true);

  // Commands sharing one dial count one failed dial each, so the breaker opens after one dial
  // limit and their retries fail at once (four dial limits otherwise).
  auto start = std::chrono::steady_clock::now();
  auto wave = RunShared(*c, 8, Ping);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const std::string dial_error = "redis: dial tcp " + hole.Addr() + ": i/o timeout";
  for (auto& r : wave) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), dial_error);
  }

  // Each of these would need a dial (a new context has no shared connection yet; the pooled one
  // was closed), which would take the whole dial limit.
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto shared = RunShared(*c, 1, Ping);
    auto pooled = c->DoBlocking({"ping"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    ASSERT_FALSE(shared[0]);
    EXPECT_EQ(shared[0].error().Message(), dial_error);
    ASSERT_FALSE(pooled);
    EXPECT_EQ(pooled.error().Message(), dial_error);
  }

  hole.SetDark(false);
  auto up = c->DoBlocking({"ping"});
  for (start = std::chrono::steady_clock::now(); !up && std::chrono::steady_clock::now() - start < 3s;) {
    std::this_thread::sleep_for(50ms);
    up = c->DoBlocking({"ping"});
  }
  ASSERT_TRUE(up) << up.error().Message();
  for (auto& r : RunShared(*c, 4, Ping)) EXPECT_TRUE(r) << r.error().Message();
}

// The pooled Do with a retry choice, run to completion on a private context.
errors::Result<Reply> DoWith(Client& c, std::vector<std::string> args, Retry retry) {
  asio::io_context ctx(1);
  auto fut = asio::co_spawn(ctx, c.Do(std::move(args), retry), asio::use_future);
  ctx.run();
  return fut.get();
}

// Retry::kOnlyIfNotRun: a command that may have reached the server is sent once, so a read
// time-out or a hang-up after it ends the call; a reply saying the server did not run it is
// still retried. Pooled and shared connections alike.
TEST(Client, OnlyIfNotRunNeverSendsACommandThatMayHaveRunAgain) {
  enum Peer { kHangUp, kSilent, kLoading };
  struct Case {
    Peer peer;
    std::string error;  // empty: the retry succeeds
    int commands;       // that reached the peer
  };
  const std::vector<Case> cases = {
      {kHangUp, "redis: read: server closed the connection", 1},
      {kSilent, "redis: read: i/o timeout", 1},
      {kLoading, "", 2},
  };
  for (bool shared : {false, true})
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(shared ? "shared " : "pooled ") + std::to_string(int(tc.peer)));
      std::atomic<int> commands{0};
      FakeServer fake([&](FakeServer::Peer& p) {
        for (;;) {
          if (p.ReadCommand().empty()) return;
          int n = ++commands;
          if (n == 1 && tc.peer == kHangUp) {
            ::shutdown(p.fd, SHUT_RDWR);
            return;
          }
          if (n == 1 && tc.peer == kSilent) {
            p.ReadBytes(1 << 20);
            return;
          }
          p.Send(n == 1 ? "-LOADING Redis is loading the dataset in memory\r\n" : ":1\r\n");
        }
      });
      Options o;
      o.addr = fake.Addr();
      o.read_timeout = 200ms;
      auto c = NewClient(o);
      auto incr = [](int) { return std::vector<std::string>{"incr", "k"}; };
      auto r = shared ? RunShared(*c, 1, incr, Retry::kOnlyIfNotRun)[0] : DoWith(*c, incr(0), Retry::kOnlyIfNotRun);
      if (tc.error.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->integer, 1);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), tc.error);
      }
      EXPECT_EQ(commands.load(), tc.commands);
    }
}

// The figures a scrape reads: shared connections while their context lives, and failed
// commands (error replies included) by the way they went.
TEST(Client, StatsCountSharedConnectionsAndFailedCommands) {
  REQUIRE_SHARED_REDIS();
  Options o;
  o.addr = SharedAddr();
  auto c = NewClient(o);
  {
    asio::io_context ctx(1);
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          std::vector<std::string> ping{"ping"}, bad{"no-such-command"};
          EXPECT_TRUE(co_await c->DoShared(std::move(ping)));
          EXPECT_FALSE(co_await c->DoShared(std::move(bad)));
          done = true;
        },
        asio::detached);
    while (!done) ctx.run_one();  // the connection stays open: run() would not return
    ASSERT_FALSE(c->DoBlocking({"no-such-command"}));
    PoolStats s = c->Stats();
    EXPECT_EQ(s.pipes, 1);
    EXPECT_EQ(s.pipes_connected, 1);
    EXPECT_EQ(s.pipe_errors, 1u);
    EXPECT_EQ(s.pool_errors, 1u);
    EXPECT_EQ(s.pipe_writes, 2u);  // one after the other: a write and a read each
    EXPECT_EQ(s.pipe_commands, 2u);
    EXPECT_EQ(s.pipe_reads, 2u);
    EXPECT_EQ(s.open, 1);
    EXPECT_EQ(s.size, c->GetOptions().pool_size);
    EXPECT_FALSE(s.breaker_open);
  }
  PoolStats s = c->Stats();
  EXPECT_EQ(s.pipes, 0);
  EXPECT_EQ(s.pipes_connected, 0);
}

TEST(Client, SharedCommandsAgainstARealServerAndAfterClose) {
  REQUIRE_SHARED_REDIS();
  Options o;
  o.addr = SharedAddr();
  o.db = 1;
  auto c = NewClient(o);
  std::string key = "orvex_resp_test:shared:" + std::to_string(::getpid());
  auto out = RunShared(*c, 100, [&](int) { return std::vector<std::string>{"incr", key}; });
  std::vector<int64_t> seen;
  for (auto& r : out) {
    ASSERT_TRUE(r) << r.error().Message();
    seen.push_back(r->integer);
  }
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i + 1);
  ASSERT_TRUE(c->DoBlocking({"del", key}));

  // A command in flight when the client closes ends with the closed-client error, at once.
  asio::io_context ctx(1);
  std::optional<errors::Result<Reply>> blocked;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> cmd{"blpop", key + ":never", "10"};
        blocked = co_await c->DoShared(std::move(cmd));
        ctx.stop();
      },
      asio::detached);
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    (void)c->Close();
  });
  auto start = std::chrono::steady_clock::now();
  ctx.run();
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(*blocked);
  EXPECT_TRUE(blocked->error().Is(ErrClosed())) << blocked->error().Message();
  auto later = RunShared(*c, 1, [](int) { return std::vector<std::string>{"ping"}; });
  ASSERT_FALSE(later[0]);
  EXPECT_TRUE(later[0].error().Is(ErrClosed()));
}

// TLS material made by scripts/certs.sh for the test, removed afterwards.
class Certs {
 public:
  Certs() {
    const char* src = std::getenv("ORVEX_SOURCE_DIR");
    std::string script = std::string(src && *src ? src : ORVEX_SOURCE_DIR_DEFAULT) + "/scripts/certs.sh";
    dir_ = std::filesystem::temp_directory_path() / ("orvex_resp_certs_" + std::to_string(::getpid()));
    ok_ = std::system(("bash '" + script + "' '" + dir_.string() + "' >/dev/null 2>&1").c_str()) == 0;
  }
  ~Certs() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }
  std::string operator()(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// A redis-server that speaks TLS only, presenting `cert`.pem.
std::vector<std::string> TLSOnly(const Certs& certs, const std::string& cert, int port) {
  return {"--port",
          "0",
          "--tls-port",
          std::to_string(port),
          "--tls-cert-file",
          certs(cert + ".pem"),
          "--tls-key-file",
          certs(cert + ".key"),
          "--tls-ca-cert-file",
          certs("ca.pem"),
          "--tls-auth-clients",
          "no"};
}

// Pooled and pipelined commands over TLS, and the checks of the server's certificate: its chain
// against the CA file, its name against a host name or an address.
TEST(Client, TLSConnectionsAndCertificateChecks) {
  if (!PrivateRedis::Available()) GTEST_SKIP();
  Certs certs;
  ASSERT_TRUE(certs.Ok());
  int good_port = FreePort(), other_port = FreePort();
  PrivateRedis good(TLSOnly(certs, "server", good_port), good_port);
  PrivateRedis wrong_name(TLSOnly(certs, "wronghost", other_port), other_port);
  PrivateRedis plain;
  struct Case {
    std::string name;
    std::string addr;
    TLSMode mode;
    std::string ca;
    std::string error;  // empty: works
  };
  const std::string good_ip = "127.0.0.1:" + std::to_string(good_port);
  const std::string other_ip = "127.0.0.1:" + std::to_string(other_port);
  const std::vector<Case> cases = {
      {"address in the certificate", good_ip, TLSMode::kVerify, certs("ca.pem"), ""},
      {"host name in the certificate", "localhost:" + std::to_string(good_port), TLSMode::kVerify, certs("ca.pem"), ""},
      {"unrelated CA", good_ip, TLSMode::kVerify, certs("other-ca.pem"),
       "redis: dial tcp " + good_ip + ": tls: certificate verify failed: self-signed certificate in certificate chain"},
      {"address not in the certificate", other_ip, TLSMode::kVerify, certs("ca.pem"),
       "redis: dial tcp " + other_ip + ": tls: certificate verify failed: IP address mismatch"},
      {"host name not in the certificate", "localhost:" + std::to_string(other_port), TLSMode::kVerify, certs("ca.pem"),
       "redis: dial tcp localhost:" + std::to_string(other_port) +
           ": tls: certificate verify failed: hostname mismatch"},
      {"skip-verify takes any certificate", other_ip, TLSMode::kSkipVerify, "", ""},
      {"plain text to a TLS port", good_ip, TLSMode::kOff, "", "redis: "},
      // Mostly a time-out: the server waits for the end of a line in the client's hello.
      {"TLS to a plain port", plain.Addr(), TLSMode::kSkipVerify, "", "redis: dial tcp " + plain.Addr() + ": tls: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.addr = tc.addr;
    o.tls = tc.mode;
    o.tls_ca = tc.ca;
    o.read_timeout = 1s;
    o.dial_timeout = 1s;
    o.max_retries = 0;
    auto c = NewClient(o);
    auto r = c->DoBlocking({"set", "k", tc.name});
    if (!tc.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(tc.error)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    auto shared = RunShared(*c, 50, [](int i) { return std::vector<std::string>{"echo", std::to_string(i)}; });
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(shared[size_t(i)]) << shared[size_t(i)].error().Message();
      EXPECT_EQ(shared[size_t(i)]->str, std::to_string(i));
    }
    // An idle pooled connection is reused, not taken for one the server closed.
    EXPECT_EQ(c->DoBlocking({"get", "k"})->str, tc.name);
    EXPECT_EQ(c->Stats().dials, 1);
  }
}

TEST(Client, TLSSettingsRefusedAtCreation) {
  Options o;
  o.addr = "127.0.0.1:1";
  o.tls = TLSMode::kVerify;
  o.tls_ca = "/nonexistent/ca.pem";
  auto c = Client::New(o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("redis: tls: CA file /nonexistent/ca.pem: ")) << c.error().Message();
  // A cluster makes its node clients later: it refuses the same settings at once.
  ClusterOptions co;
  co.node = o;
  co.seeds = {"127.0.0.1:1"};
  auto cluster = Cluster::New(co);
  ASSERT_FALSE(cluster);
  EXPECT_TRUE(cluster.error().Message().starts_with("redis: tls: CA file /nonexistent/ca.pem: "))
      << cluster.error().Message();

  o.addr = "/run/redis.sock";
  o.tls_ca = "";
  c = Client::New(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "redis: TLS needs a TCP address, not /run/redis.sock");
}

}  // namespace
}  // namespace orvex::resp
