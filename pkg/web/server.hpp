#pragma once
// The HTTP/1.1 server: listening, I/O threads, connection handling and time limits, and the
// graceful drain that the process entry drives at shutdown.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/web/router.hpp"

namespace orvex::web {

// Bounds that keep one client from exhausting memory or descriptors.
struct ServerLimits {
  size_t body = 1 << 20;                                                 // larger bodies answer 413
  size_t header = 64 << 10;                                              // a larger header block answers 431
  std::chrono::milliseconds read_idle{std::chrono::seconds(60)};         // silence inside a request
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(120)};  // silence between requests
  std::chrono::milliseconds write{std::chrono::seconds(60)};             // one answer's write
  // From a request's first byte until it has arrived whole, however steadily it trickles.
  std::chrono::milliseconds request{std::chrono::seconds(120)};
  size_t chunk_line = 4 << 10;  // a longer chunk-size line with its extensions answers 400
  // Connections one peer address may hold on the router's listener; more are closed at accept.
  // 0: no limit.
  size_t conns_per_client = 0;
  // The answer to a body above `body`; the application gives its own.
  std::string too_large_type = "text/plain; charset=utf-8";
  std::string too_large_body = "request body too large";
};

// Told of every answer the server gives itself before the router is reached (a refused framing,
// a limit), on the connection's I/O thread. `c` holds what was read of the request (method
// "-" and path "-" when its request line was not read) and the answer; `took` runs from the
// request's first byte.
using OwnAnswerHook = std::function<void(const Context& c, std::chrono::nanoseconds took)>;

class Server {
 public:
  // Binds and listens on addr ("host:port"; ":port" is every interface; an empty port lets the
  // system choose). Errors read like "listen tcp :8080: bind: address already in use".
  static errors::Result<std::unique_ptr<Server>> Listen(const Router& r, const std::string& addr,
                                                        ServerLimits limits = {});
  // Stops and joins the I/O threads.
  ~Server();
  uint16_t Port() const;
  // A second listener on the same I/O threads whose requests go to `handler` instead of the
  // router, before Start or Serve (the operations listener). It stays open through a drain: its
  // connections neither hold the drain up nor are closed by it, and Stop ends them. Errors read
  // like Listen's.
  errors::Status ListenAlso(const std::string& addr, Step handler);
  // Before Start or Serve; only the router's listener reports.
  void SetOwnAnswerHook(OwnAnswerHook hook);
  // The second listener's port, 0 without one.
  uint16_t AlsoPort() const;
  // Connections of the router's listener open now.
  size_t OpenConnections() const;
  // Connections of the router's listener closed at accept for conns_per_client, since Listen.
  size_t RefusedConnections() const;
  // Serves on `threads` I/O threads (0: one per core), the caller's among them, until Stop().
  void Serve(unsigned threads = 0);
  // Serve on threads of the server's own; returns at once.
  void Start(unsigned threads = 0);
  // The graceful half of shutdown, after Start: the listener is closed before this returns,
  // idle keep-alive connections are closed, and every request in flight finishes with
  // "Connection: close". `on_idle` runs once, on some thread, when no connection is left.
  void Drain(std::function<void()> on_idle);
  // Makes Serve return and joins the threads Start made; open connections are dropped. Not
  // from an I/O thread.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::web
