#include "internal/middleware/rate_limit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "internal/middleware/rate_limit_script.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/resp/client.hpp"
#include "pkg/web/server.hpp"
#include "pkg/web/testing.hpp"
#include "test/support/test_conn.hpp"
#include "test/support/test_redis.hpp"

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

// One call for n requests answers what n calls of one request each answer in turn, and leaves
// the counter as they do: the stored value, its type and its expiry.
TEST_F(RateLimitTest, OneCallForNRequestsMatchesNCallsInTurn) {
  struct Case {
    std::string stored;  // "" missing, "(list)" a key of another type
    bool expires;        // the stored value has a lifetime already
    std::string limit, window;
    int n;
  };
  const std::string kMax = "9223372036854775807", kMin = "-9223372036854775808";
  const std::vector<Case> cases = {
      {"", false, "5", "60", 8},
      {"", false, "1", "60", 3},
      {"", false, "0", "60", 3},
      {"", false, "-2", "60", 3},
      {"", false, kMin, "60", 3},
      {"", false, kMax, "60", 4},  // a limit beyond exact arithmetic
      {"", false, "2", "0", 4},
      {"", false, "2", "-30", 4},
      {"3", false, "5", "60", 4},  // the expiry comes back
      {"5", true, "5", "60", 3},
      {"9", false, "5", "60", 3},
      {"-3", true, "0", "60", 5},
      {"+1", true, "1", "60", 2},
      {"abc", true, "5", "60", 3},
      {"(list)", false, "3", "60", 5},
      {kMax, true, "5", "60", 3},
      {kMin, true, "5", "60", 3},
      {"9007199254740990", true, kMax, "60", 5},  // counts past 2^53
      {"999999999999990", true, "999999999999995", "60", 8},
      {"9007199254740985", true, "9007199254740991", "60", 9},  // the largest exact limit
      {"9007199254740985", true, "9007199254740993", "60", 9},
      {"1000000000000000", true, "1000000000000004", "60", 6},
      {"9007199254740993", true, "9007199254740999", "60", 8},  // neither is a double
      {"9223372036854775805", true, kMax, "60", 3},
      {"-999999999999999", true, "5", "60", 4},
      {"007", true, "8", "60", 3},  // counted, but the server won't increment "007": each fails
      {"", false, "5", kMax, 3},    // no such expiry: each fails and nothing is stored
      {"1", false, "5", kMax, 7},   // each counts, then fails to set the expiry
      {"", false, "5", "60", 300},
  };
  const std::string source(RateLimitScriptSource());
  // Each request's reply, flattened; {FAILED} for a request that failed (every request of a call
  // that failed: each answers 500).
  auto call = [&](const std::string& key, const Case& tc, int n, std::vector<int64_t>& out) {
    auto r = admin_->DoBlocking({"eval", source, "1", key, tc.limit, tc.window, std::to_string(n)});
    if (!r) {
      out.insert(out.end(), size_t(n), int64_t(Verdict::kFailed));
      return;
    }
    ASSERT_EQ(r->type, resp::Type::kArray) << r->str;
    for (const auto& e : r->elements) {
      ASSERT_EQ(e.type, resp::Type::kInteger);
      out.push_back(e.integer);
    }
  };
  // Requests' replies compared one by one; the seconds left may differ by one.
  auto same = [](const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
      const auto v = Verdict(a[i]);
      size_t len = v == Verdict::kPassed ? 3 : v == Verdict::kRefused ? 2 : 1;
      if (i + len > a.size() || i + len > b.size()) return false;
      if (v == Verdict::kPassed && a[i + 1] != b[i + 1]) return false;
      if ((v == Verdict::kPassed || v == Verdict::kRefused) && std::abs(a[i + len - 1] - b[i + len - 1]) > 1)
        return false;
      i += len - 1;
    }
    return i == a.size() && i == b.size();
  };
  auto text = [](const std::vector<int64_t>& v) {
    std::string out;
    for (int64_t x : v) out += std::to_string(x) + " ";
    return out;
  };
  int next = 200;
  for (const auto& tc : cases) {
    SCOPED_TRACE("stored '" + tc.stored + "' limit " + tc.limit + " window " + tc.window + " n " +
                 std::to_string(tc.n));
    std::string one = "rate_limit:" + Address(next++), each = "rate_limit:" + Address(next++);
    for (const auto& key : {one, each}) {
      if (tc.stored == "(list)")
        Redis({"rpush", key, "x"});
      else if (!tc.stored.empty() && tc.expires)
        Redis({"set", key, tc.stored, "ex", "60"});
      else if (!tc.stored.empty())
        Redis({"set", key, tc.stored});
    }
    std::vector<int64_t> batched, alone;
    call(one, tc, tc.n, batched);
    for (int i = 0; i < tc.n; ++i) call(each, tc, 1, alone);
    EXPECT_TRUE(same(batched, alone)) << "one call: " << text(batched) << "\n" << tc.n << " calls: " << text(alone);
    EXPECT_EQ(Redis({"type", one}).str, Redis({"type", each}).str);
    EXPECT_EQ(Redis({"get", one}).str, Redis({"get", each}).str);
    EXPECT_LE(std::abs(Redis({"ttl", one}).integer - Redis({"ttl", each}).integer), 1);
  }
}

// One call for several keys answers, key by key, what each key's own calls of one request
// answer in turn, and leaves each counter as they do; a key that fails fails its requests alone.
// The cases also walk the edges of the plain-digits comparison: counts of 15 and 16 digits,
// limits of 17 and 18 characters, and limits past 2^53.
TEST_F(RateLimitTest, SeveralKeysInOneCallMatchEachKeysOwnCalls) {
  struct Key {
    std::string stored;  // "" missing, "(list)" a key of another type; stored with 60 s to live
    int n;
  };
  struct Group {
    std::string limit, window;
    std::vector<Key> keys;
  };
  const std::string kMax = "9223372036854775807";
  const std::vector<Group> groups = {
      {"5", "60", {{"", 1}, {"3", 3}, {"5", 1}, {"9", 2}, {"abc", 2}, {"(list)", 1}, {"007", 1}, {"-3", 2}, {"4", 1}}},
      {"5", "60", {{"000000000000004", 2}, {"", 4}, {"+1", 1}, {" 1", 1}, {"", 1}}},
      {"1000000000000000",
       "3600",
       {{"999999999999999", 3}, {"999999999999998", 1}, {"1000000000000000", 1}, {"0", 1}, {"", 2}}},
      {"9007199254740993", "60", {{"999999999999999", 2}, {"9007199254740992", 2}, {"12", 1}}},
      {"99999999999999999", "60", {{"999999999999999", 1}, {"5", 1}}},
      {"-9999999999999999", "60", {{"5", 2}, {"0", 1}}},
      {"100000000000000000", "60", {{"999999999999999", 1}, {"7", 2}}},
      {"9999999999999999999", "60", {{"5", 1}, {"", 1}}},  // beyond 64 bits: no count compares with it
      {"+5", "60", {{"3", 1}, {"4", 2}}},
      {kMax, "60", {{"123", 2}, {"9223372036854775805", 3}}},
      {"0", "60", {{"0", 1}, {"-1", 1}, {"", 2}}},
      {"5", "0", {{"", 2}, {"3", 1}}},
      {"5", kMax, {{"", 1}, {"3", 2}, {"1", 1}}},  // no such expiry: the first and the last fail
  };
  const std::string source(RateLimitScriptSource());
  auto flatten = [](const resp::Reply& r, std::vector<int64_t>& out) {
    ASSERT_EQ(r.type, resp::Type::kArray) << r.str;
    for (const auto& e : r.elements) {
      ASSERT_EQ(e.type, resp::Type::kInteger);
      out.push_back(e.integer);
    }
  };
  auto text = [](const std::vector<int64_t>& v) {
    std::string out;
    for (int64_t x : v) out += std::to_string(x) + " ";
    return out;
  };
  auto store = [&](const std::string& key, const std::string& stored) {
    if (stored == "(list)")
      Redis({"rpush", key, "x"});
    else if (!stored.empty())
      Redis({"set", key, stored, "ex", "60"});
  };
  int next = 600;
  for (const auto& g : groups) {
    SCOPED_TRACE("limit " + g.limit + " window " + g.window);
    std::vector<std::string> together{"eval", source, std::to_string(g.keys.size())};
    std::vector<std::string> alone_keys;
    for (const auto& k : g.keys) {
      together.push_back("rate_limit:" + Address(next++));
      alone_keys.push_back("rate_limit:" + Address(next++));
      store(together.back(), k.stored);
      store(alone_keys.back(), k.stored);
    }
    together.push_back(g.limit);
    together.push_back(g.window);
    for (const auto& k : g.keys) together.push_back(std::to_string(k.n));
    auto r = admin_->DoBlocking(together);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<int64_t> batched;
    flatten(*r, batched);
    size_t at = 0;
    for (size_t i = 0; i < g.keys.size(); ++i) {
      const Key& k = g.keys[i];
      const std::string& key = together[3 + i];
      SCOPED_TRACE("stored '" + k.stored + "' n " + std::to_string(k.n));
      std::vector<int64_t> alone, part;
      for (int j = 0; j < k.n; ++j) {
        auto one = admin_->DoBlocking({"eval", source, "1", alone_keys[i], g.limit, g.window, "1"});
        if (one)
          flatten(*one, alone);
        else
          alone.push_back(int64_t(Verdict::kFailed));
      }
      for (int j = 0; j < k.n && at < batched.size(); ++j) {
        const size_t len = ReplyLength(batched[at]);
        part.insert(part.end(), batched.begin() + ptrdiff_t(at),
                    batched.begin() + ptrdiff_t(std::min(at + len, batched.size())));
        at += len;
      }
      // The seconds left may differ by one; everything else is equal.
      ASSERT_EQ(part.size(), alone.size()) << "together: " << text(part) << "\nalone: " << text(alone);
      for (size_t j = 0; j < part.size(); j += ReplyLength(part[j])) {
        const size_t len = ReplyLength(part[j]);
        EXPECT_EQ(part[j], alone[j]) << text(part) << "\n" << text(alone);
        if (len == 3) {
          EXPECT_EQ(part[j + 1], alone[j + 1]);
        }
        if (len > 1) {
          EXPECT_LE(std::abs(part[j + len - 1] - alone[j + len - 1]), 1);
        }
      }
      EXPECT_EQ(Redis({"type", key}).str, Redis({"type", alone_keys[i]}).str);
      EXPECT_EQ(Redis({"get", key}).str, Redis({"get", alone_keys[i]}).str);
      EXPECT_LE(std::abs(Redis({"ttl", key}).integer - Redis({"ttl", alone_keys[i]}).integer), 1);
    }
    EXPECT_EQ(at, batched.size()) << text(batched);
  }
}

// A stored count against the limit, one request: the verdict (FAILED: the call fails) and the
// count after it, at the edges where plain digits are compared as numbers.
TEST_F(RateLimitTest, CountsCompareWithTheLimitAsIntegers) {
  struct Case {
    std::string stored, limit;
    Verdict verdict;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"999999999999998", "999999999999999", Verdict::kPassed, "999999999999999"},
      {"999999999999999", "999999999999999", Verdict::kRefused, "999999999999999"},
      {"999999999999999", "1000000000000000", Verdict::kPassed, "1000000000000000"},
      {"1000000000000000", "1000000000000001", Verdict::kPassed, "1000000000000001"},  // 16 digits
      {"1000000000000001", "1000000000000001", Verdict::kRefused, "1000000000000001"},
      {"9007199254740992", "9007199254740993", Verdict::kPassed, "9007199254740993"},  // one double
      {"999999999999999", "9007199254740993", Verdict::kPassed, "1000000000000000"},   // not a double
      {"5", "99999999999999999", Verdict::kPassed, "6"},
      {"5", "-9999999999999999", Verdict::kRefused, "5"},
      {"5", "9999999999999999999", Verdict::kFailed, "5"},  // beyond 64 bits: no count compares
      {"0", "0", Verdict::kRefused, "0"},
      {"0", "-0", Verdict::kRefused, "0"},
      {"0", "1", Verdict::kPassed, "1"},
      {"5", "+6", Verdict::kPassed, "6"},
      {"000000000000004", "5", Verdict::kFailed, "000000000000004"},  // the server won't increment it
  };
  const std::string source(RateLimitScriptSource());
  int next = 700;
  for (const auto& tc : cases) {
    SCOPED_TRACE("stored " + tc.stored + " limit " + tc.limit);
    const std::string key = "rate_limit:" + Address(next++);
    Redis({"set", key, tc.stored, "ex", "60"});
    auto r = admin_->DoBlocking({"eval", source, "1", key, tc.limit, "60", "1"});
    if (tc.verdict == Verdict::kFailed) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_FALSE(r->elements.empty());
      EXPECT_EQ(r->elements[0].integer, int64_t(tc.verdict));
    }
    EXPECT_EQ(Redis({"get", key}).str, tc.after);
  }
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

// INFO commandstats: how many times the server ran `name`.
int64_t Calls(resp::Client& c, const std::string& name) {
  auto r = c.DoBlocking({"info", "commandstats"});
  if (!r) return -1;
  auto at = r->str.find("cmdstat_" + name + ":calls=");
  return at == std::string::npos ? 0 : std::atoll(r->str.c_str() + at + name.size() + 15);
}

std::string AnswerHeader(const std::string& answer, const std::string& name) {
  std::string lower = answer;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  auto at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// A server on one I/O thread in front of a private Redis that a test can freeze: while the
// limiter's call is out, later requests of the address queue behind it.
class RateLimitQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resp::testing::PrivateRedis::Available()) GTEST_SKIP();
    redis_ = std::make_unique<resp::testing::PrivateRedis>();
    resp::Options o;
    o.addr = redis_->Addr();
    o.read_timeout = 60s;  // frozen for as long as the test needs
    client_ = resp::SingleNode(std::move(*resp::Client::New(o)));
    admin_ = std::move(*resp::Client::New(o));
    router_.Use([this](web::Context& c) -> web::Task<void> {
      ++arrived_;
      co_await c.Next();
    });
    router_.Use(RateLimitMiddleware({true, 1000, 600}, *client_));
    router_.SetTrustedProxies(*web::TrustedProxies::Parse({"127.0.0.1"}));
    router_.GET(
        "/health",
        [](web::Context& c) -> web::Task<void> {
          c.JSON(200, json::Object{{"ok", true}});
          co_return;
        },
        "health");
    auto s = web::Server::Listen(router_, "127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    server_->Start(1);
    // The script is loaded and the window open.
    web::testing::Conn c(server_->Port());
    c.Send(kRequest);
    ASSERT_NE(c.ReadAnswer().find(" 200 "), std::string::npos);
  }
  void TearDown() override {
    if (redis_) redis_->Freeze(false);
    if (server_) server_->Stop();
  }

  // Opens n connections, each sending one request, and returns once all have reached the
  // limiter (Redis frozen, so none has got past it).
  // Request i comes from request(i).
  std::vector<std::unique_ptr<web::testing::Conn>> Queue(
      int n, const std::function<std::string(int)>& request = [](int) { return std::string(kRequest); }) {
    int before = arrived_;
    std::vector<std::unique_ptr<web::testing::Conn>> conns;
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<web::testing::Conn>(server_->Port()));
      conns.back()->Send(request(i));
    }
    for (int i = 0; i < 6000 && arrived_ < before + n; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(arrived_, before + n);
    return conns;
  }

  static constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
  std::unique_ptr<resp::testing::PrivateRedis> redis_;
  std::unique_ptr<resp::Commands> client_;
  std::unique_ptr<resp::Client> admin_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::atomic<int> arrived_{0};
};

TEST_F(RateLimitQueue, RequestsQueuedBehindACallGoOutAsOneAndEachIsCountedAlone) {
  const auto calls = RateLimitMetrics().calls.Value();
  const int64_t evalsha = Calls(*admin_, "evalsha");
  constexpr int kN = 100;
  redis_->Freeze(true);
  auto conns = Queue(kN);
  redis_->Freeze(false);
  std::set<int> remaining;
  for (auto& c : conns) {
    std::string answer = c->ReadAnswer();
    EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
    std::string left = AnswerHeader(answer, "x-ratelimit-remaining");
    ASSERT_FALSE(left.empty()) << answer;
    remaining.insert(std::stoi(left));
  }
  // Counts 2 to 101 of 1000: each request its own.
  EXPECT_EQ(remaining.size(), size_t(kN));
  EXPECT_EQ(*remaining.begin(), 1000 - kN - 1);
  EXPECT_EQ(*remaining.rbegin(), 998);
  // The one that was out, then one for the 99 queued behind it.
  EXPECT_EQ(RateLimitMetrics().calls.Value() - calls, 2u);
  EXPECT_EQ(Calls(*admin_, "evalsha") - evalsha, 2);
  EXPECT_EQ(admin_->DoBlocking({"get", "rate_limit:127.0.0.1"})->str, std::to_string(kN + 1));
}

// Requests of many addresses queued behind one call go out in one call, each counted under its
// own address in arrival order.
TEST_F(RateLimitQueue, RequestsOfManyAddressesQueuedBehindACallGoOutAsOne) {
  const auto calls = RateLimitMetrics().calls.Value();
  constexpr int kAddresses = 30, kEach = 3;
  auto from = [](int i) {
    return "GET /health HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 192.0.2." + std::to_string(i % kAddresses) + "\r\n\r\n";
  };
  redis_->Freeze(true);
  auto conns = Queue(kAddresses * kEach, from);
  redis_->Freeze(false);
  std::vector<std::set<std::string>> remaining(kAddresses);
  for (int i = 0; i < kAddresses * kEach; ++i) {
    std::string answer = conns[size_t(i)]->ReadAnswer();
    EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
    remaining[size_t(i % kAddresses)].insert(AnswerHeader(answer, "x-ratelimit-remaining"));
  }
  // Each address: the window's first (no header), then 998 and 997.
  for (int a = 0; a < kAddresses; ++a) {
    EXPECT_EQ(remaining[size_t(a)], (std::set<std::string>{"", "998", "997"})) << a;
    EXPECT_EQ(admin_->DoBlocking({"get", "rate_limit:192.0.2." + std::to_string(a)})->str, "3");
  }
  EXPECT_EQ(RateLimitMetrics().calls.Value() - calls, 2u);
}

// Clients that leave while queued are still counted and harm no other; a server stopped with
// requests queued stops.
TEST_F(RateLimitQueue, ClosedWhileQueuedAndStoppedWhileQueued) {
  redis_->Freeze(true);
  auto conns = Queue(20);
  for (size_t i = 0; i < conns.size(); i += 2) conns[i].reset();
  redis_->Freeze(false);
  for (size_t i = 1; i < conns.size(); i += 2) EXPECT_NE(conns[i]->ReadAnswer().find(" 200 "), std::string::npos);
  EXPECT_EQ(admin_->DoBlocking({"get", "rate_limit:127.0.0.1"})->str, "21");

  redis_->Freeze(true);
  auto stranded = Queue(20);
  server_->Stop();
  server_.reset();
  redis_->Freeze(false);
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
