-- Runs many transfers on one multi object, at most `parallel` at a time,
-- driven either by perform + wait or by socketaction + vorlaine.poll.
--
--   local loop = require("multi_loop")
--   loop.run{ multi = m, mode = "perform" | "socket", count = N,
--             parallel = P, start = function(i) return easy end,
--             done = function(i, easy, result) end,
--             seconds = 120 }
--
-- start(i) makes the easy object of transfer i (1..count); done is called
-- once per message that inforead hands out, after which the easy object is
-- removed from the multi object (and closed unless done returns "keep").
-- The loop holds the easy objects while they are attached: the multi object
-- itself keeps only weak references to them.  It gives up with an error
-- after `seconds` (default 120) so that a stuck transfer cannot hang a run.
-- Returns a table of counts: messages, polls, socket_calls, peak_sockets.
local loop = {}

local CURL_POLL_REMOVE = 4

local function driver(options)
  local d = {
    multi = options.multi,
    count = options.count,
    parallel = options.parallel or options.count,
    start = options.start,
    done = options.done,
    deadline = os.time() + (options.seconds or 120),
    next = 1,
    active = {},        -- easy object -> transfer number
    active_count = 0,
    stats = { messages = 0, polls = 0, socket_calls = 0, peak_sockets = 0 },
  }
  return d
end

local function fill(d)
  while d.active_count < d.parallel and d.next <= d.count do
    local i = d.next
    d.next = i + 1
    local easy = d.start(i)
    d.active[easy] = i
    d.active_count = d.active_count + 1
    d.multi:addhandle(easy)
  end
end

-- Takes every waiting message, then lets the finished transfers go;
-- returns how many there were.  (libcurl's removehandle looks through the
-- queued messages for one of the handle's own: reading them all first
-- keeps that short.)
local function drain(d)
  local kind, result, _, easy = d.multi:inforead()
  if kind == 0 then return 0 end
  local finished = {}
  while kind ~= 0 do
    finished[#finished + 1] = { easy, result }
    kind, result, _, easy = d.multi:inforead()
  end
  for _, f in ipairs(finished) do
    local easy, result = f[1], f[2]
    d.stats.messages = d.stats.messages + 1
    local i = d.active[easy]
    if i == nil then
      error("inforead: a message for an easy object that is not running: " .. tostring(easy), 0)
    end
    d.active[easy] = nil
    d.active_count = d.active_count - 1
    local keep = d.done(i, easy, result)
    d.multi:removehandle(easy)
    if keep ~= "keep" then easy:close() end
  end
  if #finished > 0 then fill(d) end
  return #finished
end

local function check_deadline(d)
  if os.time() > d.deadline then
    error(string.format("multi loop: %d transfers still running when time ran out",
                        d.active_count), 0)
  end
end

local function run_perform(d)
  fill(d)
  while true do
    d.multi:perform()
    local taken = drain(d)
    if d.active_count == 0 then break end
    if taken == 0 then d.multi:wait(1000) end
    check_deadline(d)
  end
end

local function run_socket(d)
  local sockets, watched = {}, 0
  local stats = d.stats
  d.multi:setopt_socketfunction(function(_, socket, what)
    stats.socket_calls = stats.socket_calls + 1
    if what == CURL_POLL_REMOVE then
      if sockets[socket] ~= nil then watched = watched - 1 end
      sockets[socket] = nil
    else
      if sockets[socket] == nil then watched = watched + 1 end
      sockets[socket] = what
      if watched > stats.peak_sockets then stats.peak_sockets = watched end
    end
  end)
  d.multi:setopt_timerfunction(function() end)
  fill(d)
  d.multi:socketaction()
  while true do
    drain(d)
    if d.active_count == 0 then break end
    local wait = d.multi:timeout()
    if wait < 0 or wait > 1000 then wait = 1000 end
    local ready, n = vorlaine.poll(sockets, wait)
    d.stats.polls = d.stats.polls + 1
    if n == 0 then
      d.multi:socketaction()
    else
      for socket, events in pairs(ready) do d.multi:socketaction(socket, events) end
    end
    check_deadline(d)
  end
end

function loop.run(options)
  local d = driver(options)
  if options.mode == "perform" then
    run_perform(d)
  elseif options.mode == "socket" then
    run_socket(d)
  else
    error("multi loop: unknown mode " .. tostring(options.mode), 2)
  end
  return d.stats
end

return loop
