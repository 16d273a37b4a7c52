-- How do I show a progress bar while a file downloads?
-- Downloads a file and draws a progress bar on the terminal while it comes in.
-- Run: vorlaine --servers examples/download_progress.lua [URL] [FILE]
local quib = require("quib")

local port = os.getenv("QUIB_HTTP_PORT")
local url = arg[1] or ("http://127.0.0.1:" .. assert(port, "no URL given and no test server") ..
                       "/slow/300000?delay=20&chunk=30000")
local path = arg[2] or ((os.getenv("QUIB_TEST_TMP") or "/tmp") .. "/download.bin")

local WIDTH = 30
local draws, shown = 0, nil
local function draw(total, now)
  local share = total > 0 and now / total or 0
  local filled = math.floor(share * WIDTH + 0.5)
  if shown == now then return end  -- libcurl also calls while nothing moves
  shown = now
  io.stderr:write(("\r[%s%s] %3d%% %8d bytes"):format(("#"):rep(filled), ("."):rep(WIDTH - filled),
                                                     math.floor(share * 100 + 0.5), now))
  draws = draws + 1
end

local file = assert(io.open(path, "wb"))
local easy = quib.Easy{
  url = url,
  followlocation = 1,
  failonerror = 1,
  writefunction = function(block) file:write(block) end,
  noprogress = 0,  -- libcurl calls the progress callback only with noprogress = 0
  progressfunction = function(dltotal, dlnow)
    draw(dltotal, dlnow)  -- returns nothing: go on (a 1 would abort the transfer)
  end,
}
easy:perform()
file:close()
local size = easy:getinfo_size_download_t()
draw(size, size)
io.stderr:write("\n")
print(("saved %d bytes to %s in %.2f s (%d progress updates)"):format(size, path, easy:getinfo_total_time(), draws))
easy:close()

-- What the recipe's test checks: the whole file arrived and the bar moved.
if not arg[1] then
  local saved = assert(io.open(path, "rb")):read("*a")
  assert(#saved == 300000, "short download: " .. #saved)
  assert(draws > 2, "the progress callback never ran")
end
