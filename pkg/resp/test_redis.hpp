/*
 * Starts a redis-server child process for a test, waits for it to accept connections, and
 * terminates and reaps it at the end. The port and working directory are chosen once, in the
 * constructor, so Stop followed by Start brings the server back at the same address. Start must
 * not be called while a server is running, as it would overwrite the pid that Stop needs.
 */
#pragma once
// Test support: a private redis-server on a loopback port, so a test may stop and restart it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // The process id and port in the name keep test processes running side by side out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvex_resp_" + std::to_string(::getpid()) + "_" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    Start();
  }
  ~PrivateRedis() {
    // The server keeps its log in dir_, so it must be gone before the directory is removed; the
    // error_code overload below reports failure without throwing from the destructor.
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
    // With 200 tries 20 ms apart, the wait is bounded at about 4 seconds.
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
    // Makes a second call do nothing, such as the destructor's after a test has already stopped
    // the server.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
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

}  // namespace orvex::resp::testing
