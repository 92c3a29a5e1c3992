#pragma once
// Test-only: a raw loopback client for the server's socket-level tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::web::testing {

// A raw client connection to a test server: what the server sends is checked byte for byte.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }
  // All bytes until EOF or 1 s of silence.
  std::string ReadAll() {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      out.append(tmp, size_t(n));
    }
    return out;
  }
  // Reads one answer: header block plus Content-Length bytes of body (none when no_body).
  std::string ReadAnswer(bool no_body = false) {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) return std::exchange(buf_, "");
    size_t head_end = buf_.find("\r\n\r\n") + 4;
    size_t len = 0;
    auto cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) len = std::stoul(buf_.substr(cl + 16));
    if (no_body) len = 0;
    while (buf_.size() < head_end + len)
      if (!Fill()) break;
    std::string answer = buf_.substr(0, head_end + len);
    buf_.erase(0, answer.size());
    return answer;
  }
  // True when the server closed the connection (EOF) within a few seconds and sent nothing more.
  bool ClosedByServer() {
    while (Fill()) {
    }
    return eof_ && buf_.empty();
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace orvex::web::testing
