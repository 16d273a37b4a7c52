-- Allocation-failure walk: each scenario runs once for every N with the
-- Nth allocation failing, first of the script engine's allocator, then of
-- the host's AllocMem, until a run passes with no failure left to hit.
-- Every run must end in success or a clean error, leave no host block
-- alive once its objects are collected, and never return wrong data; the
-- sanitizer build adds "no memory error, no leak" at exit.
--
-- QUIB_WALK_LIMIT bounds the steps of each scenario and allocator (250
-- when unset, the suite's run); QUIB_WALK_LIMIT=0 walks every N, and
-- QUIB_WALK_ONLY=TEXT runs only the scenarios whose name holds TEXT.
local check = require("check")
local json = require("json")
local quib = require("quib")
local faults = vorlaine_faults

local limit = tonumber(os.getenv("QUIB_WALK_LIMIT") or "") or 250
local only = os.getenv("QUIB_WALK_ONLY")
local tmp = check.env("QUIB_TEST_TMP")
local echo_port = check.env("QUIB_ECHO_PORT")
local test_ca = check.env("QUIB_TEST_CA")

-- A scenario that sees wrong data raises this, which no fault may cause.
local WRONG = {}
local function expect(condition, what)
  if not condition then error({ wrong = WRONG, what = what }, 0) end
end

local function fetch(e)
  local body = {}
  e:setopt_writefunction(function(chunk) body[#body + 1] = chunk end)
  e:perform()
  return table.concat(body)
end

-- Runs easy transfers of /bytes/N, one per size, on a multi object that
-- drive(m) runs to the end; checks that each message arrives once, with
-- its own easy object, and that each body is whole.
local function multi_bodies(m, sizes, drive)
  local easies, bodies = {}, {}
  for i, n in ipairs(sizes) do
    local e = quib.Easy({ url = check.http_url("/bytes/" .. n), timeout_ms = 5000 })
    local parts = {}
    e:setopt_writefunction(function(chunk) parts[#parts + 1] = chunk end)
    bodies[i], easies[i] = parts, e
    m:addhandle(e)
  end
  drive(m)
  local results = {}
  while true do
    local kind, result, _, e = m:inforead()
    if kind == 0 then break end
    local i
    for j, easy in ipairs(easies) do
      if easy == e then i = j end
    end
    expect(kind == 1 and i ~= nil and results[i] == nil, "one message per transfer, with its easy object")
    results[i] = result
  end
  local longest = ""
  for i, n in ipairs(sizes) do
    if results[i] ~= 0 then error("transfer " .. i .. " ended with " .. tostring(results[i])) end
    local body = table.concat(bodies[i])
    if #body > #longest then longest = body end
    expect(#body == n, "body length")
    m:removehandle(easies[i])
    easies[i]:close()
  end
  -- Every body is the start of the same pattern.
  for i in ipairs(sizes) do
    local body = table.concat(bodies[i])
    expect(longest:sub(1, #body) == body, "body bytes")
  end
  m:close()
end

local function until_done(more)
  for _ = 1, 500 do
    if not more() then return end
  end
  error("the transfers did not finish", 0)
end

local function drive_by_perform(m)
  until_done(function()
    if m:perform() == 0 then return false end
    m:wait(100)
    return true
  end)
end

-- The script's own event loop: the socket callback says what to watch,
-- vorlaine.poll waits, socketaction acts.
local function drive_by_sockets(m)
  local watched, wait_ms, timer_calls = {}, -1, 0
  m:setopt_socketfunction(function(_, socket, what)
    watched[socket] = what ~= quib.CURL_POLL_REMOVE and what or nil
  end)
  m:setopt_timerfunction(function(ms) wait_ms, timer_calls = ms, timer_calls + 1 end)
  local running = m:socketaction()
  until_done(function()
    if running == 0 then return false end
    local ready, count = vorlaine.poll(watched, (wait_ms < 0 or wait_ms > 100) and 100 or wait_ms)
    if count == 0 then
      running = m:socketaction()
    else
      for socket, events in pairs(ready) do running = m:socketaction(socket, events) end
    end
    return true
  end)
  expect(timer_calls > 0, "the timer callback ran")
end

-- The cookie header the server saw from e.
local function cookie_sent(e)
  e:setopt_url(check.http_url("/cookies"))
  return json.decode(fetch(e)).cookie
end

-- Form and MIME bodies go to the test server's multipart endpoint, which
-- answers with what it parsed.
local part_text = ("walk part file\n"):rep(30)
local part_file = tmp .. "/walk-part.txt"
do
  local f = assert(io.open(part_file, "wb"))
  f:write(part_text)
  f:close()
end

local function list(...)
  local out = {}
  for i = 1, select("#", ...) do out[i - 1] = select(i, ...) end
  return out
end

local function multipart_parts(e)
  e:setopt_url(check.http_url("/multipart"))
  local answer = fetch(e)
  expect(e:getinfo_response_code() == 200, "the server parsed the body")
  return json.decode(answer).parts
end

local function header_of(part, name)
  for _, pair in ipairs(part.headers) do
    if pair[1]:lower() == name:lower() then return pair[2] end
  end
end

local scenarios = {
  { "transfer with callbacks", function()
    local headers, progress, debug = 0, 0, 0
    local e = quib.Easy({ url = check.http_url("/echo?walk=1"), noprogress = 0, verbose = 1,
                          postfields = "a\0b" })
    e:setopt_headerfunction(function() headers = headers + 1 end)
    e:setopt_progressfunction(function() progress = progress + 1 end)
    e:setopt_debugfunction(function() debug = debug + 1 end)
    local seen = json.decode(fetch(e))
    expect(seen.body_len == 3 and seen.query == "walk=1", "echoed request")
    expect(headers > 0 and debug > 0, "callbacks ran")
    expect(e:getinfo_response_code() == 200, "response code")
    e:close()
  end },
  { "info lists and certificates", function()
    local e = quib.Easy({ url = check.https_url("/cookies/set?walk=1"), cainfo = test_ca,
                          certinfo = 1, cookiefile = "" })
    fetch(e)
    local cookies = e:getinfo_cookielist()
    expect(type(cookies) == "table" and cookies[0] ~= nil, "a cookie")
    local certs = e:getinfo_certinfo(1)
    expect(type(certs) == "table" and certs[0] ~= nil, "a certificate")
    expect(type(e:getinfo_ssl_engines()) == "table", "engines")
    e:close()
  end },
  { "string lists", function()
    local e = quib.Easy({ url = check.http_url("/echo") })
    e:setopt_httpheader({ [0] = "X-Walk: one", "X-Other: two" })
    e:setopt_resolve({ [0] = "walk.invalid:1:127.0.0.1" })
    e:setopt_httpheader({ [0] = "X-Walk: " .. 3 })
    local seen = json.decode(fetch(e))
    expect(seen.headers["x-walk"] == "3" and seen.headers["x-other"] == nil, "header list")
    e:unsetopt_httpheader()
    e:close()
  end },
  { "lists replaced mid-transfer", function()
    local e = quib.Easy({ url = check.http_url("/bytes/40000"), noprogress = 0 })
    e:setopt_httpheader({ [0] = "X-Walk: first" })
    local replaced = 0
    e:setopt_progressfunction(function()
      replaced = replaced + 1
      e:setopt_httpheader({ [0] = "X-Walk: " .. replaced })
      e:setopt_postfields("p" .. replaced)
    end)
    expect(#fetch(e) == 40000, "body")
    expect(replaced > 0, "replaced during the transfer")
    e:close()
  end },
  { "URL object", function()
    local u = quib.URL("http://joe:pw@127.0.0.1:1/a?b=1#c")
    u:sethost("127.0.0.1"):setport(tostring(check.env("QUIB_HTTP_PORT"))):setpath("/echo")
    u:setquery("x=1", quib.CURLU_APPENDQUERY + quib.CURLU_URLENCODE)
    local copy = u:dup()
    expect(copy:gethost() == "127.0.0.1" and copy:getquery() == "b=1&x=1", "parts")
    expect(tostring(copy) == copy:geturl(), "text")
    local e = quib.Easy()
    e:setopt_curlu(u)
    local seen = json.decode(fetch(e))
    expect(seen.query == "b=1&x=1", "transfer through the URL object")
    expect(e:escape("a b\0") == "a%20b%00" and e:unescape("a%00b") == "a\0b", "escapes")
    e:close()
    u:free()
    copy:free()
  end },
  { "version info", function()
    local text = quib.Version()
    expect(type(text) == "string" and text:find("libcurl/", 1, true), "version text")
    local info = quib.VersionInfo()
    expect(type(info) == "table" and text:find(info.version, 1, true), "version table")
    expect(quib.VersionInfo("version") == info.version, "one field")
  end },
  { "connect-only send and recv", function()
    local e = quib.Easy({ url = "http://127.0.0.1:" .. echo_port, connect_only = 1 })
    e:perform()
    expect(e:send("walk\0") == 5, "sent")
    local got = ""
    for _ = 1, 200 do
      got = got .. e:recv(65536)
      if #got >= 5 then break end
      os.execute("sleep 0.005")
    end
    expect(got == "walk\0", "echoed")
    e:close()
  end },
  { "multi by perform and wait", function()
    multi_bodies(quib.Multi({ maxconnects = 2 }), { 3000, 20000, 70000 }, drive_by_perform)
  end },
  { "multi by socketaction", function()
    multi_bodies(quib.Multi(), { 5000, 40000 }, drive_by_sockets)
  end },
  { "share of cookies", function()
    local share = quib.Share({ share = quib.CURL_LOCK_DATA_COOKIE })
    local a = quib.Easy({ url = check.http_url("/cookies/set?walk=7"), cookiefile = "", share = share })
    fetch(a)
    local b = quib.Easy({ cookiefile = "" })
    b:setopt_share(share)
    expect(cookie_sent(b) == "walk=7", "cookie through the share")
    -- Closed to the script, the share goes on for the easy objects using it.
    share:close()
    a:close()
    expect(cookie_sent(b) == "walk=7", "cookie through the closed share")
    b:unsetopt_share()
    b:close()
  end },
  { "form post", function()
    local stream_calls = 0
    local f = quib.Form()
    f:addcontent("text", "content\0bytes", "text/x-walk", list("X-Walk: 1", "X-Two: 2"))
    f:addbuffer("buf", "shown.bin", "buffer bytes")
    f:addfile("file", part_file)
    f:addstream("stream", 6, function()
      stream_calls = stream_calls + 1
      return stream_calls == 1 and "stream" or ""
    end)
    local e = quib.Easy({ httppost = f })
    local parts = multipart_parts(e)
    f:free()
    e:close()
    expect(#parts == 4, "four form parts")
    expect(parts[1].body == "content\0bytes" and parts[1].type == "text/x-walk", "content part")
    expect(header_of(parts[1], "X-Walk") == "1" and header_of(parts[1], "X-Two") == "2", "part headers")
    expect(parts[2].filename == "shown.bin" and parts[2].body == "buffer bytes", "buffer part")
    expect(parts[3].filename == "walk-part.txt" and parts[3].body == part_text, "file part")
    expect(parts[4].body == "stream", "stream part")
  end },
  { "MIME post", function()
    local e = quib.Easy()
    local m, inner = e:mime(), e:mime()
    m:addpart():data("data bytes"):name("data"):headers(list("X-Walk: 1"))
    m:addpart():filedata(part_file):name("file")
    local left = 3
    m:addpart():name("reader"):data(function()
      if left == 0 then return "" end
      left = left - 1
      return "piece" .. left
    end)
    inner:addpart():data("deep"):name("leaf")
    m:addpart():name("nested"):subparts(inner)
    m:addpart():data("encoded\0bytes"):name("b64"):encoder("base64")
    e:setopt_mimepost(m)
    local parts = multipart_parts(e)
    e:close()
    expect(#parts == 5, "five MIME parts")
    expect(parts[1].body == "data bytes" and header_of(parts[1], "X-Walk") == "1", "data part")
    expect(parts[2].filename == "walk-part.txt" and parts[2].body == part_text, "file part")
    expect(parts[3].body == "piece2piece1piece0", "reader part")
    expect(parts[4].parts and parts[4].parts[1].body == "deep", "nested part")
    expect(parts[5].encoding == "base64" and parts[5].body == "encoded\0bytes", "encoded part")
  end },
  { "adapter transfers", function()
    local path = tmp .. "/walk_download.bin"
    expect(vorlaine.download(check.http_url("/bytes/70000"), path) == 70000, "download")
    os.remove(path)
    local answer = vorlaine.post(check.http_url("/echo"), "a=1&b=2")
    expect(type(answer) == "string" and answer:find("a=1&b=2", 1, true), "post")
  end },
}

-- What a failed run may end with: anything but the marker of wrong data.
local function describe(err)
  if type(err) == "table" and err.wrong == WRONG then
    check.fail("wrong data after an allocation failure: " .. tostring(err.what))
  end
  return tostring(err)
end

local function walk(name, scenario, kind)
  collectgarbage("collect")
  collectgarbage("collect")
  local blocks = faults.host_blocks()
  local n, failures = 0, 0
  while limit == 0 or n < limit do
    n = n + 1
    faults[kind](n)
    local ok, err = pcall(scenario)
    local fired = faults.fired()
    faults.clear()
    if not ok then describe(err) end
    collectgarbage("collect")
    collectgarbage("collect")
    check.eq(faults.host_blocks(), blocks,
             string.format("%s, %s allocation %d: host blocks after collection", name, kind, n))
    if not fired then
      check.ok(ok, string.format("%s with no failure left: %s", name, tostring(err)))
      break
    end
    if not ok then failures = failures + 1 end
  end
  print(string.format("%-28s %-6s %5d steps, %5d failed cleanly%s", name, kind, n, failures,
                      n == limit and " (stopped at QUIB_WALK_LIMIT)" or ""))
end

for _, row in ipairs(scenarios) do
  if only == nil or row[1]:find(only, 1, true) then
    -- The scenario as it stands must pass first.
    local ok, err = pcall(row[2])
    check.ok(ok, row[1] .. " without failures: " .. describe(err))
    walk(row[1], row[2], "engine")
    walk(row[1], row[2], "host")
  end
end
check.done()
