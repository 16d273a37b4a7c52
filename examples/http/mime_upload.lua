-- Uploads a multipart/form-data body with text fields and files from disk
-- (the quib.http form of examples/mime_upload.lua; a part fed by a script
-- reader needs the MIME object itself, as that recipe shows).
-- Run: vorlaine --servers examples/http/mime_upload.lua
local http = require("quib.http")

local url = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers") ..
            "/multipart"
local dir = os.getenv("QUIB_TEST_TMP") or "/tmp"
local report = "day,visits\nmonday,120\ntuesday,98\n"
local f = assert(io.open(dir .. "/report.csv", "wb"))
f:write(report)
f:close()
local lines = {}
for i = 1, 6000 do lines[i] = ("log line %04d\n"):format(i) end
local log = table.concat(lines)
f = assert(io.open(dir .. "/app.log", "wb"))
f:write(log)
f:close()

local response = assert(http.post(url, {form = {
  fields = {title = "weekly report"},
  files = {
    report = {dir .. "/report.csv", "report.csv", "text/csv"},  -- path, shown name, type
    log = dir .. "/app.log",                                    -- streamed from disk when sent
  },
}}))
local answer = response:json()
print("status", response.status, "parts", #answer.parts)

-- The test server describes every part it parsed.
local parts = {}
for _, part in ipairs(answer.parts) do
  parts[part.name] = part
  print(part.name, part.filename, part.type, part.body_len .. " bytes")
end
assert(parts.title.body == "weekly report")
assert(parts.report.filename == "report.csv" and parts.report.type == "text/csv" and parts.report.body == report)
assert(parts.log.filename == "app.log" and parts.log.body == log)
