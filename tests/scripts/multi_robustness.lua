-- No call on a multi or share object brings the host down: every method
-- with odd values, on open objects (with easy objects attached and running)
-- and on closed ones.  Each call returns or raises a proper error; the
-- sanitizer build shows no memory fault.
local check = require("check")
local odd = require("odd_calls")
local quib = require("quib")

local try = odd.try
local values = odd.values()

-- wait sleeps as long as it is told when nothing is attached; it gets
-- short times only.  close and __gc come last.
local special = { wait = true, close = true, __gc = true }

local function easy()
  return quib.Easy{ url = check.http_url("/slow/600?delay=20"), writefunction = function() end }
end

for _, kind in ipairs({ "multi", "share" }) do
  local object = kind == "multi" and quib.Multi() or quib.Share()
  local attached = {}
  if kind == "multi" then
    for i = 1, 3 do
      attached[i] = easy()
      object:addhandle(attached[i])
    end
    object:perform()
  end
  local index = getmetatable(object).__index
  for _, closed in ipairs({ false, true }) do
    odd.sweep(object, values, special)
    if kind == "multi" then
      for _, ms in ipairs({ 0, -1, 1, 0 / 0 }) do try(index.wait, object, ms) end
      for i = 1, 3 do try(index.addhandle, object, attached[i]) end
      try(index.perform, object)
    end
    if not closed then object:close() end
  end
  for _, e in ipairs(attached) do
    check.eq(e:perform(), e, kind .. ": an easy object left by the closed multi still works")
    e:close()
  end
end
check.ok(odd.calls > 1000, "the calls were made")

-- Odd easy objects given to a multi: closed, attached elsewhere, reset
-- while attached (refused: the transfer is libcurl's until it leaves).
do
  local m, other = quib.Multi(), quib.Multi()
  local closed_easy = easy()
  closed_easy:close()
  check.raises(function() m:addhandle(closed_easy) end, "(2)", "a closed easy object is no handle")
  check.eq(m:removehandle(closed_easy), m, "and was never attached")
  local e = easy()
  other:addhandle(e)
  try(m.addhandle, m, e)
  other:perform()
  check.raises(function() e:reset() end, "(93)", "no reset while attached")
  for _ = 1, 200 do
    if other:perform() == 0 then break end
    other:wait(20)
  end
  check.eq(other:inforead(), quib.CURLMSG_DONE, "the transfer ends with its message")
  other:removehandle(e)
  check.eq(e:reset(), e, "reset once it has left")
  m:close()
  other:close()
  e:close()
end

-- A handle in its own perform, given to a multi object from its callback:
-- refused, and free to join once the perform is over.
do
  local m = quib.Multi()
  local answer
  local e
  e = quib.Easy{ url = check.http_url("/bytes/100"), writefunction = function()
    if answer == nil then answer = { pcall(m.addhandle, m, e) } end
  end }
  e:perform()
  check.eq(answer[1], false, "addhandle from inside the handle's own perform is refused")
  check.ok(odd.proper_error(answer[2]), "with a proper error")
  check.eq(m:addhandle(e), m, "after the perform it joins")
  m:close()
  e:close()
end

check.done()
