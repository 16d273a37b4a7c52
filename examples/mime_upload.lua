-- How do I upload a file with a multipart/form-data form?
-- Uploads a multipart/form-data body with three parts: a field from a
-- string, a file from disk and a part a script function hands over while
-- the body is sent.
-- Run: vorlaine --servers examples/mime_upload.lua
local quib = require("quib")

local url = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers") ..
            "/multipart"
local path = (os.getenv("QUIB_TEST_TMP") or "/tmp") .. "/report.csv"
local report = "day,visits\nmonday,120\ntuesday,98\n"
local file = assert(io.open(path, "wb"))
file:write(report)
file:close()

local easy = quib.Easy{url = url, timeout_ms = 10000}
local mime = easy:mime()
-- A field whose content is a string; a set-up table names what to set.
mime:addpart{name = "title", data = "weekly report", type = "text/plain"}
-- A file, read when the body is sent; filedata also sets the shown file name.
mime:addpart():name("report"):filedata(path):type("text/csv")
-- A reader is asked for up to `wanted` bytes at a time and returns nothing
-- at the end.  With its size given (after the reader) libcurl sends a
-- Content-Length; without one the body goes out in chunks.
local lines = {}
for i = 1, 6000 do lines[i] = ("log line %04d\n"):format(i) end
local log = table.concat(lines)
local sent, calls = 0, 0
mime:addpart():data(function(wanted)
  calls = calls + 1
  if sent >= #log then return end
  local piece = log:sub(sent + 1, sent + wanted)
  sent = sent + #piece
  return piece
end, #log, "text/plain", "log", "log.txt")

local reply = {}
easy:setopt_mimepost(mime)  -- the easy object keeps the MIME body alive while it is set
easy:setopt_writefunction(function(block) reply[#reply + 1] = block end)
easy:perform()
local answer = table.concat(reply)
print("status", easy:getinfo_response_code(), "sent", easy:getinfo_size_upload_t(), "bytes")
print(("the reader was called %d times"):format(calls))
easy:close()  -- lets go of the MIME body and its parts too

-- The test server parses the body and answers with a JSON description of
-- every part, its keys in alphabetical order: {"body": ..., "filename": ...,
-- "name": ..., "type": ...}.
local function json_text(s)
  return '"' .. s:gsub('[\\"]', "\\%0"):gsub("\n", "\\n") .. '"'
end
local parts = {}
for part in answer:gmatch('{"body": .-"type": [^}]*}') do parts[#parts + 1] = part end
local expected = {
  {name = "title", type = "text/plain", body = "weekly report"},
  {name = "report", filename = "report.csv", type = "text/csv", body = report},
  {name = "log", filename = "log.txt", type = "text/plain", body = log},
}
assert(#parts == #expected, answer)
for i, want in ipairs(expected) do
  local part = parts[i]
  assert(part:sub(1, 10 + #json_text(want.body)) == '{"body": ' .. json_text(want.body) .. ",", "body of " .. want.name)
  for _, key in ipairs({"name", "filename", "type"}) do
    local value = want[key] and json_text(want[key]) or "null"
    assert(part:find(('"%s": %s'):format(key, value), 1, true), key .. " of part " .. i .. ": " .. part)
  end
end
-- With the reader's size known, the body went out with a Content-Length.
assert(answer:find('"chunked": false', 1, true), answer)
assert(sent == #log and calls > 1, "the reader handed over all of the log in pieces")
