#pragma once
// Sessions that end and logins that can't be guessed, kept in Redis so that every instance
// sharing it agrees: token generations per account, and failed-login counts per name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/async/task.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/resp/commands.hpp"

namespace orvex::session {

// Redis gave no usable answer: the caller answers 500 and never lets the request pass.
const errors::Error& ErrUnavailable();

// How long an instance trusts a generation it read; well under the one second in which every
// instance must see a revocation made elsewhere.
inline constexpr std::chrono::milliseconds kGenerationCacheLife{500};

// Each account's token generation ("token_gen:<id>", absent = 0). A token carries the
// generation current when it was issued; raising it ends every token issued before. Tokens
// without the claim count as generation 0, so turning revocation on logs nobody out. The keys
// never expire: a generation that fell back to 0 would bring old tokens back.
class Revocations {
 public:
  explicit Revocations(resp::Commands& redis);
  Revocations(const Revocations&) = delete;
  Revocations& operator=(const Revocations&) = delete;

  // Ends every token of the account issued so far; this process sees it at once on every
  // thread. The blocking form is for the blocking threads.
  async::Task<errors::Status> Revoke(uint64_t id);
  errors::Status RevokeBlocking(uint64_t id);
  // The generation a new token gets, read fresh.
  async::Task<errors::Result<uint64_t>> Current(uint64_t id);
  // Whether a token with this generation has been ended. Answered from a per-thread cache of
  // at most kGenerationCacheLife, dropped whenever this process revokes; `shared` sends the
  // read over the calling I/O thread's pipelined connection.
  async::Task<errors::Result<bool>> Revoked(uint64_t id, uint64_t generation, bool shared);
  // The same answered from this thread's cache alone; nullopt when it must ask Redis. Lets the
  // hot path skip a coroutine frame.
  std::optional<bool> RevokedCached(uint64_t id, uint64_t generation) const;

  static std::string Key(uint64_t id);

 private:
  resp::Commands& redis_;
  const uint64_t serial_;  // tells the per-thread caches of two instances apart
  std::atomic<uint64_t> epoch_{0};
};

// Failed logins per name ("login_failures:<hex SHA-256 of the folded name>"): one atomic
// script per attempt counts it in advance, so concurrent attempts on any instance can never
// check more than `max_failures` passwords within a lockout.
class LoginThrottle {
 public:
  LoginThrottle(resp::Commands& redis, int64_t max_failures, int64_t lockout_seconds);

  // Counts an attempt for the name before its password is checked: nullopt when it may go on,
  // else the seconds until the name's lock ends (the count is left alone then).
  async::Task<errors::Result<std::optional<int64_t>>> Attempt(std::string_view name);
  // The attempt succeeded: the name's count starts again.
  async::Task<errors::Status> Succeeded(std::string_view name);

  // Names that the table's collation takes for one (ASCII letter case, trailing blanks) share
  // a key; the raw name never appears in it.
  static std::string Key(std::string_view name);

 private:
  resp::Commands& redis_;
  int64_t max_failures_;
  int64_t lockout_seconds_;
};

}  // namespace orvex::session
