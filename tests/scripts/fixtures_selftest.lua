-- Self-test of the script test helpers (check.lua, json.lua) and of the
-- environment that tests/fixtures/with_servers.py gives every script test.
local check = require("check")
local json = require("json")

local SCRIPT = "fixtures_selftest.lua"

-- The environment: every server port and path a script test relies on.
for _, name in ipairs({ "QUIB_HTTP_PORT", "QUIB_HTTPS_PORT", "QUIB_ECHO_PORT",
                        "QUIB_CLOSE_PORT" }) do
  local port = tonumber(check.env(name))
  check.ok(port and port > 0 and port < 65536 and port == math.floor(port),
           name .. " is a port number")
end
check.ne(check.env("QUIB_HTTP_PORT"), check.env("QUIB_HTTPS_PORT"), "HTTP and HTTPS ports differ")
check.ok(#check.env("QUIB_TEST_TMP") > 0, "QUIB_TEST_TMP")
check.ok(#check.env("QUIB_FIXTURES") > 0, "QUIB_FIXTURES")
if io and io.open then
  local ca = check.ok(io.open(check.env("QUIB_TEST_CA"), "rb"), "QUIB_TEST_CA can be opened")
  check.contains(ca:read("*a"), "-----BEGIN CERTIFICATE-----", "QUIB_TEST_CA is a PEM certificate")
  ca:close()
  local scratch = check.env("QUIB_TEST_TMP") .. "/lua-selftest.txt"
  local f = check.ok(io.open(scratch, "wb"), "QUIB_TEST_TMP is writable")
  f:write("x")
  f:close()
  check.ok(os.remove(scratch), "scratch file removed")
end

check.eq(check.http_url("/echo?a=1"), "http://127.0.0.1:" .. os.getenv("QUIB_HTTP_PORT") .. "/echo?a=1")
check.eq(check.https_url("bytes/5"), "https://127.0.0.1:" .. os.getenv("QUIB_HTTPS_PORT") .. "/bytes/5")
check.eq(check.http_url(), "http://127.0.0.1:" .. os.getenv("QUIB_HTTP_PORT") .. "/")

-- An error object shaped like the host's: a table with code, message and __tostring.
local HostError = { __tostring = function(e) return "host error " .. e.code .. ": " .. e.message end }
local function host_error(code, message)
  return setmetatable({ code = code, message = message }, HostError)
end

-- check.raises: returns the error value; matches codes and literal texts.
local err = check.raises(function() error(host_error(42, "Bad thing (50%)!")) end, 42)
check.eq(err.message, "Bad thing (50%)!")
check.raises(function() error(host_error(42, "Bad thing (50%)!")) end, "thing (50%)")
check.raises(function() error(host_error(7, "with message only")) end, "host error 7")
check.raises(function() error("plain [text] here") end, "[text]")
check.raises(function() error(12, 0) end, 12)
check.raises(function() local t = nil; return t.field end)
check.contains(check.raises(function() check.env("QUIB_SURELY_NOT_SET_ANYWHERE") end),
               "QUIB_SURELY_NOT_SET_ANYWHERE is not set")

-- Passing comparisons.
check.eq({ 1, { a = "x", b = { 2 } } }, { 1, { a = "x", b = { 2 } } }, "deep equality")
check.eq(check.ok(0), 0, "0 is true in Lua")
check.ne({ 1 }, { 2 })
check.contains("abc%d", "c%d")

-- Every failing check raises an error naming this script and the failing line.
local line = function() return debug and debug.getinfo(2, "l").currentline or nil end
local failing = {
  { line(), function() check.eq(1, 2, "numbers") end, "check.eq failed: numbers: expected 2, got 1" },
  { line(), function() check.eq("1", 1) end, 'expected 1, got "1"' },
  { line(), function() check.eq({ a = { 1 } }, { a = { 2 } }) end, "check.eq failed: expected {" },
  { line(), function() check.ne(3, 3, "same") end, "check.ne failed: same: did not expect 3" },
  { line(), function() check.ok(false, "flag") end, "check.ok failed: flag: got false" },
  { line(), function() check.ok(nil) end, "check.ok failed: got nil" },
  { line(), function() check.contains("haystack", "needle") end, '"needle" not found in "haystack"' },
  { line(), function() check.contains(nil, "x") end, "needs two strings" },
  { line(), function() check.fail("on purpose") end, "check.fail failed: on purpose" },
  { line(), function() check.raises(function() end) end, "no error was raised" },
  { line(), function() check.raises(function() error(host_error(7, "boom")) end, 8) end,
    "expected error code 8, got code 7 (error: host error 7: boom)" },
  { line(), function() check.raises(function() error("abc") end, 8) end, "got no code" },
  { line(), function() check.raises(function() error("plain text") end, "other") end,
    'expected an error containing "other"' },
  { line(), function() check.raises(function() error("x") end, {}) end, "must be a code or a text" },
  { line(), function() check.eq(string.rep("z", 1000), "") end, "... (1000 bytes)" },
}
for i, case in ipairs(failing) do
  local at, fn, expected = case[1], case[2], case[3]
  local ok, message = pcall(fn)
  check.ok(not ok, "failing case " .. i .. " raised")
  check.eq(type(message), "string", "failing case " .. i .. " message type")
  check.contains(message, expected, "failing case " .. i)
  if at then
    check.contains(message, SCRIPT .. ":" .. at .. ": ", "failing case " .. i .. " location")
  end
end

-- json.lua on an answer shaped like the server's /echo, with every escape kind.
local sample = '{"method": "POST", "body": "a\\u0000b\\u00ff\\"\\\\\\/\\n\\t\\r\\b\\f\127",'
  .. ' "body_len": 13, "chunked": false, "ok": true, "none": null,'
  .. ' "header_list": [["Host", "127.0.0.1"], []], "trailers": {},'
  .. ' "n": [-1.5e2, 0, 42, 3.25E+1], "smile": "\\ud83d\\ude00", "e": "\\u00e9\\u20ac"}'
local echo = json.decode(sample)
check.eq(echo.method, "POST")
check.eq(echo.body, "a\0b\255\"\\/\n\t\r\b\f\127", "escapes give the exact bytes")
check.eq(#echo.body, 13)
check.eq(echo.body_len, 13)
check.eq(echo.chunked, false)
check.eq(echo.ok, true)
check.eq(echo.none, json.null)
check.eq(echo.header_list, { { "Host", "127.0.0.1" }, {} })
check.eq(echo.trailers, {})
check.eq(echo.n, { -150, 0, 42, 32.5 })
check.eq(echo.smile, "\240\159\152\128", "surrogate pair as UTF-8")
check.eq(echo.e, "\233\226\130\172", "latin-1 range as bytes, beyond as UTF-8")
check.eq(json.decode("  [1, [2, [3]]]  "), { 1, { 2, { 3 } } })
check.eq(json.decode('"\\u0041"'), "A")

for _, bad in ipairs({ "", "{", '{"a" 1}', '{"a":1,}', "[1 2]", '"abc', '"a\nb"', "tru",
                       "01x", "[1] 2", '"\\x"', '"\\u12"', "-" }) do
  check.raises(function() json.decode(bad) end, "json: ", "malformed JSON " .. string.format("%q", bad))
end

check.done()
