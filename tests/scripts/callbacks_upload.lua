-- Upload-side callbacks against the HTTP test server: read (the read rule
-- and the kept read buffer), seek (rewinding a redirected upload) and
-- trailer (trailer lines of a chunked upload).
local check = require("check")
local json = require("json")
local quib = require("quib")

local marker = { "raised" }

local function perform(e)
  return pcall(function() return e:perform() end)
end

-- An upload easy object whose answer body is collected in `out`.
local function uploader(path, out)
  local e = quib.Easy({ url = check.http_url(path), upload = 1 })
  e:setopt_writefunction(function(d) out[#out + 1] = d end)
  return e
end

-- The body the echo server received.
local function echoed(out)
  return json.decode(table.concat(out))
end

-- A text of n bytes that shows where each piece came from.
local function text_of(n)
  local digits = {}
  for i = 1, n do digits[i] = string.char(97 + i % 26) end
  return table.concat(digits)
end

-- A string longer than libcurl asks for is served from the kept buffer in
-- pieces, without calling the script again until it is used up: asked
-- for W bytes, a string of 2W + W/2 bytes goes out as W, W and W/2.
do
  local out, asked, data = {}, {}, nil
  local e = uploader("/echo", out)
  e:setopt_upload_buffersize(16384)
  e:setopt_readfunction(function(wanted)
    asked[#asked + 1] = wanted
    if #asked == 1 then
      data = text_of(2 * wanted + math.floor(wanted / 2))
      return data
    end
    return ""
  end)
  e:perform()
  check.eq(#asked, 2, "the script is called for the string and once more for the end")
  check.eq(asked[2], asked[1], "the next call after the string is used up asks again")
  check.eq(echoed(out).body, data, "all pieces arrive in order")

  -- The buffer does not outlive perform: a transfer stopped while a
  -- string was only partly sent starts the next one by calling the script.
  local calls = 0
  e:setopt_readfunction(function(wanted)
    calls = calls + 1
    if calls == 1 then return text_of(3 * wanted) end
    if calls == 2 then return nil, "stopped with data kept" end
    return ""
  end)
  e:setopt_progressfunction(function(_, _, _, ulnow) if ulnow > 0 then return 1 end end)
  e:setopt_noprogress(0)
  local ok, err = perform(e)
  check.eq(ok, false, "the first transfer is stopped")
  check.ok(err.message:find("! (42)", 1, true), "stopped by the progress callback: " .. tostring(err.message))
  check.eq(calls, 1, "stopped while the kept string was still being served")
  e:unsetopt_progressfunction()
  e:setopt_noprogress(1)
  local before = calls
  out = {}
  e:setopt_writefunction(function(d) out[#out + 1] = d end)
  e:setopt_readfunction(function() calls = calls + 1; if calls == before + 1 then return "fresh" end return "" end)
  e:perform()
  check.eq(calls, before + 2, "the script is called at once in the next transfer")
  check.eq(echoed(out).body, "fresh", "nothing of the kept string is sent again")
  e:close()
end

-- Read results, one upload each: the bytes the server got, or how perform
-- ended.
local read_cases = {
  { "a digit text is data", { "5" }, "body", "5" },
  { "strings, then nothing", { "ab", "cd" }, "body", "abcd" },
  { "an empty string ends the data", { "x", "", "y" }, "body", "x" },
  { "nil alone ends the data", { "x", nil }, "body", "x" },
  { "the number 5 aborts", { 5 }, "error", 42 },
  { "a table aborts", { {} }, "error", 42 },
  { "nil and a message", { "x", function() return nil, "read stopped" end }, "results", "read stopped" },
}
for _, case in ipairs(read_cases) do
  local name, answers, outcome, expected = case[1], case[2], case[3], case[4]
  local out, n = {}, 0
  local e = uploader("/echo", out)
  e:setopt_readfunction(function()
    n = n + 1
    local a = answers[n]
    if type(a) == "function" then return a() end
    return a
  end)
  local r = { perform(e) }
  if outcome == "body" then
    check.eq(r[1], true, "read " .. name .. ": " .. tostring(r[2]))
    check.eq(echoed(out).body, expected, "read " .. name)
  elseif outcome == "results" then
    check.eq(r[1], true, "read " .. name .. ": perform returns")
    check.eq(r[2], nil, "read " .. name .. ": nil first")
    check.eq(r[3], expected, "read " .. name .. ": the message")
  else
    check.eq(r[1], false, "read " .. name .. ": perform fails")
    check.ok(r[2].message:find("! (" .. expected .. ")", 1, true), "read " .. name .. ": " .. r[2].message)
  end
  e:close()
end

-- A raising read callback: perform fails with that error, not with 42.
do
  local e = uploader("/echo", {})
  e:setopt_readfunction(function() error(marker) end)
  local ok, err = perform(e)
  check.eq(ok, false, "raising read callback")
  check.ok(rawequal(err, marker), "the raised value itself, not error 42: " .. tostring(err and err.message))
  e:close()
end

-- CURL_READFUNC_PAUSE pauses the upload; the progress callback resumes it.
do
  local out, calls, paused, resumed = {}, 0, false, false
  local e = uploader("/echo", out)
  e:setopt_noprogress(0)
  e:setopt_readfunction(function()
    calls = calls + 1
    if calls == 1 then paused = true; return quib.CURL_READFUNC_PAUSE end
    if calls == 2 then return "after the pause" end
    return ""
  end)
  e:setopt_progressfunction(function()
    if paused and not resumed then
      resumed = true
      e:pause(quib.CURLPAUSE_CONT)
    end
  end)
  e:perform()
  check.ok(resumed, "the upload was resumed")
  check.eq(echoed(out).body, "after the pause", "the data after the pause")
  e:close()
end

-- Seek: a 307 redirect makes libcurl rewind the upload before sending it
-- again.  The read callback restarts when the seek callback says so.
local payload = text_of(300)
local function rewinding_upload(seek)
  local out, pos, seeks = {}, 0, {}
  local e = uploader("/redirect307", out)
  e:setopt_followlocation(1)
  e:setopt_infilesize(#payload)
  e:setopt_readfunction(function(wanted)
    local piece = payload:sub(pos + 1, pos + wanted)
    pos = pos + #piece
    return piece
  end)
  e:setopt_seekfunction(function(offset, origin, ...)
    seeks[#seeks + 1] = { offset, origin, select("#", ...) }
    local status, message = seek(offset, origin)
    if status == 1 or status == true then pos = offset end
    return status, message
  end)
  local r = { perform(e) }
  e:close()
  return r, out, seeks
end

do
  local r, out, seeks = rewinding_upload(function() return 1 end)
  check.eq(r[1], true, "rewound upload: " .. tostring(r[2] and r[2].message))
  check.eq(#seeks, 1, "one rewind")
  check.eq(seeks[1][1], 0, "rewind to offset 0")
  check.eq(seeks[1][2], "set", "origin \"set\"")
  check.eq(seeks[1][3], 0, "no further arguments")
  local answer = echoed(out)
  check.eq(answer.path, "/echo", "the redirect was followed")
  check.eq(answer.body, payload, "the whole body was sent again")

  r = rewinding_upload(function() return nil, "cannot rewind this stream" end)
  check.eq(r[1], false, "seek nil and a message fails perform")
  check.eq(r[2].message, "cannot rewind this stream", "the generic error carries the message")

  r = rewinding_upload(function() return 0 end)
  check.eq(r[1], false, "seek 0: the stream cannot seek")
  check.ok(r[2].message:find("! (65)", 1, true), "seek 0: " .. r[2].message)

  r = rewinding_upload(function() error(marker) end)
  check.eq(r[1], false, "raising seek callback")
  check.ok(rawequal(r[2], marker), "seek: the raised value itself")
end

-- Trailer lines are added in index order after the last chunk, whatever
-- the status; elements without a text are skipped.
local function chunked_upload(trailer)
  local out, sent = {}, false
  local e = uploader("/echo", out)
  e:setopt_httpheader({ [0] = "Transfer-Encoding: chunked" })
  e:setopt_readfunction(function()
    if sent then return "" end
    sent = true
    return "chunked body"
  end)
  e:setopt_trailerfunction(trailer)
  local r = { perform(e) }
  e:close()
  return r, table.concat(out)
end

do
  local lines = { [0] = "X-First: one", {}, "X-Second: two" }
  local r, raw = chunked_upload(function() return 0, lines end)
  check.eq(r[1], true, "trailer 0 and lines: " .. tostring(r[2] and r[2].message))
  local answer = json.decode(raw)
  check.eq(answer.body, "chunked body", "the chunked body")
  check.eq(answer.trailers["X-First"], "one", "first trailer")
  check.eq(answer.trailers["X-Second"], "two", "second trailer")
  check.ok(raw:find('"X-First"', 1, true) < raw:find('"X-Second"', 1, true), "trailers in index order")

  r = chunked_upload(function() return 1, lines end)
  check.eq(r[1], false, "trailer 1 aborts")
  check.ok(r[2].message:find("! (42)", 1, true), "trailer abort: " .. r[2].message)

  r, raw = chunked_upload(function() end)
  check.eq(r[1], true, "trailer without results")
  check.eq(next(json.decode(raw).trailers), nil, "no trailers")

  r = chunked_upload(function() error(marker) end)
  check.eq(r[1], false, "raising trailer callback")
  check.ok(rawequal(r[2], marker), "trailer: the raised value itself")
end

check.done()
