-- Request shape from the environment, and a one-line JSON summary that bench/run parses.
-- BENCH_METHOD (default GET), BENCH_BODY, BENCH_CONTENT_TYPE; BENCH_XFF_ADDRS=N sends each request
-- with X-Forwarded-For naming one of N client addresses (10.x.y.z), in turn from a random start.
-- BENCH_REGISTER=PREFIX posts a registration with a name no other request of any run uses
-- (PREFIX-thread-counter; bench/run makes PREFIX unique per wrk process) and counts every answer
-- that is not 200 ("non200" in the summary).
local method = os.getenv("BENCH_METHOD")
if method and method ~= "" then wrk.method = method end
local body = os.getenv("BENCH_BODY")
if body and body ~= "" then
  wrk.body = body
  wrk.headers["Content-Type"] = os.getenv("BENCH_CONTENT_TYPE") or "application/json"
end

local threads = {}
local thread_count = 0
function setup(thread)
  thread_count = thread_count + 1
  thread:set("tid", thread_count)
  table.insert(threads, thread)
end

local xff = tonumber(os.getenv("BENCH_XFF_ADDRS") or "")
local register = os.getenv("BENCH_REGISTER")
if register == "" then register = nil end

if xff and xff > 0 then
  local n = 0
  function init(args)
    math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16))
    n = math.random(0, xff - 1)
  end
  function request()
    n = (n + 1) % xff
    wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.floor(n / 65536) % 256, math.floor(n / 256) % 256, n % 256)
    return wrk.format()
  end
elseif register then
  local n = 0
  local password = os.getenv("BENCH_PASSWORD") or "bench-password-1"
  non200 = 0
  function request()
    n = n + 1
    -- 3 to 50 characters: the prefix stays short, thread and counter are small numbers.
    local b = string.format('{"name":"%s-%d-%d","password":"%s"}', register, tid, n, password)
    return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, b)
  end
  function response(status, headers, body)
    if status ~= 200 then non200 = non200 + 1 end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  local extra = ""
  if register then
    local bad = 0
    for _, t in ipairs(threads) do bad = bad + (tonumber(t:get("non200")) or 0) end
    extra = string.format(',"non200":%d', bad)
  end
  io.write(string.format(
    'BENCH_JSON {"requests":%d,"duration_us":%d,"rps":%.2f,' ..
    '"p50_us":%d,"p75_us":%d,"p90_us":%d,"p99_us":%d,"mean_us":%.1f,"max_us":%d,' ..
    '"err_connect":%d,"err_read":%d,"err_write":%d,"err_status":%d,"err_timeout":%d%s}\n',
    summary.requests, summary.duration, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(75), latency:percentile(90), latency:percentile(99),
    latency.mean, latency.max,
    e.connect, e.read, e.write, e.status, e.timeout, extra))
end
