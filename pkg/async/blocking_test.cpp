#include "pkg/async/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/async/testing.hpp"
#include "test/support/gate.hpp"

namespace orvex::async {
namespace {

using namespace std::chrono_literals;

using orvex::testing::Gate;

using PoolRun = Task<void> (*)(std::function<void()>);

TEST(RunBlockingTest, RunsOffTheCallingThreadAndRethrowsThere) {
  auto caller = std::this_thread::get_id();
  std::thread::id worker, resumed;
  std::string caught;
  RunTask([&]() -> Task<void> {
    co_await RunBlocking([&] { worker = std::this_thread::get_id(); });
    resumed = std::this_thread::get_id();
    try {
      co_await RunBlocking([] { throw std::runtime_error("statement failed"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  EXPECT_EQ(caught, "statement failed");
}

// Every thread of one pool held (and more jobs queued behind them) does not delay a job on the
// other: logins never wait for statements, nor statements for logins.
TEST(RunHashingTest, NeitherPoolWaitsForTheOther) {
  const size_t held = 4 * std::max(1u, std::thread::hardware_concurrency()) + 32;  // beyond either pool's size
  for (auto [busy, other] : {std::pair<PoolRun, PoolRun>{RunBlocking, RunHashing}, {RunHashing, RunBlocking}}) {
    Gate gate;
    std::atomic<bool> posted{false};
    std::thread loaded([&] {
      RunTask([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (size_t i = 0; i < held; ++i) boost::asio::co_spawn(ex, busy([&] { gate.Pass(); }), boost::asio::detached);
        // Started after the others, so once it has run every job above is with its pool.
        boost::asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              posted = true;
              co_return;
            },
            boost::asio::detached);
        co_return;
      });
    });
    while (!posted || !gate.Entered()) std::this_thread::sleep_for(1ms);
    auto done = std::async(std::launch::async, [&] { RunTask([&]() -> Task<void> { co_await other([] {}); }); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    gate.Open();
    loaded.join();
  }
}

// Last in the file: stopping is for the whole process. Once stopped, both pools wait for the
// jobs that run and start no other: shutdown relies on that before it destroys what they use.
TEST(StopBlockingTest, WaitsForTheRunningJobsOfBothPoolsAndStartsNoOther) {
  Gate statement, hash;
  std::thread running([&] {
    RunTask([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, RunBlocking([&] { statement.Pass(); }), boost::asio::detached);
      co_await RunHashing([&] { hash.Pass(); });
    });
  });
  while (!statement.Entered() || !hash.Entered()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(StopBlocking(50ms));
  statement.Open();
  EXPECT_FALSE(StopBlocking(50ms));
  hash.Open();
  EXPECT_TRUE(StopBlocking(10s));
  running.join();

  // Their requests are abandoned: the threads wait for an answer that never comes.
  std::atomic<int> ran{0};
  for (PoolRun run : {RunBlocking, RunHashing})
    std::thread([&ran, run] { RunTask([&ran, run]() -> Task<void> { co_await run([&ran] { ++ran; }); }); }).detach();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(StopBlocking(0ms));
}

}  // namespace
}  // namespace orvex::async
