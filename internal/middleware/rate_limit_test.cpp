#include "internal/middleware/rate_limit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/resp/client.hpp"
#include "pkg/resp/test_redis.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::middleware {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDB = 3;  // this test's logical database on the shared server

int SharedPort() {
  const char* p = std::getenv("ORVEX_TEST_REDIS_PORT");
  return p && *p ? std::atoi(p) : 0;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Header(const web::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "";
}

bool HasRateHeaders(const web::Response& r) {
  for (const auto& h : r.headers)
    if (h.name.starts_with("X-Ratelimit")) return true;
  return false;
}

class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SharedPort()) GTEST_SKIP() << "ORVEX_TEST_REDIS_PORT unset";
    Connect(SharedPort());
    // A documentation-range IPv6 address per test process keeps parallel runs apart.
    base_ = "2001:db8::" + std::to_string(::getpid() % 10000) + ":";
  }
  void TearDown() override {
    for (const auto& ip : used_) Redis({"del", "rate_limit:" + ip});
    cache::CloseRedis();
    config::SetCurrentForTesting(nullptr);
  }

  void Connect(int port) {
    config::Config rc;
    rc.Redis.Host = "127.0.0.1";
    rc.Redis.Port = port;
    rc.Redis.DB = kDB;
    auto st = cache::InitRedis(rc);
    ASSERT_TRUE(st) << st.error().Message();
    resp::Options o;
    o.addr = "127.0.0.1:" + std::to_string(port);
    o.db = kDB;
    admin_ = std::move(*resp::Client::New(o));
  }

  void Limits(bool enabled, int64_t requests, int64_t window) {
    cfg_.RateLimit = {enabled, requests, window};
    config::SetCurrentForTesting(&cfg_);
  }

  // A fresh client address for this test; its counter is removed at the end.
  std::string Address(int n) {
    std::string ip = base_ + std::to_string(n);
    used_.push_back(ip);
    Redis({"del", "rate_limit:" + ip});
    return ip;
  }

  resp::Reply Redis(std::vector<std::string> cmd) {
    auto r = admin_->DoBlocking(std::move(cmd));
    return r ? *r : resp::Reply{};
  }

  // One request from ip through the limiter and a handler that counts what gets through.
  web::Response Hit(const std::string& ip) {
    web::Chain chain{RateLimitMiddleware(), [this](web::Context& c) -> web::Task<void> {
                       ++passed_;
                       c.JSON(200, json::Object{{"ok", true}});
                       co_return;
                     }};
    return web::RunChain(chain, web::NewRequest("GET", "/health", {}, "", "[" + ip + "]:40000"));
  }

  config::Config cfg_;
  std::unique_ptr<resp::Client> admin_;
  std::string base_;
  std::vector<std::string> used_;
  std::atomic<int> passed_{0};
};

TEST_F(RateLimitTest, ThreePerMinuteSequence) {
  Limits(true, 3, 60);
  std::string ip = Address(1);
  const auto passed = RateLimitMetrics().passed.Value(), refused = RateLimitMetrics().refused.Value();

  web::Response first = Hit(ip);
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(HasRateHeaders(first));
  EXPECT_EQ(Redis({"get", "rate_limit:" + ip}).str, "1");
  EXPECT_EQ(Redis({"ttl", "rate_limit:" + ip}).integer, 60);

  web::Response second = Hit(ip);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(Header(second, "X-Ratelimit-Limit"), "3");
  EXPECT_EQ(Header(second, "X-Ratelimit-Remaining"), "1");
  int64_t reset = std::stoll(Header(second, "X-Ratelimit-Reset"));
  EXPECT_GE(reset, NowSeconds() + 58);
  EXPECT_LE(reset, NowSeconds() + 60);

  web::Response third = Hit(ip);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(Header(third, "X-Ratelimit-Remaining"), "0");

  web::Response fourth = Hit(ip);
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(Header(fourth, "X-Ratelimit-Limit"), "3");
  EXPECT_EQ(Header(fourth, "X-Ratelimit-Remaining"), "0");
  EXPECT_EQ(Header(fourth, "Content-Type"), "application/json; charset=utf-8");
  int64_t retry = 0;
  ASSERT_EQ(std::sscanf(fourth.body.c_str(), R"({"code":429,"message":"请求过于频繁，请稍后再试","retry_after":%ld})",
                        &retry),
            1)
      << fourth.body;
  EXPECT_EQ(fourth.body,
            R"({"code":429,"message":"请求过于频繁，请稍后再试","retry_after":)" + std::to_string(retry) + "}");
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 60);
  int64_t reset4 = std::stoll(Header(fourth, "X-Ratelimit-Reset"));
  EXPECT_LE(std::abs(reset4 - (NowSeconds() + retry)), 1);

  EXPECT_EQ(Hit(ip).status, 429);
  EXPECT_EQ(passed_, 3);
  EXPECT_EQ(Redis({"get", "rate_limit:" + ip}).str, "3");  // refused requests are not counted
  EXPECT_EQ(RateLimitMetrics().passed.Value() - passed, 3u);
  EXPECT_EQ(RateLimitMetrics().refused.Value() - refused, 2u);
}

// For R of 1 or less only the first request of a window passes.
TEST_F(RateLimitTest, SmallAndNonPositiveLimits) {
  for (int64_t r : {1, 0, -2}) {
    SCOPED_TRACE(r);
    Limits(true, r, 60);
    std::string ip = Address(int(r + 10));
    passed_ = 0;
    EXPECT_EQ(Hit(ip).status, 200);
    web::Response second = Hit(ip);
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(Header(second, "X-Ratelimit-Limit"), std::to_string(r));
    EXPECT_EQ(Hit(ip).status, 429);
    EXPECT_EQ(passed_, 1);
  }
}

// A window of 0 or less keeps the counter forever; refusals then say no time is left.
TEST_F(RateLimitTest, NonPositiveWindowNeverResets) {
  for (int64_t w : {0, -30}) {
    SCOPED_TRACE(w);
    Limits(true, 2, w);
    std::string ip = Address(int(20 - w));
    EXPECT_EQ(Hit(ip).status, 200);
    EXPECT_EQ(Redis({"ttl", "rate_limit:" + ip}).integer, -1);
    web::Response second = Hit(ip);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(std::stoll(Header(second, "X-Ratelimit-Reset")), NowSeconds());
    web::Response third = Hit(ip);
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, R"({"code":429,"message":"请求过于频繁，请稍后再试","retry_after":0})");
    EXPECT_EQ(std::stoll(Header(third, "X-Ratelimit-Reset")), NowSeconds());
    EXPECT_EQ(Redis({"ttl", "rate_limit:" + ip}).integer, -1);
  }
}

TEST_F(RateLimitTest, DisabledOrUnconfiguredSendsNothing) {
  std::string ip = Address(30);
  for (bool configured : {false, true}) {
    if (configured)
      Limits(false, 1, 60);
    else
      config::SetCurrentForTesting(nullptr);
    for (int i = 0; i < 3; ++i) {
      web::Response r = Hit(ip);
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(HasRateHeaders(r));
    }
  }
  EXPECT_EQ(passed_, 6);
  EXPECT_EQ(Redis({"exists", "rate_limit:" + ip}).integer, 0);
}

// What is stored under the key decides; only [+-]digits within 64 bits is a count.
TEST_F(RateLimitTest, StoredValues) {
  struct Case {
    std::string stored;
    int64_t limit;
    int status;
  };
  const std::vector<Case> cases = {
      {"abc", 5, 500},
      {" 1", 5, 500},
      {"1.5", 5, 500},
      {"", 5, 500},
      {"99999999999999999999", 5, 500},  // out of range
      {"9223372036854775807", 5, 429},   // largest count
      {"-9223372036854775808", 5, 200},  // smallest count passes and is incremented
      {"+1", 1, 429},                    // a sign is allowed
      {"007", 5, 429},
      {"007", 8, 500},  // counted, but the server won't increment "007"
      {"-3", 0, 200},
      {"4", 5, 200},
      {"5", 5, 429},
  };
  int n = 40;
  const auto invalid = RateLimitMetrics().invalid_count.Value();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored + " limit " + std::to_string(tc.limit));
    Limits(true, tc.limit, 60);
    std::string ip = Address(n++);
    Redis({"set", "rate_limit:" + ip, tc.stored, "ex", "60"});
    web::Response r = Hit(ip);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 500) {
      EXPECT_EQ(r.body, R"({"code":500,"message":"内部服务器错误"})");
      EXPECT_FALSE(HasRateHeaders(r));
    }
  }
  EXPECT_EQ(RateLimitMetrics().invalid_count.Value() - invalid, 5u);  // the five that are no count
  // A negative count shows the room left, clamped only below.
  Limits(true, 0, 60);
  std::string ip = Address(n++);
  Redis({"set", "rate_limit:" + ip, "-3", "ex", "60"});
  EXPECT_EQ(Header(Hit(ip), "X-Ratelimit-Remaining"), "2");
}

TEST_F(RateLimitTest, KeyOfAnotherTypeStartsANewWindow) {
  Limits(true, 3, 60);
  std::string ip = Address(70);
  Redis({"rpush", "rate_limit:" + ip, "x"});
  web::Response r = Hit(ip);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(HasRateHeaders(r));
  EXPECT_EQ(Redis({"get", "rate_limit:" + ip}).str, "1");
}

TEST_F(RateLimitTest, AddressesCountSeparatelyAndForwardedForIsIgnored) {
  Limits(true, 1, 60);
  std::string a = Address(80), b = Address(81);
  EXPECT_EQ(Hit(a).status, 200);
  EXPECT_EQ(Hit(a).status, 429);
  EXPECT_EQ(Hit(b).status, 200);
  // With no trusted proxies a forged header does not move the count to another key.
  web::Chain chain{RateLimitMiddleware()};
  auto forged =
      web::RunChain(chain, web::NewRequest("GET", "/", {{"X-Forwarded-For", "203.0.113.99"}}, "", "[" + a + "]:1"));
  EXPECT_EQ(forged.status, 429);
  EXPECT_EQ(Redis({"exists", "rate_limit:203.0.113.99"}).integer, 0);
}

TEST_F(RateLimitTest, NewWindowAfterExpiry) {
  Limits(true, 1, 1);
  std::string ip = Address(90);
  EXPECT_EQ(Hit(ip).status, 200);
  EXPECT_EQ(Hit(ip).status, 429);
  std::this_thread::sleep_for(2100ms);
  web::Response r = Hit(ip);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(HasRateHeaders(r));
}

// A counter left without expiry while a window is configured gets one back.
TEST_F(RateLimitTest, CounterNeverStaysWithoutExpiry) {
  Limits(true, 5, 60);
  std::string ip = Address(95);
  Redis({"set", "rate_limit:" + ip, "1"});
  EXPECT_EQ(Hit(ip).status, 200);
  EXPECT_EQ(Redis({"ttl", "rate_limit:" + ip}).integer, 60);
  std::string full = Address(96);
  Redis({"set", "rate_limit:" + full, "9"});
  EXPECT_EQ(Hit(full).status, 429);
  EXPECT_EQ(Redis({"ttl", "rate_limit:" + full}).integer, 60);
}

TEST_F(RateLimitTest, ConcurrentBurstPassesExactlyTheLimit) {
  Limits(true, 10, 60);
  std::string ip = Address(100);
  std::vector<std::future<int>> all;
  for (int i = 0; i < 60; ++i) all.push_back(std::async(std::launch::async, [&] { return Hit(ip).status; }));
  int ok = 0, refused = 0;
  for (auto& f : all) {
    int s = f.get();
    ok += s == 200;
    refused += s == 429;
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(refused, 50);
  EXPECT_EQ(passed_, 10);
  EXPECT_EQ(Redis({"get", "rate_limit:" + ip}).str, "10");
  EXPECT_GT(Redis({"ttl", "rate_limit:" + ip}).integer, 0);
}

// Redis stopped: every request answers 500 within the client's limits; once it is back the
// limiter works again (the script is loaded anew into the fresh server).
TEST(RateLimitOutage, AnswersInternalErrorThenRecovers) {
  if (!resp::testing::PrivateRedis::Available()) GTEST_SKIP();
  resp::testing::PrivateRedis server;
  config::Config cfg;
  cfg.Redis.Host = "127.0.0.1";
  cfg.Redis.Port = server.Port();
  cfg.Redis.PoolSize = 2;
  cfg.RateLimit = {true, 5, 60};
  ASSERT_TRUE(cache::InitRedis(cfg));
  config::SetCurrentForTesting(&cfg);
  web::Chain chain{RateLimitMiddleware(), [](web::Context& c) -> web::Task<void> {
                     c.JSON(200, json::Object{});
                     co_return;
                   }};
  auto hit = [&] { return web::RunChain(chain, web::NewRequest("GET", "/health")); };
  EXPECT_EQ(hit().status, 200);
  EXPECT_EQ(hit().status, 200);

  server.Stop();
  const auto failures = RateLimitMetrics().redis_error.Value();
  for (int i = 0; i < 3; ++i) {
    web::Response r = hit();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":500,"message":"内部服务器错误"})");
    EXPECT_FALSE(HasRateHeaders(r));
  }
  EXPECT_EQ(RateLimitMetrics().redis_error.Value() - failures, 3u);

  server.Start();
  int status = 0;
  for (int i = 0; i < 40 && status != 200; ++i) {
    status = hit().status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  cache::CloseRedis();
  config::SetCurrentForTesting(nullptr);
}

// A Redis that stalls past the read limit (DEBUG SLEEP) after the script was sent: the request
// answers 500 and the script is not sent again, so once the server wakes it has counted the
// request once, not once per attempt.
TEST(RateLimitStall, ATimedOutScriptCountsTheRequestOnce) {
  if (!resp::testing::PrivateRedis::Available()) GTEST_SKIP();
  resp::testing::PrivateRedis server({"--enable-debug-command", "local"});
  config::Config cfg;
  cfg.Redis.Host = "127.0.0.1";
  cfg.Redis.Port = server.Port();
  cfg.RateLimit = {true, 100, 600};
  ASSERT_TRUE(cache::InitRedis(cfg));
  config::SetCurrentForTesting(&cfg);
  resp::Options o;
  o.addr = server.Addr();
  o.read_timeout = 30s;
  auto admin = std::move(*resp::Client::New(o));
  web::Chain chain{RateLimitMiddleware(), [](web::Context& c) -> web::Task<void> {
                     c.JSON(200, json::Object{});
                     co_return;
                   }};
  auto hit = [&] { return web::RunChain(chain, web::NewRequest("GET", "/health", {}, "", "192.0.2.7:1")); };
  ASSERT_EQ(hit().status, 200);  // the counter exists: 1

  // Longer than the 3 s read limit from the moment the script goes out.
  auto sleeper = std::async(std::launch::async, [&] { return admin->DoBlocking({"debug", "sleep", "5"}); });
  std::this_thread::sleep_for(500ms);
  web::Response stalled = hit();
  EXPECT_EQ(stalled.status, 500);
  EXPECT_EQ(stalled.body, R"({"code":500,"message":"内部服务器错误"})");
  auto slept = sleeper.get();
  ASSERT_TRUE(slept) << slept.error().Message();
  std::this_thread::sleep_for(200ms);  // whatever was sent meanwhile has run by now

  auto count = admin->DoBlocking({"get", "rate_limit:192.0.2.7"});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->str, "2");
  web::Response next = hit();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(Header(next, "X-Ratelimit-Remaining"), "97");
  cache::CloseRedis();
  config::SetCurrentForTesting(nullptr);
}

}  // namespace
}  // namespace orvex::middleware
