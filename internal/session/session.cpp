#include "internal/session/session.hpp"

#include <openssl/evp.h>

#include <unordered_map>
#include <vector>

#include "pkg/cache/redis.hpp"
#include "pkg/text/ascii.hpp"

namespace orvex::session {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for every account a busy instance sees within a cache life; past it the cache starts
// afresh instead of growing.
constexpr size_t kMaxCachedAccounts = 1 << 16;

// The failure's own text, recognisable as ErrUnavailable() (its cause).
errors::Error Unavailable(const errors::Error& failure) {
  return errors::Error::Wrap(failure.Message(), ErrUnavailable());
}

struct Cached {
  uint64_t generation;
  Clock::time_point read_at;
  uint64_t epoch;  // the owner's epoch when the read was sent
};

struct ThreadCache {
  uint64_t owner = 0;
  std::unordered_map<uint64_t, Cached> entries;
};

// Reached through a call that is never inlined: a coroutine may resume on another thread, and
// a thread-local address must not be kept across its suspension.
[[gnu::noinline]] ThreadCache& LocalCache(uint64_t owner) {
  thread_local ThreadCache cache;
  if (cache.owner != owner) {
    cache.entries.clear();
    cache.owner = owner;
  }
  return cache;
}

std::atomic<uint64_t> g_next_serial{1};

// A generation as stored: absent is 0; anything but a decimal integer is a fault.
errors::Result<uint64_t> Generation(const errors::Result<resp::Reply>& r) {
  if (!r) return std::unexpected(Unavailable(r.error()));
  if (r->type == resp::Type::kNil) return 0;
  if (r->type == resp::Type::kInteger && r->integer >= 0) return uint64_t(r->integer);
  if (r->type == resp::Type::kBulk && !r->str.empty() && r->str.size() <= 19) {
    uint64_t v = 0;
    for (char ch : r->str) {
      if (ch < '0' || ch > '9')
        return std::unexpected(Unavailable(errors::Error("redis: token generation not a number")));
      v = v * 10 + uint64_t(ch - '0');
    }
    return v;
  }
  return std::unexpected(Unavailable(errors::Error("redis: unexpected token generation reply")));
}

errors::Status Raised(const errors::Result<resp::Reply>& r) {
  if (!r) return std::unexpected(Unavailable(r.error()));
  if (r->type != resp::Type::kInteger)
    return std::unexpected(Unavailable(errors::Error("redis: unexpected INCR reply")));
  return {};
}

// KEYS[1] the name's counter, ARGV[1] the failures allowed, ARGV[2] the lockout in seconds.
// {0}: counted, go on; {1, ttl}: locked for ttl more seconds (a lock without expiry, which only
// another writer could leave, gets one).
constexpr const char* kAttemptScript = R"lua(
local key, max, lockout = KEYS[1], tonumber(ARGV[1]), tonumber(ARGV[2])
local count = tonumber(redis.call('get', key) or '0') or 0
if count >= max then
  local t = redis.call('ttl', key)
  if t < 0 then
    redis.call('expire', key, lockout)
    t = lockout
  end
  return {1, t}
end
redis.call('set', key, string.format('%d', count + 1), 'ex', lockout)
return {0}
)lua";

const cache::Script& AttemptScript() {
  static const cache::Script s(kAttemptScript);
  return s;
}

}  // namespace

const errors::Error& ErrUnavailable() {
  static const errors::Error e("session store unavailable");
  return e;
}

Revocations::Revocations(resp::Commands& redis) : redis_(redis), serial_(g_next_serial.fetch_add(1)) {}

std::string Revocations::Key(uint64_t id) { return "token_gen:" + std::to_string(id); }

async::Task<errors::Status> Revocations::Revoke(uint64_t id) {
  // (Braced lists inside co_await trip g++ 12.)
  std::vector<std::string> cmd{"incr", Key(id)};
  auto r = co_await redis_.Do(std::move(cmd), resp::Retry::kDefault);
  // Even a failed INCR may have been applied: no thread trusts what it read before.
  epoch_.fetch_add(1, std::memory_order_release);
  co_return Raised(r);
}

errors::Status Revocations::RevokeBlocking(uint64_t id) {
  auto r = redis_.DoBlocking({"incr", Key(id)});
  epoch_.fetch_add(1, std::memory_order_release);
  return Raised(r);
}

async::Task<errors::Result<uint64_t>> Revocations::Current(uint64_t id) {
  std::vector<std::string> cmd{"get", Key(id)};
  co_return Generation(co_await redis_.Do(std::move(cmd), resp::Retry::kDefault));
}

std::optional<bool> Revocations::RevokedCached(uint64_t id, uint64_t generation) const {
  ThreadCache& cache = LocalCache(serial_);
  auto it = cache.entries.find(id);
  if (it == cache.entries.end() || it->second.epoch != epoch_.load(std::memory_order_acquire) ||
      Clock::now() - it->second.read_at >= kGenerationCacheLife)
    return std::nullopt;
  return generation < it->second.generation;
}

async::Task<errors::Result<bool>> Revocations::Revoked(uint64_t id, uint64_t generation, bool shared) {
  const uint64_t epoch = epoch_.load(std::memory_order_acquire);
  const Clock::time_point now = Clock::now();
  if (auto hit = RevokedCached(id, generation)) co_return *hit;
  errors::Result<resp::Reply> r;
  std::vector<std::string> cmd{"get", Key(id)};
  // (No co_await inside ?: : g++ 12 destroys its temporaries twice.)
  if (shared)
    r = co_await redis_.DoShared(std::move(cmd), resp::Retry::kDefault);
  else
    r = co_await redis_.Do(std::move(cmd), resp::Retry::kDefault);
  auto current = Generation(r);
  if (!current) co_return std::unexpected(current.error());
  ThreadCache& cache = LocalCache(serial_);
  if (cache.entries.size() >= kMaxCachedAccounts) cache.entries.clear();
  // Tagged with the epoch seen before the read: a revocation here meanwhile makes it stale.
  cache.entries.insert_or_assign(id, Cached{*current, now, epoch});
  co_return generation < *current;
}

LoginThrottle::LoginThrottle(resp::Commands& redis, int64_t max_failures, int64_t lockout_seconds)
    : redis_(redis), max_failures_(max_failures), lockout_seconds_(lockout_seconds) {}

std::string LoginThrottle::Key(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  const std::string folded = text::LowerASCII(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(folded.data(), folded.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "login_failures:";
  for (unsigned int i = 0; i < len; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 15];
  }
  return key;
}

async::Task<errors::Result<std::optional<int64_t>>> LoginThrottle::Attempt(std::string_view name) {
  std::vector<std::string> keys{Key(name)};
  std::vector<std::string> args{std::to_string(max_failures_), std::to_string(lockout_seconds_)};
  auto r =
      co_await cache::EvalIntegers(redis_, AttemptScript(), std::move(keys), std::move(args), cache::Route::kPooled);
  if (!r) co_return std::unexpected(Unavailable(r.error()));
  if (r->empty() || (r->at(0) == 1 && r->size() < 2))
    co_return std::unexpected(Unavailable(errors::Error("redis: short login throttle reply")));
  if (r->at(0) == 0) co_return std::nullopt;
  co_return std::max<int64_t>(r->at(1), 0);
}

async::Task<errors::Status> LoginThrottle::Succeeded(std::string_view name) {
  std::vector<std::string> cmd{"del", Key(name)};
  auto r = co_await redis_.Do(std::move(cmd), resp::Retry::kDefault);
  if (!r) co_return std::unexpected(Unavailable(r.error()));
  co_return errors::Status{};
}

}  // namespace orvex::session
