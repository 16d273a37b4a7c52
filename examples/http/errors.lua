-- Error handling: a failed transfer is a value with libcurl's code and
-- name; an HTTP error is a response until raise_for_status; wrong arguments
-- raise (the quib.http form of examples/errors.lua).
-- Run: vorlaine --servers examples/http/errors.lua
local http = require("quib.http")

local base = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")

local cases = {
  {"timeout", base .. "/delay/3000", {timeout = 0.2}},
  {"connection refused", "http://127.0.0.1:1/"},
  {"no such host", "http://no-such-host.invalid/"},
  {"HTTP 404", base .. "/status/404"},
  {"sink says stop", base .. "/bytes/1000", {sink = function() return false end}},
  {"sink raises", base .. "/bytes/1000", {sink = function() error("disk full") end}},
}
local seen = {}
for _, case in ipairs(cases) do
  local response, err = http.get(case[2], case[3])
  if response then
    print(("%-20s status %d, ok = %s"):format(case[1], response.status, tostring(response.ok)))
  else
    print(("%-20s %-28s retry: %-5s %s"):format(case[1], err.name, tostring(err.retryable), tostring(err)))
  end
  seen[case[1]] = {response, err}
end

-- raise_for_status turns a 4xx or 5xx response into an error that raises.
local ok, raised = pcall(function() return seen["HTTP 404"][1]:raise_for_status() end)
print("raise_for_status:", ok, raised.name, raised.message)

-- A wrong argument raises at once.
local bad, message = pcall(http.get, base, {timeout = "soon"})
print("a wrong argument:", message)

assert(seen["timeout"][2].name == "CURLE_OPERATION_TIMEDOUT" and seen["timeout"][2].retryable)
assert(seen["connection refused"][2].code == 7)
assert(seen["no such host"][2].name == "CURLE_COULDNT_RESOLVE_HOST")
assert(seen["HTTP 404"][1].status == 404 and not seen["HTTP 404"][1].ok)
assert(seen["sink says stop"][2].name == "CURLE_WRITE_ERROR")
assert(tostring(seen["sink raises"][2]):find("disk full", 1, true))
assert(not ok and raised.code == 404 and raised.category == "http")
assert(not bad and message:find("timeout must be a number", 1, true))
