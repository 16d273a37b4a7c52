-- quib.http.tasks: many transfers at once, written as straight-line code.
--
-- A task is a function running in a coroutine of its own.  Inside a task a
-- transfer (tasks.transfer, which quib.http's requests use) reads as one
-- blocking call, but only the task waits: the scheduler adds the easy
-- object to its one multi object and resumes the task once libcurl says
-- the transfer has ended.  tasks.run() drives every task until all have
-- ended, from one loop: socketaction with vorlaine.poll where the host has
-- it, otherwise perform and wait.
--
--   tasks.spawn(fn, ...) -> task     fn(...) becomes a task; it starts at
--       the next pass of the loop (outside a run: when run() is called).
--   tasks.run() -> failed, failures, ended
--       drives every task until all have ended: the number of tasks that
--       failed, the list of them in the order they failed, and the number
--       of tasks that ended in this run.  Refused inside a task and inside
--       the callbacks that the loop runs.
--   tasks.sleep(ms)                  inside a task: waits at least ms while
--       the others go on (0: lets the others run first); outside: blocks.
--   tasks.transfer(easy) -> result   inside a task only: runs a configured
--       easy object (in no multi object) and returns libcurl's result code
--       (0 = success); raises when the easy object cannot be attached.
--   tasks.current() -> task or nil
--   tasks.pcall(fn, ...)             pcall for code that waits (Lua 5.1
--       cannot yield across pcall); outside a task, plain pcall.
--   tasks.fetch_all(requests, opts, prepare, finish) -> results
--       every request, at most opts.parallel (default 20) at a time;
--       results[i] is {response} or {nil, err} of finish(ctx, result) for
--       the easy, ctx that prepare(requests[i]) gave; opts.progress(done,
--       total) after each.  A raise of prepare, finish or progress starts
--       no more requests, lets the running ones end and then raises
--       "fetch_all: request N: ..." at the caller.  Inside a task it shares
--       the task's loop; outside, it runs a loop of its own on a multi
--       object of its own (other spawned tasks wait for run()).  A fifth
--       argument, a function, is called once every request has ended,
--       before fetch_all returns or raises.
--
-- A task object: id, status ("ready", "running", "waiting", "done",
-- "failed"), results (what fn returned, {n = count, ...}), error and
-- traceback of a failed task.  A task that fails is written to stderr
-- with its traceback ("quib.http.tasks: task N failed: ...") and the
-- others go on.  A plain coroutine.yield() in a task lets the others run.
--
-- The loop is the only place that resumes a task.  libcurl's socket
-- callback only notes which sockets to watch; finished transfers are taken
-- from inforead after socketaction (or perform) has returned.  So no task
-- runs inside a libcurl callback, and the multi object is only ever called
-- from the loop itself, never from a task's coroutine.  Transfer
-- callbacks run in the loop, outside any task: they may spawn tasks, and a
-- request made there blocks the loop.
local quib = require("quib")

local tasks = {}

local create, resume, yield, running, costatus =
  coroutine.create, coroutine.resume, coroutine.yield, coroutine.running, coroutine.status
local error, pcall, select, tostring, type, unpack = error, pcall, select, tostring, type, unpack
local floor, format = math.floor, string.format

local CURL_POLL_REMOVE = quib.CURL_POLL_REMOVE
local CURLPIPE_MULTIPLEX = 2
-- The longest single wait of the loop, whatever libcurl asks for.
local LONGEST_WAIT_MS = 1000
local DEFAULT_PARALLEL = 20

-- What a task yields when the scheduler will wake it (a transfer, a sleep,
-- the helpers of fetch_all); any other yield only lets the others run first.
local WAIT = setmetatable({}, { __tostring = function() return "quib.http.tasks wait" end })

-- The task of each coroutine that runs one.  Entries go when the task
-- ends (Lua 5.1's weak tables are no ephemerons: the task refers to its
-- coroutine, so the entry is removed by hand).
local task_of = setmetatable({}, { __mode = "k" })

local function current_task()
  local co = running()
  return co and task_of[co]
end

local function pack(...)
  return { n = select("#", ...), ... }
end

-- ---- clock -----------------------------------------------------------------

-- Lua itself has no clock finer than a second of wall time (os.clock is
-- processor time).  Linux's /proc/uptime counts hundredths of a second of
-- a clock that never goes back; a read costs a few microseconds, and the
-- scheduler reads it only while some task sleeps.
local uptime_file   -- nil: not opened yet; false: not there
local clock_step_ms -- the clock's resolution

local function clock_ms()
  if uptime_file == nil then
    uptime_file = io.open("/proc/uptime", "r") or false
    -- Unbuffered, so that every read asks the kernel again.
    if uptime_file then uptime_file:setvbuf("no") end
    clock_step_ms = uptime_file and 10 or 1000
  end
  if uptime_file then
    uptime_file:seek("set", 0)
    local seconds = tonumber(string.match(uptime_file:read(64) or "", "^[%d.]+"))
    if seconds then return floor(seconds * 1000 + 0.5) end
  end
  return os.time() * 1000
end

-- Blocks the whole script for ms milliseconds.
local function block(ms)
  if ms <= 0 then return end
  if vorlaine and vorlaine.poll then
    vorlaine.poll({}, ms)  -- nothing to watch: it only waits
  elseif os.execute then
    os.execute(format("sleep %.3f", ms / 1000))
  else
    local wake = clock_ms() + ms
    while clock_ms() < wake do end
  end
end

-- ---- timers: a binary heap by due time, then by order of the sleeps ---------

local function earlier(a, b)
  return a.due < b.due or (a.due == b.due and a.seq < b.seq)
end

local function heap_push(heap, item)
  local i = #heap + 1
  heap[i] = item
  while i > 1 do
    local parent = floor(i / 2)
    if not earlier(heap[i], heap[parent]) then break end
    heap[i], heap[parent] = heap[parent], heap[i]
    i = parent
  end
end

local function heap_pop(heap)
  local top, size = heap[1], #heap
  heap[1] = heap[size]
  heap[size] = nil
  size = size - 1
  local i = 1
  while true do
    local left, smallest = 2 * i, i
    if left <= size and earlier(heap[left], heap[smallest]) then smallest = left end
    if left < size and earlier(heap[left + 1], heap[smallest]) then smallest = left + 1 end
    if smallest == i then return top end
    heap[i], heap[smallest] = heap[smallest], heap[i]
    i = smallest
  end
end

-- ---- tasks and their scheduler -----------------------------------------------

local Task = {}
Task.__index = Task

function Task:__tostring()
  return format("quib.http.tasks task %d (%s)", self.id, self.status)
end

local Scheduler = {}
Scheduler.__index = Scheduler

local function new_scheduler()
  return setmetatable({
    multi = nil,          -- made when the first transfer starts
    ready = {},           -- tasks to resume in the next pass, in order
    spare = {},           -- the emptied list of the pass before
    adds = {},            -- tasks whose easy object waits to be attached
    attached = {},        -- easy object -> its task, while in the multi
    attached_count = 0,   -- (the multi holds its easy objects only weakly)
    sockets = {},         -- socket -> what libcurl wants watched
    finished = {},        -- scratch list of inforead's messages
    timers = {},          -- heap of sleeping tasks
    timer_seq = 0,
    pass_clock = nil,     -- the clock as read in this pass, for sleeps
    live = 0,             -- tasks spawned and not ended
    spawned = 0,
    run_failures = nil,   -- the failed tasks of the run going on
    run_ended = 0,
  }, Scheduler)
end

local default_scheduler = new_scheduler()
-- Loops running now.  Code that runs outside any task while one runs is
-- inside one of its callbacks: a loop started from there would resume
-- coroutines inside a libcurl callback.
local loops_running = 0

local function refuse_inside_loop(what)
  if loops_running > 0 then
    error(what .. ": not inside the callbacks of a running loop", 3)
  end
end

function Scheduler:wake(task, a, b)
  task.status = "ready"
  task.wake1, task.wake2 = a, b
  local ready = self.ready
  ready[#ready + 1] = task
end

function Scheduler:spawn(fn, internal, ...)
  self.spawned = self.spawned + 1
  local task = setmetatable({
    id = self.spawned,
    status = "ready",
    scheduler = self,
    internal = internal,  -- a helper of fetch_all: neither reported nor counted
  }, Task)
  local co
  if select("#", ...) == 0 then
    co = create(fn)
  else
    local args = pack(...)
    co = create(function() return fn(unpack(args, 1, args.n)) end)
  end
  task.co = co
  task_of[co] = task
  self.live = self.live + 1
  local ready = self.ready
  ready[#ready + 1] = task
  return task
end

local function report(task)
  -- A closed or odd stderr must not stop the other tasks.
  pcall(function()
    io.stderr:write(format("quib.http.tasks: task %d failed: %s\n", task.id, task.traceback))
  end)
end

function Scheduler:ended(task, ok, ...)
  self.live = self.live - 1
  task_of[task.co] = nil
  if ok then
    task.status = "done"
    if select("#", ...) > 0 then task.results = pack(...) end
  else
    local err = ...
    task.status = "failed"
    task.error = err
    task.traceback = debug.traceback(task.co, tostring(err))
  end
  local on_end = task.on_end
  if on_end then
    task.on_end = nil
    on_end(task)
  end
  if task.internal then return end
  self.run_ended = self.run_ended + 1
  if not ok then
    local failures = self.run_failures
    if failures then failures[#failures + 1] = task end
    report(task)
  end
end

local function after_resume(self, task, ok, ...)
  if costatus(task.co) == "dead" then return self:ended(task, ok, ...) end
  if ... == WAIT then
    task.status = "waiting"
  else
    self:wake(task)  -- a plain yield: the others first, then this one again
  end
end

function Scheduler:step(task)
  task.status = "running"
  local a, b = task.wake1, task.wake2
  if a == nil and b == nil then
    return after_resume(self, task, resume(task.co))  -- a start, a sleep's end
  end
  task.wake1, task.wake2 = nil, nil
  return after_resume(self, task, resume(task.co, a, b))
end

-- Resumes every task that was ready when the pass began; those that become
-- ready meanwhile wait for the next pass.
function Scheduler:run_ready()
  local ready = self.ready
  local count = #ready
  if count == 0 then return end
  self.ready = self.spare
  self.pass_clock = nil
  for i = 1, count do
    local task = ready[i]
    ready[i] = nil
    self:step(task)
  end
  self.spare = ready
end

function Scheduler:multi_object()
  local multi = self.multi
  if multi then return multi end
  multi = quib.Multi()
  multi:setopt_pipelining(CURLPIPE_MULTIPLEX)
  local sockets = self.sockets
  multi:setopt_socketfunction(function(_, socket, what)
    if what == CURL_POLL_REMOVE then
      sockets[socket] = nil
    else
      sockets[socket] = what
    end
  end)
  self.multi = multi
  return multi
end

-- Transfers at once that the open-file limit is known to allow.  Each
-- takes a socket, and a usual limit of 1024 would refuse new connections
-- among thousands of tasks: the host raises it as far as the system lets
-- it (vorlaine.raise_file_limit, which never lowers it).
local FILES_KEPT_FREE = 256
local sockets_allowed = nil

local function make_room_for(transfers)
  if sockets_allowed and transfers <= sockets_allowed then return end
  local raise = vorlaine and vorlaine.raise_file_limit
  if not raise then
    sockets_allowed = math.huge
    return
  end
  local wanted = 2 * transfers + FILES_KEPT_FREE
  local limit = raise(wanted)
  -- At the system's ceiling: no use asking again.
  sockets_allowed = limit < wanted and math.huge or limit - FILES_KEPT_FREE
end

function Scheduler:attach_pending()
  local adds = self.adds
  local count = #adds
  if count == 0 then return end
  local multi = self:multi_object()
  local attached = self.attached
  for i = 1, count do
    local task = adds[i]
    adds[i] = nil
    local easy = task.easy
    local ok, err = pcall(multi.addhandle, multi, easy)
    if ok then
      attached[easy] = task
      self.attached_count = self.attached_count + 1
    else
      task.easy = nil
      self:wake(task, nil, "tasks.transfer: " .. tostring(err))
    end
  end
  make_room_for(self.attached_count)
end

-- Takes every finished transfer out of the multi object and wakes its task
-- with the result.  All messages are read before the first removehandle,
-- which looks through the queue for messages of its own handle.
function Scheduler:collect()
  local multi = self.multi
  local kind, result, _, easy = multi:inforead()
  if kind == 0 then return end
  local finished, count = self.finished, 0
  while kind ~= 0 do
    finished[count + 1], finished[count + 2] = easy, result
    count = count + 2
    kind, result, _, easy = multi:inforead()
  end
  local attached = self.attached
  for i = 1, count, 2 do
    easy, result = finished[i], finished[i + 1]
    finished[i], finished[i + 1] = nil, nil
    local task = easy and attached[easy]
    if task then
      attached[easy] = nil
      self.attached_count = self.attached_count - 1
      task.easy = nil
      local ok, err = pcall(multi.removehandle, multi, easy)
      if ok then
        self:wake(task, result)
      else
        self:wake(task, nil, "tasks.transfer: " .. tostring(err))
      end
    end
  end
end

function Scheduler:timer_wait()
  local top = self.timers[1]
  if not top then return nil end
  local left = top.due - clock_ms()
  return left > 0 and left or 0
end

function Scheduler:expire_timers()
  local timers = self.timers
  if not timers[1] then return end
  local now = clock_ms()
  while timers[1] and timers[1].due <= now do
    self:wake(heap_pop(timers).task)
  end
end

-- How long the loop may wait: until libcurl's next time-out or the next
-- sleep's end, at most LONGEST_WAIT_MS; 0 when some task is ready.
function Scheduler:wait_ms(curl_timeout)
  if self.ready[1] then return 0 end
  local wait = curl_timeout
  if wait < 0 or wait > LONGEST_WAIT_MS then wait = LONGEST_WAIT_MS end
  local timer = self:timer_wait()
  if timer and timer < wait then wait = timer end
  return wait
end

function Scheduler:socket_step(poll)
  local multi = self.multi
  local ready, count = poll(self.sockets, self:wait_ms(multi:timeout()))
  if count == 0 then
    multi:socketaction()
  else
    for socket, events in pairs(ready) do
      multi:socketaction(socket, events)
    end
  end
  self:collect()
end

function Scheduler:perform_step()
  local multi = self.multi
  multi:perform()
  self:collect()
  local wait = self:wait_ms(LONGEST_WAIT_MS)
  if wait > 0 then multi:wait(wait) end
end

function Scheduler:drive()
  local poll = vorlaine and vorlaine.poll
  while true do
    self:run_ready()
    self:attach_pending()
    if self.live == 0 then return end
    if self.attached_count > 0 then
      if poll then self:socket_step(poll) else self:perform_step() end
    elseif not self.ready[1] then
      local wait = self:timer_wait()
      if wait == nil then
        error(format("tasks.run: %d tasks wait for nothing that can wake them", self.live), 0)
      end
      block(wait)
    end
    self:expire_timers()
  end
end

-- After a failure of the loop itself: lets every transfer go and forgets
-- the tasks that were waiting, so that the next run starts clean.
function Scheduler:abandon(reason)
  local multi = self.multi
  for easy, task in pairs(self.attached) do
    if multi then pcall(multi.removehandle, multi, easy) end
    task.easy = nil
  end
  for co, task in pairs(task_of) do
    if task.scheduler == self then
      task_of[co] = nil
      if task.status ~= "done" and task.status ~= "failed" then
        task.status = "failed"
        task.error = "abandoned: " .. tostring(reason)
      end
    end
  end
  self.attached, self.attached_count = {}, 0
  self.ready, self.spare, self.adds, self.timers = {}, {}, {}, {}
  self.live = 0
  if multi then
    pcall(multi.close, multi)
    self.multi = nil
    self.sockets = {}
  end
end

function Scheduler:run()
  loops_running = loops_running + 1
  self.run_failures, self.run_ended = {}, 0
  local ok, err = pcall(self.drive, self)
  loops_running = loops_running - 1
  local failures, ended = self.run_failures, self.run_ended
  self.run_failures = nil
  if not ok then
    self:abandon(err)
    error(err, 0)
  end
  -- Everything has ended: fresh lists, so that a run of many tasks leaves
  -- no large emptied tables behind.
  self.ready, self.spare, self.adds, self.finished = {}, {}, {}, {}
  self.attached, self.timers = {}, {}
  return #failures, failures, ended
end

function Scheduler:close()
  self:abandon("closed")
end

-- ---- the public functions ------------------------------------------------------

function tasks.current()
  return current_task() or nil
end

function tasks.spawn(fn, ...)
  if type(fn) ~= "function" then
    error("tasks.spawn: function expected, got " .. type(fn), 2)
  end
  local task = current_task()
  local scheduler = task and task.scheduler or default_scheduler
  return scheduler:spawn(fn, false, ...)
end

function tasks.run()
  if current_task() then
    error("tasks.run: called inside a task (tasks.spawn starts more from there)", 2)
  end
  refuse_inside_loop("tasks.run")
  return default_scheduler:run()
end

-- Hands easy to the task's scheduler and waits; the loop wakes the task
-- with the transfer's result code, or with nil and a text when the easy
-- object could not be attached or detached.
local function transfer_in(task, easy)
  local scheduler = task.scheduler
  task.easy = easy
  local adds = scheduler.adds
  adds[#adds + 1] = task
  return yield(WAIT)
end

function tasks.transfer(easy)
  local task = current_task()
  if not task then
    error("tasks.transfer: only inside a task (outside one, use easy:perform())", 2)
  end
  local result, err = transfer_in(task, easy)
  if result == nil then error(err, 2) end
  return result
end

function tasks.sleep(ms)
  local wait = tonumber(ms)
  if wait == nil then
    error("tasks.sleep: milliseconds expected, got " .. type(ms), 2)
  end
  local task = current_task()
  if not task then return block(wait) end
  if wait <= 0 then
    yield()  -- only lets the other tasks run first
    return
  end
  local scheduler = task.scheduler
  local now = scheduler.pass_clock or clock_ms()
  scheduler.pass_clock = now
  scheduler.timer_seq = scheduler.timer_seq + 1
  -- One step of the clock more: a read lags the true time by up to one.
  heap_push(scheduler.timers, { due = now + wait + clock_step_ms,
                                seq = scheduler.timer_seq, task = task })
  yield(WAIT)
end

-- pcall for code that may wait inside a task: Lua 5.1 cannot yield across
-- pcall, so the function runs in a coroutine of its own whose yields are
-- passed on to the scheduler.
local function pcall_results(inner, ok, ...)
  if costatus(inner) == "dead" then
    task_of[inner] = nil
    return ok, ...
  end
  return pcall_results(inner, resume(inner, yield(...)))
end

function tasks.pcall(fn, ...)
  local task = current_task()
  if not task then return pcall(fn, ...) end
  local inner = create(function(...) return fn(...) end)
  task_of[inner] = task
  return pcall_results(inner, resume(inner, ...))
end

-- ---- fetch_all -----------------------------------------------------------------

-- Runs fn in count helper tasks beside the calling task and waits until
-- all have ended; returns the error of the first helper that failed.
local function run_helpers(task, count, fn)
  local scheduler = task.scheduler
  local left, failure = count, nil
  local function on_end(helper)
    if helper.status == "failed" and failure == nil then failure = tostring(helper.error) end
    left = left - 1
    if left == 0 then scheduler:wake(task) end
  end
  for _ = 1, count do
    scheduler:spawn(fn, true).on_end = on_end
  end
  yield(WAIT)
  return failure
end

-- The requests of a fetch wait for the first connection to a host to tell
-- whether it multiplexes (HTTP/2) before opening more: they then share it
-- instead of opening `parallel` connections of their own.
local function wait_for_multiplexing(easy)
  easy:setopt_pipewait(1)
end

-- The requests in order, at most parallel at a time; returns the results,
-- or nil and the first error (no request starts after it, the running
-- ones end first).
local function fetch_in_task(task, requests, parallel, progress, prepare, finish)
  local total = #requests
  local results = {}
  local started, done, problem = 0, 0, nil
  local function helper()
    local me = current_task()
    while problem == nil and started < total do
      started = started + 1
      local i = started
      local ok, easy, ctx = pcall(prepare, requests[i])
      if not ok then
        problem = format("request %d: %s", i, tostring(easy))
        return
      end
      local err
      ok, err = pcall(wait_for_multiplexing, easy)
      local result = nil
      if ok then result, err = transfer_in(me, easy) end
      if result == nil then
        problem = format("request %d: %s", i, err)
        return
      end
      local response
      ok, response, err = pcall(finish, ctx, result)
      if not ok then
        problem = format("request %d: %s", i, tostring(response))
        return
      end
      if response ~= nil then
        results[i] = { response }
      else
        results[i] = { nil, err }
      end
      done = done + 1
      if progress then
        ok, err = pcall(progress, done, total)
        if not ok then
          problem = "progress: " .. tostring(err)
          return
        end
      end
    end
  end
  if total > 0 then
    local failure = run_helpers(task, parallel < total and parallel or total, helper)
    problem = problem or failure
  end
  if problem then return nil, "fetch_all: " .. problem end
  return results
end

local function check_fetch_arguments(requests, opts, prepare, finish)
  if type(requests) ~= "table" then
    error("fetch_all: a list of requests expected, got " .. type(requests), 3)
  end
  if opts ~= nil and type(opts) ~= "table" then
    error("fetch_all: options table expected, got " .. type(opts), 3)
  end
  opts = opts or {}
  local parallel = opts.parallel
  if parallel == nil then
    parallel = DEFAULT_PARALLEL
  elseif type(parallel) ~= "number" or parallel < 1 or parallel ~= floor(parallel) then
    error("fetch_all: parallel must be a whole number of at least 1, got " .. tostring(parallel), 3)
  end
  local progress = opts.progress
  if progress ~= nil and type(progress) ~= "function" then
    error("fetch_all: progress must be a function, got " .. type(progress), 3)
  end
  if type(prepare) ~= "function" or type(finish) ~= "function" then
    error("fetch_all: prepare and finish functions expected (quib.http.fetch_all gives them)", 3)
  end
  return parallel, progress
end

function tasks.fetch_all(requests, opts, prepare, finish, ended)
  local parallel, progress = check_fetch_arguments(requests, opts, prepare, finish)
  local task = current_task()
  local results, err
  if task then
    results, err = fetch_in_task(task, requests, parallel, progress, prepare, finish)
  else
    -- Outside a task: a loop of its own, on a multi object of its own
    -- that goes when the fetch ends.
    refuse_inside_loop("fetch_all")
    local scheduler = new_scheduler()
    local root = scheduler:spawn(function()
      results, err = fetch_in_task(current_task(), requests, parallel, progress, prepare, finish)
    end, true)
    local ok, loop_err = pcall(scheduler.run, scheduler)
    scheduler:close()
    if not ok then
      err = loop_err
    elseif root.status == "failed" then
      err = tostring(root.error)
    end
  end
  if ended then
    local ok, why = pcall(ended)
    if not ok and not err then err = "fetch_all: " .. tostring(why) end
  end
  if err then error(err, 2) end
  return results
end

return tasks
