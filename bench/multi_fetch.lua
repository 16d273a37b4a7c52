-- Many small downloads on one quib.Multi, for the multi benchmark:
--   vorlaine multi_fetch.lua MODE COUNT PARALLEL URL_LIST [fresh]
-- MODE is perform (perform + wait) or socket (socketaction + vorlaine.poll);
-- URL_LIST a file of URLs, one a line, used in turn.  With "fresh" every
-- transfer opens its own connection and closes it at the end.  Every
-- handle sets nosignal, as PycURL's handles do.  Prints the number of body
-- bytes received; fails when a transfer does.
local mode, count, parallel, list, fresh = ...
count, parallel = tonumber(count), tonumber(parallel)
fresh = fresh == "fresh" and 1 or 0
local quib = require("quib")
local loop = require("multi_loop")

local urls = {}
for line in io.lines(list) do urls[#urls + 1] = line end
if parallel > 900 then vorlaine.raise_file_limit(parallel + 512) end

local bytes, failed = 0, 0
local function sink(chunk) bytes = bytes + #chunk end
local m = quib.Multi()
loop.run{
  multi = m, mode = mode, count = count, parallel = parallel, seconds = 300,
  start = function(i)
    return quib.Easy{ url = urls[(i - 1) % #urls + 1], nosignal = 1, writefunction = sink,
                      fresh_connect = fresh, forbid_reuse = fresh }
  end,
  done = function(_, _, result)
    if result ~= 0 then failed = failed + 1 end
  end,
}
m:close()
if failed > 0 then error(failed .. " transfers failed") end
print(bytes)
