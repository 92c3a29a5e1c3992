#pragma once
// The HTTP/1.1 server under Router::Run, exposed so tests can bind a free port and stop it.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
};

class Server {
 public:
  // Binds and listens on addr ("host:port"; ":port" is every interface; an empty port lets the
  // system choose). Errors read like "listen tcp :8080: bind: address already in use".
  static errors::Result<std::unique_ptr<Server>> Listen(const Router& r, const std::string& addr,
                                                        ServerLimits limits = {});
  ~Server();
  uint16_t Port() const;
  // Serves on `threads` I/O threads (0: one per core), the caller's among them, until Stop().
  void Serve(unsigned threads = 0);
  // Makes Serve return; open connections are dropped.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::web
