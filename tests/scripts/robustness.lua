-- No call a script can make brings the host down: every method of the easy
-- and URL types, with odd values, on open and closed objects, transfers
-- after every option was set to one odd value, and handles changed from
-- inside their own callbacks.  Each call must either return or raise a
-- proper error (a text or an error object with a code); run under the
-- sanitizer build this also shows no memory fault.
local check = require("check")
local odd = require("odd_calls")
local quib = require("quib")

local url = check.http_url("/bytes/3000")
local try, methods_of = odd.try, odd.methods_of
local values = odd.values()

-- A number given to a file option becomes a file name like "0" in the
-- working directory; libcurl writes these files when the handle closes.
local function forget_files(e)
  e:unsetopt_cookiejar()
  e:unsetopt_altsvc()
  e:unsetopt_hsts()
end

-- Methods that would run or end a transfer are left to the parts below.
local later = { perform = true, close = true, __gc = true, reset = true, upkeep = true,
                send = true, recv = true, setopt_connect_only = true }

for _, kind in ipairs({ "easy", "url" }) do
  local object = kind == "easy" and quib.Easy() or quib.URL("http://127.0.0.1/")
  local index = getmetatable(object).__index
  odd.sweep(object, values, later)
  -- The same on a closed object: everything refuses cleanly.
  if kind == "easy" then
    forget_files(object)
    object:close()
  else
    object:free()
  end
  for _, name in ipairs(methods_of(object)) do
    for i = 1, values.n do try(index[name], object, values[i]) end
  end
end

-- Every option set to one odd value, then a transfer bounded in time.
local probe = quib.Easy()
local setters = {}
for _, name in ipairs(methods_of(probe)) do
  if name:find("^setopt_") and not later[name] then setters[#setters + 1] = name end
end
probe:close()
for i = 2, values.n do
  local e = quib.Easy()
  for _, name in ipairs(setters) do try(e[name], e, values[i]) end
  forget_files(e)
  e:setopt_url(url)
  e:setopt_timeout_ms(3000)
  e:setopt_writefunction(function() end)
  try(e.perform, e)
  e:close()
end

-- Handles changed from inside their own callbacks.
local actions = {
  close = function(e) e:close() end,
  reset = function(e) e:reset() end,
  perform = function(e) e:perform() end,
  unset = function(e, k) e["unsetopt_" .. k](e) end,
  rebind = function(e, k) e["setopt_" .. k](e, function() end) end,
  url = function(e) e:setopt_url("http://127.0.0.1:1/") end,
  collect = function() collectgarbage() end,
}
for _, k in ipairs({ "writefunction", "headerfunction", "progressfunction", "debugfunction",
                     "prereqfunction" }) do
  for name, act in pairs(actions) do
    local e = quib.Easy({ url = url, noprogress = 0, verbose = 1, timeout_ms = 3000 })
    if k ~= "writefunction" then e:setopt_writefunction(function() end) end
    if k ~= "debugfunction" then e:setopt_debugfunction(function() end) end
    local done = false
    e["setopt_" .. k](e, function()
      if not done then
        done = true
        try(act, e, k)
      end
    end)
    try(e.perform, e)
    check.ok(done, k .. " " .. name .. ": the callback ran")
    e:close()
  end
end

-- Errors of every shape raised from callbacks reach perform unchanged.
for _, value in ipairs({ false, {}, 42, "text" }) do
  local e = quib.Easy({ url = url, writefunction = function() error(value, 0) end })
  local ok, err = pcall(e.perform, e)
  check.ok(not ok and rawequal(err, value), "raised " .. tostring(value) .. " comes back as it is")
  e:close()
end

-- Transfers run from coroutines: a callback cannot yield across the
-- transfer (a proper error), and a coroutine that has run a transfer and
-- is collected leaves the handle usable from the main script.
do
  local e = quib.Easy({ url = url, verbose = 1, debugfunction = function() end })
  e:setopt_writefunction(function() coroutine.yield() end)
  local co = coroutine.create(function() return e:perform() end)
  local ok, err = coroutine.resume(co)
  check.ok(not ok and odd.proper_error(err), "yield inside a callback: " .. tostring(err))
  co = coroutine.create(function()
    e:setopt_writefunction(function() end)
    return e:perform()
  end)
  check.ok((coroutine.resume(co)), "perform inside a coroutine")
  co = nil
  collectgarbage()
  collectgarbage()
  e:setopt_cookielist("Set-Cookie: a=b; domain=127.0.0.1")
  try(e.perform, e)
  e:close()
end

collectgarbage()
collectgarbage()
check.ok(odd.calls > 10000 and odd.raised > 0, "the calls ran: " .. odd.calls .. ", raised " .. odd.raised)
check.done()
