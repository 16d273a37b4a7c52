-- servers: nginx
-- Ten thousand transfers at once, all attached to one multi object and
-- driven by socketaction and vorlaine.poll; each must bring its file whole.
local check = require("check")
local loop = require("multi_loop")
local quib = require("quib")

local COUNT = tonumber(os.getenv("QUIB_MULTI_CONCURRENT") or "10000")
local FILES, SIZE = 100, 512
local root = check.env("QUIB_NGINX_ROOT")
local base = "http://127.0.0.1:" .. check.env("QUIB_NGINX_PORT") .. "/many/"

-- One socket per transfer, and room for the rest of the process.
local needed = COUNT + 512
local limit = vorlaine.raise_file_limit(needed)
check.ok(limit >= needed, string.format("open-file limit %d, %d needed", limit, needed))

local function content_of(f)
  return string.sub(string.rep(string.format("[%03d]", f), SIZE), 1, SIZE)
end
os.execute("mkdir -p '" .. root .. "/many'")
for f = 1, FILES do
  local out = assert(io.open(string.format("%s/many/%03d.txt", root, f), "wb"))
  out:write(content_of(f))
  out:close()
end

local m = quib.Multi()
local lengths, bad = {}, {}
local stats = loop.run{
  multi = m, mode = "socket", count = COUNT, parallel = COUNT, seconds = 50,
  start = function(i)
    local f = i % FILES + 1
    local chunks = {}
    lengths[i] = chunks
    return quib.Easy{ url = string.format("%s%03d.txt", base, f),
                      writefunction = function(chunk) chunks[#chunks + 1] = chunk end }
  end,
  done = function(i, easy, result)
    local body = table.concat(lengths[i])
    lengths[i] = nil
    if result ~= 0 or body ~= content_of(i % FILES + 1) then
      bad[#bad + 1] = string.format("%d: result %d, %d bytes", i, result, #body)
    end
  end,
}
check.eq(bad, {}, "every transfer complete and byte-exact")
check.eq(stats.messages, COUNT, "one message per transfer")
-- All were added before the first socketaction, so most sockets were open
-- together (some transfers end before the last ones connect).
check.ok(stats.peak_sockets >= COUNT / 2,
         string.format("%d sockets watched at once", stats.peak_sockets))
m:close()
check.done()
