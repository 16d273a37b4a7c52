-- The host's own transfers through the network adapter: the vorlaine
-- library's download, upload, post, open and connect against the loopback
-- servers, and the host error objects it raises.

local failures = 0
local function expect(condition, what)
  if not condition then
    failures = failures + 1
    io.stderr:write("FAILED: ", what, "\n")
  end
end
local function eq(actual, expected, what)
  expect(actual == expected,
         what .. ": expected " .. tostring(expected) .. ", got " .. tostring(actual))
end

local function env(name)
  local value = os.getenv(name)
  if not value then error(name .. " is not set: run under tests/fixtures/with_servers.py") end
  return value
end

local base = "http://127.0.0.1:" .. env("QUIB_HTTP_PORT")
local tmp = env("QUIB_TEST_TMP")

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local function pattern(n)
  local bytes = {}
  for i = 0, n - 1 do bytes[#bytes + 1] = string.char(i % 251) end
  return table.concat(bytes)
end

local function sha256_of_pattern(n)
  return vorlaine.post(base .. "/sha256/" .. n, "")
end

local function json_field(json, key)
  local quoted = ('"' .. key .. '": '):gsub("%p", "%%%0")
  return json:match(quoted .. '"?([^",}]*)')
end

-- download: the file holds exactly the body.
local path = tmp .. "/netadapter_download.bin"
eq(vorlaine.download(base .. "/bytes/100000", path), 100000, "download returns the size")
expect(read_file(path) == pattern(100000), "downloaded bytes")

-- upload: the server's digest of what arrived matches the pattern's.
local upload_path = tmp .. "/netadapter_upload.bin"
write_file(upload_path, pattern(300000))
local answer = vorlaine.upload(base .. "/upload", upload_path)
eq(json_field(answer, "body_len"), "300000", "uploaded size")
eq(json_field(answer, "sha256"), sha256_of_pattern(300000), "uploaded digest")
write_file(upload_path, "")
eq(json_field(vorlaine.upload(base .. "/upload", upload_path), "body_len"), "0",
   "empty upload")

-- post: a string body with its content type and extra header lines.
answer = vorlaine.post(base .. "/echo", "a=1&b=2",
                       { content_type = "application/x-www-form-urlencoded",
                         headers = { "X-Quib-A: 1", "X-Quib-B: 2" },
                         user_agent = "vorlaine-test" })
eq(json_field(answer, "method"), "POST", "post method")
eq(json_field(answer, "body"), "a=1&b=2", "post body")
eq(json_field(answer, "x-quib-a"), "1", "first header line")
eq(json_field(answer, "x-quib-b"), "2", "second header line")
eq(json_field(answer, "user-agent"), "vorlaine-test", "user agent")

-- post: MIME parts from memory and from a file.
local ok, err
local part_path = tmp .. "/netadapter_part.txt"
write_file(part_path, "file part bytes")
answer = vorlaine.post(base .. "/echo", {
  { name = "memory", data = "memory part bytes" },
  { name = "document", file = part_path, filename = "part.txt", type = "text/plain" },
})
expect(answer:find("memory part bytes", 1, true), "memory MIME part sent")
expect(answer:find('filename=\\"part.txt\\"', 1, true), "file part's remote name")
expect(answer:find("file part bytes", 1, true), "file MIME part sent")

-- MIME part fields are texts: anything else is refused before the
-- connection opens (a number's text would not outlive the call).
local numeric = {}
for i = 1, 3000 do numeric[i] = { name = 1000000 + i, data = 5000000 + i } end
ok, err = pcall(vorlaine.post, base .. "/echo", numeric)
expect(not ok, "numeric MIME part fields are refused")
expect(tostring(err):find("MIME part 1: name must be a string", 1, true),
       "MIME part refusal text: " .. tostring(err))
ok, err = pcall(vorlaine.post, base .. "/echo", { { name = "n", data = {} } })
expect(not ok and tostring(err):find("MIME part 1: data must be a string", 1, true),
       "a table as part data is refused: " .. tostring(err))

-- A failed transfer raises a host error object with libcurl's text.
ok, err = pcall(vorlaine.download, base .. "/status/404", tmp .. "/netadapter_404.bin",
                      { fail_on_error = true })
expect(not ok, "404 with fail_on_error fails")
eq(type(err), "table", "the error is a host error object")
eq(err and err.message, "The requested URL returned error: 404", "error text")
expect(err and type(err.code) == "number" and err.code >= 0x10000, "the GenericError id")

-- open: a URL transfer moved step by step, with its counters.
local c = vorlaine.open(base .. "/upload", { upload = true, upload_size = 5 })
local sent, over = c:send("12345")
eq(sent, 5, "bytes taken by the upload")
eq(over, true, "the call completing the upload waits for the end")
local body = ""
for _ = 1, 100000 do
  local piece = c:receive()
  if not piece then break end
  body = body .. piece
end
eq(json_field(body, "body_len"), "5", "step-by-step upload size")
local info = c:info()
eq(info.upload_now, 5, "upload counter")
eq(info.peer_ip, "127.0.0.1", "peer address")
eq(info.peer_port, tonumber(env("QUIB_HTTP_PORT")), "peer port")
c:close()
c:close()
expect(not pcall(c.receive, c), "a closed connection refuses further use")

-- connect: a raw connection to the echo server, then to the closing one.
c = vorlaine.connect("127.0.0.1", tonumber(env("QUIB_ECHO_PORT")))
eq(c:send("ping"), 4, "raw send")
local echoed = ""
for _ = 1, 2000 do
  local done, piece = pcall(c.receive, c, 100)
  if done then
    echoed = echoed .. piece
    if #echoed >= 4 then break end
  else
    eq(piece.code, 1422, "nothing waiting yet")
    os.execute("sleep 0.005")
  end
end
eq(echoed, "ping", "echoed bytes")
c:close()

c = vorlaine.connect("http://127.0.0.1:" .. env("QUIB_CLOSE_PORT"))
local last
for _ = 1, 2000 do
  local done, result = pcall(c.receive, c, 100)
  if not done then
    last = result
    if result.code ~= 1422 then break end
    os.execute("sleep 0.005")
  end
end
eq(last and last.code, 1423, "peer closed")
eq(last and last.message, "Connection closed by peer!", "peer closed text")
c:close()

-- Numbers out of range (NaN included) are refused with their own text.
local echo_port = tonumber(env("QUIB_ECHO_PORT"))
local nan = 0 / 0
local range_cases = {
  { function() return vorlaine.connect("127.0.0.1", nan) end, "port must be between 0 and 65535" },
  { function() return vorlaine.connect("127.0.0.1", 70000) end, "port must be between 0 and 65535" },
  { function() return vorlaine.connect("127.0.0.1", echo_port, { connect_timeout = -1 }) end,
    "connect_timeout must be between" },
  { function() return vorlaine.open(base .. "/upload", { upload = true, upload_size = nan }) end,
    "upload_size must be between" },
}
for i, case in ipairs(range_cases) do
  local done, message = pcall(case[1])
  expect(not done and tostring(message):find(case[2], 1, true),
         "range case " .. i .. ": " .. tostring(message))
  if done and message then message:close() end
end
c = vorlaine.connect("127.0.0.1", echo_port)
for _, size in ipairs({ nan, -1, 1e12 }) do
  local done, message = pcall(c.receive, c, size)
  expect(not done and tostring(message):find("receive size must be between", 1, true),
         "receive size " .. tostring(size) .. ": " .. tostring(message))
end
c:close()

expect(not pcall(vorlaine.connect, "127.0.0.1", 1), "a refused connection raises")

-- Texts the adapter takes as C strings: a zero byte would cut them and
-- send something else, so they are refused; a header line from an array
-- is one line, so a line break inside it is refused too.  Post bodies and
-- MIME part data keep their zero bytes.
local refused_cases = {
  { function() return vorlaine.post(base .. "/echo\0/../status/500", "") end,
    "the URL must not hold a zero byte" },
  { function() return vorlaine.post(base .. "/echo", "", { user_agent = "ua\0X" }) end,
    "user_agent must not hold a zero byte" },
  { function() return vorlaine.post(base .. "/echo", "", { content_type = "a/b\0c" }) end,
    "content_type must not hold a zero byte" },
  { function() return vorlaine.post(base .. "/echo", "", { headers = "X-A: 1\0\r\n" }) end,
    "option headers must not hold a zero byte" },
  { function() return vorlaine.post(base .. "/echo", "", { headers = { "X-A: 1\0" } }) end,
    "a header line must not hold a zero byte" },
  { function() return vorlaine.post(base .. "/echo", "", { headers = { "X-A: 1\r\nX-B: 2" } }) end,
    "a header line must not hold CR or LF" },
  { function() return vorlaine.post(base .. "/echo", "", { headers = { "X-A: 1\nX-B: 2" } }) end,
    "a header line must not hold CR or LF" },
  { function() return vorlaine.post(base .. "/echo", { { name = "a\0b", data = "x" } }) end,
    "name must not hold a zero byte" },
  { function() return vorlaine.download(base .. "/bytes/10", tmp .. "/x\0y") end,
    "the file name must not hold a zero byte" },
  { function() return vorlaine.connect("127.0.0.1\0.example", echo_port) end,
    "the address must not hold a zero byte" },
  -- The adapter itself refuses a header value with a line break.
  { function() return vorlaine.post(base .. "/echo", "", { user_agent = "ua\r\nX-B: 2" }) end,
    "could not open a connection" },
  { function() return vorlaine.post(base .. "/echo", "", { headers = "X-A: 1\nX-B: 2\r\n" }) end,
    "could not open a connection" },
}
for i, case in ipairs(refused_cases) do
  local done, message = pcall(case[1])
  expect(not done and tostring(message):find(case[2], 1, true),
         "refused case " .. i .. ": " .. tostring(message))
end
answer = vorlaine.post(base .. "/echo?hex=1", "a\0b", { content_type = "a/b" })
eq(json_field(answer, "body_hex"), "610062", "a post body keeps its zero bytes")
answer = vorlaine.post(base .. "/echo", { { name = "zero", data = "p\0q" } })
expect(answer:find("p\\u0000q", 1, true), "MIME part data keeps its zero bytes: " .. answer)

os.remove(path)
os.remove(upload_path)
os.remove(part_path)
os.remove(tmp .. "/netadapter_404.bin")
if failures > 0 then error(failures .. " check(s) failed") end
print("netadapter library: all checks passed")
