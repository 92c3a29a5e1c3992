#pragma once
// Shared pieces of the fault tests: timed requests, background load that records every answer,
// and matchers for the error envelopes a failing request may carry.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/e2e.hpp"

namespace orvex::faults {

namespace t = orvex::testing;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A number from the environment (bench/faults scales the suite's scenarios up), or `def`.
inline long EnvLong(const char* name, long def) {
  std::string v = t::Env(name);
  return v.empty() ? def : std::atol(v.c_str());
}

inline std::string Field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":(\"[^\"]*\"|[-0-9]+)");
  if (!std::regex_search(json, m, re)) return "";
  std::string v = m[1];
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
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
  return std::regex_match(body, std::regex(R"(^\{"code":)" + std::to_string(code) + R"(,"message":")" + prefix +
                                           ": " + text + R"("\}$)"));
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

}  // namespace orvex::faults
