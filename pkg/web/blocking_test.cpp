#include "pkg/web/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/web/testing.hpp"

namespace orvex::web {
namespace {

using namespace std::chrono_literals;

// Holds a blocking job until the test lets it go.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    entered_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool Entered() const { return entered_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<bool> entered_{false};
};

// Once stopped, the pool waits for the job that runs and starts no other: shutdown relies on
// both before it destroys what the jobs use.
TEST(StopBlockingTest, WaitsForTheRunningJobAndStartsNoOther) {
  Gate gate;
  std::thread running([&] { RunTask([&]() -> Task<void> { co_await RunBlocking([&] { gate.Pass(); }); }); });
  while (!gate.Entered()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(StopBlocking(50ms));
  gate.Open();
  EXPECT_TRUE(StopBlocking(10s));
  running.join();

  std::atomic<bool> ran{false};
  // Its request is abandoned: the thread waits for an answer that never comes.
  std::thread([&ran] { RunTask([&ran]() -> Task<void> { co_await RunBlocking([&ran] { ran = true; }); }); }).detach();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(StopBlocking(0ms));
}

}  // namespace
}  // namespace orvex::web
