-- A raise while a bridge prepares a callback's arguments (a finalizer that
-- raises, run by a GC step inside the push) is an ordinary callback
-- failure: perform reports it, and the handle keeps working.
local check = require("check")
local quib = require("quib")

-- The collector runs without pause here, so that the garbage left before
-- a transfer is collected, its finalizer run, within that transfer.
collectgarbage("setpause", 100)

local size = 2 * 1024 * 1024
local url = check.http_url("/bytes/" .. size)

-- A userdata whose finalizer raises; `ran` tells whether it has run.
local function raising_garbage(state)
  local proxy = newproxy(true)
  getmetatable(proxy).__gc = function()
    state.ran = true
    error("raised by a finalizer")
  end
  return nil  -- the proxy is garbage from here on
end

local e = quib.Easy({ url = url })
local received = 0
e:setopt_writefunction(function(d) received = received + #d end)

local caught = 0
for round = 1, 5 do
  local state = {}
  collectgarbage("collect")
  raising_garbage(state)
  received = 0
  local ok, err = pcall(e.perform, e)
  if state.ran and not ok then
    caught = caught + 1
    check.contains(tostring(err), "raised by a finalizer", "round " .. round .. ": the finalizer's error")
  else
    check.ok(ok, "round " .. round .. ": " .. tostring(err))
  end
  -- The handle is neither stuck in its transfer nor leaking it.
  received = 0
  local again, again_err = pcall(e.perform, e)
  check.ok(again, "round " .. round .. ": perform works again: " .. tostring(again_err))
  check.eq(received, size, "round " .. round .. ": the whole body after the failure")
end
check.ok(caught > 0, "the finalizer ran inside a transfer at least once")
e:close()
collectgarbage("collect")
check.done()
