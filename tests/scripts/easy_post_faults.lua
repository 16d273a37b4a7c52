-- Post data is a string libcurl reads through the pointer it was given,
-- so the string must stay kept exactly as long as libcurl may read it.
-- Each engine allocation of setopt_postfields fails in turn, on an idle
-- handle and on one whose transfer runs in a multi object (where the new
-- data waits for the transfer's end): whatever the call's outcome, the
-- next request sends either the old data or the new, never freed bytes
-- (the collector runs between the call and the request).
local check = require("check")
local quib = require("quib")
local transfer = require("transfer")

local faults = vorlaine_faults

-- Data made at run time, so that nothing but the easy object keeps it.
local function fresh(tag, n)
  return table.concat({ tag, tostring(n), ("x"):rep(40 + n % 7) }, "-")
end

local function sent_body(e)
  e:setopt_url(check.http_url("/echo"))
  return transfer.echo(e).body
end

-- Each case: its name, whether the handle had data before (on an idle
-- handle only a first data allocates; without data the request is an
-- empty chunked POST fed by the read callback), and what runs before the
-- call (returning the multi object running the transfer, if any).
local cases = {
  { "idle, first data", false, function() return nil end },
  { "during a transfer", true, function(e)
      local m = quib.Multi()
      e:setopt_url(check.http_url("/slow/2000?delay=50"))
      e:setopt_writefunction(function() end)
      m:addhandle(e)
      m:perform()
      return m
    end },
}

for _, case in ipairs(cases) do
  local failed = 0
  for n = 1, 200 do
    local old = case[2] and fresh("old", n) or nil
    local e = quib.Easy{ url = check.http_url("/echo"), post = 1,
                         readfunction = function() return "" end }
    if old then e:setopt_postfields(old) end
    local m = case[3](e)
    local new = fresh("new", n)
    faults.engine(n)
    local ok = pcall(e.setopt_postfields, e, new)
    local fired = faults.fired()
    faults.clear()
    if m then
      m:removehandle(e)
      m:close()
    end
    local expected = ok and new or old or ""
    old, new = nil, nil
    collectgarbage()
    collectgarbage()
    check.eq(sent_body(e), expected, case[1] .. ", allocation " .. n .. ": the data the call's outcome says")
    if not ok then failed = failed + 1 end
    e:close()
    if not fired then break end
  end
  check.ok(failed > 0, case[1] .. ": some allocation of setopt_postfields failed")
end

check.done()
