-- servers: nginx
-- A thousand small files from nginx, a hundred at a time, through one multi
-- object: once driven by perform and wait, once by socketaction and the
-- host's vorlaine.poll.  Every body must arrive byte for byte, and every
-- transfer's message exactly once, with its own easy object and result 0.
local check = require("check")
local loop = require("multi_loop")
local quib = require("quib")

local COUNT, PARALLEL, SIZE = 1000, 100, 1024
local root = check.env("QUIB_NGINX_ROOT")
local base = "http://127.0.0.1:" .. check.env("QUIB_NGINX_PORT") .. "/multi/"

-- Each file's bytes depend on its number, so a body delivered to the wrong
-- transfer is caught as well as a damaged one.
local function content_of(i)
  local head = string.format("file %05d ", i)
  local pattern = head .. string.rep(string.char(65 + i % 26), 16)
  return string.sub(string.rep(pattern, math.ceil(SIZE / #pattern)), 1, SIZE)
end

os.execute("mkdir -p '" .. root .. "/multi'")
for i = 1, COUNT do
  local f = assert(io.open(string.format("%s/multi/f%05d.bin", root, i), "wb"))
  f:write(content_of(i))
  f:close()
end

for _, mode in ipairs({ "perform", "socket" }) do
  local m = quib.Multi()
  local bodies, messages, failures = {}, {}, {}
  local made = {}
  local stats = loop.run{
    multi = m, mode = mode, count = COUNT, parallel = PARALLEL,
    start = function(i)
      local chunks = {}
      bodies[i] = chunks
      local e = quib.Easy{ url = string.format("%sf%05d.bin", base, i),
                           writefunction = function(chunk) chunks[#chunks + 1] = chunk end }
      made[i] = tostring(e)
      return e
    end,
    done = function(i, easy, result)
      messages[i] = (messages[i] or 0) + 1
      if tostring(easy) ~= made[i] or result ~= 0 then
        failures[#failures + 1] = string.format("transfer %d: result %s", i, tostring(result))
      end
      check.eq(easy:getinfo_response_code(), 200, mode .. ": response code of " .. i)
    end,
  }
  check.eq(failures, {}, mode .. ": every message names its own easy object and result 0")
  local wrong = {}
  for i = 1, COUNT do
    if messages[i] ~= 1 then wrong[#wrong + 1] = string.format("%d: %s messages", i, tostring(messages[i])) end
    local body = table.concat(bodies[i] or {})
    if body ~= content_of(i) then wrong[#wrong + 1] = string.format("%d: %d bytes, differ", i, #body) end
  end
  check.eq(wrong, {}, mode .. ": one message and the exact body per transfer")
  check.eq(stats.messages, COUNT, mode .. ": messages in all")
  if mode == "socket" then
    check.ok(stats.socket_calls > 0 and stats.polls > 0, "socket mode used the socket callback and poll")
  end
  check.eq({ m:inforead() }, { 0, 0, 0 }, mode .. ": no message left")
  m:close()
end

check.done()
