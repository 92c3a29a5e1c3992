// Redis out of reach with connection attempts unanswered (a host down, packets dropped), and
// Redis stalled, under the running server: once the dial breaker is open requests fail at once,
// service returns soon after Redis answers again, and a script that timed out counts its request
// once.
#include <gtest/gtest.h>

#include "pkg/resp/test_redis.hpp"
#include "test/faults/faults.hpp"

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
