-- Options tables, one set of rules for every type with options: the
-- constructors quib.Easy{...}, quib.Multi{...} and quib.Share{...} and
-- setopt(table).  A key names its option (setopt_ plus the key, as
-- written) or gives its number; a constructor whose table fails closes
-- what it made, through the object's close method; setopt(table) keeps
-- the object.
local check = require("check")
local quib = require("quib")
local echo = require("transfer").echo

local url = check.http_url("/echo")
local CURL_LOCK_DATA_HSTS = 7  -- no script constant: sharing it is refused

-- Per type: the code of an unknown option, a call that fails on a closed
-- object, a value its setter refuses by raising and one it refuses with a
-- code (the multi's setters refuse by raising only).
local types = {
  { name = "easy", make = quib.Easy, unknown = "(48)",
    on_closed = function(o) return o:perform() end, closed_error = "(43)",
    raising = { url = {} }, raised = "string expected",
    refusing = { maxredirs = -2 }, refused = "(43)",
    good = { verbose = 0 } },
  { name = "multi", make = quib.Multi, unknown = "(6)",
    on_closed = function(o) return o:perform() end, closed_error = "(1)",
    raising = { pipelining_site_bl = { [0] = "a\0b" } }, raised = "Text with a zero byte",
    good = { maxconnects = 3 } },
  { name = "share", make = quib.Share, unknown = "(1)",
    on_closed = function(o) return o:setopt_share(quib.CURL_LOCK_DATA_DNS) end, closed_error = "(3)",
    raising = { share = "dns" }, raised = "number expected",
    refusing = { share = CURL_LOCK_DATA_HSTS }, refused = "(1)",
    good = { share = quib.CURL_LOCK_DATA_DNS } },
}

-- Runs fn with the type's close method counting its calls.
local function closes_during(type_name, fn)
  local methods = debug.getregistry()["quib.vlx." .. type_name].__index
  local original = methods.close
  local closed = {}
  methods.close = function(o) closed[#closed + 1] = o; return original(o) end
  local ok, err = pcall(fn)
  methods.close = original
  return ok, err, closed
end

local function error_text(err) return type(err) == "table" and err.message or tostring(err) end

for _, t in ipairs(types) do
  local failing = {
    { { no_such_option = 1 }, t.unknown, "an unknown name" },
    { { [999999] = 1 }, t.unknown, "an unknown number" },
    { { setopt = 1 }, t.unknown, "the name of a method that is no option" },
    { t.raising, t.raised, "a value its setter raises for" },
  }
  if t.refusing then failing[#failing + 1] = { t.refusing, t.refused, "a value refused with a code" } end
  for _, case in ipairs(failing) do
    local options, expected, what = case[1], case[2], case[3]
    local name = t.name .. ", " .. what
    -- The constructor: the setter's error, the half-made object closed once.
    local ok, err, closed = closes_during(t.name, function() return t.make(options) end)
    check.ok(not ok, name .. ": the constructor fails")
    check.contains(error_text(err), expected, name .. ": the constructor's error")
    check.eq(#closed, 1, name .. ": the new object is closed")
    if closed[1] then
      check.raises(function() return t.on_closed(closed[1]) end, t.closed_error, name .. ": closed")
    end
    -- setopt(table): the same error; the object stays open.
    local live = t.make()
    ok, err, closed = closes_during(t.name, function() return live:setopt(options) end)
    check.ok(not ok, name .. ": setopt fails")
    check.contains(error_text(err), expected, name .. ": setopt's error")
    check.eq(#closed, 0, name .. ": setopt closes nothing")
    check.eq(live:setopt(t.good), live, name .. ": the object works on")
    live:close()
  end
  -- An unknown key reads as setopt with an unknown number does.
  local by_number = check.raises(function() return t.make():setopt(999999, 1) end, t.unknown, t.name)
  local by_key = check.raises(function() return t.make({ nosuch = 1 }) end, t.unknown, t.name)
  check.eq(error_text(by_key), error_text(by_number), t.name .. ": the text of setopt(999999, 1)")
  -- Keys of other types are skipped, next to a name that applies.
  local options = { [{}] = 2, [print] = 3, [coroutine.create(function() end)] = 4 }
  for key, value in pairs(t.good) do options[key] = value end
  local o = t.make(options)
  check.eq(o:setopt(options), o, t.name .. ": keys of other types skipped")
  o:close()
end

-- Every entry applies, whatever its kind and wherever the walk meets it:
-- plain values (numbers, texts, functions) and the rest (lists, post
-- data, objects as callbacks) mixed, and a failure after both closes.
do
  local e = quib.Easy({ url = url, useragent = "mixed", httpheader = { [0] = "X-Mixed: yes" },
                        postfields = "a=1", verbose = 0, [quib.CURLOPT_REFERER] = "http://ref/" })
  local got = echo(e)
  check.eq({ got.method, got.headers["user-agent"], got.headers["x-mixed"], got.headers["referer"], got.body },
           { "POST", "mixed", "yes", "http://ref/", "a=1" }, "easy: a mixed constructor table")
  e:close()
  local fired = 0
  local m = quib.Multi({ pipelining_site_bl = { [0] = "example.com" }, maxconnects = 2,
                         timerfunction = function() fired = fired + 1 end })
  local attached = quib.Easy({ url = url, writefunction = function() end })
  m:addhandle(attached)
  check.ok(fired > 0, "multi: a mixed constructor table")
  m:close()
  attached:close()
  for _, late in ipairs({ { maxredirs = -2 }, { url = {} } }) do
    local options = { useragent = "x", httpheader = { [0] = "X-A: 1" }, verbose = 0 }
    for key, value in pairs(late) do options[key] = value end
    local ok, _, closed = closes_during("easy", function() return quib.Easy(options) end)
    check.ok(not ok and #closed == 1, "easy: a failure among plain and other values closes the object")
  end
end

-- Names and numbers reach the same rows.
do
  local e = quib.Easy({ url = url, useragent = "by-name" })
  check.eq(echo(e).headers["user-agent"], "by-name", "easy: a name")
  e:close()
  e = quib.Easy({ url = url, [quib.CURLOPT_USERAGENT] = "by-number" })
  check.eq(echo(e).headers["user-agent"], "by-number", "easy: a number")
  e:setopt({ [quib.CURLOPT_USERAGENT + 0.5] = "truncated" })
  check.eq(echo(e).headers["user-agent"], "truncated", "easy: a number truncated as setopt truncates it")
  e:close()
  -- Multi rows by number, told apart by the value each kind takes.
  check.raises(function() return quib.Multi({ [quib.CURLMOPT_PIPELINING_SITE_BL] = 5 }) end,
               "table expected", "multi: the text array row by number")
  check.raises(function() return quib.Multi({ [quib.CURLMOPT_MAXCONNECTS] = {} }) end,
               "number expected", "multi: a number row by number")
  check.raises(function() return quib.Multi({ [quib.CURLMOPT_SOCKETFUNCTION] = 5 }) end,
               "Invalid object type!", "multi: a callback row by number")
  -- Share: sharing the HSTS cache is refused, unsharing it is not.
  check.raises(function() return quib.Share({ [quib.CURLSHOPT_SHARE] = CURL_LOCK_DATA_HSTS }) end,
               "(1)", "share: the share row by number")
  quib.Share({ [quib.CURLSHOPT_UNSHARE] = CURL_LOCK_DATA_HSTS }):close()
end

-- A callback in a table is bound alone: the table and the walk leave no
-- context behind it.  An object's method gets the object as its context,
-- after the callback's arguments.
do
  local counts = {}
  local function counting(kind) return function(...) counts[kind] = select("#", ...) end end
  local e = quib.Easy({ url = url, writefunction = counting("write") })
  e:perform()
  check.eq(counts.write, 1, "easy: a write callback from the constructor gets the data only")
  local writer = {}
  function writer.write(data, self) writer.self, writer.data = self, data end
  e:setopt({ writefunction = writer })
  e:perform()
  check.ok(writer.self == writer and type(writer.data) == "string", "easy: an object's write method")
  e:close()
  local m = quib.Multi({ timerfunction = counting("timer") })
  local attached = quib.Easy({ url = url, writefunction = function() end })
  m:addhandle(attached)
  check.eq(counts.timer, 1, "multi: a timer callback from the constructor gets the time-out only")
  local timer = {}
  function timer.timer(ms, self) timer.self, timer.ms = self, ms end
  m:removehandle(attached)
  m:setopt({ [quib.CURLMOPT_TIMERFUNCTION] = timer })
  m:addhandle(attached)
  check.ok(timer.self == timer and type(timer.ms) == "number", "multi: an object's timer method, by number")
  m:close()
  attached:close()
end

-- Running out of engine memory at any allocation of a constructor's
-- table (plain values set directly, the rest in the protected call) fails
-- cleanly; the half-made object goes with the collector, and with no
-- failure left the object works.
do
  local faults = vorlaine_faults
  local makers = {
    { "easy", function()
      local e = quib.Easy({ url = url, nosignal = 1, writefunction = function() end,
                            httpheader = { [0] = "X-Walk: 1" } })
      e:perform()
      e:close()
    end },
    { "multi", function()
      quib.Multi({ maxconnects = 2, timerfunction = function() end,
                   pipelining_site_bl = { [0] = "example.com" } }):close()
    end },
    { "share", function() quib.Share({ share = quib.CURL_LOCK_DATA_DNS }):close() end },
  }
  for _, maker in ipairs(makers) do
    local done = false
    for n = 1, 400 do
      faults.engine(n)
      local ok, err = pcall(maker[2])
      local fired = faults.fired()
      faults.clear()
      collectgarbage("collect")
      collectgarbage("collect")
      if not fired then
        check.ok(ok, maker[1] .. ": with no failure left the table applies: " .. tostring(err))
        print(string.format("%s constructor: %d engine allocations walked", maker[1], n - 1))
        done = true
        break
      end
    end
    check.ok(done, maker[1] .. ": the walk reached a run with no failure left")
  end
end

check.done()
