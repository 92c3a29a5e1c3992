/*
 * Runs the cache's commands against a real Redis on the local host and checks both the replies and
 * the exact text the server received. The fixture opens the process-wide client before a test and
 * closes it afterwards; without a port in the environment its tests are skipped. Sync turns an
 * awaitable command into a plain call, while Monitor reads the server's MONITOR log over a socket
 * of its own. A Monitor must exist before the command it is to see, and each Next consumes log
 * lines, so expectations have to follow the order of sending. The InitRedis tests at the end need
 * no server.
 */
#include "pkg/cache/redis.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "pkg/async/testing.hpp"
#include "pkg/resp/client.hpp"

namespace orvex::cache {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDB = 2;  // this test's logical database on the shared server

// Zero stands for "no server": unset, empty and non-numeric values all give it, since atoi returns
// 0 for text without leading digits.
int SharedPort() {
  const char* p = std::getenv("ORVEX_TEST_REDIS_PORT");
  return p && *p ? std::atoi(p) : 0;
}

config::Config SharedConfig() {
  config::Config cfg;
  cfg.Redis.Host = "127.0.0.1";
  cfg.Redis.Port = SharedPort();
  cfg.Redis.DB = kDB;
  return cfg;
}

template <class T>
T Sync(async::Task<T> task) {
  // The optional lets T be a type without a default constructor. It is read right after RunTask,
  // which must therefore have run the task to its end.
  std::optional<T> out;
  async::RunTask([&]() -> async::Task<void> { out.emplace(co_await std::move(task)); });
  return std::move(*out);
}

// Sees the exact commands the server receives (MONITOR), on the shared server.
class Monitor {
 public:
  explicit Monitor(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A command that never arrives ends the wait after two seconds with an empty string, so the
    // test fails on the comparison instead of hanging.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string cmd = "MONITOR\r\n";
    (void)::send(fd_, cmd.data(), cmd.size(), MSG_NOSIGNAL);
    // Waiting for the acknowledgement ensures that monitoring is on before the test sends its
    // first command, which could otherwise be missing from the log.
    Line();  // +OK
  }
  ~Monitor() { ::close(fd_); }

  // The next logged command of database kDB that mentions `needle`, as `"name" "arg" ...`.
  std::string Next(const std::string& needle) {
    for (;;) {
      std::string l = Line();
      // Empty means a time-out, a closed connection or a connect that failed in the constructor.
      if (l.empty()) return "";
      // A logged line has a time, then a bracket such as [2 client-address], then the quoted
      // command. The "[2 " test drops other databases' traffic, and br + 2 skips the "] " so that
      // only the command is returned.
      size_t br = l.find("] ");
      if (l.find("[" + std::to_string(kDB) + " ") == std::string::npos || br == std::string::npos) continue;
      if (l.find(needle) != std::string::npos) return l.substr(br + 2);
    }
  }

 private:
  // One recv may bring several lines or a part of one. Bytes after the first line end stay in buf_
  // for the next call, and a partial line grows until its end arrives.
  std::string Line() {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return l;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf_.append(tmp, size_t(n));
    }
  }
  int fd_;
  std::string buf_;
};

#define REQUIRE_SHARED_REDIS() \
  if (!SharedPort()) GTEST_SKIP() << "ORVEX_TEST_REDIS_PORT unset"

class CacheTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal to the setup, so the test body does not run without a working
  // client.
  void SetUp() override {
    if (!SharedPort()) GTEST_SKIP() << "ORVEX_TEST_REDIS_PORT unset";
    ::testing::internal::CaptureStderr();
    auto st = InitRedis(SharedConfig());
    // The capture ends before the assertion, so that a failure message is not swallowed with the
    // log.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().Message();
    // The whole captured text must match, so one extra warning line at start-up also fails this.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Redis连接成功\n)"))) << log;
    // Process id and test name keep concurrent runs and the tests of one run from touching each
    // other's keys.
    key_ = "orvex_cache_test:" + std::to_string(::getpid()) + ":" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (SharedPort()) CloseRedis();
  }
  std::string key_;
};

TEST_F(CacheTest, SetStringExpiryOptionsOnTheWire) {
  struct Case {
    std::chrono::nanoseconds expiry;
    std::string wire_tail;  // after "set" "key" "v"
  };
  // Whole seconds go out as ex, other positive values as px with the fraction cut: 2,000,999,999
  // ns is 2000.999999 ms and becomes 2000. Zero and negatives other than -1ns send no option at
  // all.
  const std::vector<Case> cases = {
      {60s, R"( "ex" "60")"},
      {1s, R"( "ex" "1")"},
      {1500ms, R"( "px" "1500")"},
      {999ms, R"( "px" "999")"},
      {std::chrono::nanoseconds(2'000'999'999), R"( "px" "2000")"},
      {0ns, ""},
      {-5s, ""},
      {-2ns, ""},
  };
  Monitor mon(SharedPort());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.wire_tail);
    auto st = Sync(SetString(key_, "v", tc.expiry));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(mon.Next(key_), "\"set\" \"" + key_ + "\" \"v\"" + tc.wire_tail);
  }
  // The keep-existing-expiry marker keeps the lifetime set before.
  ASSERT_TRUE(Sync(SetString(key_, "v", 100s)));
  ASSERT_TRUE(Sync(SetString(key_, "w", -1ns)));
  // Skips the logged set with 100 seconds, so the next read sees the keepttl one.
  mon.Next(key_);
  EXPECT_EQ(mon.Next(key_), "\"set\" \"" + key_ + "\" \"w\" \"keepttl\"");
  EXPECT_GT(Sync(TTL(key_)).value(), 90s);
  EXPECT_EQ(Sync(GetString(key_)).value(), "w");
}

TEST_F(CacheTest, SubMillisecondExpiryIsRaisedWithAWarning) {
  Monitor mon(SharedPort());
  ::testing::internal::CaptureStderr();
  // 500µs is no whole second and casts to 0 ms, which SetString raises to 1.
  ASSERT_TRUE(Sync(SetString(key_, "v", 500us)));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mon.Next(key_), "\"set\" \"" + key_ + "\" \"v\" \"px\" \"1\"");
  EXPECT_TRUE(
      std::regex_match(log, std::regex(R"(redis: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d redis\.cpp:\d+: .*500µs.*1ms.*\n)")))
      << log;
}

TEST_F(CacheTest, GetTTLAndIncrBy) {
  auto missing = Sync(GetString(key_));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNil()));
  // The server's -2 comes back as -2ns, not as minus two seconds.
  EXPECT_EQ(Sync(TTL(key_)).value(), -2ns);

  auto n = Sync(IncrBy(key_, 1));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  // A missing key counts as 0, so the first call gave 1 and 1 - 5 is -4.
  EXPECT_EQ(Sync(IncrBy(key_, -5)).value(), -4);
  EXPECT_EQ(Sync(GetString(key_)).value(), "-4");
  EXPECT_EQ(Sync(TTL(key_)).value(), -1ns);

  ASSERT_TRUE(Sync(SetString(key_, "7", 59s)));
  EXPECT_EQ(Sync(TTL(key_)).value(), 59s);
  EXPECT_EQ(Sync(IncrBy(key_, 3)).value(), 10);
  EXPECT_EQ(Sync(TTL(key_)).value(), 59s);  // the increment keeps the lifetime
}

TEST_F(CacheTest, ServerErrorsPassThroughAndAreNotRetried) {
  ASSERT_TRUE(Sync(SetString(key_, "abc", 0ns)));
  // Opened after the set above, so the first line with this key is the incrby.
  Monitor mon(SharedPort());
  auto r = Sync(IncrBy(key_, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ERR value is not an integer or out of range");
  EXPECT_FALSE(r.error().Is(ErrNil()));
  EXPECT_EQ(mon.Next(key_), "\"incrby\" \"" + key_ + "\" \"1\"");
  // Sent once the failed call has returned, so a resent incrby would be logged ahead of it. The
  // needle key_ matches both, being the start of the marker's name.
  ASSERT_TRUE(Sync(SetString(key_ + ":marker", "x", 0ns)));
  EXPECT_EQ(mon.Next(key_), "\"set\" \"" + key_ + ":marker\" \"x\"");  // no second incrby between
  Sync(IncrBy(key_ + ":marker", 0));
}

TEST_F(CacheTest, ScriptLoadsItselfOnNoScriptThenRunsBySha) {
  Script script("return {tonumber(ARGV[1]) + 1, #KEYS}");
  EXPECT_EQ(script.sha1.size(), 40u);
  Monitor mon(SharedPort());
  // Forget it first so the NOSCRIPT path runs whatever earlier runs cached.
  resp::Options o;
  o.addr = "127.0.0.1:" + std::to_string(SharedPort());
  // The script cache belongs to the whole server, so a flush from this separate client also
  // affects the process-wide one.
  auto admin = resp::Client::New(o);
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->DoBlocking({"script", "flush"}));
  auto r = Sync(EvalIntegers(script, {key_}, {"41"}));
  ASSERT_TRUE(r) << r.error().Message();
  // ARGV[1] is 41, giving 42, and one key was passed, giving 1.
  EXPECT_EQ(*r, (std::vector<int64_t>{42, 1}));
  EXPECT_EQ(mon.Next(key_), "\"evalsha\" \"" + script.sha1 + "\" \"1\" \"" + key_ + "\" \"41\"");
  EXPECT_TRUE(mon.Next(key_).starts_with("\"eval\" \"return {tonumber"));
  auto again = Sync(EvalIntegers(script, {key_}, {"1"}));
  ASSERT_TRUE(again);
  // The eval above cached the script, so this time the hash alone is enough.
  EXPECT_EQ(mon.Next(key_), "\"evalsha\" \"" + script.sha1 + "\" \"1\" \"" + key_ + "\" \"1\"");
  // A script error reaches the caller as the server's error.
  auto bad = Sync(EvalIntegers(Script("return redis.call('incrby', KEYS[1], 'x')"), {key_}, {}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("not an integer"), std::string::npos) << bad.error().Message();
}

TEST_F(CacheTest, CommandsAfterCloseFailAtOnce) {
  // The client object survives its closing, so the command below gets the closed-client error and
  // not the one for a client never created.
  ASSERT_TRUE(CloseRedis());
  auto r = Sync(GetString(key_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(resp::ErrClosed()));
}

TEST(InitRedis, Failures) {
  config::Config cfg;
  cfg.Redis.Host = "127.0.0.1";
  cfg.Redis.Port = 1;
  cfg.Redis.PoolSize = -1;
  auto neg = InitRedis(cfg);
  ASSERT_FALSE(neg);
  // The pool size is reported, not a failed dial to port 1.
  EXPECT_EQ(neg.error().Message(), "Redis连接失败: redis.poolSize 不能为负数: -1");

  // Nothing listens on port 1: the dial error, wrapped; the client stays set.
  cfg.Redis.PoolSize = 0;
  ::testing::internal::CaptureStderr();
  auto down = InitRedis(cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("Redis连接失败: redis: dial tcp 127.0.0.1:1: "))
      << down.error().Message();
  // InitRedis stores the client before its ping, so this command reaches it and reports its own
  // dial error, without the start-up prefix.
  auto later = Sync(GetString("k"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Message().starts_with("redis: dial tcp")) << later.error().Message();
  EXPECT_TRUE(CloseRedis());
}

TEST(InitRedis, CloseWithoutClientIsANoOp) {
  EXPECT_TRUE(CloseRedis());
  // Checks only that there is an error: which one depends on whether an earlier test in the
  // process left a closed client behind.
  auto r = Sync(GetString("k"));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace orvex::cache
