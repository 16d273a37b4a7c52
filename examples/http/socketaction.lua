-- Fetches several pages at once, each in a task of its own that reads as
-- plain sequential code: inside a task http.get waits for its transfer
-- while the others run (the quib.http form of examples/socketaction.lua;
-- the scheduler drives one multi object with socketaction and
-- vorlaine.poll).
-- Run: vorlaine --servers examples/http/socketaction.lua [URL...]
local http = require("quib.http")

local urls = { ... }
if #urls == 0 then
  local port = assert(os.getenv("QUIB_HTTP_PORT"), "give URLs, or set QUIB_HTTP_PORT")
  for _, path in ipairs({ "/bytes/1000", "/delay/300", "/echo?example=1", "/status/404" }) do
    urls[#urls + 1] = "http://127.0.0.1:" .. port .. path
  end
end

local lines = {}
for i, url in ipairs(urls) do
  http.spawn(function()
    local response, err = http.get(url)
    if response then
      lines[i] = ("%-45s %3d  %6d bytes"):format(url, response.status, response.size)
    else
      lines[i] = ("%-45s failed: %s"):format(url, tostring(err))
    end
    -- A second request in the same task waits for the first one's answer.
    if response and response.status == 404 then
      http.sleep(50)
      lines[i] = lines[i] .. "  (retried: " .. assert(http.get(url)).status .. ")"
    end
  end)
end
local failed = http.run()
for i = 1, #urls do print(lines[i]) end

assert(failed == 0)
for i = 1, #urls do assert(lines[i], "task " .. i .. " reported nothing") end
