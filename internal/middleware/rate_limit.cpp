#include "internal/middleware/rate_limit.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/response/envelope.hpp"
#include "pkg/applog/applog.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/json/value.hpp"

namespace orvex::middleware {

namespace {

namespace asio = boost::asio;

// One atomic step for n requests of one client, so concurrent requests can neither pass more
// than R per window nor leave a counter without its expiry. KEYS[1] the counter, ARGV[1] R,
// ARGV[2] W (decimal), ARGV[3] n (1 when absent). Per request, in order: {0} created (first
// request of a window), {1, count, ttl} counted and passed, {2, ttl} over the limit, {3} the
// stored value is not a decimal integer; for n > 1 these are concatenated, with {4} for a
// request that failed (for n = 1 the failure is the call's own).
constexpr const char* kScript = R"lua(
local key, limit, window = KEYS[1], ARGV[1], ARGV[2]
local n = math.floor(tonumber(ARGV[3]) or 1)

-- sign (-1, 0, 1) and digits without leading zeros, or nil unless s is [+-]digits in int64 range
local function int64(s)
  local sign, digits = string.match(s, '^([+-]?)(%d+)$')
  if not digits then return nil end
  digits = string.gsub(digits, '^0+', '')
  if digits == '' then return 0, '' end
  local neg = sign == '-'
  local max = neg and '9223372036854775808' or '9223372036854775807'
  if #digits > 19 or (#digits == 19 and digits > max) then return nil end
  return neg and -1 or 1, digits
end

-- a < b as signed integers, given their int64() forms
local function less(sa, a, sb, b)
  if sa ~= sb then return sa < sb end
  if sa == 0 then return false end
  local mag
  if #a ~= #b then mag = #a < #b else mag = a < b end
  if a == b then return false end
  if sa > 0 then return mag else return not mag end
end

local function ttl()
  local t = redis.call('ttl', key)
  if t == -1 and tonumber(window) > 0 then
    redis.call('expire', key, window)
    t = tonumber(window)
  end
  return t
end

-- one request
local function one()
  local v = redis.pcall('get', key)
  if type(v) ~= 'string' then  -- missing (false) or unreadable (an error, e.g. another type)
    if tonumber(window) > 0 then
      redis.call('set', key, '1', 'ex', window)
    else
      redis.call('set', key, '1')
    end
    return {0}
  end
  local sv, dv = int64(v)
  if not sv then return {3} end
  local sl, dl = int64(limit)
  if less(sv, dv, sl, dl) then
    local c = redis.call('incrby', key, 1)
    return {1, c, ttl()}
  end
  return {2, ttl()}
end

if n <= 1 then return one() end

-- n requests one after another, each reply appended ({4}: that request failed). Counts and
-- limits below 2^53 are exact as Lua numbers: then one increment counts all that pass.
local out = {}
local sl, dl = int64(limit)
local function small(s, d) return s and #d <= 16 and (tonumber(d) or 0) < 2^53 end
local l = small(sl, dl) and sl * (tonumber(dl) or 0)

-- c the count before the next request, t the expiry once set: the rest pass up to the limit
local function rest(c, t, left)
  local k = math.max(0, math.min(left, l - c))
  if k > 0 then redis.call('incrby', key, k) end
  if not t then t = ttl() end
  for j = 1, k do out[#out + 1] = 1; out[#out + 1] = c + j; out[#out + 1] = t end
  for _ = k + 1, left do out[#out + 1] = 2; out[#out + 1] = t end
  return out
end

if l then
  local v = redis.pcall('get', key)
  local sv, dv
  if type(v) == 'string' then sv, dv = int64(v) end
  if small(sv, dv) then return rest(sv * (tonumber(dv) or 0), nil, n) end
end
local i = 0
while i < n do
  local ok, r = pcall(one)
  i = i + 1
  if not ok then
    out[#out + 1] = 4
  else
    for _, x in ipairs(r) do out[#out + 1] = x end
    if r[1] == 3 then  -- nothing was written: the rest find the same value
      for _ = i + 1, n do out[#out + 1] = 3 end
      break
    elseif r[1] == 2 then  -- likewise, and the expiry is set now
      for _ = i + 1, n do out[#out + 1] = 2; out[#out + 1] = r[2] end
      break
    elseif r[1] == 1 and l and math.abs(r[2]) < 2^53 then
      return rest(r[2], r[3], n - i)
    end
  end
end
return out
)lua";

const cache::Script& LimiterScript() {
  static const cache::Script s(kScript);
  return s;
}

using Reply = errors::Result<std::vector<int64_t>>;

// Requests of one client (one key, settings and Redis client) on one I/O thread. While a call of
// theirs is in flight, later ones queue and the next call counts them all: one call per round
// trip, however many requests arrive meanwhile. A lone request goes out at once.
struct Waiter;
class Queues;
struct Queue {
  const std::string* id = nullptr;  // its key in Queues
  bool sending = false;             // a call is in flight, or the next sender is chosen
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};

// A queued request, in its own coroutine frame. The timer only waits (it never expires): a
// cancel wakes it, and the context's timer service owns the suspended frame, so a context
// destroyed with requests still queued destroys them as well.
struct Waiter {
  enum class State { kQueued, kLead, kBatched, kAnswered };
  Waiter(const asio::any_io_executor& ex, Queue& q, Queues& owner);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  void Unlink();
  void Wake() { timer.cancel(); }

  asio::steady_timer timer;
  Queue& queue;
  Queues& owner;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  State state = State::kQueued;
  Reply reply;
};

// The queues of one context, ended with it.
class Queues : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Queues(asio::execution_context& ctx) : service(ctx) {}

  Queue& For(std::string key) {
    auto [it, added] = queues_.try_emplace(std::move(key));
    if (added) it->second.id = &it->first;
    return it->second;
  }
  // Forgets q once nothing is queued and nothing is sent for it.
  void Release(Queue& q) {
    if (!q.sending && q.head == nullptr) queues_.erase(*q.id);
  }

 private:
  // Frames still suspended are destroyed by the other services' shutdown; each leaves its
  // queue then, so the queues stay until the context is destroyed.
  void shutdown() override {}
  std::unordered_map<std::string, Queue> queues_;
};

asio::execution_context::id Queues::id;

Waiter::Waiter(const asio::any_io_executor& ex, Queue& q, Queues& o) : timer(ex), queue(q), owner(o) {
  timer.expires_at(asio::steady_timer::time_point::max());
  prev = q.tail;
  (prev ? prev->next : q.head) = this;
  q.tail = this;
}

void Waiter::Unlink() {
  (prev ? prev->next : queue.head) = next;
  (next ? next->prev : queue.tail) = prev;
  prev = next = nullptr;
}

// Normally answered or batched by then; otherwise its context is going away.
Waiter::~Waiter() {
  if (state == State::kQueued) Unlink();
  if (state == State::kLead) queue.sending = false;
  if (state == State::kQueued || state == State::kLead) owner.Release(queue);
}

constexpr size_t kMaxBatch = 256;

// Request i's part of a reply counting n requests.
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
    size_t len = pos < v.size() ? (v[pos] == 1 ? 3 : v[pos] == 2 ? 2 : 1) : 1;
    if (pos + len > v.size()) {
      out.resize(n, errors::Fail("redis: short limiter reply"));
      break;
    }
    out.emplace_back(std::vector<int64_t>(v.begin() + ptrdiff_t(pos), v.begin() + ptrdiff_t(pos + len)));
    pos += len;
  }
  return out;
}

// The limiter's call for one request on a server thread, counted together with the requests of
// the same client queued on this thread.
web::Task<Reply> Coalesced(resp::Commands& client, std::string key, int64_t limit, int64_t window) {
  auto ex = co_await asio::this_coro::executor;
  auto& queues = asio::use_service<Queues>(asio::query(ex, asio::execution::context));
  std::string limit_text = std::to_string(limit), window_text = std::to_string(window);
  Queue& q = queues.For(key + '\n' + limit_text + '\n' + window_text + '\n' +
                        std::to_string(reinterpret_cast<uintptr_t>(&client)));
  std::optional<Waiter> self;
  if (q.sending) {
    self.emplace(ex, q, queues);
    while (self->state == Waiter::State::kQueued) co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->state == Waiter::State::kAnswered) co_return std::move(self->reply);
    // Chosen to send the next call: for itself and whoever queued behind it.
  }
  q.sending = true;
  if (self) self->state = Waiter::State::kBatched;
  std::vector<Waiter*> batch;
  while (q.head != nullptr && batch.size() + 1 < kMaxBatch) {
    Waiter* w = q.head;
    w->Unlink();
    w->state = Waiter::State::kBatched;
    batch.push_back(w);
  }
  RateLimitMetrics().calls.Inc();
  // Answers the batch and hands the queue on, before this request goes on with its own part.
  auto finish = [&](Reply r) {
    std::vector<Reply> parts = Split(std::move(r), batch.size() + 1);
    if (q.head != nullptr) {
      Waiter* lead = q.head;
      lead->Unlink();
      lead->state = Waiter::State::kLead;
      lead->Wake();
    } else {
      q.sending = false;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->reply = std::move(parts[i + 1]);
      batch[i]->state = Waiter::State::kAnswered;
      batch[i]->Wake();
    }
    queues.Release(q);
    return std::move(parts[0]);
  };
  // Destroyed while the call is out: the context is going away with every frame of the batch.
  struct Abandon {
    Queue* q;
    Queues& queues;
    ~Abandon() {
      if (q == nullptr) return;
      q->sending = false;
      queues.Release(*q);
    }
  } abandon{&q, queues};
  std::vector<std::string> keys{std::move(key)};
  std::vector<std::string> args{std::move(limit_text), std::move(window_text), std::to_string(batch.size() + 1)};
  Reply r;
  try {
    r = co_await cache::EvalIntegers(client, LimiterScript(), std::move(keys), std::move(args), cache::Route::kShared);
  } catch (...) {
    abandon.q = nullptr;
    finish(errors::Fail("redis: limiter call failed"));
    throw;
  }
  abandon.q = nullptr;
  co_return finish(std::move(r));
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

// One request through the limiter: settings null means none loaded; client null, the
// process-wide one.
web::Task<void> limitStep(const config::RateLimitConfig* settings, resp::Commands* client, web::Context& c) {
  if (settings == nullptr || !settings->Enabled) {
    co_await c.Next();
    co_return;
  }
  const int64_t limit = settings->Requests;
  std::string key = "rate_limit:" + c.ClientIP();
  if (client == nullptr) client = cache::RedisClient();
  // (No co_await inside ?: : g++ 12 destroys its temporaries twice.)
  errors::Result<std::vector<int64_t>> r;
  if (c.OnServerThread() && client != nullptr) {
    // On the server's own threads the script shares that thread's pipelined connection.
    r = co_await Coalesced(*client, std::move(key), limit, settings->Window);
  } else {
    // (Braced lists inside co_await trip g++ 12.)
    std::vector<std::string> keys{std::move(key)};
    std::vector<std::string> args{std::to_string(limit), std::to_string(settings->Window), "1"};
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
  if (v[0] < 0 || v[0] > 3) {
    RedisFailed(c, v[0] == 4 ? "redis: the limiter script failed" : "redis: unexpected limiter reply");
    co_return;
  }
  if (v[0] == 1 && v.size() < 3) {
    RedisFailed(c, "redis: short limiter reply");
    co_return;
  }
  Failures().Worked();
  switch (v[0]) {
    case 0:  // first request of a window: no headers
      break;
    case 1: {
      int64_t remaining;
      if (__builtin_sub_overflow(limit, v[1], &remaining)) remaining = INT64_MAX;
      SetHeaders(c, limit, remaining, v[2]);
      break;
    }
    case 2: {
      int64_t ttl = v.size() > 1 ? v[1] : 0;
      counted.refused.Inc();
      SetHeaders(c, limit, 0, ttl);
      auto answer = response::Envelope(429, "请求过于频繁，请稍后再试");
      answer.emplace("retry_after", ttl > 0 ? ttl : 0);
      c.AbortWithStatusJSON(429, answer);
      co_return;
    }
    default:  // 3: the stored value is not a decimal integer
      counted.invalid_count.Inc();
      Internal(c);
      co_return;
  }
  counted.passed.Inc();
  co_await c.Next();
}

}  // namespace

const RateLimitCounters& RateLimitMetrics() {
  static const RateLimitCounters counters;
  return counters;
}

std::string_view RateLimitScriptSource() { return kScript; }

web::Step RateLimitMiddleware() {
  return [](web::Context& c) {
    return limitStep(config::Current() ? &config::Current()->RateLimit : nullptr, nullptr, c);
  };
}

web::Step RateLimitMiddleware(config::RateLimitConfig settings, resp::Commands& client) {
  return [settings, client = &client](web::Context& c) { return limitStep(&settings, client, c); };
}

}  // namespace orvex::middleware
