-- Helpers for the form and MIME script tests: posting to the HTTP server's
-- /multipart endpoint, which answers with a description of every part it
-- parsed (tests/fixtures/multipart_peer.py), and the test pattern.
local check = require("check")
local json = require("json")

local multipart = {}

multipart.url = check.http_url("/multipart")

-- Performs the easy object's transfer to /multipart; returns the decoded
-- answer ({parts = {...}, content_type = ..., ...}).
function multipart.post(easy)
  local out = {}
  easy:setopt_url(multipart.url)
  easy:setopt_writefunction(function(d) out[#out + 1] = d end)
  easy:perform()
  check.eq(easy:getinfo_response_code(), 200, "the server parsed the body: " .. table.concat(out))
  return json.decode(table.concat(out))
end

-- A script array as the plugin reads it: elements from index 0 on.
function multipart.list(...)
  local out = {}
  for i = 1, select("#", ...) do out[i - 1] = select(i, ...) end
  return out
end

-- The body of get()'s output and its Content-Type: libcurl puts that
-- header line and a blank line before the body.
function multipart.split_encoded(encoded)
  local head, body = string.match(encoded, "^(.-)\r\n\r\n(.*)$")
  return string.match(head, "^Content%-Type: ([^\r]+)"), body
end

-- The value of a part's header (first of that name, any case), or nil.
function multipart.header(part, name)
  for _, pair in ipairs(part.headers) do
    if string.lower(pair[1]) == string.lower(name) then return pair[2] end
  end
  return nil
end

-- A part's name, file name and type with nil for absent ones.
local function opt(v) if v == json.null then return nil end return v end
function multipart.shape(part)
  return { name = opt(part.name), filename = opt(part.filename), type = opt(part.type),
           encoding = opt(part.encoding), body = opt(part.body) }
end

-- Byte i (from 0) of the fixtures' test pattern is i mod 251.
local PERIOD = 251
local base
function multipart.pattern(offset, n)
  if base == nil then
    local bytes = {}
    for i = 0, PERIOD - 1 do bytes[#bytes + 1] = string.char(i) end
    local one = table.concat(bytes)
    base = string.rep(one, math.ceil((1024 * 1024) / PERIOD) + 2)
  end
  local out = {}
  while n > 0 do
    local take = math.min(n, 1024 * 1024)
    local phase = offset % PERIOD
    out[#out + 1] = string.sub(base, phase + 1, phase + take)
    offset, n = offset + take, n - take
  end
  return table.concat(out)
end

-- A reader of the first size pattern bytes; reader.calls counts the calls,
-- reader.largest the largest piece asked for.
function multipart.pattern_reader(size)
  local reader = { sent = 0, calls = 0, largest = 0 }
  function reader.read(wanted)
    reader.calls = reader.calls + 1
    if wanted > reader.largest then reader.largest = wanted end
    local n = math.min(wanted, size - reader.sent)
    if n <= 0 then return "" end
    local piece = multipart.pattern(reader.sent, n)
    reader.sent = reader.sent + n
    return piece
  end
  return reader
end

-- Every byte value, twice, with CR LF and a boundary-like line inside.
multipart.binary = (function()
  local bytes = {}
  for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
  local all = table.concat(bytes)
  return all .. "\r\n--not-a-boundary\r\n" .. all .. "\r"
end)()

-- Writes text to a new file in the run's scratch folder; returns its path.
function multipart.scratch_file(name, text)
  local path = check.env("QUIB_TEST_TMP") .. "/" .. name
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
  return path
end

return multipart
