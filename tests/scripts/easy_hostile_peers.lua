-- Transfers against peers that misbehave (tests/fixtures/hostile_peer.py):
-- each must end within its bound with a clear error, and every body byte
-- that did arrive must reach the write callback unchanged.
local check = require("check")
local quib = require("quib")

local base = "http://127.0.0.1:" .. check.env("QUIB_HOSTILE_PORT")
local PATTERN = "0123456789"

-- True when data is the start of the peer's body pattern.
local function is_pattern_prefix(data)
  local whole = PATTERN:rep(math.floor(#data / #PATTERN) + 1)
  return whole:sub(1, #data) == data
end

local function upload_reader()
  local block = ("u"):rep(65536)
  return function() return block end
end

-- url: path or whole URL; options: extra easy options; errors: the
-- acceptable libcurl codes (the error text ends in "! (code)"); bound: seconds the transfer may take at most;
-- least: body bytes that must have arrived.
local cases = {
  { name = "endless headers", url = "/endless-headers", options = { timeout_ms = 3000 },
    errors = { 28, 100, 56 }, bound = 6 },
  { name = "1 MB header line", url = "/huge-header", options = { timeout_ms = 10000 },
    -- libcurl 7.88.1 rejects a header line above 100 KB as out of memory.
    errors = { 27, 56, 100, 8 }, bound = 8 },
  { name = "reset mid-body", url = "/reset/50000", options = { timeout_ms = 10000 },
    errors = { 56, 18 }, bound = 8, least = 50000 },
  { name = "never-ending chunked body", url = "/endless-chunked", options = { timeout_ms = 2000 },
    errors = { 28 }, bound = 5, least = 1000 },
  { name = "1 byte/s drip, low speed limit", url = "/drip/100",
    options = { low_speed_limit = 10, low_speed_time = 2 },
    errors = { 28 }, bound = 6, least = 1 },
  { name = "1 byte/s drip, timeout_ms", url = "/drip/100", options = { timeout_ms = 2500 },
    errors = { 28 }, bound = 6, least = 1 },
  { name = "garbage TLS", url = "https://127.0.0.1:" .. check.env("QUIB_HOSTILE_PORT") .. "/",
    options = { timeout_ms = 10000 },
    errors = { 35, 56 }, bound = 8 },
  { name = "peer stops reading an upload", url = "/stop-reading",
    options = { upload = 1, timeout_ms = 3000 }, reader = true,
    errors = { 28, 55 }, bound = 6 },
}

for _, case in ipairs(cases) do
  local url = case.url:find("^https?:") and case.url or base .. case.url
  local e = quib.Easy({ url = url })
  for name, value in pairs(case.options) do e["setopt_" .. name](e, value) end
  if case.reader then e:setopt_readfunction(upload_reader()) end
  local body = {}
  e:setopt_writefunction(function(chunk) body[#body + 1] = chunk end)
  local started = os.time()
  local ok, err = pcall(e.perform, e)
  local took = os.time() - started
  e:close()
  check.eq(ok, false, case.name .. ": the transfer fails")
  local text = tostring(err)
  local known = false
  for _, expected in ipairs(case.errors) do
    if text:find("! (" .. expected .. ")", 1, true) then known = true end
  end
  check.ok(known, case.name .. ": a clear error, got " .. text)
  check.ok(took <= case.bound, string.format("%s: ended after %d s (bound %d s)", case.name,
                                             took, case.bound))
  local data = table.concat(body)
  check.ok(is_pattern_prefix(data), case.name .. ": arrived bytes unchanged")
  check.ok(#data >= (case.least or 0),
           string.format("%s: %d bytes arrived, at least %d expected", case.name, #data,
                         case.least or 0))
end
check.done()
