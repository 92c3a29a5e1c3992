/*
 * Counts failed dials under one mutex and opens at the limit; Failed tells a single caller to
 * start redialing, and KeepRedialing ends that task once Succeeded has zeroed the count.
 */
#include "pkg/resp/breaker.hpp"

#include <algorithm>

namespace orvex::resp::detail {

std::optional<errors::Error> Breaker::Refusal() {
  std::lock_guard lock(mu_);
  if (failures_ < limit_ || !last_) return std::nullopt;
  return last_;
}

bool Breaker::Failed(const errors::Error& e, int64_t n) {
  std::lock_guard lock(mu_);
  failures_ = std::min(limit_, failures_ + n);
  last_ = e;
  if (failures_ < limit_ || redialing_) return false;
  redialing_ = true;
  return true;
}

void Breaker::Succeeded() {
  std::lock_guard lock(mu_);
  failures_ = 0;
}

void Breaker::ProbeFailed(const errors::Error& e) {
  std::lock_guard lock(mu_);
  last_ = e;
}

bool Breaker::Open() {
  std::lock_guard lock(mu_);
  return failures_ >= limit_ && last_;
}

bool Breaker::KeepRedialing() {
  std::lock_guard lock(mu_);
  // Flag and count change under one lock, so a Failed after the task ends can start a new one.
  redialing_ = failures_ >= limit_;
  return redialing_;
}

}  // namespace orvex::resp::detail
