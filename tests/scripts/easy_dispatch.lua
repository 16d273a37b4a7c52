-- The short ways to a method: option tables through the setters kept per
-- type, option and information numbers through their index, object checks
-- against the cached metatable, and the KeepTable made on first need.
local check = require("check")
local quib = require("quib")

local echo = require("transfer").echo

local url = check.http_url("/echo")

-- An options table sets the same thing the first time a key is seen (the
-- setter is looked up) and every later time (the setter is kept).
local e = quib.Easy({ url = url })
for round = 1, 3 do
  local agent = "table-" .. round
  e:setopt({ useragent = agent, [quib.CURLOPT_REFERER] = "http://ref/" .. round })
  local got = echo(e)
  check.eq(got.headers["user-agent"], agent, "name key, round " .. round)
  check.eq(got.headers["referer"], "http://ref/" .. round, "number key, round " .. round)
end

-- Failures stay the same once the setters are kept: an unknown name next
-- to known ones, a wrong value, a name that is no option method's.
for round = 1, 2 do
  check.raises(function() return e:setopt({ useragent = "x", no_such_option = 1 }) end, "! (48)",
    "unknown name, round " .. round)
  check.raises(function() return e:setopt({ useragent = {} }) end, "string expected",
    "wrong value, round " .. round)
  check.raises(function() return e:setopt({ perform = 1 }) end, "! (48)",
    "a method that is no option, round " .. round)
end
for _, number in ipairs({ 0, 1, quib.CURLOPT_URL + 10000, 2 ^ 40 }) do
  check.raises(function() return e:setopt({ [number] = "x" }) end, "! (48)",
    "unknown number " .. number .. " in a table")
end
-- Rows whose methods read more than the value (callbacks) and post data
-- (whose method takes a length) through a table.
local chunks = 0
e:setopt({ writefunction = function() chunks = chunks + 1 end })
e:perform()
check.ok(chunks > 0, "a write callback set through a table runs")
e:setopt({ postfields = "a=1&b=2" })
check.eq(echo(e).body, "a=1&b=2", "post data through a table: its whole length")
e:unsetopt_postfields()
e:setopt({ useragent = "after failures" })
local after = echo(e)
check.eq(after.headers["user-agent"], "after failures", "the object works on after failed tables")

-- Numbers find their row: every case either reaches the option or fails
-- with error 48.
local number_cases = {
  { "setopt", quib.CURLOPT_USERAGENT, "by-number", "by-number" },
  { "setopt", quib.CURLOPT_USERAGENT + 0.9, "truncated", "truncated" },
  { "setopt", quib.CURLOPT_USERAGENT + 10000, "x", nil },
  { "setopt", 0, "x", nil },
  { "setopt", -1, "x", nil },
  { "setopt", 2 ^ 40, "x", nil },
  { "unsetopt", quib.CURLOPT_USERAGENT + 1, nil, nil },
}
for _, case in ipairs(number_cases) do
  local method, number, value, agent = case[1], case[2], case[3], case[4]
  local name = method .. "(" .. tostring(number) .. ")"
  if agent then
    e[method](e, number, value)
    check.eq(echo(e).headers["user-agent"], agent, name)
  else
    check.raises(function() return e[method](e, number, value) end, "! (48)", name)
  end
end
e:unsetopt(quib.CURLOPT_USERAGENT)
check.eq(echo(e).headers["user-agent"], nil, "unsetopt by number")
check.eq(e:getinfo(quib.CURLINFO_RESPONSE_CODE), e:getinfo_response_code(), "getinfo by number")
check.eq(e:getinfo_response_code(), 200, "getinfo_response_code")
for _, number in ipairs({ 0, -1, quib.CURLINFO_RESPONSE_CODE + 1000, 2 ^ 40 }) do
  check.raises(function() return e:getinfo(number) end, "! (48)", "getinfo(" .. number .. ")")
end

-- Argument 2 of setopt, unsetopt and getinfo is read as the engine's number
-- check reads it (a text that reads as a number counts, false and 0 name no
-- option); everything else keeps its error.  n: how many arguments follow
-- the object (nils included); expected: "object", a number, or an error.
local VERBOSE, AGENT = quib.CURLOPT_VERBOSE, quib.CURLOPT_USERAGENT
local RESPONSE = quib.CURLINFO_RESPONSE_CODE
local code = e:getinfo_response_code()
local argument_cases = {
  { "setopt", 2, { tostring(VERBOSE), 1 }, "object" },
  { "setopt", 2, { " " .. VERBOSE .. " ", 0 }, "object" },
  { "setopt", 3, { VERBOSE, 1, "extra" }, "object" },
  { "setopt", 2, { true, 1 }, "! (48)" },
  { "setopt", 2, { false, 1 }, "! (48)" },
  { "setopt", 2, { 0 / 0, 1 }, "! (48)" },
  { "setopt", 2, { -1e300, 1 }, "! (48)" },
  { "setopt", 2, { "abc", 1 }, "bad argument #2 to 'setopt' (number expected, got string)" },
  { "setopt", 2, { nil, 1 }, "number expected, got nil" },
  { "setopt", 2, { e, 1 }, "number expected, got userdata" },
  { "setopt", 0, {}, "Value expected in argument 2!" },
  { "setopt", 1, { VERBOSE }, "Value expected in argument 2!" },
  { "setopt", 2, { VERBOSE, nil }, "number expected, got nil" },
  { "setopt", 2, { VERBOSE, "x" }, "bad argument #2 to 'setopt' (number expected, got string)" },
  { "setopt", 2, { AGENT, {} }, "bad argument #2 to 'setopt' (string expected, got table)" },
  { "setopt", 2, { AGENT, "a\0b" }, "Text with a zero byte in argument 2!" },
  { "unsetopt", 1, { tostring(VERBOSE) }, "object" },
  { "unsetopt", 3, { VERBOSE, "extra", {} }, "object" },
  { "unsetopt", 1, { true }, "! (48)" },
  { "unsetopt", 1, { "abc" }, "bad argument #2 to 'unsetopt' (number expected, got string)" },
  { "unsetopt", 0, {}, "number expected, got no value" },
  { "getinfo", 1, { tostring(RESPONSE) }, code },
  { "getinfo", 3, { RESPONSE, "extra", {} }, code },
  { "getinfo", 1, { {} }, "number expected, got table" },
}
-- Called as methods, so that the engine's errors name them.
local calls = {
  setopt = function(...) return e:setopt(...) end,
  unsetopt = function(...) return e:unsetopt(...) end,
  getinfo = function(...) return e:getinfo(...) end,
}
for _, case in ipairs(argument_cases) do
  local method, n, args, expected = case[1], case[2], case[3], case[4]
  local shown = {}
  for i = 1, n do shown[i] = type(args[i]) == "string" and string.format("%q", args[i]) or tostring(args[i]) end
  local name = method .. "(" .. table.concat(shown, ", ") .. ")"
  local call = function() return calls[method](unpack(args, 1, n)) end
  if expected == "object" then
    check.eq(call(), e, name)
  elseif type(expected) == "number" then
    check.eq(call(), expected, name)
  else
    check.raises(call, expected, name)
  end
end
-- The number stays where no method reads past it: unsetopt with extra
-- arguments, given as a text, still resets the option.
e:setopt_useragent("to be reset")
e:unsetopt(tostring(AGENT), "extra")
check.eq(echo(e).headers["user-agent"], nil, "unsetopt(text, extra) resets the option")

-- Option-table names match in full: case, a prefix, a longer name, zero
-- bytes inside or at the end; a text key that reads as a number is a name.
for _, key in ipairs({ "URL", "ur", "urlx", " url", "url\0", "url\0x", tostring(AGENT) }) do
  check.raises(function() return e:setopt({ [key] = url }) end, "! (48)",
    string.format("options-table key %q", key))
end
local table_value_cases = {
  { { url = {} }, "bad argument #2 to 'setopt' (string expected, got table)" },
  { { verbose = "x" }, "bad argument #2 to 'setopt' (number expected, got string)" },
  { { useragent = "a\0b" }, "Text with a zero byte in argument 2!" },
  { { verbose = true }, "object" },
  { { [VERBOSE] = 0, url = url }, "object" },
}
for i, case in ipairs(table_value_cases) do
  local call = function() return e:setopt(case[1]) end
  if case[2] == "object" then
    check.eq(call(), e, "options table " .. i)
  else
    check.raises(call, case[2], "options table " .. i)
  end
end

-- Every type's check takes its own metatable only: each object's
-- __tostring given every other object fails with 1140, its own passes.
local objects = {}
objects.easy = quib.Easy()
objects.multi = quib.Multi()
objects.share = quib.Share()
objects.url = quib.URL("http://example.com/")
objects.form = quib.Form()
objects.mime = objects.easy:mime()
objects.part = objects.mime:addpart()
for round = 1, 2 do
  for owner, object in pairs(objects) do
    local to_string = getmetatable(object).__tostring
    for other_name, other in pairs(objects) do
      local name = owner .. " check given " .. other_name .. ", round " .. round
      if other == object then
        check.eq(type(to_string(other)), "string", name)
      else
        check.raises(function() return to_string(other) end, 1140, name)
      end
    end
  end
end

-- Object checks: only userdata of the type pass, before and after the
-- metatable has been looked up once.
local impostors = {
  { "table with the easy metatable", setmetatable({}, getmetatable(e)) },
  { "URL object", quib.URL() },
  { "table", {} },
  { "number", 1 },
}
for round = 1, 2 do
  for _, case in ipairs(impostors) do
    check.raises(function() return e.setopt_verbose(case[2], 0) end, 1140,
      case[1] .. ", round " .. round)
  end
  check.eq(quib.Easy():setopt_verbose(0):close(), nil, "a new easy object passes, round " .. round)
end

-- Nothing kept yet, then kept values after reset: the KeepTable appears
-- when a value first needs keeping.
local fresh = quib.Easy()
fresh:reset()
fresh:setopt_url(url)
fresh:setopt_postfields("posted data", 6)
fresh:setopt_httpheader({ [0] = "X-Kept: yes" })
collectgarbage()
local got = echo(fresh)
check.eq(got.body, "posted", "post data kept after reset")
check.eq(got.headers["x-kept"], "yes", "header list kept after reset")
fresh:reset()
fresh:close()
fresh:close()
e:close()

check.done()
