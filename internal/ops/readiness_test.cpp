#include "internal/ops/readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace orvex::ops {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A probe whose answer and speed the test decides (a real server can't be made to answer
// exactly when a test wants); it counts how often it was started.
struct FakeProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> hang{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  Readiness::ProbeFn Fn() {
    return [this]() -> errors::Status {
      ++calls;
      if (hang) released.wait();
      if (fail) return errors::Fail("connection refused");
      return {};
    };
  }
};

const Readiness::Options kFast{200ms, 300ms};

TEST(Readiness, ReadyWhenEveryProbeAnswersAndNamesTheOneThatFails) {
  FakeProbe db, redis;
  Readiness r({{"database", db.Fn()}, {"redis", redis.Fn()}}, kFast);
  auto v = r.Check();
  EXPECT_TRUE(v.ready);
  using Results = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(v.results, (Results{{"database", "ok"}, {"redis", "ok"}}));

  redis.fail = true;
  std::this_thread::sleep_for(kFast.interval);
  v = r.Check();
  EXPECT_FALSE(v.ready);
  EXPECT_EQ(v.results, (Results{{"database", "ok"}, {"redis", "connection refused"}}));
}

// A database node's own probe is shown but decides nothing: the pool's ping passes while any node
// is usable, and fails only when none is.
TEST(Readiness, AnAdvisoryProbeIsNamedButLeavesTheVerdict) {
  FakeProbe pool, node;
  node.fail = true;
  Readiness r({{"database", pool.Fn()}, {"database node 10.0.3.2:3306", node.Fn(), true}}, kFast);
  auto v = r.Check();
  EXPECT_TRUE(v.ready);
  using Results = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(v.results, (Results{{"database", "ok"}, {"database node 10.0.3.2:3306", "connection refused"}}));
  pool.fail = true;
  std::this_thread::sleep_for(kFast.interval);
  EXPECT_FALSE(r.Check().ready);
}

// Within the interval the verdict is reused, and many callers at once cost one round.
TEST(Readiness, AtMostOneRoundPerInterval) {
  FakeProbe p;
  Readiness r({{"database", p.Fn()}}, kFast);
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) callers.emplace_back([&] { EXPECT_TRUE(r.Check().ready); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(p.calls, 1);
  EXPECT_TRUE(r.Check().ready);
  EXPECT_EQ(p.calls, 1);
  std::this_thread::sleep_for(kFast.interval + 50ms);
  EXPECT_TRUE(r.Check().ready);
  EXPECT_EQ(p.calls, 2);
}

// A probe that hangs fails the verdict after the time limit, the other probe still answers, and
// the hanging one is not started again until it has returned; nor does it hold up later rounds.
TEST(Readiness, AHangingProbeTimesOutAndIsNeverStacked) {
  const Readiness::Options opt{1000ms, 300ms};
  FakeProbe db, redis;
  db.hang = true;
  Readiness r({{"database", db.Fn()}, {"redis", redis.Fn()}}, opt);
  auto start = Clock::now();
  auto v = r.Check();
  auto took = Clock::now() - start;
  EXPECT_GE(took, opt.timeout);
  EXPECT_LT(took, 3 * opt.timeout);
  EXPECT_FALSE(v.ready);
  EXPECT_EQ(v.results[0].second, "no answer within 1s");
  EXPECT_EQ(v.results[1].second, "ok");

  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(opt.interval);
    start = Clock::now();
    v = r.Check();
    EXPECT_FALSE(v.ready);
    EXPECT_LT(Clock::now() - start, opt.timeout / 2);  // only the quick probe is waited for
  }
  EXPECT_EQ(db.calls, 1);
  EXPECT_EQ(redis.calls, 4);

  db.hang = false;
  db.release.set_value();
  std::this_thread::sleep_for(opt.interval);
  EXPECT_TRUE(r.Check().ready);
  EXPECT_EQ(db.calls, 2);
}

// Destroying the checker while a probe hangs returns within about the time limit.
TEST(Readiness, DestructionDoesNotWaitForAHangingProbe) {
  auto db = std::make_shared<FakeProbe>();
  db->hang = true;
  auto start = Clock::now();
  {
    Readiness r({{"database", [db] { return db->Fn()(); }}}, kFast);
    (void)r.Check();
  }
  EXPECT_LT(Clock::now() - start, 3 * kFast.timeout + 500ms);
  db->release.set_value();
}

}  // namespace
}  // namespace orvex::ops
