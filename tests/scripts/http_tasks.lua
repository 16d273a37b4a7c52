-- servers: nginx
-- Coroutine tasks of quib.http.tasks: transfers that read as blocking calls
-- while the other tasks go on, dependent requests, failing tasks, sleeps,
-- and the perform + wait loop of hosts without vorlaine.poll.
local check = require("check")
local quib = require("quib")
local tasks = require("quib.http.tasks")
local http = require("quib.http")

local root = check.env("QUIB_NGINX_ROOT")
local nginx = "http://127.0.0.1:" .. check.env("QUIB_NGINX_PORT") .. "/tasks/"
local REFUSED = "http://127.0.0.1:1/"  -- nothing listens there

-- Milliseconds of the same clock the scheduler uses (hundredths of a second).
local function uptime_ms()
  local f = assert(io.open("/proc/uptime"))
  local seconds = tonumber(f:read("*l"):match("^[%d.]+"))
  f:close()
  return seconds * 1000
end

-- One GET inside a task: result code, status and body.
local function get(url)
  local chunks = {}
  local easy = quib.Easy{ url = url, nosignal = 1,
                          writefunction = function(chunk) chunks[#chunks + 1] = chunk end }
  local result = tasks.transfer(easy)
  local status = easy:getinfo_response_code()
  easy:close()
  return result, status, table.concat(chunks)
end

-- The same through quib.http, which waits through tasks.transfer in a task.
local function http_get(url)
  local response, err = http.get(url)
  if response == nil then return err.code, 0, "" end
  return 0, response.status, response.body
end

-- ---- files: a<i> names the b file to fetch next; b<j> holds j's content ----

local COUNT = 1000
local function partner(i) return (i * 7919) % COUNT + 1 end
local function content_of(j) return string.rep(string.format("<%04d>", j), 20 + j % 7) end

os.execute("mkdir -p '" .. root .. "/tasks'")
for i = 1, COUNT do
  local a = assert(io.open(string.format("%s/tasks/a%04d.txt", root, i), "wb"))
  a:write(string.format("b%04d.txt", partner(i)))
  a:close()
  local b = assert(io.open(string.format("%s/tasks/b%04d.txt", root, i), "wb"))
  b:write(content_of(i))
  b:close()
end
check.ok(vorlaine.raise_file_limit(COUNT + 512) >= COUNT + 512, "room for a socket per task")

-- ---- outside any task -----------------------------------------------------

check.eq(tasks.current(), nil, "no task outside")
check.raises(function() tasks.transfer(quib.Easy()) end, "only inside a task", "transfer outside")
check.raises(function() tasks.spawn("not a function") end, "function expected", "spawn checks")
check.raises(function() tasks.sleep("soon") end, "milliseconds expected", "sleep checks")
do
  local failed, failures, ended = tasks.run()
  check.eq({ failed, failures, ended }, { 0, {}, 0 }, "a run with nothing to do")
  local before = uptime_ms()
  tasks.sleep(200)
  check.ok(uptime_ms() - before >= 190, "sleep outside a task blocks for its time")
end

-- ---- a thousand tasks, two dependent requests each ----------------------------

local function dependent_requests(count, get, run)
  local bad, attached, peak = {}, 0, 0
  local done = 0
  for i = 1, count do
    tasks.spawn(function(n)
      attached = attached + 1
      if attached > peak then peak = attached end
      local result, status, name = get(string.format("%sa%04d.txt", nginx, n))
      attached = attached - 1
      if result ~= 0 or status ~= 200 then
        bad[#bad + 1] = string.format("%d: first request %d/%d", n, result, status)
        return
      end
      local result2, status2, body = get(nginx .. name)
      if result2 ~= 0 or status2 ~= 200 or body ~= content_of(partner(n)) then
        bad[#bad + 1] = string.format("%d: second request %d/%d, %d bytes", n, result2, status2, #body)
        return
      end
      done = done + 1
    end, i)
  end
  local failed, failures, ended = (run or tasks.run)()
  return { failed = failed, failures = #failures, ended = ended, done = done, bad = bad, peak = peak }
end

for _, case in ipairs({ { "quib.Easy and tasks.transfer", get }, { "quib.http", http_get, http.run } }) do
  check.eq(dependent_requests(COUNT, case[2], case[3]),
           { failed = 0, failures = 0, ended = COUNT, done = COUNT, bad = {}, peak = COUNT },
           case[1] .. ": every task brought its pair; all first requests ran at once")
end

-- ---- failing tasks do not stop the others -------------------------------------

do
  local reports = {}
  local real_stderr = io.stderr
  io.stderr = { write = function(_, ...) reports[#reports + 1] = table.concat({ ... }) end }
  local finished = {}
  local function failing_step(url)
    local result = get(url)
    error("failed after a transfer with result " .. result)
  end
  local spawned = {
    tasks.spawn(function() error({ reason = "a table" }) end),
    tasks.spawn(function() failing_step(nginx .. "a0001.txt") end),
    tasks.spawn(function() local n = nil; return n.field end),
  }
  for i = 1, 20 do
    spawned[#spawned + 1] = tasks.spawn(function()
      local result, status, body = get(string.format("%sb%04d.txt", nginx, i))
      finished[i] = result == 0 and status == 200 and body == content_of(i)
      return i, "done"
    end)
  end
  local failed, failures, ended = tasks.run()
  io.stderr = real_stderr

  check.eq({ failed, ended }, { 3, 23 }, "three of 23 tasks failed")
  local all = true
  for i = 1, 20 do all = all and finished[i] == true end
  check.ok(all, "the other tasks all ended well")
  check.eq(spawned[4].results, { n = 2, 1, "done" }, "a task keeps what its function returned")
  check.eq(spawned[4].status, "done", "status of an ended task")
  -- The two that failed at once come first, the one after its transfer last.
  check.eq({ failures[1], failures[2], failures[3] }, { spawned[1], spawned[3], spawned[2] },
           "failures in the order they happened")
  for _, task in ipairs(failures) do check.eq(task.status, "failed", "status of " .. tostring(task)) end
  check.eq(type(spawned[1].error), "table", "the error value is kept as raised")
  check.contains(spawned[2].error, "failed after a transfer with result 0", "error text kept")
  check.contains(spawned[2].traceback, "stack traceback:", "a traceback is kept")
  check.contains(spawned[2].traceback, "in function 'failing_step'", "it shows the failing frame")
  check.contains(spawned[3].traceback, "attempt to index local 'n'", "runtime errors too")
  check.eq(#reports, 3, "each failure reported once on stderr")
  check.contains(reports[3], string.format("task %d failed: ", spawned[2].id), "report names the task")
  check.contains(reports[3], "in function 'failing_step'", "report carries the traceback")
end

-- ---- sleeps ---------------------------------------------------------------------

do
  local order, elapsed = {}, {}
  local started = uptime_ms()
  for _, case in ipairs({ { "60", 60 }, { "20", 20 }, { "30a", 30 }, { "0", 0 }, { "40", 40 },
                          { "30b", 30 } }) do
    tasks.spawn(function()
      tasks.sleep(case[2])
      order[#order + 1] = case[1]
      elapsed[case[1]] = uptime_ms() - started
    end)
  end
  check.eq(tasks.run(), 0, "no sleeper failed")
  check.eq(order, { "0", "20", "30a", "30b", "40", "60" },
           "woken in order of their time, equal times in order of their sleeps")
  for _, name in ipairs({ "20", "30a", "40", "60" }) do
    check.ok(elapsed[name] >= tonumber(name:match("%d+")) - 10, "slept at least its time: " .. name)
  end

  -- Sleeps and transfers share the loop: a short sleep ends before a slow
  -- response, a long one after a quick response.
  order = {}
  tasks.spawn(function() tasks.sleep(300); order[#order + 1] = "sleep 300" end)
  tasks.spawn(function()
    local result, status = get(check.http_url("/delay/200"))
    order[#order + 1] = string.format("delayed response %d %d", result, status)
  end)
  tasks.spawn(function() tasks.sleep(100); order[#order + 1] = "sleep 100" end)
  tasks.spawn(function() get(nginx .. "a0001.txt"); order[#order + 1] = "quick response" end)
  check.eq(tasks.run(), 0, "no task failed")
  check.eq(order, { "quick response", "sleep 100", "delayed response 0 200", "sleep 300" },
           "sleeps and transfers end in order of their time")
end

-- ---- errors of transfers, and tasks.pcall ------------------------------------------

do
  local seen = {}
  local task = tasks.spawn(function()
    seen.refused = { get(REFUSED) }
    -- An easy object already in another multi object cannot be attached.
    local other = quib.Multi()
    local busy = quib.Easy{ url = nginx .. "a0001.txt" }
    other:addhandle(busy)
    seen.attached = { tasks.pcall(tasks.transfer, busy) }
    other:removehandle(busy)
    busy:close()
    other:close()
    -- tasks.pcall catches errors of code that waits, and passes results on.
    seen.caught = { tasks.pcall(function()
      local result = get(nginx .. "a0002.txt")
      error("after a wait, result " .. result, 0)
    end) }
    seen.passed = { tasks.pcall(function(a) return a, (get(nginx .. "a0003.txt")) end, "x") }
    seen.current = tasks.current()
    seen.run = { pcall(tasks.run) }
    seen.inner_current = select(2, tasks.pcall(tasks.current))
  end)
  check.eq(tasks.run(), 0, "the task caught what it raised")
  check.eq({ seen.refused[1], seen.refused[2] }, { quib.CURLE_COULDNT_CONNECT, 0 },
           "a refused connection is a result code, not an error")
  check.eq(seen.attached[1], false, "attaching an attached easy object fails in the task")
  check.contains(tostring(seen.attached[2]), "tasks.transfer: ", "with the multi object's error")
  check.eq(seen.caught, { false, "after a wait, result 0" }, "tasks.pcall across a transfer")
  check.eq(seen.passed, { true, "x", 0 }, "tasks.pcall passes arguments and results")
  check.ok(seen.current == task, "current() inside a task is the task")
  check.ok(tostring(task):find("^quib%.http%.tasks task %d+ %(done%)$"), tostring(task))
  check.ok(seen.inner_current == seen.current, "current() inside tasks.pcall")
  check.eq(seen.run[1], false, "run inside a task refused")
  check.contains(seen.run[2], "called inside a task", "with a reason")
end

-- ---- spawning from a task and from a callback; run from a callback -------------

do
  local log = {}
  tasks.spawn(function()
    local child = tasks.spawn(function(a, b) log[#log + 1] = "child " .. a .. b end, "x", "y")
    log[#log + 1] = "parent spawned " .. child.id
    local easy = quib.Easy{ url = nginx .. "b0001.txt", writefunction = function()
      if #log < 3 then
        tasks.spawn(function() log[#log + 1] = "spawned in a callback" end)
        local ok, err = pcall(tasks.run)
        local ok2, err2 = pcall(http.fetch_all, { nginx .. "b0002.txt" })
        log[#log + 1] = (ok and "run in a callback ran" or err:match("not inside the callbacks")) .. ", " ..
                        (ok2 and "fetch in a callback ran" or err2:match("not inside the callbacks"))
      end
    end }
    local result = tasks.transfer(easy)
    log[#log + 1] = "result " .. result
    easy:close()
  end)
  local failed, _, ended = tasks.run()
  check.eq({ failed, ended }, { 0, 3 }, "spawned tasks are driven by the same run")
  check.eq(log[1]:match("^parent spawned %d+$") ~= nil, true, "spawn returns the task")
  check.eq({ log[2], log[3], log[4], log[5] },
           { "child xy", "not inside the callbacks, not inside the callbacks", "spawned in a callback",
             "result 0" }, "children run after their parent yields; run and fetch_all refused in callbacks")
end

-- ---- without vorlaine.poll: perform and wait -------------------------------------

do
  local poll = vorlaine.poll
  vorlaine.poll = nil
  local order = {}
  tasks.spawn(function() tasks.sleep(150); order[#order + 1] = "sleep 150" end)
  tasks.spawn(function() get(check.http_url("/delay/50")); order[#order + 1] = "response 50" end)
  local ok, result = pcall(dependent_requests, 100, get)
  vorlaine.poll = poll
  check.ok(ok, result)
  check.eq(result, { failed = 0, failures = 0, ended = 102, done = 100, bad = {}, peak = 100 },
           "perform and wait drive the same tasks")
  check.eq(order, { "response 50", "sleep 150" }, "sleeps and transfers there too")
  vorlaine.poll = nil
  tasks.spawn(function() tasks.sleep(50); order[#order + 1] = "only a sleep" end)
  local before = uptime_ms()
  tasks.run()
  vorlaine.poll = poll
  check.ok(uptime_ms() - before >= 40 and order[3] == "only a sleep", "a lone sleep waits without a transfer")
end

-- ---- a failure of the loop itself ----------------------------------------------

do
  -- The host's poll failing in the middle of a run: run raises it, the
  -- waiting tasks are given up, and the next run starts clean.
  local poll, calls = vorlaine.poll, 0
  vorlaine.poll = function(...)
    calls = calls + 1
    if calls == 3 then error("poll broke", 0) end
    return poll(...)
  end
  local waiting = {}
  for i = 1, 5 do waiting[i] = tasks.spawn(function() get(check.http_url("/delay/300")) end) end
  local ok, err = pcall(tasks.run)
  vorlaine.poll = poll
  check.eq({ ok, err }, { false, "poll broke" }, "run raises what broke its loop")
  check.eq({ waiting[1].status, waiting[5].status, waiting[5].error },
           { "failed", "failed", "abandoned: poll broke" }, "the waiting tasks are given up")
  local result
  tasks.spawn(function() result = { get(nginx .. "b0007.txt") } end)
  check.eq(tasks.run(), 0, "the next run works")
  check.eq(result, { 0, 200, content_of(7) }, "with a transfer of its own")
end

-- ---- nothing stays behind once the tasks have ended ------------------------------

do
  collectgarbage()
  local before = collectgarbage("count")
  for _ = 1, 2000 do tasks.spawn(function() tasks.sleep(0) end) end
  tasks.run()
  collectgarbage()
  local grown = collectgarbage("count") - before
  check.ok(grown < 64, string.format("%.0f KiB kept after 2000 ended tasks", grown))
end

check.done()
