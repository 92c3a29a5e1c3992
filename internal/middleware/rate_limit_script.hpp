#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace orvex::middleware {
// The limiter's Lua script (rate_limit.lua), embedded at build time.
extern const std::string_view kRateLimitScript;

// What the script says of one request; the script's local constants of the same names hold the
// same values.
enum class Verdict : int64_t {
  kCreated = 0,  // {CREATED}: the first request of a window
  kPassed = 1,   // {PASSED, count, ttl}
  kRefused = 2,  // {REFUSED, ttl}
  kInvalid = 3,  // {INVALID}: the stored value is not a decimal integer
  kFailed = 4,   // {FAILED}: in a call for several requests, that one failed
};

// Each verdict's name in the script.
inline constexpr std::array<std::pair<std::string_view, Verdict>, 5> kVerdictNames{{
    {"CREATED", Verdict::kCreated},
    {"PASSED", Verdict::kPassed},
    {"REFUSED", Verdict::kRefused},
    {"INVALID", Verdict::kInvalid},
    {"FAILED", Verdict::kFailed},
}};

// How many integers a request's reply takes, given its first: the verdict and what follows it.
constexpr size_t ReplyLength(int64_t verdict) {
  switch (Verdict(verdict)) {
    case Verdict::kPassed:
      return 3;
    case Verdict::kRefused:
      return 2;
    default:
      return 1;
  }
}
}  // namespace orvex::middleware
