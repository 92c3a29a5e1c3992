#pragma once
// Internal to pkg/resp: the shared (pipelined) connections, one per calling context, and the
// context service that owns them.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pkg/metrics/metrics.hpp"
#include "pkg/resp/breaker.hpp"
#include "pkg/resp/conn.hpp"

namespace orvex::resp::detail {

class PipeService;

// What the shared connections need of their client; they keep it alive.
struct Shared {
  Shared(Options o, std::shared_ptr<TLSSetup> t) : opt(std::move(o)), tls(std::move(t)), breaker(opt.pool_size) {}
  Options opt;
  std::shared_ptr<TLSSetup> tls;  // null: plain
  Breaker breaker;
  std::atomic<bool> closed{false};
  // The contexts holding a connection of this client, for Close. Taken only when a context
  // first uses the client, when a context ends, at close, and when the breaker opens.
  std::mutex mu;
  std::vector<std::pair<PipeService*, asio::any_io_executor>> homes;
  std::function<void()> start_redial;  // set by the client; emptied by Close
  // Counted on the threads that run the commands, summed by Stats().
  metrics::Gauge pipes, pipes_connected;
  metrics::Counter pool_errors, pipe_errors;
  // Shared connections' batches: writes, the commands they carried, and reads that got bytes.
  metrics::Counter pipe_writes, pipe_commands, pipe_reads;

  void StartRedial() {
    std::lock_guard lock(mu);
    if (start_redial) start_redial();
  }
};

// One command waiting for its reply; lives in the waiting coroutine's frame.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
  asio::steady_timer done;  // cancelled once `out` is filled
  bool finished = false;
  bool maybe_run = false;  // its bytes went into a write
  Outcome out;
};

// One connection; replaced by a new one after any failure on it. Its writer and reader stay for
// its whole life and sleep on a timer when they have nothing to do.
struct Link {
  explicit Link(const asio::any_io_executor& ex)
      : conn(ex), writer_wake(ex, Clock::time_point::max()), reader_wake(ex, Clock::time_point::max()) {}
  Conn conn;
  bool ready = false;  // dialed and initialised
  bool broken = false;
  bool writer_asleep = false;
  bool reader_asleep = false;
  asio::steady_timer writer_wake;
  asio::steady_timer reader_wake;
};

// The commands of one context share one connection: each is appended to the write buffer, the
// writer sends whatever has gathered in one write, and the reader hands the replies out in order.
// Everything here runs on the context's one thread, so nothing is locked.
class Pipe {
 public:
  Pipe(std::shared_ptr<Shared> s, asio::any_io_executor ex);
  ~Pipe();
  asio::awaitable<errors::Result<Reply>> Run(std::vector<std::string> args, Retry retry, bool asking = false);
  void Close();

 private:
  asio::awaitable<errors::Result<Reply>> RunAttempts(std::vector<std::string> args, Retry retry, bool asking);

  const Options& opt() const { return shared_->opt; }

  asio::awaitable<Outcome> Attempt(const std::string& bytes, bool asking);
  static void Finish(Pending* p, Outcome o);
  void FailAll(const Outcome& o);

  // Drops the connection; every command written or waiting to be written on it fails with o
  // (the first one alone after a protocol error: the others are sent again).
  void Break(const std::shared_ptr<Link>& l, const Outcome& o);

  static asio::awaitable<void> Sleep(asio::steady_timer& t, bool& asleep);
  asio::awaitable<void> Writer(std::shared_ptr<Link> l);

  // Reads in large chunks and hands out every complete reply in one go. As for one command alone,
  // the read time limit runs from when a reply is first waited for until it is complete.
  asio::awaitable<void> Reader(std::shared_ptr<Link> l);

  std::shared_ptr<Shared> shared_;
  asio::any_io_executor ex_;
  std::mt19937_64 rng_;
  std::shared_ptr<Link> link_;
  std::string wbuf_;             // commands of queued_, not yet written
  std::deque<Pending*> queued_;  // in wbuf_
  std::deque<Pending*> sent_;    // written, replies outstanding, in order
};

// Owns a context's shared connections; ends with the context.
class PipeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PipeService(asio::execution_context& ctx) : service(ctx) {}

  Pipe& For(const std::shared_ptr<Shared>& s, const asio::any_io_executor& ex);
  void CloseFor(Shared* s);

 private:
  void shutdown() override;

  // Each pipe keeps its Shared alive, so a key is never reused while listed.
  std::vector<std::pair<Shared*, std::unique_ptr<Pipe>>> pipes_;
};

}  // namespace orvex::resp::detail
