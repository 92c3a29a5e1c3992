#include "pkg/async/coalesce.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <climits>
#include <exception>
#include <memory>
#include <stdexcept>

namespace orvex::async {
namespace {

namespace asio = boost::asio;

constexpr int kPending = INT_MIN;

// Calls held in flight until the test answers them, in order: call k answers its n requests
// k * 1000 + 0 .. n - 1, or throws when told to.
struct Calls {
  explicit Calls(asio::io_context& ctx) : gate(ctx, asio::steady_timer::time_point::max()) {}

  Task<std::vector<int>> Call(size_t n) {
    const int k = int(sizes.size());
    sizes.push_back(n);
    while (answered <= k) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    if (throws) throw std::runtime_error("lost");
    std::vector<int> out;
    for (size_t i = 0; i < n; ++i) out.push_back(k * 1000 + int(i));
    co_return out;
  }
  void Answer() {
    ++answered;
    gate.cancel();
  }

  std::vector<size_t> sizes;  // each call's n
  int answered = 0;
  bool throws = false;
  asio::steady_timer gate;
};

// One request's outcome: its part, or that the exception reached it; alive while its frame is.
struct Outcome {
  int part = kPending;
  bool threw = false;
  bool done = false;
};

// Starts a request of queue `name` that coalesces its calls through `calls`.
void Spawn(asio::io_context& ctx, Calls& calls, std::string name, Outcome& out, int& alive) {
  asio::co_spawn(
      ctx,
      [&calls, name = std::move(name), &out, &alive]() -> Task<void> {
        ++alive;
        struct Leave {
          int& alive;
          ~Leave() { --alive; }
        } leave{alive};
        out.part = co_await Coalesced<int>(
            name, 0, [&calls](const std::vector<int>& items) { return calls.Call(items.size()); },
            [](std::vector<int> v, const std::vector<int>& items) {
              EXPECT_EQ(v.size(), items.size());
              return v;
            },
            [] { return -1; });
      },
      [&out](std::exception_ptr e) {
        out.threw = e != nullptr;
        out.done = true;
      });
}

// Runs what is ready (a context that ran out of work stays stopped until restarted).
void RunReady(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

class Coalesce : public ::testing::Test {
 protected:
  // Starts a request of queue `name` and runs what is ready.
  Outcome& Request(std::string name = "a") {
    Outcome& out = outcomes_.emplace_back(std::make_unique<Outcome>()).operator*();
    Spawn(ctx_, *calls_, std::move(name), out, alive_);
    RunReady(ctx_);
    return out;
  }

  void Answer() {
    calls_->Answer();
    RunReady(ctx_);
  }

  size_t Queues() { return asio::use_service<coalesce::Queues<int, int>>(ctx_).Size(); }

  asio::io_context ctx_;
  std::unique_ptr<Calls> calls_ = std::make_unique<Calls>(ctx_);  // destroyed before the context
  std::vector<std::unique_ptr<Outcome>> outcomes_;
  int alive_ = 0;
};

TEST_F(Coalesce, RequestsQueueBehindACallInFlightAndGoOutAsOne) {
  Outcome& first = Request();
  EXPECT_EQ(calls_->sizes, std::vector<size_t>{1});  // a lone request goes out at once
  Outcome& b = Request();
  Outcome& c = Request();
  Outcome& d = Request();
  Outcome& other = Request("b");  // another queue is not held up
  EXPECT_EQ(calls_->sizes, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(b.part, kPending);

  Answer();  // the first call: then one call for the three queued, the first of them sending it
  EXPECT_EQ(first.part, 0);
  EXPECT_EQ(calls_->sizes, (std::vector<size_t>{1, 1, 3}));
  Answer();  // queue b's call
  EXPECT_EQ(other.part, 1000);
  Answer();
  EXPECT_EQ(b.part, 2000);  // in the order they came
  EXPECT_EQ(c.part, 2001);
  EXPECT_EQ(d.part, 2002);
  EXPECT_EQ(Queues(), 0u);  // forgotten once idle

  Outcome& later = Request();
  EXPECT_EQ(calls_->sizes.size(), 4u);
  Answer();
  EXPECT_EQ(later.part, 3000);
  for (const auto& o : outcomes_) EXPECT_TRUE(o->done && !o->threw);
}

TEST_F(Coalesce, ACallCountsAtMostTheBatchCap) {
  Request();
  for (int i = 0; i < 300; ++i) Request();
  for (int i = 0; i < 3; ++i) Answer();
  EXPECT_EQ(calls_->sizes, (std::vector<size_t>{1, kMaxBatch, 300 - kMaxBatch}));
  // Each its own part, in the order they came.
  for (size_t i = 1; i < outcomes_.size(); ++i) {
    EXPECT_TRUE(outcomes_[i]->done);
    EXPECT_LT(outcomes_[i - 1]->part, outcomes_[i]->part);
  }
  EXPECT_EQ(Queues(), 0u);
}

// The sender gets the exception, those it sent for get failed(), and the queue is free again.
TEST_F(Coalesce, ACallThatThrowsFailsItsBatchAndFreesTheQueue) {
  Request();
  Outcome& sender = Request();
  Outcome& batched = Request();
  Outcome& also = Request();
  Answer();
  ASSERT_EQ(calls_->sizes, (std::vector<size_t>{1, 3}));
  calls_->throws = true;
  Answer();
  EXPECT_TRUE(sender.done && sender.threw);
  EXPECT_EQ(batched.part, -1);
  EXPECT_EQ(also.part, -1);
  EXPECT_FALSE(batched.threw || also.threw);
  EXPECT_EQ(Queues(), 0u);

  calls_->throws = false;
  Outcome& next = Request();
  EXPECT_EQ(calls_->sizes.size(), 3u);
  Answer();
  EXPECT_EQ(next.part, 2000);
}

// A context destroyed at any point with requests in flight and queued (the next sender chosen
// but not yet run, among others) destroys every frame and leaves nothing behind.
TEST(CoalesceShutdown, ContextDestroyedAtAnyStepDestroysEveryRequest) {
  for (int steps = 0; steps < 40; ++steps) {
    SCOPED_TRACE(steps);
    int alive = 0;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    {
      asio::io_context ctx;
      auto calls = std::make_unique<Calls>(ctx);
      for (int i = 0; i < 6; ++i) {
        Spawn(ctx, *calls, "a", *outcomes.emplace_back(std::make_unique<Outcome>()), alive);
        RunReady(ctx);
      }
      calls->Answer();
      ctx.restart();
      for (int i = 0; i < steps && ctx.poll_one() > 0; ++i) {
        if (i == steps / 2) calls->Answer();
      }
      calls.reset();
    }
    EXPECT_EQ(alive, 0);
  }
}

}  // namespace
}  // namespace orvex::async
