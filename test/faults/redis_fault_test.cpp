// Redis out of reach with connection attempts unanswered (a host down, packets dropped), and
// Redis stalled, under the running server: once the dial breaker is open requests fail at once,
// service returns soon after Redis answers again, and a script that timed out counts its request
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "test/faults/faults.hpp"
#include "test/support/test_redis.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

constexpr char kInternal[] = R"({"code":500,"message":"内部服务器错误"})";

std::string RedisSection(int port, int pool_size) {
  return "  host: 127.0.0.1\n  port: " + std::to_string(port) +
         "\n  password: \"\"\n  db: 0\n  poolSize: " + std::to_string(pool_size) + "\n";
}

std::string Limit(int requests) {
  return "  enabled: true\n  requests: " + std::to_string(requests) + "\n  window: 600\n";
}

TEST(RedisUnreachable, RequestsAfterTheFirstWaveFailAtOnceAndServiceReturns) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::RaiseDescriptorLimit();
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  orvex::resp::testing::BlackHole hole(redis.Port());
  t::TestDatabase db("f_unreach");
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(
      server.Start(t::ServerProcess::ConfigYaml(
                       port, db.Name(), 0, {{"redis", RedisSection(hole.Port(), 4)}, {"rateLimit", Limit(1000000)}}),
                   {"-env", "dev"}, {}, port))
      << server.Stderr();
  // Every I/O thread's limiter connection is up.
  f::Swarm warm;
  ASSERT_EQ(warm.Open(port, 64), 64);
  ASSERT_EQ(warm.RoundTrip(f::kHealthRequest, 200, 10s), 64);
  warm.CloseAll();

  hole.SetDark(true);
  // The first wave waits for one connect limit (5 s) where it waited for four: its requests'
  // failed dials open the breaker, and their retries fail at once.
  f::Swarm first;
  ASSERT_EQ(first.Open(port, 32), 32);
  EXPECT_EQ(first.RoundTrip(f::kHealthRequest, 500, 12s), 32);
  first.CloseAll();

  // Later requests fail at once, whichever I/O thread takes them (a dial would take 5 s).
  f::Swarm later;
  ASSERT_EQ(later.Open(port, 32), 32);
  EXPECT_EQ(later.RoundTrip(f::kHealthRequest, 500, 1s), 32);
  later.CloseAll();
  for (int i = 0; i < 4; ++i) {
    auto r = f::TimedHttp(port, "GET", "/health");
    EXPECT_EQ(r.r.status, 500);
    EXPECT_EQ(r.r.body, kInternal);
    EXPECT_LT(r.took, 1s);
  }

  // The probe once a second finds Redis again; each thread then dials its own connection.
  hole.SetDark(false);
  EXPECT_TRUE(f::Eventually(3s, [&] { return t::Http(port, "GET", "/health").status == 200; }));
  f::Swarm after;
  ASSERT_EQ(after.Open(port, 32), 32);
  EXPECT_EQ(after.RoundTrip(f::kHealthRequest, 200, 5s), 32);
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

// Redis stopped (SIGSTOP) after the limiter's script went out: the reply times out (3 s), the
// request answers 500, and the script is not sent again. Redis runs what it received once it
// goes on, so a resent script would count the one request up to four times.
TEST(RedisStalled, AScriptThatTimedOutCountsTheRequestOnce) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("f_stall");
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(
      t::ServerProcess::ConfigYaml(port, db.Name(), 0, {{"redis", redis.RedisYaml(0)}, {"rateLimit", Limit(100)}}),
      {"-env", "dev"}, {}, port))
      << server.Stderr();
  auto count = [&] {
    std::string v = redis.Cli("GET rate_limit:127.0.0.1");
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  };
  ASSERT_EQ(t::Http(port, "GET", "/health").status, 200);
  ASSERT_EQ(t::Http(port, "GET", "/health").Header("X-Ratelimit-Remaining"), "98");

  redis.Freeze(true);
  auto stalled = f::TimedHttp(port, "GET", "/health");
  redis.Freeze(false);
  EXPECT_EQ(stalled.r.status, 500);
  EXPECT_EQ(stalled.r.body, kInternal);
  EXPECT_LT(stalled.took, 9s);  // one read limit, not four

  std::this_thread::sleep_for(300ms);  // what Redis received while stopped has run by now
  EXPECT_EQ(count(), "3");
  auto next = t::Http(port, "GET", "/health");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.Header("X-Ratelimit-Remaining"), "96");
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

}  // namespace

namespace {

constexpr char kFailedLine[] = "rate limiter: Redis failed, requests answer 500: ";
constexpr char kWorksLine[] = "rate limiter: Redis answers again, requests are limited as before";

// Redis stopped under load: the application log names the Redis error, however many requests
// fail at most once a second for each distinct text, and says once when the limiter works again.
TEST(RedisDown, TheApplicationLogSaysWhyOnceASecondAndWhenItWorksAgain) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::PrivateRedis redis;
  ASSERT_TRUE(redis.Ok());
  t::TestDatabase db("f_rlog");
  int port = t::FreePort();
  t::ServerProcess server;
  ASSERT_TRUE(server.Start(t::ServerProcess::ConfigYaml(port, db.Name(), 0,
                                                        {{"redis", redis.RedisYaml(0)},
                                                         {"rateLimit", Limit(1000000)},
                                                         {"log", "  level: warn\n  format: text\n  output: stdout\n"}}),
                           {"-env", "dev"}, {}, port))
      << server.Stderr();
  ASSERT_EQ(t::Http(port, "GET", "/health").status, 200);
  auto lines = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : t::Messages(server.Stderr()))
      if (m.starts_with(prefix)) out.push_back(m);
    return out;
  };
  EXPECT_TRUE(lines("rate limiter: ").empty()) << server.Stderr();

  redis.Stop();
  const auto from = f::Clock::now();
  f::Swarm burst;
  ASSERT_EQ(burst.Open(port, 64), 64);
  EXPECT_EQ(burst.RoundTrip(f::kHealthRequest, 500, 10s), 64);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t::Http(port, "GET", "/health").body, kInternal);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(f::Clock::now() - from).count();

  std::vector<std::string> failed;
  ASSERT_TRUE(f::Eventually(2s, [&] { return !(failed = lines(kFailedLine)).empty(); })) << server.Stderr();
  std::map<std::string, int> per_text;
  for (const auto& l : failed) {
    EXPECT_NE(l.find("redis: "), std::string::npos) << "no Redis error named: " << l;
    ++per_text[l];
  }
  for (const auto& [text, n] : per_text) EXPECT_LE(n, 1 + seconds) << text << "\n" << server.Stderr();
  EXPECT_TRUE(lines(kWorksLine).empty());

  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(f::Eventually(5s, [&] { return t::Http(port, "GET", "/health").status == 200; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t::Http(port, "GET", "/health").status, 200);
  auto all = t::Messages(server.Stderr());
  auto works = std::find(all.begin(), all.end(), kWorksLine);
  ASSERT_NE(works, all.end()) << server.Stderr();
  EXPECT_EQ(std::count(all.begin(), all.end(), kWorksLine), 1) << server.Stderr();
  EXPECT_TRUE(std::none_of(works, all.end(), [](const std::string& m) { return m.starts_with(kFailedLine); }))
      << "the line that ends the outage comes last\n"
      << server.Stderr();
}

}  // namespace
