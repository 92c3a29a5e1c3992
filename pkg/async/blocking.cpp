// The blocking thread pools: SQL on one, bcrypt on another, the operations checks on a third; never
// on the I/O threads.
#include "pkg/async/blocking.hpp"

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::async {

namespace asio = boost::asio;

namespace {

size_t Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Enough threads that a burst of slow statements does not queue behind each other: they mostly
// wait for the database, not for a core.
size_t BlockingThreads() { return std::max<size_t>(16, 4 * Cores()); }

// A scrape and a readiness round at once, with room for a probe that waits out its time limit.
constexpr size_t kMonitoringThreads = 4;

// A hash keeps its core busy the whole time: more threads than cores would only share them.
size_t HashingThreads() { return Cores(); }

// Each idle worker sleeps on its own condition variable and is handed its job directly: with
// one shared condition variable every hand-over contended for its internal lock across all the
// sleeping workers.
class Pool {
 public:
  using Job = std::move_only_function<void()>;

  explicit Pool(size_t n) : workers_(n) {
    for (auto& w : workers_) std::thread([this, &w] { Loop(w); }).detach();
  }

  void Post(Job job) {
    std::unique_lock lk(mu_);
    if (closed_) {
      abandoned_.push_back(std::move(job));
      return;
    }
    if (idle_.empty()) {
      queue_.push_back(std::move(job));
      return;
    }
    Worker* w = idle_.back();
    idle_.pop_back();
    ++running_;
    lk.unlock();
    {
      std::lock_guard wl(w->mu);
      w->job = std::move(job);
      w->has_job = true;
    }
    w->cv.notify_one();
  }

  // Starts no job from now on; the queued ones are abandoned.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    while (!queue_.empty()) {
      abandoned_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }

  uint64_t Started() const { return started_.load(std::memory_order_relaxed); }

  // True once no job runs, false if one still does at `deadline`.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return done_.wait_until(lk, deadline, [&] { return running_ == 0; });
  }

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    Job job;
    bool has_job = false;
  };

  void Loop(Worker& w) {
    bool ran = false;
    for (;;) {
      Job job;
      {
        std::lock_guard lk(mu_);
        if (ran && --running_ == 0 && closed_) done_.notify_all();
        if (!closed_ && !queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
          ++running_;
        } else {
          idle_.push_back(&w);
        }
      }
      if (!job) {
        std::unique_lock wl(w.mu);
        w.cv.wait(wl, [&] { return w.has_job; });
        job = std::move(w.job);
        w.has_job = false;
      }
      started_.fetch_add(1, std::memory_order_relaxed);
      job();
      // Destroyed before it stops counting: it holds work on the caller's context.
      job = nullptr;
      ran = true;
    }
  }

  std::vector<Worker> workers_;
  std::mutex mu_;
  std::deque<Job> queue_;
  std::vector<Worker*> idle_;
  size_t running_ = 0;  // jobs handed to a worker and not yet destroyed
  std::atomic<uint64_t> started_{0};
  bool closed_ = false;
  std::condition_variable done_;
  // Jobs that will never run; kept, not destroyed, because each holds the suspended request
  // that awaits it, and that request belongs to a server that may be gone.
  std::vector<Job> abandoned_;
};

// Never destroyed: joining at exit would wait for statements or hashes still running.
Pool& BlockingPool() {
  static auto* pool = new Pool(BlockingThreads());
  return *pool;
}

Pool& HashingPool() {
  static auto* pool = new Pool(HashingThreads());
  return *pool;
}

Pool& MonitoringPool() {
  static auto* pool = new Pool(kMonitoringThreads);
  return *pool;
}

// The completion is posted back to the caller's executor; an exception comes along. Not a
// coroutine itself (no frame of its own): fn lives in the awaiting caller's frame.
Task<void> Initiate(Pool& pool, std::function<void()>& fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&pool, &fn](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        pool.Post([&fn, h = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr failure;
          try {
            fn();
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(work, [h = std::move(h), failure]() mutable { std::move(h)(failure); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

bool StopBlocking(std::chrono::milliseconds limit) {
  // All stop starting jobs before any is waited for.
  auto deadline = std::chrono::steady_clock::now() + limit;
  BlockingPool().Close();
  HashingPool().Close();
  MonitoringPool().Close();
  bool idle = BlockingPool().WaitIdle(deadline);
  idle = HashingPool().WaitIdle(deadline) && idle;
  return MonitoringPool().WaitIdle(deadline) && idle;
}

Task<void> RunBlocking(std::function<void()> fn) { co_await Initiate(BlockingPool(), fn); }

Task<void> RunHashing(std::function<void()> fn) { co_await Initiate(HashingPool(), fn); }

uint64_t HashingJobsStarted() { return HashingPool().Started(); }
Task<void> RunMonitoring(std::function<void()> fn) { co_await Initiate(MonitoringPool(), fn); }

}  // namespace orvex::async
