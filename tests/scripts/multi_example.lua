-- The socketaction example in examples/ runs as documented: every page it
-- fetches is reported once, with the status the server gave.
local check = require("check")

local here = string.match(arg[0], "^(.*)/[^/]*$") or "."
local example = here .. "/../../examples/socketaction.lua"
local lines = {}
local real_print = print
print = function(line) lines[#lines + 1] = line end
local ok, err = pcall(dofile, example)
print = real_print
check.ok(ok, "the example runs: " .. tostring(err))

local statuses = {}
for _, line in ipairs(lines) do
  local path, status = string.match(line, "^http://[^/]+(/%S+)%s+(%d+)")
  if path then statuses[path] = tonumber(status) end
end
check.eq(statuses, { ["/bytes/1000"] = 200, ["/delay/300"] = 200, ["/echo?example=1"] = 200,
                     ["/status/404"] = 404 }, "one line per page, with its status")
check.done()
