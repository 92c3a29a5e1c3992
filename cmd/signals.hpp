#pragma once
// SIGINT and SIGTERM for the process entry.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvex::entry {

// Made first in main, before any other thread: from then on every thread inherits the two
// signals blocked, and one watcher thread alone takes them. Until Subscribe() a signal gets its
// default action (the process ends at once, whatever start-up is waiting for); afterwards it goes
// into a queue that holds one, and a signal that finds the queue full is dropped.
class ShutdownSignals {
 public:
  ShutdownSignals();
  // Ends and joins the watcher.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  void Subscribe();
  // Blocks until a signal is queued, and takes it.
  void Wait();
  // Blocks until a signal is queued (taken: true), `done()` holds or the deadline passes.
  // `done` is checked at the start and after each Poke().
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  // Wakes WaitUntil to check its `done` again; any thread.
  void Poke();

 private:
  void Watch();

  sigset_t set_;
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;  // guarded by mu_
  std::thread watcher_;
};

}  // namespace orvex::entry
