-- Lifetimes around a multi object: collection in either order, easy objects
-- closed or collected while attached (also from inside the multi's own
-- callbacks), and the calls a callback run by the multi may not make.
-- The objects left alive at the end are collected when the state closes.
local check = require("check")
local quib = require("quib")

local function fetch_easy(path, sink)
  return quib.Easy{ url = check.http_url(path or "/bytes/64"), writefunction = sink or function() end }
end

local function full_collect()
  collectgarbage()
  collectgarbage()
end

-- Performs until nothing runs; returns the results by easy object text.
local function run(m)
  local results = {}
  for _ = 1, 1000 do
    local running = m:perform()
    while true do
      local kind, result, _, easy = m:inforead()
      if kind == 0 then break end
      results[#results + 1] = { easy = easy, result = result }
    end
    if running == 0 then return results end
    m:wait(50)
  end
  error("transfers did not finish", 0)
end

-- Both dropped in one cycle, made in either order, idle or mid-transfer.
for _, multi_first in ipairs({ true, false }) do
  for _, started in ipairs({ false, true }) do
    local m, easies
    if multi_first then m = quib.Multi() end
    easies = { fetch_easy("/slow/2000?delay=50"), fetch_easy("/slow/2000?delay=50") }
    if not multi_first then m = quib.Multi() end
    for _, e in ipairs(easies) do m:addhandle(e) end
    if started then m:perform() end
    m, easies = nil, nil
    full_collect()
  end
end
check.ok(true, "a multi and its easy objects collected together, any order")

-- Ending a transfer calls its progress callback.  A multi object and its
-- easy objects collected together end their transfers without running it:
-- a finalizer runs no script code (and an object made by script code run
-- while the engine closes is never collected).
local function progress_easy(on_progress)
  local e = fetch_easy("/slow/5000?delay=200")
  e:setopt_noprogress(0)
  e:setopt_progressfunction(function() on_progress() return 0 end)
  return e
end

local function start(m)
  for _ = 1, 5 do m:perform() m:wait(20) end
end

for _, multi_first in ipairs({ true, false }) do
  local collecting, during = false, 0
  local on_progress = function()
    if collecting then during = during + 1 end
  end
  local m, e
  -- The newest object is finalized first.
  if not multi_first then m = quib.Multi() end
  e = progress_easy(on_progress)
  if multi_first then m = quib.Multi() end
  m:addhandle(e)
  start(m)
  m, e = nil, nil
  collecting = true
  full_collect()
  collecting = false
  check.eq(during, 0, (multi_first and "multi" or "easy") ..
           " finalized first: no progress call while collected")
end

-- close runs the attached transfers' progress callbacks; one that collects
-- a dropped easy object still attached: that object closes too (the
-- sanitizer build sees its handle otherwise).
do
  local m = quib.Multi()
  local dropped = fetch_easy("/slow/5000?delay=200")
  local closing, collected = false, 0
  local kept = progress_easy(function()
    if closing then
      collected = collected + 1
      full_collect()
    end
  end)
  m:addhandle(dropped):addhandle(kept)
  start(m)
  dropped = nil
  closing = true
  m:close()
  closing = false
  check.ok(collected > 0, "a progress callback collected during close")
  check.eq(kept:perform(), kept, "the easy object left behind works alone")
  kept:close()
end

-- The easy objects hold their multi: dropping only the multi object keeps
-- it working for them.
do
  local m = quib.Multi()
  local e = fetch_easy("/bytes/10")
  m:addhandle(e)
  local weak = setmetatable({ m = m }, { __mode = "v" })
  m = nil
  full_collect()
  check.ok(weak.m ~= nil, "an attached easy object keeps its multi alive")
  local results = run(weak.m)
  check.eq(#results, 1, "and the multi still runs its transfer")
  weak.m:removehandle(e)
  full_collect()
  check.eq(weak.m, nil, "once removed, the multi can go")
  e:close()
end

-- An easy object closed, or dropped and collected, while attached leaves
-- the multi first: the others finish, no message names it.
for _, way in ipairs({ "close", "collect" }) do
  local m = quib.Multi()
  local keep = fetch_easy("/bytes/100")
  local gone = fetch_easy("/slow/5000?delay=100")
  m:addhandle(keep):addhandle(gone)
  m:perform()
  local gone_text = tostring(gone)
  if way == "close" then gone:close() end
  gone = nil
  full_collect()
  local results = run(m)
  check.eq(#results, 1, way .. ": one message")
  check.eq(results[1].easy, keep, way .. ": for the easy object that stayed")
  check.ne(tostring(results[1].easy), gone_text, way .. ": none for the one that left")
  m:close()
end

-- Drives m by socketaction until nothing runs, keeping watched up to date
-- from the socket callback's reports (recorded in calls).
local function run_sockets(m, calls)
  local watched = {}
  m:setopt_socketfunction(function(easy, socket, what)
    -- Only what kind of value came: keeping the easy objects here would
    -- keep them from being collected.
    calls[#calls + 1] = { missing = easy == nil, what = what }
    watched[socket] = what ~= quib.CURL_POLL_REMOVE and what or nil
  end)
  local running = m:socketaction()
  for _ = 1, 1000 do
    if running == 0 then return end
    local ready, n = vorlaine.poll(watched, 100)
    if n == 0 then running = m:socketaction() end
    for socket, events in pairs(ready) do running = m:socketaction(socket, events) end
  end
  error("transfers did not finish", 0)
end

-- Easy objects collected while attached, from inside a callback that the
-- multi runs or between its calls: they leave the handle at its next call,
-- the socket callback hears of their sockets going with nil for the easy
-- object, and their own callbacks stop.
for _, when in ipairs({ "during a callback", "between calls" }) do
  local m = quib.Multi()
  local dropped, writes = {}, { dropped = 0 }
  for i = 1, 6 do
    dropped[i] = fetch_easy("/slow/4000?delay=100", function() writes.dropped = writes.dropped + 1 end)
  end
  local calls = {}
  local kept = fetch_easy("/slow/2000?delay=50", function()
    if dropped and when == "during a callback" then
      dropped = nil
      full_collect()
      writes.at_drop = writes.dropped
    end
  end)
  for _, e in ipairs(dropped) do m:addhandle(e) end
  m:addhandle(kept)
  if when == "between calls" then
    m:socketaction()
    for _ = 1, 3 do m:socketaction() m:wait(20) end
    dropped = nil
    full_collect()
    writes.at_drop = writes.dropped
  end
  run_sockets(m, calls)
  check.eq(dropped, nil, when .. ": the easy objects were dropped")
  local messages = {}
  while true do
    local kind, result, _, easy = m:inforead()
    if kind == 0 then break end
    messages[#messages + 1] = { easy, result }
  end
  check.eq(#messages, 1, when .. ": only the kept transfer reports")
  check.eq(messages[1][1], kept, when .. ": its own message")
  check.eq(messages[1][2], 0, when .. ": it succeeded")
  local removed_unknown = 0
  for _, c in ipairs(calls) do
    if c.missing then
      check.eq(c.what, quib.CURL_POLL_REMOVE, when .. ": a socket without its easy object only goes")
      removed_unknown = removed_unknown + 1
    end
  end
  check.ok(removed_unknown >= 1, when .. ": the dropped transfers' sockets were reported gone")
  check.ok(writes.dropped <= writes.at_drop + 6, when .. ": the dropped transfers stopped")
  m:close()
  kept:close()
end

-- Calls refused from inside callbacks that the multi runs: the easy object's
-- close, reset and perform (its own or another attached one's), and the
-- multi's close.  The transfers go on afterwards.
do
  local m = quib.Multi()
  local other = fetch_easy("/bytes/10")
  local answers = {}
  local self_easy
  self_easy = fetch_easy("/bytes/100", function()
    if answers.close ~= nil then return end
    answers.close = { pcall(self_easy.close, self_easy) }
    answers.reset = { pcall(self_easy.reset, self_easy) }
    answers.perform = { pcall(self_easy.perform, self_easy) }
    answers.close_other = { pcall(other.close, other) }
    answers.multi_close = { pcall(m.close, m) }
  end)
  m:addhandle(self_easy):addhandle(other)
  local results = run(m)
  for _, name in ipairs({ "close", "reset", "perform", "close_other" }) do
    check.eq(answers[name][1], false, name .. " from a write callback run by the multi is refused")
    check.contains(tostring(answers[name][2]), "(93)", name .. ": recursive API call")
  end
  check.eq(answers.multi_close[1], false, "the multi's close from inside is refused")
  check.contains(tostring(answers.multi_close[2]), "(8)", "with the multi's recursive-call code")
  check.eq(#results, 2, "both transfers still finish")
  for _, r in ipairs(results) do check.eq(r.result, 0, "with success") end
  m:close()
  self_easy:close()
  other:close()
end

-- The same refusal from the timer and the socket callbacks.
for _, option in ipairs({ "timerfunction", "socketfunction" }) do
  local m = quib.Multi()
  local answer
  m["setopt_" .. option](m, function()
    if answer == nil then answer = { pcall(m.close, m) } end
  end)
  m:addhandle(fetch_easy())
  -- The socket callback runs only under socketaction.
  for _ = 1, 20 do
    if answer then break end
    m:socketaction()
    m:wait(10)
  end
  check.ok(answer ~= nil and answer[1] == false, option .. ": the multi's close is refused")
  check.contains(tostring(answer[2]), "(8)", option .. ": with code 8")
  m:close()
end

-- A multi object driven first from a coroutine that then ends and is
-- collected: later calls from the main state run every callback there.
do
  local m = quib.Multi()
  local seen = {}
  local e = fetch_easy("/slow/1000?delay=50", function()
    seen.writes = (seen.writes or 0) + 1
    seen.off_main = seen.off_main or coroutine.running() ~= nil
  end)
  m:addhandle(e)
  local co = coroutine.create(function() m:socketaction() m:perform() end)
  assert(coroutine.resume(co))
  check.eq(coroutine.status(co), "dead", "the coroutine has finished")
  co = nil
  full_collect()
  seen = {}
  local calls = {}
  run_sockets(m, calls)
  check.ok(#calls > 0, "the socket callback ran afterwards")
  check.ok(seen.writes ~= nil and not seen.off_main, "the write callback ran, on the main state")
  m:close()
  e:close()
end

-- close twice, then collection.
do
  local m = quib.Multi()
  local e = fetch_easy()
  m:addhandle(e)
  m:close()
  m:close()
  m = nil
  full_collect()
  check.eq(e:perform(), e, "the easy object left behind works alone")
end

-- Left for the state's close: a multi with attached easy objects in
-- mid-transfer, made in both orders.  Their progress callbacks would make
-- easy objects that nothing collects any more (the sanitizer build sees
-- their handles).
ALIVE = {}
for _, multi_first in ipairs({ true, false }) do
  local m
  if multi_first then m = quib.Multi() end
  local e = fetch_easy("/slow/4000?delay=100")
  e:setopt_noprogress(0)
  e:setopt_progressfunction(function() ALIVE[#ALIVE + 1] = quib.Easy() return 0 end)
  if not multi_first then m = quib.Multi() end
  m:addhandle(e)
  m:perform()
  ALIVE[#ALIVE + 1] = { m, e }
end

check.done()
