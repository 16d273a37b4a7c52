-- Binding callbacks: the three argument forms, the binding errors, and the
-- references a slot holds (released when rebound, unset or closed).
local check = require("check")
local quib = require("quib")

local url = check.http_url("/bytes/64")

-- Runs one transfer with the callback bound by bind(easy) and returns the
-- argument lists the callback saw.
local function calls_of(bind)
  local e = quib.Easy({ url = url })
  local seen = {}
  bind(e, seen)
  e:perform()
  e:close()
  return seen
end

-- The three forms: the kind's arguments first, the context last.
local seen = calls_of(function(e, seen)
  e:setopt_writefunction(function(...) seen[#seen + 1] = { n = select("#", ...), ... } end)
end)
check.ok(#seen >= 1, "the function form is called")
check.eq(seen[1].n, 1, "function form: only the data")
check.eq(type(seen[1][1]), "string", "function form: data is a string")

local ctx = { "context" }
seen = calls_of(function(e, seen)
  e:setopt_writefunction(function(...) seen[#seen + 1] = { n = select("#", ...), ... } end, ctx)
end)
check.eq(seen[1].n, 2, "two-value form: data and context")
check.eq(type(seen[1][1]), "string", "two-value form: data first")
check.eq(seen[1][2], ctx, "two-value form: context last")

local writer = {}
function writer.write(...) writer.seen[#writer.seen + 1] = { n = select("#", ...), ... } end
writer.seen = {}
calls_of(function(e) e:setopt_writefunction(writer) end)
check.eq(writer.seen[1].n, 2, "object form: data and object")
check.eq(writer.seen[1][2], writer, "object form: the object comes last")

-- A method reached through the object's metatable counts.
local Class = { __index = { header = function(line, self) self.lines[#self.lines + 1] = line end } }
local headers = setmetatable({ lines = {} }, Class)
calls_of(function(e) e:setopt_headerfunction(headers) end)
check.ok(headers.lines[1]:find("^HTTP/1%.%d 200"), "method through the metatable: " .. tostring(headers.lines[1]))

-- Binding errors.  The object has a bound write callback first, which the
-- refused bindings leave in place (tests/scripts/callbacks_refused_binding.lua
-- covers every kind).
local kept = {}
local e = quib.Easy({ url = url, writefunction = function(d) kept[#kept + 1] = d end })
local bad = {
  { function() return e:setopt_writefunction(5) end, "Invalid object type!" },
  { function() return e:setopt_writefunction("text") end, "Invalid object type!" },
  { function() return e:setopt_writefunction({}) end, "Method not found in object in argument 2!" },
  { function() return e:setopt_readfunction({ write = print }) end,
    "Method not found in object in argument 2!" },
  { function() return e:setopt_writefunction() end, 1185 },
  { function() return e:setopt_writefunction(nil) end, 1185 },
  { function() return e:setopt_writefunction(print, 1, 2) end, 1060 },
}
for i, case in ipairs(bad) do
  local err = check.raises(case[1], case[2])
  if type(case[2]) == "number" then
    check.eq(err.code, case[2], "binding error " .. i)
  else
    check.eq(err.message, case[2], "binding error " .. i)
  end
end
-- 1185 names argument 2, 1060 argument 4.
check.eq(check.raises(function() return e:setopt_writefunction() end, 1185).message,
  "Required argument 2 missing!", "missing callback: argument 2")
check.eq(check.raises(function() return e:setopt_writefunction(print, 1, 2) end, 1060).message,
  "Too many arguments; unexpected value in argument 4!", "extra value: argument 4")

-- The refused bindings kept the callback bound before them.
e:perform()
check.eq(#table.concat(kept), 64, "the write callback bound before the refusals still runs")
local body = {}
e:setopt_writefunction(function(d) body[#body + 1] = d end)
e:perform()
check.eq(#table.concat(body), 64, "binding after refused bindings works")

-- The same methods are reached through setopt by number and through a
-- table of options.
body = {}
e:setopt(quib.CURLOPT_WRITEFUNCTION, function(d) body[#body + 1] = d end)
e:perform()
check.eq(#table.concat(body), 64, "setopt by number binds the callback")
body = {}
e:setopt({ writefunction = function(d) body[#body + 1] = d end })
e:perform()
check.eq(#table.concat(body), 64, "setopt with a table binds the callback")
e:close()

-- References: binding again releases the first function; unsetting,
-- reset and close release the last one.  Weak keys show what is still
-- referenced after a full collection.
local function collect()
  collectgarbage()
  collectgarbage()
end

local function still_referenced(weak)
  collect()
  return next(weak) ~= nil
end

local function make_callback(weak)
  local f = function() end
  weak[f] = true
  return f
end

local release_cases = {
  { "binding again", function(e) e:setopt_writefunction(function() end) end },
  { "unsetopt_writefunction", function(e) e:unsetopt_writefunction() end },
  { "unsetopt by number", function(e) e:unsetopt(quib.CURLOPT_WRITEFUNCTION) end },
  { "reset", function(e) e:reset() end },
  { "close", function(e) e:close() end },
}
for _, case in ipairs(release_cases) do
  local easy = quib.Easy({ url = url })
  local weak = setmetatable({}, { __mode = "k" })
  easy:setopt_writefunction(make_callback(weak))
  check.ok(still_referenced(weak), case[1] .. ": the bound function is kept")
  case[2](easy)
  check.ok(not still_referenced(weak), case[1] .. ": the function is released")
  easy:close()
end

-- The two-value form holds both values; rebinding drops both.
do
  local easy = quib.Easy({ url = url })
  local weak = setmetatable({}, { __mode = "k" })
  local context = {}
  weak[context] = true
  easy:setopt_writefunction(make_callback(weak), context)
  context = nil
  collect()
  local count = 0
  for _ in pairs(weak) do count = count + 1 end
  check.eq(count, 2, "function and context are both kept")
  easy:setopt_writefunction(function() end)
  check.ok(not still_referenced(weak), "rebinding releases function and context")
  easy:close()
end

-- After unsetting, transfers work with libcurl's defaults (the body goes
-- to standard output): nothing is handed a stale or null data pointer.
do
  local easy = quib.Easy({ url = check.http_url("/bytes/1") })
  easy:setopt_writefunction(function() end)
  easy:unsetopt_writefunction()
  check.eq(easy:perform(), easy, "perform after unsetopt_writefunction")
  io.write("\n")
  easy:close()
end

check.done()
