-- How do I keep cookies across requests and in a cookie jar?
-- Keeps cookies across requests: one easy object's cookie engine, saved to a
-- jar file, and read again by a second object.
-- Run: vorlaine --servers examples/cookies.lua
local quib = require("quib")

local base = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")
local jar = (os.getenv("QUIB_TEST_TMP") or "/tmp") .. "/cookies.txt"

local function get(easy, path)
  local body = {}
  easy:setopt_url(base .. path)
  easy:setopt_writefunction(function(block) body[#body + 1] = block end)
  easy:perform()
  return table.concat(body)
end

local easy = quib.Easy{cookiefile = "", cookiejar = jar}  -- "" switches the cookie engine on
get(easy, "/cookies/set?flavour=oatmeal&session=abc123")
local seen = get(easy, "/cookies")
print("the server saw:", seen)

-- getinfo_cookielist returns a list that starts at index 0.
local cookies = easy:getinfo_cookielist()
local i = 0
while cookies[i] do
  print("cookie " .. i, cookies[i])
  i = i + 1
end
easy:close()  -- writes the jar

local again = quib.Easy{cookiefile = jar}
local later = get(again, "/cookies")
print("a new handle, from the jar:", later)
again:close()

assert(seen:find('"flavour": "oatmeal"', 1, true) and seen:find('"session": "abc123"', 1, true))
assert(i == 2, "two cookies expected, got " .. i)
assert(later:find('"flavour": "oatmeal"', 1, true))
