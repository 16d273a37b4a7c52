-- reset after options whose libcurl state curl_easy_reset would drop
-- without freeing or unlinking it (cookie and HSTS file lists, stream
-- dependencies in either direction): nothing leaks (the sanitizer build's
-- leak check ends the run otherwise), nothing is touched after it is
-- freed, and what reset keeps (the cookies) stays.
local check = require("check")
local quib = require("quib")

local tmp = check.env("QUIB_TEST_TMP")
local url = check.http_url("/bytes/16")

local function cookies_of(e)
  local list = e:getinfo_cookielist() or {}
  local names = {}
  for i = 0, #list do
    if list[i] then names[#names + 1] = list[i]:match("\t([^\t]*)\t[^\t]*$") end
  end
  table.sort(names)
  return table.concat(names, ",")
end

-- Each case prepares a handle (and a partner), resets one of them and
-- closes both in the given order; `after` checks what is left.
local cases = {
  { "cookie file named", function(e)
      e:setopt_cookielist("Set-Cookie: kept=1; domain=127.0.0.1")
      e:setopt_cookiefile(tmp .. "/no-such-cookies")
    end, after = function(e) check.eq(cookies_of(e), "kept", "cookies survive reset") end },
  { "cookie file named twice, then a transfer", function(e)
      e:setopt_cookiefile(tmp .. "/no-such-cookies")
      e:setopt_cookiefile(tmp .. "/no-such-cookies-2")
      e:setopt_url(url):setopt_writefunction(function() end):perform()
      e:setopt_cookiefile(tmp .. "/no-such-cookies-3")
    end },
  { "hsts file named", function(e) e:setopt_hsts(tmp .. "/no-such-hsts") end },
  { "hsts file named, then switched off and on", function(e)
      e:setopt_hsts(tmp .. "/no-such-hsts"):setopt_hsts_ctrl(0):setopt_hsts_ctrl(1)
      e:setopt_hsts(tmp .. "/no-such-hsts-2")
    end },
  { "the handle others depend on", function(e, other) other:setopt_stream_depends(e) end },
  { "the handle others depend on, exclusively", function(e, other) other:setopt_stream_depends_e(e) end },
  { "the dependent handle", function(e, other) e:setopt_stream_depends(other) end },
}
for _, case in ipairs(cases) do
  for _, order in ipairs({ "reset first", "partner first" }) do
    local name = case[1] .. " (" .. order .. ")"
    local e, other = quib.Easy(), quib.Easy()
    case[2](e, other)
    check.eq(e:reset(), e, name .. ": reset returns the object")
    if case.after then case.after(e) end
    -- The handle still works after reset.
    local got = 0
    e:setopt_url(url):setopt_writefunction(function(d) got = got + #d end):perform()
    check.eq(got, 16, name .. ": a transfer after reset")
    if order == "reset first" then e:close() other:close() else other:close() e:close() end
  end
end

-- Dependents left to the collector, in either order.
do
  local a, b = quib.Easy(), quib.Easy()
  a:setopt_stream_depends(b)
  b:reset()
  a, b = nil, nil
  collectgarbage("collect")
end

check.done()
