-- The script side of bench/compare.py: one piece of work per run, the
-- same work bench/peers/pycurl_work.py does with PycURL.
--   vorlaine quib_work.lua count URL [BUFFERSIZE]   count the body in a write callback
--   vorlaine quib_work.lua file URL PATH            write the body with io in the callback
--   vorlaine quib_work.lua sequential URL N PATH    N GETs on one handle, bodies to PATH
--   vorlaine quib_work.lua reuse URL N              N counted GETs on one handle, resident memory
--   vorlaine quib_work.lua micro NAME               nanoseconds per call of one method
-- Results are "key=value" lines on standard output.
local quib = require("quib")
local mode = ...
local args = { select(2, ...) }

local function say(key, value) io.write(key, "=", tostring(value), "\n") end

local function resident_kib()
  local f = assert(io.open("/proc/self/status"))
  local text = f:read("*a")
  f:close()
  return tonumber(text:match("VmRSS:%s*(%d+)"))
end

local function counted(url, buffersize)
  local bytes = 0
  local e = quib.Easy({ url = url, failonerror = 1 })
  if buffersize then e:setopt_buffersize(buffersize) end
  e:setopt_writefunction(function(data) bytes = bytes + #data end)
  e:perform()
  say("bytes", bytes)
  say("size_download", e:getinfo_size_download())
  e:close()
end

local function to_file(url, path)
  local out = assert(io.open(path, "wb"))
  local e = quib.Easy({ url = url, failonerror = 1 })
  e:setopt_writefunction(function(data) out:write(data) end)
  e:perform()
  say("size_download", e:getinfo_size_download())
  e:close()
  out:close()
end

local function sequential(url, n, path)
  local out = assert(io.open(path, "wb"))
  local e = quib.Easy({ url = url, failonerror = 1 })
  e:setopt_writefunction(function(data) out:write(data) end)
  for _ = 1, n do e:perform() end
  e:close()
  out:close()
  say("transfers", n)
end

-- Resident memory after a warm-up tenth of the transfers and at the end.
local function reuse(url, n)
  local bytes = 0
  local e = quib.Easy({ url = url, failonerror = 1 })
  e:setopt_writefunction(function(data) bytes = bytes + #data end)
  local warm = math.floor(n / 10)
  local rss_warm
  for i = 1, n do
    e:perform()
    if i == warm then
      collectgarbage()
      rss_warm = resident_kib()
    end
  end
  e:close()
  collectgarbage()
  say("bytes", bytes)
  say("rss_warm_kib", rss_warm)
  say("rss_end_kib", resident_kib())
end

-- Method calls: each loop runs n times inside one function, and the
-- empty loop's time is taken off.
local Easy = quib.Easy
local VERBOSE, URL, RESPONSE_CODE = quib.CURLOPT_VERBOSE, quib.CURLOPT_URL, quib.CURLINFO_RESPONSE_CODE
local target = "http://127.0.0.1/"
local loops = {
  empty = function(_, n) for _ = 1, n do end end,
  setopt_verbose = function(e, n) for _ = 1, n do e:setopt_verbose(0) end end,
  setopt_number = function(e, n) for _ = 1, n do e:setopt(VERBOSE, 0) end end,
  unsetopt_verbose = function(e, n) for _ = 1, n do e:unsetopt_verbose() end end,
  unsetopt_number = function(e, n) for _ = 1, n do e:unsetopt(VERBOSE) end end,
  getinfo_response_code = function(e, n) for _ = 1, n do e:getinfo_response_code() end end,
  getinfo_number = function(e, n) for _ = 1, n do e:getinfo(RESPONSE_CODE) end end,
  setopt_url = function(e, n) for _ = 1, n do e:setopt_url(target) end end,
  setopt_url_number = function(e, n) for _ = 1, n do e:setopt(URL, target) end end,
  setopt_table = function(e, n) for _ = 1, n do e:setopt({ url = target }) end end,
  -- The least any options-table call costs here: the engine makes the
  -- table, and the option is set as its method sets it.
  setopt_table_floor = function(e, n)
    for _ = 1, n do
      local _ = { url = target }
      e:setopt_url(target)
    end
  end,
  create_close = function(_, n) for _ = 1, n do Easy():close() end end,
  create_close_nosignal = function(_, n)
    for _ = 1, n do
      local h = Easy()
      h:setopt_nosignal(1)
      h:close()
    end
  end,
  -- Constructors given their options, the table written in the call as
  -- scripts write it.
  create_options_close = function(_, n) for _ = 1, n do Easy({ nosignal = 1 }):close() end end,
  create_options3_close = function(_, n)
    for _ = 1, n do Easy({ nosignal = 1, url = target, verbose = 0 }):close() end
  end,
  -- One empty table for every call: what the constructor does with a
  -- table that sets nothing, without the engine making one each time.
  create_empty_table_close = function(_, n)
    local empty = {}
    for _ = 1, n do Easy(empty):close() end
  end,
}

local function best_seconds(loop, e, n)
  local best = math.huge
  for _ = 1, 5 do
    local started = os.clock()
    loop(e, n)
    local took = os.clock() - started
    if took < best then best = took end
  end
  return best
end

-- Loops measured beside another in the same run (ns_against), for the
-- targets that compare two of quib's own loops.
local against = { create_empty_table_close = "create_close" }

local function micro(name)
  local loop = assert(loops[name], "no such method loop: " .. tostring(name))
  local n = name:match("^create") and 100000 or 1000000
  local e = Easy()
  local empty = best_seconds(loops.empty, e, n)
  local seconds = best_seconds(loop, e, n) - empty
  say("ns", seconds / n * 1e9)
  if against[name] then
    say("ns_against", (best_seconds(loops[against[name]], e, n) - empty) / n * 1e9)
  end
  e:close()
end

if mode == "count" then
  counted(args[1], tonumber(args[2]))
elseif mode == "file" then
  to_file(args[1], args[2])
elseif mode == "sequential" then
  sequential(args[1], tonumber(args[2]), args[3])
elseif mode == "reuse" then
  reuse(args[1], tonumber(args[2]))
elseif mode == "micro" then
  micro(args[1])
else
  error("usage: quib_work.lua count|file|sequential|reuse|micro ...")
end
