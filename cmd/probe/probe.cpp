// orvex-probe [HOST:PORT] [PATH]: asks the operations listener for PATH (default /livez) and
// exits 0 when it answers 200, 1 otherwise (refused, no answer within 2 s, another status).
// Without HOST:PORT it reads ORVEX_ADMIN_ADDR as the server does (default 127.0.0.1:9464),
// an unspecified host (0.0.0.0, [::] or none) being this machine. It needs nothing but the C
// library, so it serves as the container image's health check where there is no shell.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kLimitMs = 2000;  // connect, send and read all together
constexpr std::string_view kDefaultAddr = "127.0.0.1:9464";

using Clock = std::chrono::steady_clock;

int Fail(const std::string& why) {
  std::fprintf(stderr, "orvex-probe: %s\n", why.c_str());
  return 1;
}

// Milliseconds left before the deadline (0 once past it).
int Left(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? int(ms) : 0;
}

bool Wait(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, Left(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 || (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
    std::fprintf(stderr, "usage: orvex-probe [HOST:PORT] [PATH]\n");
    return 2;
  }
  std::string addr;
  if (argc > 1) {
    addr = argv[1];
  } else if (const char* env = std::getenv("ORVEX_ADMIN_ADDR"); env && *env) {
    addr = env;
  } else {
    addr = kDefaultAddr;
  }
  std::string path = argc > 2 ? argv[2] : "/livez";
  if (path.empty() || path[0] != '/' || path.find_first_of(" \r\n") != std::string::npos)
    return Fail("the path must start with / and hold no blanks: " + path);

  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return Fail("no port in " + addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Fail(addr + ": " + ::gai_strerror(rc));

  const auto deadline = Clock::now() + std::chrono::milliseconds(kLimitMs);
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0 && errno != EINPROGRESS) return Fail(addr + ": " + std::strerror(errno));
  if (rc != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (!Wait(fd, POLLOUT, deadline)) return Fail(addr + ": no connection within 2s");
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(addr + ": " + std::strerror(err));
  }

  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: orvex-probe\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    if (!Wait(fd, POLLOUT, deadline)) return Fail(addr + ": could not send within 2s");
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(addr + ": " + std::strerror(errno));
    if (n > 0) sent += size_t(n);
  }

  // Only the status line matters.
  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < 256) {
    if (!Wait(fd, POLLIN, deadline)) return Fail(addr + path + ": no answer within 2s");
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(addr + ": " + std::strerror(errno));
    }
    head.append(buf, size_t(n));
  }
  ::close(fd);
  std::string line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 OK"
  if (line.size() >= 12 && line.starts_with("HTTP/1.") && line.compare(8, 5, " 200 ") == 0) return 0;
  if (line.size() == 12 && line.starts_with("HTTP/1.") && line.compare(8, 4, " 200") == 0) return 0;
  return Fail(addr + path + ": " + (line.empty() ? std::string("no status line") : line));
}
