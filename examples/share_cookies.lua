-- How do I share cookies between handles?
-- Two easy objects share one cookie store through a share object: a cookie
-- the server sets on the first one's request goes out with the second
-- one's.  Each easy object must switch its own cookie engine on
-- (cookiefile = ""): without it the handle neither stores nor sends
-- cookies, and the share has nothing to share.
-- Run: vorlaine --servers examples/share_cookies.lua
local quib = require("quib")

local base = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")

local function get(easy, path)
  local body = {}
  easy:setopt_url(base .. path)
  easy:setopt_writefunction(function(block) body[#body + 1] = block end)
  easy:perform()
  return table.concat(body)
end

-- example begins
local share = quib.Share{share = quib.CURL_LOCK_DATA_COOKIE}
-- cookiefile = "" switches each handle's cookie engine on; the share then
-- holds the cookies of both.
local first = quib.Easy{share = share, cookiefile = ""}
local second = quib.Easy{share = share, cookiefile = ""}
get(first, "/cookies/set?flavour=oatmeal")   -- the server sets a cookie
local seen = get(second, "/cookies")         -- the other handle sends it
print("the second handle sent:", seen)
-- example ends

assert(seen:find('"flavour": "oatmeal"', 1, true), "the second handle did not send the shared cookie")

-- Without its cookie engine a handle sends nothing, share or not.
local plain = quib.Easy{share = share}
local unseen = get(plain, "/cookies")
assert(not unseen:find("oatmeal", 1, true), "a handle without cookiefile sent a cookie: " .. unseen)

for _, easy in ipairs({first, second, plain}) do easy:close() end
share:close()
