#pragma once
// Test support: a private redis-server on a loopback port, so a test may stop and restart it,
// and a port in front of a server that can leave connection attempts unanswered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test/support/net.hpp"

namespace orvex::resp::testing {

using namespace std::chrono_literals;

using orvex::testing::FreePort;

// Stopped by PID on destruction.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::vector<std::string> extra = {}, int port = 0)
      : port_(port ? port : FreePort()), extra_(std::move(extra)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvex_resp_" + std::to_string(::getpid()) + "_" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    Start();
  }
  ~PrivateRedis() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static bool Available() { return ::access("/usr/bin/redis-server", X_OK) == 0; }

  void Start() {
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--dir",
                                     dir_.string(),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--logfile",
                                     (dir_ / "redis.log").string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/redis-server", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {  // ready when the port accepts
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a frozen server would not see the SIGTERM
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // SIGSTOP / SIGCONT: a server that holds its connections but answers nothing.
  void Freeze(bool on) {
    if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::filesystem::path Dir() const { return dir_; }

 private:
  int port_;
  std::vector<std::string> extra_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// A loopback port that forwards to a server and can go dark like a host that is down or drops
// packets: connection attempts then get no answer at all, so a dial waits for its own limit.
// Dark, its accept queue is held full (backlog 0 and one connection never accepted), and the
// kernel drops every further SYN; this needs no privileges. Going dark also closes the
// connections it carries.
class BlackHole {
 public:
  explicit BlackHole(int upstream_port) : upstream_(upstream_port) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(0);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~BlackHole() {
    stop_ = true;
    thread_.join();
    for (auto [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    if (plug_ >= 0) ::close(plug_);
    ::close(lfd_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns once the switch is done.
  void SetDark(bool dark) {
    want_dark_ = dark;
    while (dark_ != dark) std::this_thread::sleep_for(1ms);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void Loop() {
    while (!stop_) {
      if (want_dark_ != dark_) {
        if (want_dark_)
          GoDark();
        else
          GoLight();
        dark_ = want_dark_.load();
      }
      const size_t n = pairs_.size();
      std::vector<pollfd> p;
      for (auto [a, b] : pairs_) {
        p.push_back({a, POLLIN, 0});
        p.push_back({b, POLLIN, 0});
      }
      if (!dark_) p.push_back({lfd_, POLLIN, 0});
      if (::poll(p.data(), p.size(), 10) <= 0) continue;
      std::vector<bool> dead(n, false);
      for (size_t i = 0; i < n; ++i) {
        if (p[2 * i].revents && !Forward(pairs_[i].first, pairs_[i].second)) dead[i] = true;
        if (p[2 * i + 1].revents && !Forward(pairs_[i].second, pairs_[i].first)) dead[i] = true;
      }
      for (size_t i = n; i-- > 0;)
        if (dead[i]) {
          ::close(pairs_[i].first);
          ::close(pairs_[i].second);
          pairs_.erase(pairs_.begin() + long(i));
        }
      if (!dark_ && p.back().revents) AcceptAll();
    }
  }

  // False when the connection ended.
  static bool Forward(int from, int to) {
    char buf[65536];
    ssize_t got = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    for (ssize_t off = 0; off < got;) {
      ssize_t sent = ::send(to, buf + off, size_t(got - off), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      off += sent;
    }
    return true;
  }

  void AcceptAll() {
    for (;;) {
      int c = ::accept4(lfd_, nullptr, nullptr, 0);
      if (c < 0) return;
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = Loopback(upstream_);
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(u);
        ::close(c);
        continue;
      }
      pairs_.emplace_back(c, u);
    }
  }

  void GoDark() {
    ::listen(lfd_, 0);
    for (int c; (c = ::accept4(lfd_, nullptr, nullptr, 0)) >= 0;) ::close(c);
    // The one connection the queue then holds; never accepted while dark.
    plug_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(port_);
    ::connect(plug_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{plug_, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    for (auto [c, u] : pairs_) {
      ::close(c);
      ::close(u);
    }
    pairs_.clear();
  }

  void GoLight() {
    ::close(plug_);  // its queued peer is accepted below like any other and ends at once
    plug_ = -1;
    ::listen(lfd_, 128);
  }

  int upstream_;
  int lfd_ = -1;
  int port_ = 0;
  int plug_ = -1;
  std::vector<std::pair<int, int>> pairs_;  // accepted, upstream; only the thread touches them
  std::atomic<bool> want_dark_{false};
  std::atomic<bool> dark_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvex::resp::testing
