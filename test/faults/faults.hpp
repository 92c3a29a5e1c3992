#pragma once
// Shared pieces of the fault tests: timed requests, background load that records every answer,
// and matchers for the error envelopes a failing request may carry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/support/e2e.hpp"

namespace orvex::faults {

namespace t = orvex::testing;
using namespace std::chrono_literals;
using orvex::testing::Field;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A number from the environment (bench/faults scales the suite's scenarios up), or `def`.
inline long EnvLong(const char* name, long def) {
  std::string v = t::Env(name);
  return v.empty() ? def : std::atol(v.c_str());
}

struct Timed {
  t::HttpResponse r;
  std::chrono::milliseconds took{0};
};

inline Timed TimedHttp(int port, const std::string& method, const std::string& target, const Headers& h = {},
                       const std::string& body = "") {
  auto start = Clock::now();
  Timed out;
  out.r = t::Http(port, method, target, h, body);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

inline Headers Json(const std::string& token = "") {
  Headers h = {{"Content-Type", "application/json"}};
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return h;
}

// {"code":N,"message":"<prefix>…"} with a non-empty cause after the prefix.
inline bool WrappedEnvelope(const std::string& body, int code, const std::string& prefix) {
  static const std::string text = R"((?:[^"\\]|\\.)+)";
  return std::regex_match(
      body, std::regex(R"(^\{"code":)" + std::to_string(code) + R"(,"message":")" + prefix + ": " + text + R"("\}$)"));
}

// One answer seen by the background load.
struct Outcome {
  std::string what;
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};

// Threads that repeat `step` until Stop(); every answer is kept for the checks at the end.
class Load {
 public:
  using Step = std::function<Outcome(int thread, long round)>;
  Load(int threads, Step step) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, i, step] {
        for (long round = 0; !stop_; ++round) {
          Outcome o = step(i, round);
          std::lock_guard lock(mu_);
          outcomes_.push_back(std::move(o));
        }
      });
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& th : threads_)
      if (th.joinable()) th.join();
  }
  // Valid after Stop().
  const std::vector<Outcome>& Outcomes() const { return outcomes_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

inline Outcome Record(const std::string& what, const Timed& t) { return {what, t.r.status, t.r.body, t.took}; }

// Polls `ok` every 50 ms until it holds or `limit` passes.
inline bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// Raw connections, for clients that misbehave.
inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// One complete answer in `in` (headers and a Content-Length body), or nullopt.
inline std::optional<std::pair<int, std::string>> Parse(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return std::nullopt;
  size_t len = 0;
  size_t cl = in.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) len = std::stoul(in.substr(cl + 16));
  if (in.size() < end + 4 + len) return std::nullopt;
  return std::make_pair(std::atoi(in.c_str() + 9), in.substr(end + 4, len));
}

// Many connections driven together with poll(): each sends a request and waits for one answer.
class Swarm {
 public:
  ~Swarm() { CloseAll(); }
  // Returns how many connected.
  int Open(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = Dial(port);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    return int(fds_.size());
  }
  // Sends `req` on every connection and counts the answers with `status` that arrive in time.
  int RoundTrip(const std::string& req, int status, std::chrono::milliseconds limit) {
    std::vector<std::string> in(fds_.size());
    std::vector<bool> done(fds_.size(), false);
    for (int fd : fds_) SendAll(fd, req);
    int ok = 0, pending = int(fds_.size());
    auto deadline = Clock::now() + limit;
    while (pending > 0 && Clock::now() < deadline) {
      std::vector<pollfd> p;
      std::vector<size_t> idx;
      for (size_t i = 0; i < fds_.size(); ++i)
        if (!done[i]) {
          p.push_back({fds_[i], POLLIN, 0});
          idx.push_back(i);
        }
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      char buf[4096];
      for (size_t k = 0; k < p.size(); ++k) {
        if (!p[k].revents) continue;
        size_t i = idx[k];
        ssize_t n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) in[i].append(buf, size_t(n));
        auto r = Parse(in[i]);
        if (r || n == 0 || (n < 0 && errno != EAGAIN)) {
          done[i] = true;
          --pending;
          if (r && r->first == status) ++ok;
        }
      }
    }
    return ok;
  }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Sends raw bytes on a fresh connection and reads until the server closes (bounded).
inline std::string Exchange(int port, const std::string& data, bool read_all = true) {
  int fd = Dial(port);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SendAll(fd, data);
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    if (!read_all && Parse(in)) break;
  }
  ::close(fd);
  return in;
}

inline const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr int kIdleRedisDb = 15;  // limiter off: nothing is stored
// A probe that takes longer than this means the server stopped serving others; it is no
// speed measure (an answer takes about a millisecond).
constexpr auto kProbeBound = std::chrono::seconds(2);
constexpr int kMaxIdleConns = 10;  // the SQL pool may keep this many MariaDB connections

// A server on the shared MariaDB (limiter off) with one registered account, and the count of
// its open descriptors once it has settled.
class ServedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
    t::RaiseDescriptorLimit();
    db_ = std::make_unique<t::TestDatabase>("f_served");
    port_ = t::FreePort();
    ASSERT_TRUE(
        server_.Start(t::ServerProcess::ConfigYaml(port_, db_->Name(), kIdleRedisDb), {"-env", "dev"}, {}, port_))
        << server_.Stderr();
    auto r = t::Http(port_, "POST", "/api/auth/register", Json(), R"({"name":"prober","password":"pw-123456"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The baseline once every I/O thread and the SQL pool are up and the count holds still.
    Swarm warm;
    warm.Open(port_, 64);
    warm.RoundTrip(kHealthRequest, 200, 10s);
    warm.CloseAll();
    int last = -1;
    Eventually(5s, [&] {
      int now = t::OpenDescriptors(server_.Pid());
      bool still = now == last;
      last = now;
      std::this_thread::sleep_for(200ms);
      return still;
    });
    baseline_fds_ = last;
  }

  // A cheap request and one that goes through bcrypt and MariaDB, both answered in time.
  void ExpectOthersServed(const std::string& when) {
    auto health = TimedHttp(port_, "GET", "/health");
    EXPECT_EQ(health.r.status, 200) << when;
    EXPECT_LT(health.took, kProbeBound) << when;
    auto login = TimedHttp(port_, "POST", "/api/auth/login", Json(), R"({"name":"prober","password":"pw-123456"})");
    EXPECT_EQ(login.r.status, 200) << when << ": " << login.r.body;
    EXPECT_LT(login.took, kProbeBound) << when;
  }

  // Descriptors of closed clients are released: back to the start plus what the SQL pool keeps.
  void ExpectNoDescriptorLeak() {
    int now = -1;
    EXPECT_TRUE(Eventually(10s,
                           [&] {
                             now = t::OpenDescriptors(server_.Pid());
                             return now >= 0 && now <= baseline_fds_ + kMaxIdleConns;
                           }))
        << "descriptors: " << now << ", at start " << baseline_fds_ << "\n"
        << t::Shell("ls -l /proc/" + std::to_string(server_.Pid()) +
                    "/fd | awk '{print $NF}' | sed 's/[0-9]*]$//' | sort | uniq -c");
    EXPECT_TRUE(server_.Running()) << server_.Stderr();
  }

  std::unique_ptr<t::TestDatabase> db_;
  t::ServerProcess server_;
  int port_ = 0;
  int baseline_fds_ = 0;
};

// Runs fn(i) for i in [0, n) on `threads` threads, each taking the next i.
inline void Parallel(int n, int threads, const std::function<void(int)>& fn) {
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < threads; ++k)
    ts.emplace_back([&] {
      for (int i; (i = next++) < n;) fn(i);
    });
  for (auto& th : ts) th.join();
}

}  // namespace orvex::faults
