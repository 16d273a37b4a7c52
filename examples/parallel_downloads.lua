-- How do I download several files in parallel?
-- Downloads several files at once on one multi object, at most three at a
-- time, each into its own file: perform runs every transfer a step,
-- wait sleeps until one has something to do, and inforead hands out the
-- finished ones, which make room for the next.
-- Run: vorlaine --servers examples/parallel_downloads.lua [URL...]
local quib = require("quib")

local PARALLEL = 3
local dir = os.getenv("QUIB_TEST_TMP") or "/tmp"

local urls = { ... }
local sizes = {}  -- expected sizes, for the downloads from the test server
if #urls == 0 then
  local port = assert(os.getenv("QUIB_HTTP_PORT"), "give URLs, or run under the test servers")
  for i, size in ipairs({ 100000, 2000, 350000, 1, 64000, 120000, 9000 }) do
    urls[i] = ("http://127.0.0.1:%s/bytes/%d"):format(port, size)
    sizes[i] = size
  end
end

local multi = quib.Multi{ max_total_connections = PARALLEL }
local running = {}  -- easy object -> its download; the multi holds them only weakly
local results = {}
local next_url, active = 1, 0

local function start(i)
  local d = { url = urls[i], path = ("%s/parallel_%d.bin"):format(dir, i), bytes = 0 }
  d.file = assert(io.open(d.path, "wb"))
  d.easy = quib.Easy{
    url = d.url,
    followlocation = 1,
    failonerror = 1,
    writefunction = function(block)
      d.file:write(block)
      d.bytes = d.bytes + #block
    end,
  }
  running[d.easy] = d
  results[i] = d
  multi:addhandle(d.easy)
  active = active + 1
end

local function fill()
  while active < PARALLEL and next_url <= #urls do
    start(next_url)
    next_url = next_url + 1
  end
end

-- Takes every finished transfer out of the multi and reports it.
local function finish_done()
  while true do
    local kind, result, _, easy = multi:inforead()
    if kind == 0 then return end
    local d = running[easy]
    d.file:close()
    d.result, d.code = result, easy:getinfo_response_code()
    print(("%-45s %s"):format(d.url, result == 0 and ("%d bytes -> %s"):format(d.bytes, d.path)
                                                or ("failed: libcurl code %d"):format(result)))
    multi:removehandle(easy)
    easy:close()
    running[easy] = nil
    active = active - 1
  end
end

fill()
while active > 0 do
  multi:perform()
  finish_done()
  fill()
  if active > 0 then multi:wait(1000) end
end
multi:close()

-- What the recipe's test checks: every file arrived whole.
for i, size in pairs(sizes) do
  local d = results[i]
  assert(d.result == 0 and d.code == 200, d.url .. " did not succeed")
  local saved = assert(io.open(d.path, "rb")):read("*a")
  assert(#saved == size and d.bytes == size, ("%s: %d bytes saved, %d expected"):format(d.url, #saved, size))
  os.remove(d.path)
end
