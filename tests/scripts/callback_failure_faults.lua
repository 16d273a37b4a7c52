-- A callback that fails while an allocation failure is armed: the host
-- remembers each failed protected call's error, and that bookkeeping must
-- not raise from inside libcurl (the transfer was cut short there, its
-- handle stayed inside libcurl's own multi handle and the easy object
-- counted as inside its callbacks for good: close refused, nothing freed).
-- Many rounds, so that the failures fall on every allocation around the
-- callback's call, the first remembered error included.
local check = require("check")
local quib = require("quib")
local faults = vorlaine_faults

local url = check.http_url("/bytes/10")
local function failing() error("write refused") end

local e = quib.Easy{ url = url, writefunction = failing }
for round = 1, 400 do
  faults.engine(round % 9 + 1)
  pcall(e.perform, e)
  faults.clear()
  local ok, err = pcall(e.reset, e)
  if not ok then
    check.fail(string.format("round %d: the easy object is stuck after its transfer: %s", round,
                             tostring(err)))
  end
  e:setopt_url(url)
  e:setopt_writefunction(failing)
end
local ok, err = pcall(e.perform, e)
check.eq(ok, false, "the callback's failure still ends perform")
check.contains(tostring(err), "write refused", "with the callback's own error")
e:close()
check.done()
