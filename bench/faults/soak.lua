-- Steady mixed load for the soak: /health, the profile with a token, and one login in twenty.
local token = os.getenv("ORVEX_SOAK_TOKEN") or ""
local n = 0
local login = '{"name":"soak","password":"pw-123456"}'

request = function()
  n = n + 1
  if n % 20 == 0 then
    return wrk.format("POST", "/api/auth/login", {["Content-Type"] = "application/json"}, login)
  elseif n % 2 == 0 then
    return wrk.format("GET", "/api/user/profile", {["Authorization"] = "Bearer " .. token})
  end
  return wrk.format("GET", "/health")
end
