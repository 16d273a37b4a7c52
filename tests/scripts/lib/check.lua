-- Assertion helpers for the script tests (Lua 5.1).
--
--   local check = require("check")
--   check.eq(actual, expected, msg)     equal (tables compared deeply)
--   check.ne(actual, unexpected, msg)
--   check.ok(value, msg)                value is neither nil nor false
--   check.contains(text, part, msg)     plain substring search
--   check.raises(fn, text_or_code, msg) fn must raise; returns the error value
--   check.fail(msg)
--   check.env(name)                     environment variable, or a clear failure
--   check.http_url(path), check.https_url(path)
--   check.done()                        prints the closing line
--
-- A failed check raises an error whose text starts with "<script>:<line>:"
-- of the failing check, so the host prints where the script went wrong.
local check = {}

local count = 0
-- Frames of this file are skipped when looking for the failing line.
local THIS_SOURCE = debug and debug.getinfo and debug.getinfo(1, "S").source

-- The first stack frame outside this file and outside C functions: the
-- script line that called the check.
local function caller_frame()
  if not (debug and debug.getinfo) then
    return nil
  end
  local level = 2
  while true do
    local info = debug.getinfo(level, "Sl")
    if not info then
      return nil
    end
    if info.what ~= "C" and info.what ~= "tail" and info.source ~= THIS_SOURCE then
      return info
    end
    level = level + 1
  end
end

local function where()
  local info = caller_frame()
  if not info then
    return "?:?"
  end
  return info.short_src .. ":" .. tostring(info.currentline)
end

local function fail(name, msg, detail)
  local text = where() .. ": check." .. name .. " failed"
  if msg ~= nil then
    text = text .. ": " .. tostring(msg)
  end
  if detail ~= nil then
    text = text .. ": " .. detail
  end
  error(text, 0)
end

local MAX_SHOWN = 120

-- A readable, bounded rendering of any value for failure texts.
local function show(value, depth)
  depth = depth or 0
  local kind = type(value)
  if kind == "string" then
    if #value > MAX_SHOWN then
      return string.format("%q", string.sub(value, 1, MAX_SHOWN)) ..
             string.format("... (%d bytes)", #value)
    end
    return string.format("%q", value)
  elseif kind == "table" then
    local mt = getmetatable(value)
    if mt and mt.__tostring then
      return tostring(value)
    end
    if depth >= 2 then
      return "{...}"
    end
    local parts, shown = {}, 0
    for k, v in pairs(value) do
      shown = shown + 1
      if shown > 8 then
        parts[#parts + 1] = "..."
        break
      end
      parts[#parts + 1] = "[" .. show(k, depth + 1) .. "]=" .. show(v, depth + 1)
    end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return tostring(value)
end

local function deep_equal(a, b)
  if a == b then
    return true
  end
  if type(a) ~= "table" or type(b) ~= "table" then
    return false
  end
  if getmetatable(a) ~= nil or getmetatable(b) ~= nil then
    return false
  end
  for k, v in pairs(a) do
    if not deep_equal(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end

-- The text a script sees for an error value: host error objects carry it in
-- their __tostring and in their message field.
local function error_texts(err)
  local texts = { tostring(err) }
  if type(err) == "table" and type(err.message) == "string" then
    texts[#texts + 1] = err.message
  end
  return texts
end

local function error_code(err)
  if type(err) == "number" then
    return err
  end
  if type(err) == "table" then
    return err.code
  end
  return nil
end

function check.eq(actual, expected, msg)
  count = count + 1
  if not deep_equal(actual, expected) then
    fail("eq", msg, "expected " .. show(expected) .. ", got " .. show(actual))
  end
  return actual
end

function check.ne(actual, unexpected, msg)
  count = count + 1
  if deep_equal(actual, unexpected) then
    fail("ne", msg, "did not expect " .. show(unexpected))
  end
  return actual
end

function check.ok(value, msg)
  count = count + 1
  if not value then
    fail("ok", msg, "got " .. show(value))
  end
  return value
end

function check.contains(text, part, msg)
  count = count + 1
  if type(text) ~= "string" or type(part) ~= "string" then
    fail("contains", msg, "needs two strings, got " .. show(text) .. " and " .. show(part))
  end
  if not string.find(text, part, 1, true) then
    fail("contains", msg, show(part) .. " not found in " .. show(text))
  end
  return text
end

function check.fail(msg)
  count = count + 1
  fail("fail", msg)
end

-- expected: nil (any error), a number (the error's code) or a string (found
-- literally in the error's text).
function check.raises(fn, expected, msg)
  count = count + 1
  local ok, err = pcall(fn)
  if ok then
    fail("raises", msg, "expected an error, but no error was raised")
  end
  if type(expected) == "number" then
    local code = error_code(err)
    if code ~= expected then
      fail("raises", msg, "expected error code " .. tostring(expected) .. ", got " ..
           (code == nil and "no code" or "code " .. show(code)) .. " (error: " .. show(err) .. ")")
    end
  elseif type(expected) == "string" then
    local found = false
    for _, text in ipairs(error_texts(err)) do
      if string.find(text, expected, 1, true) then
        found = true
      end
    end
    if not found then
      fail("raises", msg, "expected an error containing " .. show(expected) ..
           ", got " .. show(tostring(err)))
    end
  elseif expected ~= nil then
    fail("raises", msg, "the expected error must be a code or a text, got " .. show(expected))
  end
  return err
end

function check.env(name)
  local value = os.getenv(name)
  if value == nil or value == "" then
    fail("env", nil, "environment variable " .. name ..
         " is not set; run the script under tests/fixtures/with_servers.py")
  end
  return value
end

local function url(scheme, variable, path)
  path = path or "/"
  if string.sub(path, 1, 1) ~= "/" then
    path = "/" .. path
  end
  return scheme .. "://127.0.0.1:" .. check.env(variable) .. path
end

function check.http_url(path)
  return url("http", "QUIB_HTTP_PORT", path)
end

function check.https_url(path)
  return url("https", "QUIB_HTTPS_PORT", path)
end

-- Number of checks made so far.
function check.count()
  return count
end

function check.done()
  local info = caller_frame()
  local script = info and info.short_src or "script"
  print(string.format("check: %s: all %d checks passed", script, count))
end

return check
