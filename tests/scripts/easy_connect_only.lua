-- Connect-only handles: send and recv against the echo server.
local check = require("check")
local quib = require("quib")

local port = check.env("QUIB_ECHO_PORT")
local e = quib.Easy({ url = "http://127.0.0.1:" .. port, connect_only = 1 })
e:perform()

local data, n = e:recv(0)
check.eq(data, "", "recv(0) data")
check.eq(n, 0, "recv(0) count")
data, n = e:recv(100)
check.eq(data, "", "nothing waiting: empty string")
check.eq(n, -1, "nothing waiting: -1")

check.eq(e:send("hel\0lo"), 6, "send returns the count")
local got = ""
for _ = 1, 200 do
  local chunk = e:recv(100)
  got = got .. chunk
  if #got >= 6 then break end
  os.execute("sleep 0.01")
end
check.eq(got, "hel\0lo", "echoed bytes")

-- Never reading the echoes fills both sides' buffers: send then answers
-- 4294967295, the unsigned form of "would block".
local block = ("x"):rep(65536)
local answer
for _ = 1, 4000 do
  answer = e:send(block)
  if answer == 4294967295 then break end
end
check.eq(answer, 4294967295, "send on a full socket")
e:close()
check.done()
