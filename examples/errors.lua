-- How do I handle errors and read their libcurl codes?
-- Error handling: raised errors and their libcurl codes, HTTP errors, and a
-- callback that stops a transfer with a message, which perform returns
-- instead of raising.
-- Run: vorlaine --servers examples/errors.lua
local quib = require("quib")

local base = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")

-- The libcurl code sits at the end of the error text: "...! (28)".
local function curl_code(err)
  return tonumber(tostring(err):match("%((%-?%d+)%)$"))
end

-- Runs a transfer and tells apart the three outcomes.
local function run(options)
  local easy = quib.Easy(options)
  local ok, result, message = pcall(easy.perform, easy)
  local status = easy:getinfo_response_code()
  easy:close()
  if not ok then
    return "raised", curl_code(result), tostring(result)
  elseif result == nil then
    return "stopped", nil, message
  end
  return "done", status
end

local sink = function() end
local cases = {
  {"timeout", {url = base .. "/delay/3000", timeout_ms = 200, writefunction = sink}},
  {"connection refused", {url = "http://127.0.0.1:1/", writefunction = sink}},
  {"HTTP 404 with failonerror", {url = base .. "/status/404", failonerror = 1, writefunction = sink}},
  {"HTTP 404 without", {url = base .. "/status/404", writefunction = sink}},
  {"write callback says stop", {url = base .. "/bytes/1000",
                                writefunction = function() return nil, "enough for today" end}},
  {"write callback raises", {url = base .. "/bytes/1000",
                             writefunction = function() error("disk full") end}},
}
local seen = {}
for _, case in ipairs(cases) do
  local how, code, text = run(case[2])
  seen[case[1]] = {how, code, text}
  print(("%-28s %-8s %-5s %s"):format(case[1], how, tostring(code), tostring(text)))
end

-- A wrong argument raises the plugin's message, which names the argument.
local ok, err = pcall(function() quib.Easy():setopt_httpheader({"X-One: 1"}) end)
print("a list from index 1:", tostring(err))

assert(seen["timeout"][1] == "raised" and seen["timeout"][2] == quib.CURLE_OPERATION_TIMEDOUT)
assert(seen["connection refused"][2] == quib.CURLE_COULDNT_CONNECT)
assert(seen["HTTP 404 with failonerror"][2] == quib.CURLE_HTTP_RETURNED_ERROR)
assert(seen["HTTP 404 without"][1] == "done" and seen["HTTP 404 without"][2] == 404)
assert(seen["write callback says stop"][1] == "stopped" and seen["write callback says stop"][3] == "enough for today")
assert(seen["write callback raises"][1] == "raised" and seen["write callback raises"][3]:find("disk full", 1, true))
assert(not ok and tostring(err) == "Array expected in argument 2!")
