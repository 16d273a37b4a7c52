-- The quib table exists from the start; its commands answer with the
-- "require" error until the script requires the plugin.
local check = require("check")

check.eq(type(quib), "table", "quib exists before require")
check.eq(quib.CURLOPT_URL, 10002, "constants exist before require")
local message = "You need to require quib.vlx before you can use its functions!"
local commands = {}
for name, f in pairs(quib) do
  if type(f) == "function" then commands[#commands + 1] = name end
end
check.ok(#commands >= 2, "quib has commands")
for _, name in ipairs(commands) do
  local err = check.raises(function() return quib[name]() end, message)
  check.eq(type(err), "table", name .. ": an error object")
  check.eq(err.message, message, name .. ": message")
  check.eq(tostring(err), message, name .. ": tostring")
  check.eq(type(err.code), "number", name .. ": code")
end

local q = require("quib")
check.eq(q, quib, "require returns the quib table")
check.eq(require("quib"), quib, "require twice")
check.ok(quib.Version():find("libcurl/", 1, true), "Version works after require")
local e = quib.Easy()
check.eq(tostring(e):sub(1, 11), "quib Easy (", "Easy works after require")
e:close()

check.done()
