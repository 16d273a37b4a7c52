-- The quib side of bench/http_bench.py:
--
--   vorlaine http_work.lua session URL N         N sequential GETs on one http.session
--   vorlaine http_work.lua easy URL N            N sequential GETs on one quib.Easy,
--                                                counting the body bytes only
--   vorlaine http_work.lua easy_full URL N       the same, doing what a script needs
--                                                to get what session:get returns: the
--                                                body collected, the status read, the
--                                                header lines kept
--   vorlaine http_work.lua fetch_all LIST N P    N GETs through http.fetch_all, P at a time
--   vorlaine http_work.lua multi_full LIST N P   N GETs on one raw quib.Multi (socketaction),
--                                                P at a time, each collecting its body,
--                                                status and header lines as easy_full
--   vorlaine http_work.lua tasks_fetch_all LIST N P
--                                                the same through tasks.fetch_all with a
--                                                bare prepare and finish (the loop's share)
--   vorlaine http_work.lua tasks LIST N          N tasks at once, one transfer each
--   vorlaine http_work.lua tasks_get LIST N      N tasks at once, one http.get each
--   vorlaine http_work.lua example LIST N        examples/socketaction.lua on N URLs
--
-- LIST is a file of URLs, one a line, used in turn.  Every mode prints the
-- number of body bytes received last ("bytes=B"), and fails when a request
-- does.  The tasks mode does per transfer what examples/socketaction.lua
-- does (a fresh easy object following redirects, a counting write
-- callback, a line printed per transfer), so that the two compare the
-- loops and nothing else.
local quib = require("quib")
local mode = ...
local args = { select(2, ...) }

local function urls_of(list)
  local urls = {}
  for line in io.lines(list) do urls[#urls + 1] = line end
  return urls
end

local function say_bytes(bytes) io.write("bytes=", bytes, "\n") end

local work = {}

function work.session(url, n)
  local http = require("quib.http")
  local session = http.session()
  local bytes = 0
  for _ = 1, tonumber(n) do
    local response = assert(session:get(url))
    if response.status ~= 200 then error("status " .. response.status) end
    bytes = bytes + #response.body
  end
  session:close()
  say_bytes(bytes)
end

function work.easy(url, n)
  local bytes = 0
  local easy = quib.Easy{ url = url, nosignal = 1, failonerror = 1,
                          writefunction = function(data) bytes = bytes + #data end }
  for _ = 1, tonumber(n) do easy:perform() end
  easy:close()
  say_bytes(bytes)
end

-- What a raw script does to have a response's body, status and header
-- lines: the pieces in a table joined at the end, the status read, every
-- header line kept.  Returns the body's length.
local function on_body(data, got)
  local parts = got.parts
  parts[#parts + 1] = data
  return #data
end

local function on_header_line(line, got)
  local lines = got.lines
  lines[#lines + 1] = line
  return #line
end

local function collect(easy, got)
  local body = table.concat(got.parts)
  local status = easy:getinfo_response_code()
  if status ~= 200 then error("status " .. status) end
  if #got.lines == 0 then error("no header lines") end
  return #body
end

function work.easy_full(url, n)
  local bytes = 0
  local got = {}
  local easy = quib.Easy{ url = url, nosignal = 1 }
  easy:setopt_writefunction(on_body, got)
  easy:setopt_headerfunction(on_header_line, got)
  for _ = 1, tonumber(n) do
    got.parts, got.lines = {}, {}
    easy:perform()
    bytes = bytes + collect(easy, got)
  end
  easy:close()
  say_bytes(bytes)
end

-- The loop of bench/multi_fetch.lua socket, with a fresh easy object per
-- transfer as there, each doing the work of easy_full.
function work.multi_full(list, n, parallel)
  local loop = require("multi_loop")
  local urls = urls_of(list)
  local bytes, failed = 0, 0
  local got_of = {}
  local m = quib.Multi()
  loop.run{
    multi = m, mode = "socket", count = tonumber(n), parallel = tonumber(parallel), seconds = 300,
    start = function(i)
      local easy = quib.Easy{ url = urls[(i - 1) % #urls + 1], nosignal = 1 }
      local got = { parts = {}, lines = {} }
      easy:setopt_writefunction(on_body, got)
      easy:setopt_headerfunction(on_header_line, got)
      got_of[easy] = got
      return easy
    end,
    done = function(_, easy, result)
      local got = got_of[easy]
      got_of[easy] = nil
      if result ~= 0 then
        failed = failed + 1
      else
        bytes = bytes + collect(easy, got)
      end
    end,
  }
  m:close()
  if failed > 0 then error(failed .. " transfers failed") end
  say_bytes(bytes)
end

function work.fetch_all(list, n, parallel)
  local http = require("quib.http")
  local urls = urls_of(list)
  local requests = {}
  for i = 1, tonumber(n) do requests[i] = urls[(i - 1) % #urls + 1] end
  local results = http.fetch_all(requests, { parallel = tonumber(parallel) })
  local bytes = 0
  for i, result in ipairs(results) do
    local response = result[1]
    if response == nil then error(string.format("request %d: %s", i, tostring(result[2]))) end
    bytes = bytes + #response.body
  end
  say_bytes(bytes)
end

function work.tasks_fetch_all(list, n, parallel)
  local tasks = require("quib.http.tasks")
  local urls = urls_of(list)
  local requests = {}
  for i = 1, tonumber(n) do requests[i] = urls[(i - 1) % #urls + 1] end
  local bytes = 0
  local function count(chunk) bytes = bytes + #chunk end
  local function prepare(url)
    local easy = quib.Easy{ url = url, nosignal = 1, writefunction = count }
    return easy, easy
  end
  local function finish(easy, result)
    easy:close()
    if result ~= 0 then return nil, "libcurl code " .. result end
    return true
  end
  local results = tasks.fetch_all(requests, { parallel = tonumber(parallel) }, prepare, finish)
  for i, result in ipairs(results) do
    if not result[1] then error(string.format("request %d: %s", i, result[2])) end
  end
  say_bytes(bytes)
end

local function spawn_each(list, n, body_of)
  local tasks = require("quib.http.tasks")
  local urls = urls_of(list)
  n = tonumber(n)
  vorlaine.raise_file_limit(n + 512)
  local bytes = 0
  for i = 1, n do
    local url = urls[(i - 1) % #urls + 1]
    tasks.spawn(function()
      local size = body_of(url)  -- (bytes is read after the wait)
      bytes = bytes + size
    end)
  end
  local failed = tasks.run()
  if failed > 0 then error(failed .. " tasks failed") end
  say_bytes(bytes)
end

function work.tasks(list, n)
  local tasks = require("quib.http.tasks")
  spawn_each(list, n, function(url)
    local size = 0
    local easy = quib.Easy{ url = url, followlocation = 1,
                            writefunction = function(chunk) size = size + #chunk end }
    local result = tasks.transfer(easy)
    if result ~= 0 then error(url .. " failed with libcurl code " .. result) end
    print(string.format("%-45s %3d  %6d bytes", url, easy:getinfo_response_code(), size))
    easy:close()
    return size
  end)
end

function work.tasks_get(list, n)
  local http = require("quib.http")
  spawn_each(list, n, function(url)
    local response = assert(http.get(url))
    print(string.format("%-45s %3d  %6d bytes", url, response.status, #response.body))
    return #response.body
  end)
end

-- The example takes its URLs as script arguments, and the host passes at
-- most some 8000 of them: its code runs here as it is, with only its list
-- of URLs read from LIST.
function work.example(list, n)
  local here = string.match(debug.getinfo(1, "S").source, "^@(.*)/[^/]*$") or "."
  local path = here .. "/../examples/socketaction.lua"
  local source = assert(io.open(path)):read("*a")
  local replaced
  source, replaced = string.gsub(source, "local urls = { %.%.%. }", "local urls = ...", 1)
  if replaced ~= 1 then error(path .. ": its list of URLs has changed") end
  local urls, all = {}, urls_of(list)
  for i = 1, tonumber(n) do urls[i] = all[(i - 1) % #all + 1] end
  assert(loadstring(source, "@" .. path))(urls)
end

local run = work[mode]
if not run then error("http_work.lua: unknown mode " .. tostring(mode)) end
run(unpack(args))
