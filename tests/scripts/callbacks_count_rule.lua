-- The count rule of the write and header callbacks: what each kind of
-- first result tells libcurl, over both kinds, and the io idiom
-- `return f:write(s)`, whose file (a userdata) says "all taken" and whose
-- failure (nil and the system's message) ends perform with that message.
local check = require("check")
local quib = require("quib")

local tmp = check.env("QUIB_TEST_TMP")
local function bytes_url(n) return check.http_url("/bytes/" .. n) end

-- perform in protected mode: true and perform's results, or false and the error.
local function perform(e)
  return pcall(function() return e:perform() end)
end

-- Binds callback as the kind's callback; the other data callback takes
-- everything, so only the kind under test decides.
local function easy_for(kind, url, callback)
  local e = quib.Easy({ url = url })
  if kind == "write" then
    e:setopt_writefunction(callback)
  else
    e:setopt_writefunction(function() end)
    e:setopt_headerfunction(callback)
  end
  return e
end

-- outcome: "ok", an easy error code, or "results" (perform returns them).
-- kinds: nil for both, or the one kind the case applies to.
local cases = {
  { "nothing", function() end, "ok" },
  { "the full count", function(d) return #d end, "ok" },
  { "the full count as a text", function(d) return tostring(#d) end, "ok" },
  { "true", function() return true end, "ok" },
  { "a text that is no number", function() return "abc" end, "ok" },
  { "a table", function() return {} end, "ok" },
  { "a function", function() return print end, "ok" },
  { "a userdata (a file)", function() return io.stderr end, "ok" },
  { "0", function() return 0 end, 23 },
  { "false", function() return false end, 23 },
  { "nil alone", function() return nil end, 23 },
  { "the number 1 for many bytes", function() return 1 end, 23 },
  { "a count too small", function(d) return #d - 1 end, 23 },
  { "a numeric text too small", function() return "3" end, 23 },
  { "nil and a message", function() return nil, "stop here" end, "results", { nil, "stop here" } },
  { "nil and several values", function() return nil, "a", 2 end, "results", { nil, "a", 2 } },
}

for _, kind in ipairs({ "write", "header" }) do
  for _, case in ipairs(cases) do
    local name, callback, outcome, results = kind .. " " .. case[1], case[2], case[3], case[4]
    local e = easy_for(kind, bytes_url(64), callback)
    local r = { perform(e) }
    if outcome == "ok" then
      check.eq(r[1], true, name .. ": " .. tostring(r[2]))
      check.eq(r[2], e, name .. ": perform returns the object")
    elseif outcome == "results" then
      check.eq(r[1], true, name .. ": perform returns")
      for i = 1, 3 do check.eq(r[i + 1], results[i], name .. ": result " .. i) end
    else
      check.eq(r[1], false, name .. ": perform fails")
      check.contains(tostring(r[2]), "! (" .. outcome .. ")", name)
    end
    e:close()
  end
end

-- The truth value 1 as a count: right for a one-byte body only.
do
  local e = easy_for("write", bytes_url(1), function() return 1 end)
  check.eq(e:perform(), e, "1 for a one-byte block is its count")
  e:close()
end

-- `return f:write(s)` writes a 5 MiB download byte for byte.
do
  local size = 5 * 1024 * 1024
  local path = tmp .. "/count_rule_download.bin"
  local f = assert(io.open(path, "wb"))
  local e = easy_for("write", bytes_url(size), function(s) return f:write(s) end)
  check.eq(e:perform(), e, "f:write's file lets the download go on")
  f:close()
  local kept = {}
  e:setopt_writefunction(function(s) kept[#kept + 1] = s end)
  e:perform()
  e:close()
  local written = assert(io.open(path, "rb")):read("*a")
  check.eq(#written, size, "every byte is in the file")
  check.ok(written == table.concat(kept), "the file holds the body byte for byte")
  os.remove(path)

  local lines = assert(io.open(tmp .. "/count_rule_headers.txt", "wb"))
  local h = easy_for("header", bytes_url(10), function(s) return lines:write(s) end)
  check.eq(h:perform(), h, "header lines through f:write")
  lines:close()
  h:close()
  local text = assert(io.open(tmp .. "/count_rule_headers.txt", "rb")):read("*a")
  check.ok(text:find("^HTTP/1%.%d 200"), "the status line is in the file: " .. text)
  check.ok(text:find("\r\n\r\n$"), "the blank line ends it")
end

-- A write that fails (a full disk) ends perform with the system's message.
for _, kind in ipairs({ "write", "header" }) do
  local full = io.open("/dev/full", "wb")
  if full then
    full:setvbuf("no")  -- each write reaches the device and fails at once
    local e = easy_for(kind, bytes_url(1000), function(s) return full:write(s) end)
    local r = { perform(e) }
    check.eq(r[1], true, kind .. " on a full disk: perform returns")
    check.eq(r[2], nil, kind .. " on a full disk: nil first")
    check.contains(tostring(r[3]), "No space left on device", kind .. " on a full disk: the message")
    e:close()
    full:close()
  end
end

check.done()
