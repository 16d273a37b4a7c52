-- Downloads a file with a progress bar on the terminal (the quib.http form
-- of examples/download_progress.lua).  The bar is drawn only when stderr is
-- a terminal: progress = "force" (or QUIB_HTTP_PROGRESS=force) draws it
-- anyway.  With resume, a second run fetches only what the file lacks.
-- Run: vorlaine --servers examples/http/download_progress.lua [URL] [FILE]
local http = require("quib.http")

local port = os.getenv("QUIB_HTTP_PORT")
local url = arg[1] or ("http://127.0.0.1:" .. assert(port, "no URL given and no test server") ..
                       "/slow/300000?delay=20&chunk=30000")
local path = arg[2] or ((os.getenv("QUIB_TEST_TMP") or "/tmp") .. "/http-download.bin")

local response, err = http.get(url, {sink = path, progress = true})
if not response then error(err) end
response:raise_for_status()
print(("saved %d bytes to %s in %.2f s"):format(response.size, path, response.time.total))

-- A progress function gets the counts instead (at most ten calls a second).
local updates = 0
assert(http.get(url, {sink = path, progress = function(now, total, speed) updates = updates + 1 end}))
print(("again, with %d progress updates"):format(updates))

if not arg[1] then
  local saved = assert(io.open(path, "rb")):read("*a")
  assert(#saved == 300000 and response.size == 300000, "short download: " .. #saved)
  assert(updates > 2, "the progress function never ran")
end
