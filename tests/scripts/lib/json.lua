-- A small JSON decoder for the script tests (Lua 5.1).
--
--   local json = require("json")
--   local value = json.decode(text)
--
-- Objects become tables with string keys, arrays 1-based tables, null the
-- json.null sentinel, true/false Lua booleans. Escapes \u0000 to \u00FF
-- become that single byte: the test servers send bodies as latin-1 text, so
-- every byte value round-trips exactly. Higher code points become UTF-8.
-- Malformed input raises an error "json: <what> at offset <n>".
local json = {}

json.null = setmetatable({}, { __tostring = function() return "json.null" end })

local function decode_error(what, pos)
  error(string.format("json: %s at offset %d", what, pos), 0)
end

local function skip_space(text, pos)
  local _, last = string.find(text, "^[ \t\r\n]*", pos)
  return last + 1
end

local function utf8_char(code)
  if code < 0x800 then
    return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
  elseif code < 0x10000 then
    return string.char(0xE0 + math.floor(code / 0x1000),
                       0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
  end
  return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
                     0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
end

local ESCAPES = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f",
                  n = "\n", r = "\r", t = "\t" }

local function hex4(text, pos)
  local digits = string.match(text, "^%x%x%x%x", pos)
  if not digits then
    decode_error("bad \\u escape", pos)
  end
  return tonumber(digits, 16)
end

local function parse_string(text, pos)
  local parts = {}
  pos = pos + 1
  while true do
    -- Quote, backslash or a control character (DEL is allowed raw in JSON).
    local stop = string.find(text, '["\\%z\1-\31]', pos)
    if not stop then
      decode_error("unterminated string", pos)
    end
    parts[#parts + 1] = string.sub(text, pos, stop - 1)
    local c = string.sub(text, stop, stop)
    if c == '"' then
      return table.concat(parts), stop + 1
    elseif c ~= "\\" then
      decode_error("control character in string", stop)
    end
    local e = string.sub(text, stop + 1, stop + 1)
    if ESCAPES[e] then
      parts[#parts + 1] = ESCAPES[e]
      pos = stop + 2
    elseif e == "u" then
      local code = hex4(text, stop + 2)
      pos = stop + 6
      if code >= 0xD800 and code <= 0xDBFF and string.sub(text, pos, pos + 1) == "\\u" then
        local low = hex4(text, pos + 2)
        if low >= 0xDC00 and low <= 0xDFFF then
          code = 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00)
          pos = pos + 6
        end
      end
      parts[#parts + 1] = code < 0x100 and string.char(code) or utf8_char(code)
    else
      decode_error("bad escape", stop)
    end
  end
end

local parse_value

local function parse_number(text, pos)
  local literal = string.match(text, "^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
  local value = literal and tonumber(literal)
  if not value then
    decode_error("bad number", pos)
  end
  return value, pos + #literal
end

local function parse_array(text, pos)
  local result = {}
  pos = skip_space(text, pos + 1)
  if string.sub(text, pos, pos) == "]" then
    return result, pos + 1
  end
  while true do
    result[#result + 1], pos = parse_value(text, pos)
    pos = skip_space(text, pos)
    local c = string.sub(text, pos, pos)
    if c == "]" then
      return result, pos + 1
    elseif c ~= "," then
      decode_error("expected ',' or ']'", pos)
    end
    pos = pos + 1
  end
end

local function parse_object(text, pos)
  local result = {}
  pos = skip_space(text, pos + 1)
  if string.sub(text, pos, pos) == "}" then
    return result, pos + 1
  end
  while true do
    pos = skip_space(text, pos)
    if string.sub(text, pos, pos) ~= '"' then
      decode_error("expected a string key", pos)
    end
    local key
    key, pos = parse_string(text, pos)
    pos = skip_space(text, pos)
    if string.sub(text, pos, pos) ~= ":" then
      decode_error("expected ':'", pos)
    end
    result[key], pos = parse_value(text, pos + 1)
    pos = skip_space(text, pos)
    local c = string.sub(text, pos, pos)
    if c == "}" then
      return result, pos + 1
    elseif c ~= "," then
      decode_error("expected ',' or '}'", pos)
    end
    pos = pos + 1
  end
end

local LITERALS = { ["true"] = true, ["false"] = false, null = json.null }

function parse_value(text, pos)
  pos = skip_space(text, pos)
  local c = string.sub(text, pos, pos)
  if c == "{" then
    return parse_object(text, pos)
  elseif c == "[" then
    return parse_array(text, pos)
  elseif c == '"' then
    return parse_string(text, pos)
  elseif c == "-" or string.find(c, "^%d") then
    return parse_number(text, pos)
  end
  for word, value in pairs(LITERALS) do
    if string.sub(text, pos, pos + #word - 1) == word then
      return value, pos + #word
    end
  end
  decode_error(c == "" and "unexpected end" or "unexpected character", pos)
end

function json.decode(text)
  if type(text) ~= "string" then
    error("json: decode needs a string, got " .. type(text), 2)
  end
  local value, pos = parse_value(text, 1)
  pos = skip_space(text, pos)
  if pos <= #text then
    decode_error("trailing text", pos)
  end
  return value
end

return json
