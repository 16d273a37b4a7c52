-- How do I reuse one handle and see where the time went?
-- One easy object for several requests: libcurl reuses the connection, and
-- the timing information shows where the time went.
-- Run: vorlaine --servers examples/reuse_timing.lua
local quib = require("quib")

local base = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")
local received = 0
local easy = quib.Easy{writefunction = function(block) received = received + #block end}

print(("%-14s %6s %8s %9s %9s %9s %8s"):format("path", "code", "bytes", "connect", "first", "total", "new conn"))
local connections = {}
for i, path in ipairs({"/bytes/1000", "/bytes/50000", "/status/204", "/bytes/10"}) do
  received = 0
  easy:setopt_url(base .. path):perform()  -- setters return the object
  -- Times are seconds (numbers); the _t variants give microseconds.
  print(("%-14s %6d %8d %9.6f %9.6f %9.6f %8d"):format(path, easy:getinfo_response_code(), received,
      easy:getinfo_connect_time(), easy:getinfo_starttransfer_time(), easy:getinfo_total_time(),
      easy:getinfo_num_connects()))
  connections[i] = easy:getinfo_num_connects()
end

-- Options stay set between transfers; unsetopt_ takes one back.
easy:setopt_nobody(1):setopt_url(base .. "/bytes/2000"):perform()
print("HEAD-style request, body bytes:", easy:getinfo_size_download_t())
easy:unsetopt_nobody():perform()
print("and without nobody again:", easy:getinfo_size_download_t())
easy:close()

assert(connections[1] == 1, "the first request connects")
for i = 2, #connections do assert(connections[i] == 0, "request " .. i .. " did not reuse the connection") end
