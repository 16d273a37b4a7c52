-- One session for several requests: its easy object and connection are
-- reused, and the response's times show where the time went (the
-- quib.http form of examples/reuse_timing.lua).
-- Run: vorlaine --servers examples/http/reuse_timing.lua
local http = require("quib.http")

local base = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")
local session = http.session{base_url = base}

print(("%-14s %6s %8s %9s %9s %9s"):format("path", "status", "bytes", "connect", "first", "total"))
local connects = {}
for i, path in ipairs({"/bytes/1000", "/bytes/50000", "/status/204", "/bytes/10"}) do
  local r = assert(session:get(path))
  -- Seconds from the start; connect is 0 for a connection that was reused.
  print(("%-14s %6d %8d %9.6f %9.6f %9.6f"):format(path, r.status, r.size, r.time.connect, r.time.first_byte,
                                                   r.time.total))
  connects[i] = r.time.connect
end
local head = assert(session:head("/bytes/2000"))
print("HEAD, body bytes:", #head.body, "Content-Length:", head.headers["content-length"])
session:close()

assert(connects[1] > 0, "the first request connects")
for i = 2, #connects do assert(connects[i] == 0, "request " .. i .. " did not reuse the connection") end
assert(head.body == "" and head.headers["content-length"] == "2000")
