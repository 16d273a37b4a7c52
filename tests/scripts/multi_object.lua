-- The multi object's methods, options and callbacks on small transfers from
-- the HTTP server.
local check = require("check")
local quib = require("quib")

local function fetch_easy(path, sink)
  return quib.Easy{ url = check.http_url(path or "/bytes/16"),
                    writefunction = sink or function() end }
end

-- Performs until the transfers are done; returns the messages as
-- {kind, result, left, easy} tables.
local function run(m, limit)
  local messages = {}
  for _ = 1, limit or 500 do
    local running = m:perform()
    while true do
      local msg = { m:inforead() }
      if msg[1] == 0 then break end
      messages[#messages + 1] = msg
    end
    if running == 0 then return messages end
    m:wait(100)
  end
  error("transfers did not finish", 0)
end

-- A new multi object, and the checks of its further arguments (what every
-- object type shares is in object_types.lua).
do
  local m = quib.Multi()
  check.eq({ m:inforead() }, { 0, 0, 0 }, "inforead on a new multi object")
  check.eq({ m:inforead(1, 2, 3) }, { 0, 0, 0 }, "inforead ignores further arguments")
  check.raises(function() m:addhandle(m) end, 1140, "argument 2 of addhandle must be an easy object")
  check.raises(function() m:removehandle("x") end, 1140, "argument 2 of removehandle too")
  check.raises(function() m:wait() end, nil, "wait needs a number")
  check.raises(function() m:socketaction(5) end, nil, "a socket without events")
  m:close()
end

-- Options: by method, by number, by table; unknown names and numbers fail
-- with code 6 and the constructor closes what it made.
do
  local m = quib.Multi()
  check.eq(m:setopt_maxconnects(10), m, "setopt_maxconnects returns the object")
  check.eq(m:setopt(6, 10), m, "setopt by number")
  check.eq(m:setopt(quib.CURLMOPT_MAXCONNECTS, 10), m, "setopt by constant")
  check.eq(m:setopt{ maxconnects = 10, max_host_connections = 2 }, m, "setopt by table")
  check.ok(quib.Multi{ maxconnects = 10 }, "options table of the constructor")
  local cases = {
    { function() m:setopt{ MaxConnects = 10 } end, "(6)", "names are not case-folded" },
    { function() m:setopt(12345, 1) end, "(6)", "unknown option number" },
    { function() m:setopt(6) end, "Value expected in argument 2!", "setopt without a value" },
    { function() m:setopt() end, "Value expected in argument 2!", "setopt without anything" },
    { function() m:setopt_maxconnects("ten") end, nil, "a number option takes a number" },
    { function() m:setopt_pipelining_site_bl("x") end, nil, "a text array option takes a table" },
    { function() m:setopt_timerfunction() end, 1185, "a callback is required" },
    { function() m:setopt_socketfunction(5) end, "Invalid object type!", "a number is no callback" },
    { function() m:setopt_socketfunction({}) end, "Method not found in object in argument 2!",
      "an object without the socket method" },
  }
  for _, case in ipairs(cases) do check.raises(case[1], case[2], case[3]) end
  check.eq(m:setopt_pipelining_site_bl({}), m, "an empty site list clears it")
  check.eq(m:setopt_pipelining_site_bl({ [0] = "a.example", "b.example" }), m, "two sites")
  check.eq(m:setopt_pipelining_server_bl({ [0] = "Server/1" }), m, "server list")
  check.eq(m:setopt{ pipelining = 0, max_total_connections = 4, max_concurrent_streams = 10,
                     max_pipeline_length = 2, content_length_penalty_size = 0,
                     chunk_length_penalty_size = 0 }, m, "the other number options")
  m:close()
end

-- Each connection option reaches libcurl as itself, set by its method and
-- by its number: three transfers at once to one host open a connection
-- each, unless max_host_connections or max_total_connections is 1 (one
-- connection, used in turn); maxconnects 1 keeps only one of the three
-- for the next three transfers.
do
  -- Connections the three transfers opened, in two rounds.
  local function connects(m)
    local rounds = {}
    for round = 1, 2 do
      local easies, opened = {}, 0
      for i = 1, 3 do
        easies[i] = fetch_easy("/slow/100?delay=30&chunk=100")
        m:addhandle(easies[i])
      end
      check.eq(#run(m), 3, "three transfers")
      for _, e in ipairs(easies) do
        opened = opened + e:getinfo_num_connects()
        m:removehandle(e)
        e:close()
      end
      rounds[round] = opened
    end
    return rounds
  end
  local cases = {
    { nil, { 3, 0 } },
    { "max_host_connections", { 1, 0 } },
    { "max_total_connections", { 1, 0 } },
    { "maxconnects", { 3, 2 } },
  }
  for _, case in ipairs(cases) do
    local option, want = case[1], case[2]
    local by_method, by_number = quib.Multi(), quib.Multi()
    if option then
      by_method["setopt_" .. option](by_method, 1)
      by_number:setopt(quib["CURLMOPT_" .. string.upper(option)], 1)
    end
    check.eq(connects(by_method), want, (option or "no option") .. " set by its method")
    check.eq(connects(by_number), want, (option or "no option") .. " set by its number")
    by_method:close()
    by_number:close()
  end
end

-- addhandle twice, to a second multi object, removehandle of a stranger.
do
  local m1, m2 = quib.Multi(), quib.Multi()
  local e, stranger = fetch_easy(), fetch_easy()
  check.eq(m1:addhandle(e), m1, "addhandle returns the multi object")
  check.raises(function() m1:addhandle(e) end, "(7)", "adding twice fails with code 7")
  check.raises(function() m2:addhandle(e) end, "(7)", "adding to a second multi fails too")
  check.eq(m2:removehandle(e), m2, "removing from the wrong multi leaves it attached")
  check.raises(function() e:perform() end, nil, "an attached easy object is not performed alone")
  check.eq(m1:removehandle(stranger), m1, "removing one never added succeeds")
  check.eq(m1:removehandle(e), m1, "removehandle")
  check.eq(m2:addhandle(e), m2, "after removal it may join another multi object")
  check.eq(#run(m2), 1, "and runs there")
  m1:close()
  m2:close()
  e:close()
  stranger:close()
end

-- inforead after a transfer: kind 1, result, remaining, the easy object;
-- the object stays attached until removehandle; failures show in results.
do
  local m = quib.Multi()
  local ok_easy = fetch_easy("/bytes/32")
  local refused = quib.Easy{ url = "http://127.0.0.1:" .. check.env("QUIB_CLOSE_PORT") .. "/" }
  local stopper = fetch_easy("/bytes/32", function() return 0 end)
  m:addhandle(ok_easy):addhandle(refused):addhandle(stopper)
  local messages = run(m)
  check.eq(#messages, 3, "three messages")
  local results = {}
  for _, msg in ipairs(messages) do
    check.eq(msg[1], quib.CURLMSG_DONE, "message kind")
    results[tostring(msg[4])] = msg[2]
  end
  check.eq(results[tostring(ok_easy)], 0, "a good transfer's result")
  check.eq(results[tostring(stopper)], 23, "a write callback that stops gives 23 to that transfer only")
  check.ok(results[tostring(refused)] ~= 0, "the closing server's transfer fails")
  check.raises(function() m:addhandle(ok_easy) end, "(7)", "still attached after its message")
  m:removehandle(ok_easy)
  check.eq(ok_easy:perform(), ok_easy, "after removehandle the easy object performs alone")
  m:close()
end

-- Failing easy callbacks under a multi object show up in their transfers'
-- results only, however many fail in one call, and what they leave on the
-- stack does not reach the next call.
do
  local failures = {
    { "raises", function() error("write failed") end, 23 },
    { "returns nil and values", function() return nil, "stop", {} end, 23 },
    { "returns 0", function() return 0 end, 23 },
  }
  for _, case in ipairs(failures) do
    local m = quib.Multi()
    local easies = {}
    for i = 1, 40 do
      easies[i] = fetch_easy("/bytes/8", case[2])
      m:addhandle(easies[i])
    end
    local results = {}
    for _, msg in ipairs(run(m)) do results[msg[2]] = (results[msg[2]] or 0) + 1 end
    check.eq(results, { [case[3]] = 40 }, "a write callback that " .. case[1])
    check.eq({ m:inforead() }, { 0, 0, 0 }, case[1] .. ": nothing left over")
    m:close()
  end
end

-- close detaches every easy object; they can be performed alone or added
-- elsewhere, and the closed multi object lets go of them.
do
  local m = quib.Multi()
  local e = fetch_easy("/bytes/8")
  m:addhandle(e)
  m:close()
  check.eq(e:perform(), e, "after the multi's close the easy object performs alone")
  local other = quib.Multi()
  check.eq(other:addhandle(e), other, "and can join another multi object")
  other:close()
  check.eq(m:removehandle(e), m, "the closed multi object no longer has it")
  m = nil
  collectgarbage()
  collectgarbage()
  e:close()
end

-- socketaction without arguments acts on the timeout; the timer callback's
-- answers: nothing = 0, nil or an error = -1 (libcurl then fails the call).
do
  local seen = {}
  local m = quib.Multi()
  m:setopt_timerfunction(function(ms) seen[#seen + 1] = ms end)
  m:addhandle(fetch_easy())
  check.ok(#seen >= 1 and seen[1] >= 0, "addhandle sets a timer")
  check.eq(m:socketaction(), 1, "socketaction() on the timeout starts the transfer")
  check.eq(m:socketaction(-1), 1, "socketaction(-1) is the same")
  check.eq(m:socketaction(-1, 0), 1, "and socketaction(-1, 0)")
  m:close()
  for _, answer in ipairs({
    { function() return nil end, "nil" },
    { function() error("timer failed") end, "an error" },
  }) do
    local bad = quib.Multi{ timerfunction = answer[1] }
    local e = fetch_easy()
    check.raises(function() bad:addhandle(e) end, "(11)",
                 "a timer callback answering " .. answer[2] .. " aborts")
    -- libcurl had taken the handle before the callback failed.
    check.eq(e:perform(), e, "the failed addhandle left the easy object free")
    bad:close()
  end
  local fine = quib.Multi{ timerfunction = function() return 0 end }
  check.eq(fine:addhandle(fetch_easy()), fine, "a timer callback answering 0")
  fine:close()
end

-- Drives m by socketaction until nothing runs; watched holds the sockets
-- that the socket callback reported.
local function run_sockets(m, watched)
  local running = m:socketaction()
  for _ = 1, 500 do
    if running == 0 then return end
    local ready, n = vorlaine.poll(watched, 100)
    if n == 0 then running = m:socketaction() end
    for socket, events in pairs(ready) do running = m:socketaction(socket, events) end
  end
  error("transfers did not finish", 0)
end

-- The socket callback, bound as an object and as a function with a context.
do
  local calls, watched = {}, {}
  local watcher = {}
  function watcher.socket(...)
    local args = { ... }
    calls[#calls + 1] = args
    watched[args[2]] = args[3] ~= quib.CURL_POLL_REMOVE and args[3] or nil
  end
  local m = quib.Multi()
  check.eq(m:setopt_socketfunction(watcher), m, "setopt_socketfunction returns the object")
  local e = fetch_easy()
  m:addhandle(e)
  run_sockets(m, watched)
  check.ok(#calls >= 1, "the socket callback ran")
  local first = calls[1]
  check.eq(#first, 4, "easy, socket, what, object")
  check.eq(first[1], e, "the easy object")
  check.eq(type(first[2]), "number", "the socket")
  check.ok(first[3] >= 1 and first[3] <= 4, "what")
  check.eq(first[4], watcher, "the object comes last")
  check.eq({ m:inforead() }, { 1, 0, 0, e }, "its message")

  local ctx, got = {}, nil
  m:setopt_socketfunction(function(...)
    got = got or { ... }
    local args = { ... }
    watched[args[2]] = args[3] ~= quib.CURL_POLL_REMOVE and args[3] or nil
  end, ctx)
  local e2 = quib.Easy{ url = check.http_url("/bytes/16"), forbid_reuse = 1, writefunction = function() end }
  m:removehandle(e)
  m:addhandle(e2)
  run_sockets(m, watched)
  check.ok(got ~= nil and got[1] == e2 and got[4] == ctx, "function and context")
  m:close()
end

-- A failing socket callback is libcurl's -1: the call fails with code 11.
do
  local m = quib.Multi{ socketfunction = function() error("socket failed") end }
  m:addhandle(fetch_easy())
  local ok, err = pcall(run_sockets, m, {})
  check.ok(not ok, "a raising socket callback fails the multi call")
  check.contains(tostring(err), "(11)", "with code 11")
  m:close()
end

-- A timer or socket callback that fails in the middle of running
-- transfers fails the call that ran it (code 11) and leaves the multi
-- object whole: driving it on, reading its messages and removing and
-- adding its easy objects go on working, and once the callback behaves
-- every transfer finishes with one message each.
for _, case in ipairs({
  { "socket", 1 }, { "socket", 2 }, { "socket", 3 }, { "timer", 2 }, { "timer", 4 },
}) do
  local kind, failing_call = case[1], case[2]
  local what = kind .. " callback failing at call " .. failing_call
  local calls, failing = 0, true
  local m = quib.Multi()
  m["setopt_" .. kind .. "function"](m, function()
    calls = calls + 1
    if failing and calls >= failing_call then error(kind .. " failed") end
  end)
  local easies = {}
  for i = 1, 3 do
    easies[i] = quib.Easy{ url = check.http_url("/bytes/20000"), writefunction = function() end }
    pcall(m.addhandle, m, easies[i])
  end
  local aborted = 0
  for _ = 1, 10 do
    for _, call in ipairs({ m.socketaction, m.perform }) do
      local ok, err = pcall(call, m)
      if not ok then
        check.contains(tostring(err), "(11)", what .. ": the call fails with code 11")
        aborted = aborted + 1
      end
    end
    m:wait(10)
  end
  check.ok(aborted > 0, what .. ": some call failed")
  while m:inforead() ~= 0 do end
  failing = false
  for _, e in ipairs(easies) do
    m:removehandle(e)
    m:addhandle(e)
  end
  local running = m:perform()
  for _ = 1, 500 do
    if running == 0 then break end
    m:wait(100)
    running = m:perform()
  end
  local seen = {}
  while true do
    local kind_of, result, _, e = m:inforead()
    if kind_of == 0 then break end
    check.eq(result, 0, what .. ": afterwards the transfer succeeds")
    check.ok(e ~= nil and seen[e] == nil, what .. ": one message per easy object")
    seen[e] = true
  end
  for _, e in ipairs(easies) do check.ok(seen[e], what .. ": every transfer finished") end
  m:close()
end

check.done()
