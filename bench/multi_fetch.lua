-- Many small downloads on one quib.Multi, for the multi benchmark:
--   vorlaine multi_fetch.lua MODE COUNT PARALLEL URL_LIST
-- MODE is perform (perform + wait) or socket (socketaction + vorlaine.poll);
-- URL_LIST a file of URLs, one a line, used in turn.  Prints the number of
-- body bytes received; fails when a transfer does.
local mode, count, parallel, list = ...
count, parallel = tonumber(count), tonumber(parallel)
local quib = require("quib")
local loop = require("multi_loop")

local urls = {}
for line in io.lines(list) do urls[#urls + 1] = line end
if parallel > 900 then vorlaine.raise_file_limit(parallel + 512) end

local bytes, failed = 0, 0
local m = quib.Multi()
loop.run{
  multi = m, mode = mode, count = count, parallel = parallel, seconds = 300,
  start = function(i)
    return quib.Easy{ url = urls[(i - 1) % #urls + 1],
                      writefunction = function(chunk) bytes = bytes + #chunk end }
  end,
  done = function(_, _, result)
    if result ~= 0 then failed = failed + 1 end
  end,
}
m:close()
if failed > 0 then error(failed .. " transfers failed") end
print(bytes)
