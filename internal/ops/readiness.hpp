#pragma once
// Readiness: named probes (a Redis PING, a database ping) run on their own threads, each given
// a time limit. A verdict is reused for a short while, so a flood of probe requests costs one
// round of checks a second, and a probe that hangs is never started again while it hangs.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.hpp"

namespace orvex::ops {

class Readiness {
 public:
  using ProbeFn = std::function<errors::Status()>;  // blocking
  struct Probe {
    std::string name;
    ProbeFn run;
    bool advisory = false;  // its failure is shown but leaves the verdict ready
  };
  struct Options {
    std::chrono::milliseconds timeout{1000};   // a probe slower than this fails
    std::chrono::milliseconds interval{1000};  // a verdict younger than this is reused
  };
  struct Verdict {
    bool ready = false;
    // Each probe's name and "ok" or what went wrong, in the order the probes were given.
    std::vector<std::pair<std::string, std::string>> results;
  };

  explicit Readiness(std::vector<Probe> probes);
  Readiness(std::vector<Probe> probes, Options opt);
  // Waits briefly for running probes; one that still hangs is left to finish on its own.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // The current verdict: the cached one while it is fresh, otherwise a new round (probes
  // already running from an earlier round are waited for, not started again). Blocks for at
  // most the time limit; call it off the I/O threads.
  Verdict Check();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvex::ops
