#pragma once
// Test-only: holds blocking jobs until the test lets them go.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orvex::testing {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Called by a job: counts it as entered, then waits for Open.
  void Pass() {
    ++entered_;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  int Entered() const { return entered_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> entered_{0};
};

}  // namespace orvex::testing
