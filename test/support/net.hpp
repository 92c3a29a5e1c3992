#pragma once
// Loopback helpers shared by the tests that start servers or need a port nobody listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace orvex::testing {

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A TCP port on 127.0.0.1, below the ephemeral range, that nothing was bound to a moment ago.
// Ports from the kernel (bind to 0) come from the ephemeral range (32768-60999), where every
// outgoing connection also takes its local port: a server started there later can find its
// port taken by a client. So pick at random from [lo, hi) and keep the first that binds.
inline int FreePort(int lo = 12000, int hi = 32768) {
  static std::atomic<uint64_t> seq{0};
  std::minstd_rand rnd(uint32_t(::getpid() * 2654435761u + seq.fetch_add(1) * 40503u +
                                uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = lo + int(rnd() % uint32_t(hi - lo));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok && !CanConnect(port)) return port;
  }
  return 0;
}

}  // namespace orvex::testing
