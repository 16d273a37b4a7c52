-- How do I drive transfers from my own event loop (socketaction and vorlaine.poll)?
-- Fetches several pages at once on one multi object, driven from the
-- script's own event loop: libcurl says through the socket callback which
-- sockets to watch, vorlaine.poll waits for them, and socketaction tells
-- libcurl what happened.  Run it against the test servers:
--
--   python3 tests/fixtures/with_servers.py -- \
--     build/vorlaine --plugin build/quib.vlx examples/socketaction.lua
--
-- or give URLs as arguments:  vorlaine examples/socketaction.lua URL...
local quib = require("quib")

local urls = { ... }
if #urls == 0 then
  local port = assert(os.getenv("QUIB_HTTP_PORT"), "give URLs, or set QUIB_HTTP_PORT")
  for _, path in ipairs({ "/bytes/1000", "/delay/300", "/echo?example=1", "/status/404" }) do
    urls[#urls + 1] = "http://127.0.0.1:" .. port .. path
  end
end

-- example begins
local multi = quib.Multi()

-- socket -> what libcurl wants to know about it (CURL_POLL_IN, _OUT,
-- _INOUT); CURL_POLL_REMOVE means "stop watching".
local watched = {}
multi:setopt_socketfunction(function(easy, socket, what)
  if what == quib.CURL_POLL_REMOVE then
    watched[socket] = nil
  else
    watched[socket] = what
  end
end)

-- libcurl's wish for the next time-out; -1 = none.  Answering nothing
-- means success.
local timeout_ms = -1
multi:setopt_timerfunction(function(ms) timeout_ms = ms end)

-- The multi object holds its easy objects weakly: keep them here.
local transfers = {}
for i, url in ipairs(urls) do
  local t = { url = url, size = 0 }
  t.easy = quib.Easy{
    url = url,
    followlocation = 1,
    writefunction = function(chunk) t.size = t.size + #chunk end,
  }
  transfers[t.easy] = t
  multi:addhandle(t.easy)
end

-- Reports the finished transfers and lets them go.
local function collect_messages()
  while true do
    local kind, result, _, easy = multi:inforead()
    if kind == 0 then return end
    local t = transfers[easy]
    if result == 0 then
      print(string.format("%-45s %3d  %6d bytes", t.url, easy:getinfo_response_code(), t.size))
    else
      print(string.format("%-45s failed with libcurl code %d", t.url, result))
    end
    multi:removehandle(easy)
    easy:close()
    transfers[easy] = nil
  end
end

local running = multi:socketaction()  -- start: act on the time-out
while running > 0 do
  -- Wait for a socket, at most until libcurl's time-out.
  local wait = timeout_ms
  if wait < 0 or wait > 1000 then wait = 1000 end
  local ready, count = vorlaine.poll(watched, wait)
  if count == 0 then
    timeout_ms = -1
    running = multi:socketaction()  -- the time-out expired
  else
    for socket, events in pairs(ready) do
      running = multi:socketaction(socket, events)
    end
  end
  collect_messages()
end
collect_messages()
multi:close()
-- example ends
