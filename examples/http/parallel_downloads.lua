-- Downloads several files at once, at most three at a time, each into its
-- own file (the quib.http form of examples/parallel_downloads.lua).
-- Run: vorlaine --servers examples/http/parallel_downloads.lua [URL...]
local http = require("quib.http")

local dir = os.getenv("QUIB_TEST_TMP") or "/tmp"
local urls = { ... }
local sizes = {}
if #urls == 0 then
  local port = assert(os.getenv("QUIB_HTTP_PORT"), "give URLs, or run under the test servers")
  for i, size in ipairs({ 100000, 2000, 350000, 1, 64000, 120000, 9000 }) do
    urls[i] = ("http://127.0.0.1:%s/bytes/%d"):format(port, size)
    sizes[i] = size
  end
end

local requests = {}
for i, url in ipairs(urls) do
  requests[i] = {url = url, sink = ("%s/http_parallel_%d.bin"):format(dir, i)}
end
local results = http.fetch_all(requests, {parallel = 3, progress = function(done, total)
  io.write(("\r%d of %d done"):format(done, total))
end})
print()
for i, result in ipairs(results) do
  local response, err = result[1], result[2]
  print(("%-45s %s"):format(urls[i], response and ("%d bytes -> %s"):format(response.size, requests[i].sink)
                                            or ("failed: " .. tostring(err))))
end

for i, size in pairs(sizes) do
  local response = assert(results[i][1], urls[i])
  local saved = assert(io.open(requests[i].sink, "rb")):read("*a")
  assert(response.status == 200 and #saved == size and response.size == size, urls[i])
  os.remove(requests[i].sink)
end
