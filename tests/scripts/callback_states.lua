-- Every callback runs on the script state that is running the libcurl call
-- driving its transfer, whatever state made or last used the object: a
-- coroutine that is running, one suspended in the middle of its loop, or
-- one that has ended and been collected.  The matrix crosses every method
-- that may run callbacks with where its objects were first driven and
-- with what runs meanwhile (nothing; a transfer on the running state that
-- shares a form with the object, the method called from its stream
-- reader; a transfer in the same multi object, the method called from its
-- write callback).  A callback that runs on any other state is counted,
-- and a state that is no longer running would crash the host.
local check = require("check")
local quib = require("quib")

local BYTES = check.http_url("/bytes/20000")
local UPLOAD = check.http_url("/upload")
local STREAM_SIZE = 200000

-- The states of the methods under way that call into libcurl, innermost
-- last; callbacks compare theirs with the innermost.
local drivers = {}
local seen = { ran = 0, wrong = 0, where = nil }

local function current() return coroutine.running() or "main" end

-- Set while collectgarbage runs: finalizers run no script code.
local collecting = false

local function record(kind)
  seen.ran = seen.ran + 1
  if collecting or drivers[#drivers] ~= current() then
    seen.wrong = seen.wrong + 1
    seen.where = seen.where or kind
  end
end

-- obj:name(...) made on the running state: the callbacks it runs must run
-- here.  Refusals (recursive calls, closed objects) are part of the game;
-- an object an entry has let go of is skipped.
local function D(obj, name, ...)
  if obj == nil then return false end
  drivers[#drivers + 1] = current()
  local ok, a = pcall(obj[name], obj, ...)
  drivers[#drivers] = nil
  return ok, a
end

local function watched_easy(url)
  local e = quib.Easy({ url = url, verbose = 1, noprogress = 0, timeout = 10 })
  e:setopt_writefunction(function(s) record("write") return #s end)
  e:setopt_headerfunction(function(s) record("header") return #s end)
  e:setopt_progressfunction(function() record("progress") return 0 end)
  e:setopt_debugfunction(function() record("debug") end)
  return e
end

local function watched_multi()
  local m = quib.Multi()
  m:setopt_timerfunction(function() record("timer") return 0 end)
  m:setopt_socketfunction(function() record("socket") end)
  return m
end

local function drive(m)
  for _ = 1, 400 do
    local ok, running = D(m, "perform")
    if not ok or running == 0 then return end
    m:wait(20)
  end
end

-- A form whose stream part runs env.hook (once) at its first read: the
-- transfer reading it goes on reading after the hook.
local function stream_form(env)
  local f = quib.Form()
  local left = STREAM_SIZE
  f:addstream("s", STREAM_SIZE, function(wanted)
    record("stream")
    local hook = env.hook
    env.hook = nil
    if hook then hook() end
    -- libcurl reads the part in several calls and stops at its size; a
    -- part read to its end starts over for the next transfer.
    if left == 0 then left = STREAM_SIZE end
    local n = math.min(wanted, left)
    left = left - n
    return ("x"):rep(n)
  end)
  return f
end

-- The objects: t, an easy object with the form f, performed once; u, an
-- easy object with the same form attached to the multi object m, which
-- has run once.
local function first_drive(env)
  env.f = stream_form(env)
  env.m = watched_multi()
  env.t = watched_easy(UPLOAD)
  D(env.t, "setopt_httppost", env.f)
  D(env.t, "perform")
  env.u = watched_easy(UPLOAD)
  D(env.u, "setopt_httppost", env.f)
  D(env.m, "addhandle", env.u)
  D(env.m, "perform")
end

local entries = {
  { "easy perform", function(env) D(env.t, "perform") end },
  { "easy pause of an attached easy", function(env) D(env.u, "pause", 0) end },
  { "easy close", function(env) D(env.t, "close") end },
  { "easy close of an attached easy", function(env) D(env.u, "close") end },
  { "easy reset", function(env) D(env.t, "reset") end },
  { "easy setopt", function(env)
      D(env.t, "setopt_cookielist", "Set-Cookie: a=b; domain=127.0.0.1; path=/")
    end },
  { "easy links the shared form", function(env) D(env.t, "setopt_httppost", env.f) end },
  { "easy unsets the shared form", function(env) D(env.t, "unsetopt_httppost") end },
  { "easy upkeep", function(env) D(env.t, "upkeep") end },
  { "easy send and recv", function(env)
      D(env.t, "send", "x")
      D(env.t, "recv", 16)
    end },
  { "form get", function(env) D(env.f, "get", function(piece) record("form get") return #piece end) end },
  { "multi addhandle", function(env) D(env.m, "addhandle", env.t) end },
  { "multi addhandle of the running easy", function(env) D(env.m, "addhandle", env.running) end },
  { "multi removehandle", function(env) D(env.m, "removehandle", env.u) end },
  { "multi perform", function(env) D(env.m, "perform") end },
  { "multi socketaction", function(env) D(env.m, "socketaction") end },
  { "multi close", function(env) D(env.m, "close") end },
  { "collected attached easy leaves", function(env)
      env.u = nil
      collectgarbage()
      collectgarbage()
      D(env.m, "perform")
    end },
  { "multi collected with an attached easy", function(env)
      env.u, env.m = nil, nil
      collecting = true
      collectgarbage()
      collectgarbage()
      collecting = false
    end },
}

-- What runs meanwhile: calls entry(env) at some point of its own transfer.
local meanwhile = {
  nothing = function(env, entry)
    env.running = env.t
    entry(env)
  end,
  ["a transfer sharing the form"] = function(env, entry)
    local e1 = watched_easy(UPLOAD)
    D(e1, "setopt_httppost", env.f)
    env.running = e1
    env.hook = function() entry(env) end
    D(e1, "perform")
    D(e1, "close")
  end,
  ["a transfer in the same multi"] = function(env, entry)
    local e3 = watched_easy(BYTES)
    local fired = false
    e3:setopt_writefunction(function(s)
      record("write")
      if not fired then fired = true entry(env) end
      return #s
    end)
    env.running = e3
    D(env.m, "addhandle", e3)
    drive(env.m)
    D(env.m, "removehandle", e3)
    D(e3, "close")
  end,
}

local function finish(env)
  if env.m then drive(env.m) end
  for _, name in ipairs({ "t", "u" }) do
    if env[name] then D(env[name], "close") end
  end
  if env.m then D(env.m, "close") end
end

-- Where the objects were first driven; then body runs.
local places = {
  main = function(env, body)
    first_drive(env)
    body()
  end,
  ["a running coroutine"] = function(env, body)
    local co = coroutine.create(function()
      first_drive(env)
      body()
    end)
    local ok, err = coroutine.resume(co)
    assert(ok, err)
  end,
  ["a suspended coroutine"] = function(env, body)
    local co = coroutine.create(function()
      first_drive(env)
      coroutine.yield()
    end)
    assert(coroutine.resume(co))
    body()
    env.keep_suspended = co
  end,
  ["an ended and collected coroutine"] = function(env, body)
    local co = coroutine.create(function() first_drive(env) end)
    assert(coroutine.resume(co))
    check.eq(coroutine.status(co), "dead", "the first coroutine has ended")
    co = nil
    collectgarbage()
    collectgarbage()
    body()
  end,
}

local place_names = { "main", "a running coroutine", "a suspended coroutine",
                      "an ended and collected coroutine" }
local meanwhile_names = { "nothing", "a transfer sharing the form", "a transfer in the same multi" }

-- QUIB_STATE_ROWS=text runs only the entries whose name holds text.
local only = os.getenv("QUIB_STATE_ROWS")

for _, e in ipairs(entries) do
  local entry_name, entry = e[1], e[2]
  if only and not entry_name:find(only, 1, true) then entry = nil end
  for _, place in ipairs(entry and place_names or {}) do
    for _, mw in ipairs(meanwhile_names) do
      if os.getenv("QUIB_TRACE") then io.stderr:write(entry_name, " | ", place, " | ", mw, "\n") end
      seen.wrong, seen.where = 0, nil
      local before = seen.ran
      local env = {}
      places[place](env, function()
        meanwhile[mw](env, entry)
        finish(env)
      end)
      check.eq(seen.wrong, 0, string.format("%s, objects first driven from %s, meanwhile %s: "
                                            .. "callbacks on the driving state (first wrong: %s)",
                                            entry_name, place, mw, tostring(seen.where)))
      check.ok(seen.ran > before, entry_name .. ", " .. place .. ", " .. mw .. ": callbacks ran")
      env = nil
      collectgarbage()
    end
  end
end

check.done()
