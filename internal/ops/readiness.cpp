#include "internal/ops/readiness.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace orvex::ops {

using Clock = std::chrono::steady_clock;

// Shared with the probe threads, which may outlive the Readiness when a probe hangs.
struct Readiness::State {
  struct Slot {
    std::string name;
    ProbeFn probe;
    bool advisory = false;
    bool running = false;  // asked for and not answered yet
    Clock::time_point started;
    uint64_t asked = 0, answered = 0;  // rounds
    std::string result;                // "ok" or the failure
  };

  Options opt;
  std::mutex mu;
  std::condition_variable wake;  // to the probe threads
  std::condition_variable done;  // to Check and the destructor
  std::vector<Slot> slots;
  bool stop = false;
  size_t exited = 0;
  bool in_round = false;
  Clock::time_point round_at;
  std::optional<Verdict> verdict;
  Clock::time_point verdict_at;

  void Run(size_t i) {
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return stop || slots[i].asked > slots[i].answered; });
      if (stop) break;
      uint64_t round = slots[i].asked;
      ProbeFn probe = slots[i].probe;
      lk.unlock();
      errors::Status st = probe();
      lk.lock();
      Slot& s = slots[i];
      s.answered = round;
      s.running = s.asked > s.answered;
      s.result = st ? "ok" : st.error().Message();
      done.notify_all();
    }
    ++exited;
    done.notify_all();
  }
};

namespace {

std::string LimitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Readiness::Readiness(std::vector<Probe> probes) : Readiness(std::move(probes), Options{}) {}

Readiness::Readiness(std::vector<Probe> probes, Options opt) : state_(std::make_shared<State>()) {
  state_->opt = opt;
  for (auto& p : probes) {
    State::Slot slot;
    slot.name = std::move(p.name);
    slot.probe = std::move(p.run);
    slot.advisory = p.advisory;
    state_->slots.push_back(std::move(slot));
  }
  for (size_t i = 0; i < state_->slots.size(); ++i) std::thread([s = state_, i] { s->Run(i); }).detach();
}

Readiness::~Readiness() {
  std::unique_lock lk(state_->mu);
  state_->stop = true;
  state_->wake.notify_all();
  // Bounded: a hung probe keeps its thread, which ends once the probe returns.
  state_->done.wait_for(lk, state_->opt.timeout, [&] { return state_->exited == state_->slots.size(); });
}

Readiness::Verdict Readiness::Check() {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  const auto now = Clock::now();
  if (s.verdict && now - s.verdict_at < s.opt.interval) return *s.verdict;
  // One round at a time: callers that come while it runs wait for its verdict.
  if (!s.in_round) {
    s.in_round = true;
    s.round_at = now;
    for (auto& slot : s.slots) {
      if (slot.running) continue;  // still busy with an earlier round: not started twice
      slot.running = true;
      slot.started = now;
      ++slot.asked;
    }
    s.wake.notify_all();
  }
  auto deadline = now;
  for (const auto& slot : s.slots)
    if (slot.running) deadline = std::max(deadline, slot.started + s.opt.timeout);
  // Until every probe has answered or is past its limit (one hanging from an earlier round
  // already is, so it holds up nobody).
  s.done.wait_until(lk, deadline, [&] {
    const auto t = Clock::now();
    for (const auto& slot : s.slots)
      if (slot.running && t < slot.started + s.opt.timeout) return false;
    return true;
  });
  if (s.in_round) {
    Verdict v;
    v.ready = true;
    for (const auto& slot : s.slots) {
      std::string result = slot.running ? "no answer within " + LimitText(s.opt.timeout) : slot.result;
      if (result != "ok" && !slot.advisory) v.ready = false;
      v.results.emplace_back(slot.name, std::move(result));
    }
    s.verdict = std::move(v);
    s.verdict_at = s.round_at;
    s.in_round = false;
  }
  return *s.verdict;
}

}  // namespace orvex::ops
