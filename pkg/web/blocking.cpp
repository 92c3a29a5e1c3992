// The blocking thread pool: SQL and bcrypt run here, never on the I/O threads.
#include "pkg/web/blocking.hpp"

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

#include "pkg/web/context.hpp"

namespace orvex::web {

namespace asio = boost::asio;

namespace {

// Enough threads that a burst of slow statements or hashes does not queue behind each other.
size_t BlockingThreads() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(16, 4 * cores);
}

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

  bool Close(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    closed_ = true;
    while (!queue_.empty()) {
      abandoned_.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return done_.wait_for(lk, limit, [&] { return running_ == 0; });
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
  bool closed_ = false;
  std::condition_variable done_;
  // Jobs that will never run; kept, not destroyed, because each holds the suspended request
  // that awaits it, and that request belongs to a server that may be gone.
  std::vector<Job> abandoned_;
};

Pool& BlockingPool() {
  // Never destroyed: joining at exit would wait for statements still running.
  static auto* pool = new Pool(BlockingThreads());
  return *pool;
}

}  // namespace

bool StopBlocking(std::chrono::milliseconds limit) { return BlockingPool().Close(limit); }

Task<void> RunBlocking(std::function<void()> fn) {
  // The completion is posted back to the caller's executor; an exception comes along.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&fn](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        BlockingPool().Post([&fn, h = std::move(handler), work = std::move(work)]() mutable {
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

}  // namespace orvex::web
