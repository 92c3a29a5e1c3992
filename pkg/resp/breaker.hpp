#pragma once
// Internal to pkg/resp: the dial breaker of one client.
#include <cstdint>
#include <mutex>
#include <optional>

#include "pkg/errors/errors.hpp"

namespace orvex::resp::detail {

// Consecutive failed dials of the whole client, its pooled and its shared connections alike:
// once there are as many as the pool size, nothing dials on demand and commands fail at once
// with the last dial error, until the redial task gets through. Taken only around dials and by
// commands that find no connection to use.
class Breaker {
 public:
  explicit Breaker(int64_t limit) : limit_(limit) {}

  // While open: the error to fail with.
  std::optional<errors::Error> Refusal();
  // n more failed dials; true when the breaker is open and no redial task runs yet, so the
  // caller must start one.
  bool Failed(const errors::Error& e, int64_t n);
  void Succeeded();
  void ProbeFailed(const errors::Error& e);
  bool Open();
  // Asked by the redial task before each probe: false, once a dial got through, ends the task.
  bool KeepRedialing();

 private:
  std::mutex mu_;
  const int64_t limit_;
  int64_t failures_ = 0;
  std::optional<errors::Error> last_;
  bool redialing_ = false;
};

}  // namespace orvex::resp::detail
