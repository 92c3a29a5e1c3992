#include "internal/middleware/rate_limit.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/middleware/rate_limit_script.hpp"
#include "internal/response/envelope.hpp"
#include "pkg/applog/applog.hpp"
#include "pkg/async/coalesce.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/json/value.hpp"
#include "pkg/resp/cluster.hpp"

namespace orvex::middleware {

namespace {

const cache::Script& LimiterScript() {
  static const cache::Script s{std::string(kRateLimitScript)};
  return s;
}

using Reply = errors::Result<std::vector<int64_t>>;

// Each request's part of a reply counting n requests, in the reply's order.
std::vector<Reply> Split(Reply r, size_t n) {
  std::vector<Reply> out;
  out.reserve(n);
  if (!r || n == 1) {
    out.resize(n, r);
    return out;
  }
  size_t pos = 0;
  const std::vector<int64_t>& v = *r;
  for (size_t i = 0; i < n; ++i) {
    size_t len = pos < v.size() ? ReplyLength(v[pos]) : 1;
    if (pos + len > v.size()) {
      out.resize(n, errors::Fail("redis: short limiter reply"));
      break;
    }
    out.emplace_back(std::vector<int64_t>(v.begin() + ptrdiff_t(pos), v.begin() + ptrdiff_t(pos + len)));
    pos += len;
  }
  return out;
}

// The requests of one call: the distinct keys in the order they first came (handed to the call),
// how many requests each counts, and each request's key.
struct Batch {
  std::vector<std::string> keys;
  std::vector<int64_t> counts;
  std::vector<size_t> key_of;
};

Batch Group(const std::vector<std::string>& items) {
  Batch b;
  b.key_of.reserve(items.size());
  if (items.size() == 1) {
    b.keys = items;
    b.counts = {1};
    b.key_of = {0};
    return b;
  }
  std::unordered_map<std::string_view, size_t> seen;
  seen.reserve(items.size());
  for (const std::string& key : items) {
    auto [it, added] = seen.try_emplace(key, b.keys.size());
    if (added) {
      b.keys.push_back(key);
      b.counts.push_back(0);
    }
    ++b.counts[it->second];
    b.key_of.push_back(it->second);
  }
  return b;
}

// Each request's part, in the order of the batch: the reply answers key by key, each key's
// requests in their order.
std::vector<Reply> SplitBatch(Reply r, const Batch& b) {
  const size_t n = b.key_of.size();
  std::vector<Reply> in_reply = Split(std::move(r), n);
  const size_t keys = b.counts.size();
  if (keys == 1) return in_reply;
  std::vector<size_t> next(keys);  // where each key's next part lies in the reply
  for (size_t k = 1; k < keys; ++k) next[k] = next[k - 1] + size_t(b.counts[k - 1]);
  std::vector<Reply> out;
  out.reserve(n);
  for (size_t key : b.key_of) out.push_back(std::move(in_reply[next[key]++]));
  return out;
}

// While Redis fails every request answers 500; the application log says why, without a line per
// request: each distinct error text at most once a second, and one line once the limiter works
// again. The request path only touches atomics: a slot per text, claimed by the text's hash.
class FailureLog {
 public:
  void Failed(std::string_view error) {
    Slot& slot = SlotFor(error);
    const int64_t now = NowMillis();
    int64_t last = slot.last_ms.load(std::memory_order_relaxed);
    if (now - last < kEveryMillis) return;
    if (!slot.last_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    applog::Warn("rate limiter: Redis failed, requests answer 500: " + applog::EscapeControls(error));
    failing_.store(true, std::memory_order_relaxed);
  }

  void Worked() {
    if (!failing_.load(std::memory_order_relaxed) || !failing_.exchange(false, std::memory_order_relaxed)) return;
    // The warning's level, so that the line that ends an outage shows wherever its start did.
    applog::Warn("rate limiter: Redis answers again, requests are limited as before");
  }

 private:
  static constexpr int64_t kEveryMillis = 1000;
  static constexpr size_t kSlots = 64;
  struct Slot {
    std::atomic<uint64_t> hash{0};  // 0: free
    std::atomic<int64_t> last_ms{INT64_MIN / 2};
  };

  static int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The slot of this text; texts beyond the table's size share the last one.
  Slot& SlotFor(std::string_view error) {
    const uint64_t h = std::hash<std::string_view>{}(error) | 1;
    for (size_t i = 0; i < kSlots; ++i) {
      Slot& slot = slots_[(h + i) % kSlots];
      uint64_t seen = slot.hash.load(std::memory_order_relaxed);
      if (seen == 0 && slot.hash.compare_exchange_strong(seen, h, std::memory_order_relaxed)) return slot;
      if (seen == h) return slot;
    }
    return shared_;
  }

  Slot slots_[kSlots];
  Slot shared_;
  std::atomic<bool> failing_{false};
};

FailureLog& Failures() {
  static FailureLog log;
  return log;
}

void Internal(web::Context& c) { c.AbortWithStatusJSON(500, response::Envelope(500, "内部服务器错误")); }

// A 500 for a limiter call that gave no usable answer.
void RedisFailed(web::Context& c, std::string_view error) {
  RateLimitMetrics().redis_error.Inc();
  Failures().Failed(error);
  Internal(c);
}

void SetHeaders(web::Context& c, int64_t limit, int64_t remaining, int64_t ttl) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  c.SetHeader("X-RateLimit-Limit", std::to_string(limit));
  c.SetHeader("X-RateLimit-Remaining", std::to_string(remaining < 0 ? 0 : remaining));
  c.SetHeader("X-RateLimit-Reset", std::to_string(now + (ttl > 0 ? ttl : 0)));
}

// What one limiter step shares across its requests.
struct Limiter {
  config::RateLimitConfig settings;
  resp::Commands* client;  // null: none was opened (every request then answers as Redis being unreachable does)
  std::string limit_text, window_text;
  // The queue of the requests that may share a call on one I/O thread: the same settings and
  // client, and on a Redis Cluster the same slot (a script's keys must share one).
  std::string queue;
  bool cluster = false;
};

Limiter MakeLimiter(const config::RateLimitConfig& settings, resp::Commands* client) {
  Limiter l{settings, client, std::to_string(settings.Requests), std::to_string(settings.Window), {}, false};
  l.queue = l.limit_text + '\n' + l.window_text + '\n' + std::to_string(reinterpret_cast<uintptr_t>(client));
  l.cluster = dynamic_cast<resp::Cluster*>(client) != nullptr;
  return l;
}

// One request through an enabled limiter.
web::Task<void> limitStep(const Limiter* lim, web::Context& c) {
  const int64_t limit = lim->settings.Requests;
  resp::Commands* client = lim->client;
  std::string key = "rate_limit:" + c.ClientIP();
  // (No co_await inside ?: : g++ 12 destroys its temporaries twice.)
  Reply r;
  if (c.OnServerThread() && client != nullptr) {
    // On the server's own threads the script shares that thread's pipelined connection, and one
    // call counts the requests queued there meanwhile, of one client or of many (one key each).
    std::string queue = lim->queue;
    if (lim->cluster) queue += '\n' + std::to_string(resp::KeySlot(key));
    Batch batch;
    auto call = [&](const std::vector<std::string>& items) {
      RateLimitMetrics().calls.Inc();
      batch = Group(items);
      std::vector<std::string> args{lim->limit_text, lim->window_text};
      args.reserve(2 + batch.counts.size());
      for (int64_t n : batch.counts) args.push_back(std::to_string(n));
      return cache::EvalIntegers(*client, LimiterScript(), std::move(batch.keys), std::move(args),
                                 cache::Route::kShared);
    };
    auto split = [&](Reply reply, const std::vector<std::string>&) { return SplitBatch(std::move(reply), batch); };
    auto failed = [] { return Reply(errors::Fail("redis: limiter call failed")); };
    r = co_await async::Coalesced<Reply>(std::move(queue), std::move(key), call, split, failed);
  } else {
    // (Braced lists inside co_await trip g++ 12.)
    std::vector<std::string> keys{std::move(key)};
    std::vector<std::string> args{lim->limit_text, lim->window_text, "1"};
    RateLimitMetrics().calls.Inc();
    if (client != nullptr)
      r = co_await cache::EvalIntegers(*client, LimiterScript(), std::move(keys), std::move(args),
                                       cache::Route::kPooled);
    else
      r = co_await cache::EvalIntegers(LimiterScript(), std::move(keys), std::move(args), cache::Route::kPooled);
  }
  const RateLimitCounters& counted = RateLimitMetrics();
  if (!r) {
    RedisFailed(c, r.error().Message());
    co_return;
  }
  if (r->empty()) {
    RedisFailed(c, "redis: empty limiter reply");
    co_return;
  }
  const std::vector<int64_t>& v = *r;
  const auto verdict = Verdict(v[0]);
  if (verdict == Verdict::kFailed) {
    RedisFailed(c, "redis: the limiter script failed");
    co_return;
  }
  if (v[0] < int64_t(Verdict::kCreated) || v[0] > int64_t(Verdict::kInvalid)) {
    RedisFailed(c, "redis: unexpected limiter reply");
    co_return;
  }
  if (verdict == Verdict::kPassed && v.size() < ReplyLength(v[0])) {
    RedisFailed(c, "redis: short limiter reply");
    co_return;
  }
  Failures().Worked();
  switch (verdict) {
    case Verdict::kCreated:  // first request of a window: no headers
      break;
    case Verdict::kPassed: {
      int64_t remaining;
      if (__builtin_sub_overflow(limit, v[1], &remaining)) remaining = INT64_MAX;
      SetHeaders(c, limit, remaining, v[2]);
      break;
    }
    case Verdict::kRefused: {
      int64_t ttl = v.size() > 1 ? v[1] : 0;
      counted.refused.Inc();
      SetHeaders(c, limit, 0, ttl);
      auto answer = response::Envelope(429, "请求过于频繁，请稍后再试");
      answer.emplace("retry_after", ttl > 0 ? ttl : 0);
      c.AbortWithStatusJSON(429, answer);
      co_return;
    }
    default:  // kInvalid
      counted.invalid_count.Inc();
      Internal(c);
      co_return;
  }
  counted.passed.Inc();
  co_await c.Next();
}

// The limiter off: the request goes on uncounted.
web::Task<void> passOn(web::Context& c) { co_await c.Next(); }

}  // namespace

const RateLimitCounters& RateLimitMetrics() {
  static const RateLimitCounters counters;
  return counters;
}

std::string_view RateLimitScriptSource() { return kRateLimitScript; }

web::Step RateLimitMiddleware() {
  const config::Config* cfg = config::Current();
  if (cfg == nullptr || !cfg->RateLimit.Enabled) return passOn;
  if (resp::Commands* client = cache::RedisClient()) return RateLimitMiddleware(cfg->RateLimit, *client);
  return [lim = MakeLimiter(cfg->RateLimit, nullptr)](web::Context& c) { return limitStep(&lim, c); };
}

web::Step RateLimitMiddleware(config::RateLimitConfig settings, resp::Commands& client) {
  if (!settings.Enabled) return passOn;
  return [lim = MakeLimiter(settings, &client)](web::Context& c) { return limitStep(&lim, c); };
}

}  // namespace orvex::middleware
