-- The limiter: one atomic step for the requests of one or more clients, so concurrent requests
-- can neither pass more than R per window nor leave a counter without its expiry. KEYS the
-- counters (each once), ARGV[1] R, ARGV[2] W (decimal), ARGV[2 + i] the number of requests counted
-- on KEYS[i] (1 when absent). The reply is each request's verdict in order, key by key:
-- {CREATED}, {PASSED, count, ttl}, {REFUSED, ttl}, {INVALID}, concatenated, with {FAILED} for a
-- request that failed (for one key and one request the failure is the call's own; with several
-- keys a failure on one key fails its requests alone).

-- Verdicts; the C++ enum Verdict mirrors these names and values.
local CREATED = 0  -- the first request of a window
local PASSED = 1   -- counted and passed
local REFUSED = 2  -- over the limit
local INVALID = 3  -- the stored value is not a decimal integer
local FAILED = 4   -- that request of a call for several failed

local limit, window = ARGV[1], ARGV[2]
local find = string.find

-- What a stored count of plain digits, at most 15 (below 2^53, so exact as a Lua number), is
-- compared with: the limit as a number, exact below 2^53 and rounded beyond it, where every such
-- count lies below it all the same. Nil for a limit of another form.
local bound = limit and #limit <= 17 and find(limit, '^%-?%d+$') and tonumber(limit)

local function ttl(key)
  local t = redis.call('ttl', key)
  if t == -1 and tonumber(window) > 0 then
    redis.call('expire', key, window)
    t = tonumber(window)
  end
  return t
end

-- The usual call, first and without making any other function (each one made costs every call
-- that makes it): one request of one key whose count is plain digits. Any other value goes on
-- below with the value read.
local pre
if #KEYS == 1 and bound and math.floor(tonumber(ARGV[3]) or 1) <= 1 then
  local key = KEYS[1]
  pre = redis.pcall('get', key)
  if type(pre) == 'string' and #pre <= 15 and find(pre, '^%d+$') then
    if tonumber(pre) < bound then
      local c = redis.call('incrby', key, 1)
      return {PASSED, c, ttl(key)}
    end
    return {REFUSED, ttl(key)}
  end
end

-- The general forms, made on first need (each function made costs every call that makes it):
-- int64(s), less(...), small(s, d); sl, dl the limit's int64() form and l its value when exact.
local int64, less, small, sl, dl, l
local function general()
  if int64 then return end
  -- sign (-1, 0, 1) and digits without leading zeros, or nil unless s is [+-]digits in int64 range
  int64 = function(s)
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
  less = function(sa, a, sb, b)
    if sa ~= sb then return sa < sb end
    if sa == 0 then return false end
    local mag
    if #a ~= #b then mag = #a < #b else mag = a < b end
    if a == b then return false end
    if sa > 0 then return mag else return not mag end
  end
  -- Counts and limits below 2^53 are exact as Lua numbers.
  small = function(s, d) return s and #d <= 16 and (tonumber(d) or 0) < 2^53 end
  sl, dl = int64(limit)
  l = small(sl, dl) and sl * (tonumber(dl) or 0)
end

-- One request: its verdict and what follows it, as values (a table made per request costs more).
-- v the value read already (false: none), nil to read it now.
local function one(key, v)
  if v == nil then v = redis.pcall('get', key) end
  if type(v) ~= 'string' then  -- missing (false) or unreadable (an error, e.g. another type)
    if tonumber(window) > 0 then
      redis.call('set', key, '1', 'ex', window)
    else
      redis.call('set', key, '1')
    end
    return CREATED
  end
  local less_than
  -- The usual count, plain digits: one comparison of numbers gives what the general one does.
  if bound and #v <= 15 and find(v, '^%d+$') then
    less_than = tonumber(v) < bound
  else
    general()
    local sv, dv = int64(v)
    if not sv then return INVALID end
    less_than = less(sv, dv, sl, dl)
  end
  if less_than then
    local c = redis.call('incrby', key, 1)
    return PASSED, c, ttl(key)
  end
  return REFUSED, ttl(key)
end

-- n requests of one key one after another, each reply appended to out: while counts and the
-- limit are exact, one increment counts all that pass.
local function many(key, n, out)
  general()
  -- c the count before the next request, t the expiry once set: the rest pass up to the limit
  local function rest(c, t, left)
    local k = math.max(0, math.min(left, l - c))
    if k > 0 then redis.call('incrby', key, k) end
    if not t then t = ttl(key) end
    for j = 1, k do out[#out + 1] = PASSED; out[#out + 1] = c + j; out[#out + 1] = t end
    for _ = k + 1, left do out[#out + 1] = REFUSED; out[#out + 1] = t end
  end

  if l then
    local v = redis.pcall('get', key)
    local sv, dv
    if type(v) == 'string' then sv, dv = int64(v) end
    if small(sv, dv) then return rest(sv * (tonumber(dv) or 0), nil, n) end
  end
  local i = 0
  while i < n do
    local ok, r, a, b = pcall(one, key)
    i = i + 1
    if not ok then
      out[#out + 1] = FAILED
    else
      out[#out + 1] = r
      if a then out[#out + 1] = a end
      if b then out[#out + 1] = b end
      if r == INVALID then  -- nothing was written: the rest find the same value
        for _ = i + 1, n do out[#out + 1] = INVALID end
        return
      elseif r == REFUSED then  -- likewise, and the expiry is set now
        for _ = i + 1, n do out[#out + 1] = REFUSED; out[#out + 1] = a end
        return
      elseif r == PASSED and l and math.abs(a) < 2^53 then
        return rest(a, b, n - i)
      end
    end
  end
end

if #KEYS == 1 then
  local n = math.floor(tonumber(ARGV[3]) or 1)
  if n <= 1 then return {one(KEYS[1], pre)} end
  local out = {}
  many(KEYS[1], n, out)
  return out
end
-- Several keys: each as a call of its own would go, a failure failing that key's requests alone.
-- m the replies' length so far.
local out, m = {}, 0
for i = 1, #KEYS do
  local key, n = KEYS[i], ARGV[2 + i]
  if n == '1' then n = 1 else n = math.floor(tonumber(n) or 1) end  -- the usual count, read cheaply
  if n <= 1 then
    local ok, r, a, b = pcall(one, key)
    m = m + 1
    if not ok then
      out[m] = FAILED
    else
      out[m] = r
      if a then m = m + 1; out[m] = a end
      if b then m = m + 1; out[m] = b end
    end
  else
    if not pcall(many, key, n, out) then
      for j = #out, m + 1, -1 do out[j] = nil end
      for _ = 1, n do out[#out + 1] = FAILED end
    end
    m = #out
  end
end
return out
