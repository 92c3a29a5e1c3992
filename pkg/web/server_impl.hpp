#pragma once
// The server's own state, shared by the listener side (server.cpp) and the connections
// (session.cpp); nothing outside the server includes this.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/web/server.hpp"

namespace orvex::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection while it is served; defined with the connections, which alone look inside.
struct Live;

// One I/O thread's context and the connections it serves.
struct Shard {
  // Declared before ctx so that it outlives it: destroying ctx destroys suspended sessions,
  // and each takes itself out of this set.
  std::unordered_set<Live*> live;  // touched only on ctx's thread
  asio::io_context ctx{1};
};

struct Server::Impl {
  const Router& router;
  ServerLimits limits;
  // One single-threaded context per I/O thread: a connection stays on one thread, so its
  // steps, timers and socket need no strand and the threads share no scheduler lock.
  // Guards workers, started, stopped, runner and on_idle.
  std::mutex mu;
  // Declared before `first` so that they outlive it: a pending accept in first holds a socket
  // that belongs to one of them, and destroying first's context destroys that socket.
  std::vector<std::unique_ptr<Shard>> workers;  // besides first
  // The acceptor's shard; it also runs sessions, as the first of the I/O contexts.
  Shard first;
  tcp::acceptor acceptor{first.ctx};
  asio::steady_timer* accept_backoff = nullptr;  // Accept's, while it runs; on first's thread
  bool started = false;
  bool stopped = false;
  std::thread runner;  // Start's
  size_t next_worker = 0;

  // ListenAlso's: on first's context, so declared after it (destroyed before it).
  tcp::acceptor also_acceptor{first.ctx};
  Step also_handler;

  // The drain: once it begins, no connection is kept alive.
  std::atomic<bool> draining{false};
  std::atomic<bool> accept_ended{false};
  std::atomic<size_t> sessions{0};
  std::atomic<bool> idle_told{false};
  std::function<void()> on_idle;

  OwnAnswerHook own_answer;  // set before serving
  // Open connections per peer address, with limits.conns_per_client; on first's thread.
  std::unordered_map<std::string, size_t> per_client;
  std::atomic<size_t> refused{0};

  Impl(const Router& r, ServerLimits l) : router(r), limits(l) {}

  Shard& NextShard() {
    size_t n = workers.size() + 1;
    size_t i = next_worker++ % n;
    return i == 0 ? first : *workers[i - 1];
  }

  // One connection's state and the steps of its requests.
  class Connection;

  asio::awaitable<void> Accept();
  asio::awaitable<void> AcceptAlso();
  // `also`: a connection of the second listener, answered by also_handler and left out of the
  // drain.
  asio::awaitable<void> Session(tcp::socket sock, Shard& shard, bool also);
  // `client`: the peer address counted in per_client, empty when none is.
  asio::awaitable<void> Serve(tcp::socket sock, Shard& shard, bool also, std::string client);
  // On first's thread: counts sock's peer in per_client and names it in `client`, or false when
  // the peer holds its limit already.
  bool Admit(const tcp::socket& sock, std::string& client);
  void Spawn(tcp::socket sock, Shard& target);
  // On shard's thread: closes the connections that wait for a next request and have none of it.
  void CloseIdle(Shard& shard);
  void MaybeIdle();
};

}  // namespace orvex::web
