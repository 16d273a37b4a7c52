-- Download-side callbacks against the HTTP test server: write and header
-- (count rule), progress (stop rule), pausing from a callback, debug,
-- prereq and resolver_start, and how their failures reach perform.
local check = require("check")
local quib = require("quib")

local function bytes_url(n) return check.http_url("/bytes/" .. n) end

-- Runs perform in protected mode; returns true and perform's results, or
-- false and the error.
local function perform(e)
  return pcall(function() return e:perform() end)
end

-- The count rule's cases are in callbacks_count_rule.lua.
local marker = { "raised" }

-- A raised error reaches the script as the same value, even when progress
-- and debug callbacks run after the failure.
do
  local e = quib.Easy({ url = bytes_url(5000), noprogress = 0, verbose = 1 })
  e:setopt_writefunction(function() error(marker) end)
  e:setopt_progressfunction(function() return 0 end)
  e:setopt_debugfunction(function() end)
  local ok, err = perform(e)
  check.eq(ok, false, "raising write callback fails perform")
  check.ok(rawequal(err, marker), "the raised value itself reaches the script: " .. tostring(err))
  local ok2, err2 = pcall(function()
    return quib.Easy({ url = bytes_url(10), writefunction = function() error("plain text") end }):perform()
  end)
  check.eq(ok2, false, "raising with a text")
  check.ok(tostring(err2.message or err2):find("plain text", 1, true), "the raised text: " .. tostring(err2))
  e:close()
end

-- Header callback: one line per call.
do
  local lines = {}
  local e = quib.Easy({ url = check.http_url("/headers?X-Quib=header-test") })
  e:setopt_writefunction(function() end)
  e:setopt_headerfunction(function(line) lines[#lines + 1] = line end)
  e:perform()
  check.ok(lines[1]:find("^HTTP/1%.%d 200"), "status line first")
  local found = false
  for _, line in ipairs(lines) do
    if line == "X-Quib: header-test\r\n" then found = true end
  end
  check.ok(found, "each header line arrives whole")
  check.eq(lines[#lines], "\r\n", "the blank line ends the headers")
  e:setopt_headerfunction(function() return nil, "no headers today" end)
  local r = { perform(e) }
  check.eq(r[1], true, "header nil and a message: perform returns")
  check.eq(r[2], nil, "header: first result nil")
  check.eq(r[3], "no headers today", "header: the message")
  e:close()
end

-- Progress callback (stop rule): four numbers; 1 or true stops with 42,
-- 0 or nothing goes on, nil and values become perform's results.
do
  local calls = {}
  local e = quib.Easy({ url = bytes_url(1000), noprogress = 0, writefunction = function() end })
  e:setopt_progressfunction(function(...) calls[#calls + 1] = { n = select("#", ...), ... } end)
  e:perform()
  local last = calls[#calls]
  check.eq(last.n, 4, "progress gets four values")
  check.eq(last[1], 1000, "dltotal")
  check.eq(last[2], 1000, "dlnow")
  check.eq(last[3], 0, "ultotal")
  check.eq(last[4], 0, "ulnow")

  local progress_cases = {
    { "0", function() return 0 end, "ok" },
    { "nothing", function() end, "ok" },
    { "false", function() return false end, "ok" },
    { "1", function() return 1 end, 42 },
    { "true", function() return true end, 42 },
    { "nil alone", function() return nil end, 42 },
  }
  for _, case in ipairs(progress_cases) do
    e:setopt_progressfunction(case[2])
    local ok, err = perform(e)
    if case[3] == "ok" then
      check.eq(ok, true, "progress " .. case[1] .. " goes on: " .. tostring(err and err.message))
    else
      check.eq(ok, false, "progress " .. case[1] .. " stops")
      check.ok(err.message:find("! (42)", 1, true), "progress " .. case[1] .. ": " .. err.message)
    end
  end
  e:setopt_progressfunction(function() return nil, "enough" end)
  local r = { perform(e) }
  check.eq(r[1], true, "progress nil and a message: perform returns")
  check.eq(r[2], nil, "progress: nil first")
  check.eq(r[3], "enough", "progress: the message")
  e:setopt_progressfunction(function() error(marker) end)
  local ok, err = perform(e)
  check.eq(ok, false, "raising progress callback")
  check.ok(rawequal(err, marker), "progress: the raised value itself")
  e:close()
end

-- CURL_WRITEFUNC_PAUSE pauses the transfer; pause(CURLPAUSE_CONT) called
-- from the progress callback resumes it, and the held data arrives.
do
  local e = quib.Easy({ url = bytes_url(20000), noprogress = 0 })
  local body, paused, resumed = {}, false, 0
  e:setopt_writefunction(function(d)
    if not paused then
      paused = true
      return quib.CURL_WRITEFUNC_PAUSE
    end
    body[#body + 1] = d
  end)
  e:setopt_progressfunction(function()
    if paused and resumed == 0 then
      resumed = 1
      e:pause(quib.CURLPAUSE_CONT)
    end
    return 0
  end)
  e:perform()
  check.ok(paused, "the write callback paused")
  check.eq(resumed, 1, "the progress callback resumed")
  check.eq(#table.concat(body), 20000, "all bytes arrive after the pause")
  check.eq(e:getinfo_size_download(), 20000, "size_download")
  e:close()
end

-- Debug callback: the kind's number and the bytes; an error raised in it
-- is dropped and the transfer goes on.
do
  local kinds, out = {}, {}
  local e = quib.Easy({ url = bytes_url(300), verbose = 1 })
  local body = {}
  e:setopt_writefunction(function(d) body[#body + 1] = d end)
  e:setopt_debugfunction(function(kind, data)
    kinds[kind] = true
    if kind == quib.CURLINFO_HEADER_OUT then out[#out + 1] = data end
  end)
  e:perform()
  check.ok(kinds[quib.CURLINFO_TEXT], "informational text")
  check.ok(kinds[quib.CURLINFO_HEADER_IN], "incoming headers")
  check.ok(table.concat(out):find("^GET /bytes/300 HTTP/1%.1\r\n"), "the request as sent")
  local calls = 0
  e:setopt_debugfunction(function() calls = calls + 1; error(marker) end)
  body = {}
  check.eq(e:perform(), e, "a raising debug callback leaves the transfer alone")
  check.ok(calls > 1, "the debug callback went on being called: " .. calls)
  check.eq(#table.concat(body), 300, "all data arrived")
  e:close()
end

-- prereq: the addresses and ports of the connection; 1 aborts with 42.
do
  local seen
  local e = quib.Easy({ url = bytes_url(10), writefunction = function() end })
  e:setopt_prereqfunction(function(...) seen = { n = select("#", ...), ... } end)
  e:perform()
  check.eq(seen.n, 4, "prereq gets four values")
  check.eq(seen[1], "127.0.0.1", "primary ip")
  check.eq(seen[2], "127.0.0.1", "local ip")
  check.eq(seen[3], tonumber(check.env("QUIB_HTTP_PORT")), "primary port")
  check.eq(seen[4], e:getinfo_local_port(), "local port")
  e:setopt_prereqfunction(function() return 1 end)
  check.raises(function() return e:perform() end, "! (42)")
  e:setopt_prereqfunction(function() return 0 end)
  check.eq(e:perform(), e, "prereq 0 lets the request go")
  e:setopt_prereqfunction(function() error(marker) end)
  local ok, err = perform(e)
  check.ok(not ok and rawequal(err, marker), "prereq: the raised value itself")
  e:close()
end

-- resolver_start: called before a name is resolved; nonzero stops the
-- resolution.
do
  local calls = 0
  local url = "http://localhost:" .. check.env("QUIB_HTTP_PORT") .. "/bytes/10"
  local e = quib.Easy({ url = url, writefunction = function() end, fresh_connect = 1, dns_cache_timeout = 0 })
  local ctx = {}
  local args
  e:setopt_resolver_start_function(function(...) calls = calls + 1; args = { n = select("#", ...), ... } end, ctx)
  e:perform()
  check.eq(calls, 1, "resolver_start called once")
  check.eq(args.n, 1, "resolver_start gets only the context")
  check.eq(args[1], ctx, "the context")
  e:setopt_resolver_start_function(function() return 1 end)
  check.raises(function() return e:perform() end, "! (6)")
  e:setopt_resolver_start_function(function() error(marker) end)
  local ok, err = perform(e)
  check.ok(not ok and rawequal(err, marker), "resolver_start: the raised value itself")
  e:close()
end

check.done()
