#pragma once
// Internal to pkg/resp: the pooled connections of one client and the thread they run on, which
// is what a Client holds.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/resp/client.hpp"
#include "pkg/resp/conn.hpp"
#include "pkg/resp/pipe.hpp"

namespace orvex::resp {

namespace detail {

// The pool's slots, its idle and busy connections, the idle clean-up and the breaker's redials;
// the state shared with the pipes lives in `shared`.
struct Pool {
  Pool(Options o, std::shared_ptr<TLSSetup> tls);

  Options opt;
  std::shared_ptr<Shared> shared;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  std::atomic<bool> closed{false};

  // Everything below is touched only on the client's thread.
  struct Waiter {
    explicit Waiter(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  int64_t turns = 0;                        // connections checked out or being dialed
  std::vector<std::unique_ptr<Conn>> idle;  // back = most recently returned
  std::unordered_set<Conn*> busy;
  std::deque<Waiter*> waiters;
  std::unordered_set<Conn*> probes;  // redials in progress
  int64_t dials = 0;
  asio::steady_timer cleanup_timer;
  asio::steady_timer redial_timer;
  std::mt19937_64 rng;

  void Start();

  // ---- slots

  asio::awaitable<Kind> AcquireTurn();
  void ReleaseTurn();

  // ---- connections

  void Discard(std::unique_ptr<Conn> c);
  asio::awaitable<std::pair<Kind, std::unique_ptr<Conn>>> Get(errors::Error& err);
  void Put(std::unique_ptr<Conn> c, bool drop);
  asio::awaitable<Outcome> Attempt(const std::string& bytes, bool asking);
  asio::awaitable<errors::Result<Reply>> Run(std::vector<std::string> args, Retry retry, bool asking = false);
  asio::awaitable<errors::Result<Reply>> RunAttempts(std::vector<std::string> args, Retry retry, bool asking);
  asio::awaitable<void> CleanupLoop();

  // One probe a second while the breaker is open. A probe does not wait for the one before:
  // where connection attempts go unanswered each takes the whole dial limit, and a server that
  // answers again is still found within about a second.
  asio::awaitable<void> RedialLoop();

  // Only proves the server is reachable; commands dial their own connections.
  asio::awaitable<void> Probe();
  void CloseAll();
};

}  // namespace detail

struct Client::Impl : detail::Pool {
  using Pool::Pool;
};

}  // namespace orvex::resp
