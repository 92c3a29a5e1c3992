-- The limiter: one atomic step for n requests of one client, so concurrent requests can neither
-- pass more than R per window nor leave a counter without its expiry. KEYS[1] the counter,
-- ARGV[1] R, ARGV[2] W (decimal), ARGV[3] n (1 when absent). The reply is each request's verdict
-- in order: {CREATED}, {PASSED, count, ttl}, {REFUSED, ttl}, {INVALID}, concatenated for n > 1,
-- with {FAILED} for a request that failed (for n = 1 the failure is the call's own).

-- Verdicts; the C++ enum Verdict mirrors these names and values.
local CREATED = 0  -- the first request of a window
local PASSED = 1   -- counted and passed
local REFUSED = 2  -- over the limit
local INVALID = 3  -- the stored value is not a decimal integer
local FAILED = 4   -- that request of a call for n > 1 failed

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
    return {CREATED}
  end
  local sv, dv = int64(v)
  if not sv then return {INVALID} end
  local sl, dl = int64(limit)
  if less(sv, dv, sl, dl) then
    local c = redis.call('incrby', key, 1)
    return {PASSED, c, ttl()}
  end
  return {REFUSED, ttl()}
end

if n <= 1 then return one() end

-- n requests one after another, each reply appended. Counts and limits below 2^53 are exact as
-- Lua numbers: then one increment counts all that pass.
local out = {}
local sl, dl = int64(limit)
local function small(s, d) return s and #d <= 16 and (tonumber(d) or 0) < 2^53 end
local l = small(sl, dl) and sl * (tonumber(dl) or 0)

-- c the count before the next request, t the expiry once set: the rest pass up to the limit
local function rest(c, t, left)
  local k = math.max(0, math.min(left, l - c))
  if k > 0 then redis.call('incrby', key, k) end
  if not t then t = ttl() end
  for j = 1, k do out[#out + 1] = PASSED; out[#out + 1] = c + j; out[#out + 1] = t end
  for _ = k + 1, left do out[#out + 1] = REFUSED; out[#out + 1] = t end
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
    out[#out + 1] = FAILED
  else
    for _, x in ipairs(r) do out[#out + 1] = x end
    if r[1] == INVALID then  -- nothing was written: the rest find the same value
      for _ = i + 1, n do out[#out + 1] = INVALID end
      break
    elseif r[1] == REFUSED then  -- likewise, and the expiry is set now
      for _ = i + 1, n do out[#out + 1] = REFUSED; out[#out + 1] = r[2] end
      break
    elseif r[1] == PASSED and l and math.abs(r[2]) < 2^53 then
      return rest(r[2], r[3], n - i)
    end
  end
end
return out
