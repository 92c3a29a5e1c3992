#include "internal/middleware/rate_limit.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/response/envelope.hpp"
#include "pkg/cache/redis.hpp"
#include "pkg/config/config.hpp"
#include "pkg/json/value.hpp"

namespace orvex::middleware {

namespace {

// One atomic step per request, so concurrent requests can neither pass more than R per window
// nor leave a counter without its expiry. KEYS[1] the counter, ARGV[1] R, ARGV[2] W (decimal).
// Replies: {0} created (first request of a window), {1, count, ttl} counted and passed,
// {2, ttl} over the limit, {3} the stored value is not a decimal integer.
constexpr const char* kScript = R"lua(
local key, limit, window = KEYS[1], ARGV[1], ARGV[2]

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
  local n = redis.call('incrby', key, 1)
  return {1, n, ttl()}
end
return {2, ttl()}
)lua";

const cache::Script& LimiterScript() {
  static const cache::Script s(kScript);
  return s;
}

void Internal(web::Context& c) { c.AbortWithStatusJSON(500, response::Envelope(500, "内部服务器错误")); }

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
  std::vector<std::string> keys{"rate_limit:" + c.ClientIP()};
  std::vector<std::string> args{std::to_string(limit), std::to_string(settings->Window)};
  // On the server's own threads the script shares that thread's pipelined connection.
  const auto route = c.OnServerThread() ? cache::Route::kShared : cache::Route::kPooled;
  // (No co_await inside ?: : g++ 12 destroys its temporaries twice.)
  errors::Result<std::vector<int64_t>> r;
  if (client != nullptr)
    r = co_await cache::EvalIntegers(*client, LimiterScript(), std::move(keys), std::move(args), route);
  else
    r = co_await cache::EvalIntegers(LimiterScript(), std::move(keys), std::move(args), route);
  const RateLimitCounters& counted = RateLimitMetrics();
  if (!r || r->empty()) {
    counted.redis_error.Inc();
    Internal(c);
    co_return;
  }
  const std::vector<int64_t>& v = *r;
  switch (v[0]) {
    case 0:  // first request of a window: no headers
      break;
    case 1: {
      if (v.size() < 3) {
        counted.redis_error.Inc();
        Internal(c);
        co_return;
      }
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
    default:
      (v[0] == 3 ? counted.invalid_count : counted.redis_error).Inc();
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

web::Step RateLimitMiddleware() {
  return [](web::Context& c) {
    return limitStep(config::Current() ? &config::Current()->RateLimit : nullptr, nullptr, c);
  };
}

web::Step RateLimitMiddleware(config::RateLimitConfig settings, resp::Commands& client) {
  return [settings, client = &client](web::Context& c) { return limitStep(&settings, client, c); };
}

}  // namespace orvex::middleware
