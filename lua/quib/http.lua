-- quib.http: everyday HTTP on top of quib.vlx.
--
--   local http = require("quib.http")
--   local response, err = http.get("https://example.org/", {query = {q = "lua"}})
--
-- Written only on the plugin's script interface (require("quib"), its
-- objects and constants).  docs/http.md describes every function, option
-- and field; the lists below (request_options, session_options,
-- response_fields, error_fields) are what a test compares that page with.
local quib = require("quib")

local type, pairs, ipairs, next, tostring, tonumber, select = type, pairs, ipairs, next, tostring, tonumber, select
local setmetatable, getmetatable, rawget, pcall, error = setmetatable, getmetatable, rawget, pcall, error
local byte, sub, match, lower, format, find, gsub, rep =
  string.byte, string.sub, string.match, string.lower, string.format, string.find, string.gsub, string.rep
local concat, sort, floor = table.concat, table.sort, math.floor

local http = {}
http.VERSION = "1.0"
local USER_AGENT = "quib.http/" .. http.VERSION

-- ---------------------------------------------------------------------------
-- What the module offers, by name (the help page is checked against these).

http.request_options = {
  "method", "url", "query", "headers", "body", "json", "form", "timeout", "connect_timeout",
  "follow", "verify", "cainfo", "cert", "proxy", "auth", "cookies", "http_version", "compressed",
  "sink", "resume", "progress",
}
-- Keys of http.session{...}: base_url and the request options that make
-- sense as defaults for every request of the session.
http.session_options = {
  "base_url", "query", "headers", "timeout", "connect_timeout", "follow", "verify", "cainfo", "cert",
  "proxy", "auth", "cookies", "http_version", "compressed", "progress",
}
http.response_fields = {
  "status", "ok", "reason", "headers", "body", "method", "url", "redirects", "http_version", "time", "size",
}
http.response_methods = {"json", "raise_for_status"}
http.error_fields = {
  "code", "name", "message", "category", "retryable", "method", "url", "cause", "response",
}

local REQUEST_KEYS, SESSION_KEYS = {}, {}
for _, k in ipairs(http.request_options) do REQUEST_KEYS[k] = true end
for _, k in ipairs(http.session_options) do SESSION_KEYS[k] = true end

-- ---------------------------------------------------------------------------
-- Errors: values with code, name, message, category and retryable.

-- Constant name of every code, per category, made from the quib table
-- when the first error needs one.  Where two names share a value, the one
-- libcurl uses today wins.
local OLD_NAMES = {CURLE_FTP_WEIRD_SERVER_REPLY = true, CURLE_SSL_CACERT = true}
local PREFIX_CATEGORY = {CURLE = "easy", CURLM = "multi", CURLSHE = "share", CURL_FORMADD = "form"}
local code_names_made

local function code_names()
  if code_names_made then return code_names_made end
  local made = {easy = {}, multi = {}, share = {}, form = {}}
  for name, value in pairs(quib) do
    if type(name) == "string" and type(value) == "number" then
      local prefix = match(name, "^(CURL_FORMADD)_") or match(name, "^(CURLSHE)_") or
                     match(name, "^(CURLM)_") or match(name, "^(CURLE)_")
      local names = prefix and made[PREFIX_CATEGORY[prefix]]
      if names then
        local old = names[value]
        if old == nil or (OLD_NAMES[old] and not OLD_NAMES[name]) or
           (OLD_NAMES[old] == OLD_NAMES[name] and name < old) then
          names[value] = name
        end
      end
    end
  end
  code_names_made = made
  return made
end

-- The failures a later try may well not meet: no connection, a time-out,
-- a connection that broke or was reset, and the HTTP statuses that say so.
local RETRYABLE = {
  easy = {},
  http = {[408] = true, [429] = true, [500] = true, [502] = true, [503] = true, [504] = true},
}
for _, name in ipairs({"CURLE_COULDNT_CONNECT", "CURLE_OPERATION_TIMEDOUT", "CURLE_GOT_NOTHING",
                       "CURLE_SEND_ERROR", "CURLE_RECV_ERROR", "CURLE_PARTIAL_FILE",
                       "CURLE_HTTP2", "CURLE_HTTP2_STREAM", "CURLE_COULDNT_RESOLVE_PROXY"}) do
  if quib[name] then RETRYABLE.easy[quib[name]] = true end
end

-- libcurl's description of each code, written at build time beside this
-- module (read when first needed): a transfer run by the task scheduler
-- hands back only its code, and its message must read as the plugin's own
-- error would.
local texts_read

local function plugin_text(category, code)
  if texts_read == nil then
    local ok, texts = pcall(require, "quib.http.curl_texts")
    texts_read = ok and type(texts) == "table" and texts or {}
  end
  local texts = texts_read[category]
  local text = texts and texts[code]
  if text == nil then
    text = (code_names()[category] or {})[code] or "Unknown error"
  end
  return format("%s! (%d)", text, code)
end

local Error = {}
Error.__index = Error
Error.__tostring = function(e)
  local text = e.message
  if e.cause ~= nil then text = text .. ": " .. tostring(e.cause) end
  if e.url ~= nil then text = text .. " (" .. (e.method or "GET") .. " " .. e.url .. ")" end
  return text
end
Error.__concat = function(a, b) return tostring(a) .. tostring(b) end

local function name_of(category, code)
  if category == "http" then return "HTTP_" .. code end
  if category == "url" then return nil end
  return code_names()[category][code]
end

-- message: the plugin's text when a call raised it, else made from the code.
local function new_error(category, code, message, method, url, cause)
  local e = {
    code = code,
    category = category,
    name = name_of(category, code),
    message = message or plugin_text(category, code),
    retryable = RETRYABLE[category] ~= nil and RETRYABLE[category][code] == true,
    method = method,
    url = url,
    cause = cause,
  }
  return setmetatable(e, Error)
end

-- The libcurl code at the end of a plugin error text: "...! (28)".
local function code_in(text)
  return tonumber(match(text, "%((%-?%d+)%)$"))
end

-- An error raised by a quib call (a host error object) as an error value.
local function error_from_raise(category, raised, method, url)
  local text = tostring(raised)
  local code = code_in(text)
  if code == nil then
    return new_error(category, -1, text, method, url)
  end
  local e = new_error(category, code, text, method, url)
  if category == "url" then
    -- The plugin's URL texts are libcurl's short names ("NO_HOST"); codes
    -- it has no name for read "UNKNOWN".
    local short = match(text, "^([%u_]+)! %(")
    e.name = short and short ~= "UNKNOWN" and ("CURLUE_" .. short) or nil
  end
  return e
end

http.is_error = function(value) return getmetatable(value) == Error end

-- Argument errors are raised at once; the public entry points raise them
-- again at their caller's line (see entry()).
local function argument_error(text)
  error("quib.http: " .. text, 0)
end

-- ---------------------------------------------------------------------------
-- JSON, through Debian's lua-cjson or else lua-dkjson.

local codec
local function json_codec()
  if codec then return codec end
  local ok, cjson = pcall(require, "cjson")
  if ok and type(cjson) == "table" and cjson.decode then
    -- An instance of our own: settings another script makes stay its own.
    local own = cjson.new and cjson.new() or cjson
    codec = {name = "lua-cjson", encode = own.encode, decode = own.decode, null = own.null}
    return codec
  end
  local ok2, dkjson = pcall(require, "dkjson")
  if ok2 and type(dkjson) == "table" and dkjson.decode then
    local null = dkjson.null
    codec = {
      name = "lua-dkjson",
      encode = function(value) return dkjson.encode(value) end,
      decode = function(text)
        -- Explicit nil metatables: plain tables, as lua-cjson gives.
        local value, _, err = dkjson.decode(text, 1, null, nil, nil)
        if err then error(err, 0) end
        return value
      end,
      null = null,
    }
    return codec
  end
  error("quib.http: JSON needs a JSON library for Lua 5.1; neither lua-cjson nor lua-dkjson could be " ..
        "loaded (Debian: apt-get install lua-cjson, or lua-dkjson)", 0)
end

function http.json_codec()
  return json_codec().name
end

setmetatable(http, {
  __index = function(_, key)
    if key == "null" then return json_codec().null end
  end,
})

-- ---------------------------------------------------------------------------
-- Response headers: a list of {name, value} pairs in arrival order, and
-- every field under its name in lower case; a lookup by any case finds it,
-- and repeated fields read as their values joined with ", ".  The header
-- callback only keeps the lines; they are parsed when a response's
-- headers are first read.

local Headers = {
  __index = function(t, key)
    if type(key) == "string" then return rawget(t, lower(key)) end
  end,
}

local function add_field(headers, name, value)
  local key = lower(name)
  local old = rawget(headers, key)
  headers[key] = old and (old .. ", " .. value) or value
  headers[#headers + 1] = {name, value}
end

-- lines: every header line of a transfer, from index 1.  The fields of
-- the final response follow the last status line (a folded line continues
-- the field before it).  Returns the headers and the status line.
local function parse_headers(lines)
  local headers = setmetatable({}, Headers)
  local count, first = #lines, 1
  for i = count, 1, -1 do
    if byte(lines[i], 1) == 72 and sub(lines[i], 1, 5) == "HTTP/" then
      first = i
      break
    end
  end
  local status_line = lines[first]
  if status_line and sub(status_line, 1, 5) == "HTTP/" then
    first = first + 1
  else
    status_line = nil
  end
  local last_name, last_value
  for i = first, count do
    local line = lines[i]
    local first = byte(line, 1)
    if first == 32 or first == 9 then
      local more = match(line, "^%s*(.-)%s*$")
      if last_name and more ~= "" then last_value = last_value .. " " .. more end
    else
      if last_name then add_field(headers, last_name, last_value) end
      last_name, last_value = match(line, "^([^:]+):[ \t]*(.-)[ \t\r\n]*$")
    end
  end
  if last_name then add_field(headers, last_name, last_value) end
  return headers, status_line
end

-- ---------------------------------------------------------------------------
-- The state of one easy object, bound once as the context of its
-- callbacks; each request refills it.  It holds its easy object and
-- session only while a request runs, so an idle pooled object is free to
-- be collected with its session.

local progress_step  -- defined with the progress bar below

-- Body blocks: kept in memory, or handed to the sink when the response
-- is not an HTTP error (a failed download leaves the sink alone and its
-- text readable in body).  libcurl hands over no body of a redirect it
-- follows nor of an authentication round it repeats, so the first block
-- tells the status of the response the body belongs to.
local function write_sink(st, data)
  local status = st.body_status
  if status == nil then
    status = st.easy:getinfo_response_code()
    st.body_status = status
  end
  local n = #data
  if status >= 300 then
    local k = st.parts_n + 1
    st.parts_n = k
    st.parts[k] = data
    return n
  end
  local kind = st.sink_kind
  if kind == "function" then
    local ok, result = pcall(st.sink, data)
    if not ok then
      st.callback_error = result
      return 0
    elseif result == false then
      st.callback_error = "the sink function returned false"
      return 0
    end
  else
    local file = st.sink_file
    if file == nil then
      local err
      file, err = io.open(st.sink, st.sink_mode)
      if file == nil then
        st.callback_error = err
        return 0
      end
      st.sink_file = file
    end
    local ok, err = file:write(data)
    if not ok then
      st.callback_error = err
      return 0
    end
  end
  st.size = st.size + n
  return n
end

-- Returns the block's length (never a truth value): the full count goes
-- on, under either rule of the write callback.
local function on_write(data, st)
  if st.sink_kind ~= nil then return write_sink(st, data) end
  local n = st.parts_n + 1
  st.parts_n = n
  st.parts[n] = data
  return #data
end

-- The header lines of every response of the transfer (redirects, 100
-- Continue) are kept as they come; the response's headers are made from
-- those after the last status line when they are first read.
local function on_header(line, st)
  local n = st.lines_n + 1
  st.lines_n = n
  st.lines[n] = line
  return #line
end

local function on_read(wanted, st)
  local file = st.body_file
  if file then
    return file:read(wanted)
  end
  local reader = st.reader
  if reader == nil then return nil end
  local ok, piece = pcall(reader, wanted)
  if not ok then
    st.callback_error = piece
    return 0  -- a number aborts the transfer
  end
  if piece == nil or piece == "" then return nil end
  if type(piece) ~= "string" then
    st.callback_error = "the body reader returned a " .. type(piece) .. " instead of a string"
    return 0
  end
  return piece
end

-- Rewinds (a redirect that keeps the body, an authentication round) work
-- for file bodies; a reader function cannot go back.
local function on_seek(offset, origin, st)
  local file = st.body_file
  if file and origin == "set" and file:seek("set", st.body_start + offset) then
    return 1
  end
  return 0
end

local function on_progress(dltotal, dlnow, ultotal, ulnow, st)
  if st.progress_kind ~= nil then progress_step(st, dltotal, dlnow, ultotal, ulnow) end
  return 0
end

-- A list for a transfer's header lines, with room for a response's
-- usual dozen and more (a table grows by reallocating from 1 up).
local function new_lines()
  return {nil, nil, nil, nil, nil, nil, nil, nil, nil, nil, nil, nil, nil, nil, nil, nil}
end

local function new_state(easy)
  local st = {applied = {}, kind = "get", parts = {}, parts_n = 0, lines = new_lines(), lines_n = 0, size = 0}
  easy:setopt_writefunction(on_write, st)
  easy:setopt_headerfunction(on_header, st)
  easy:setopt_readfunction(on_read, st)
  easy:setopt_seekfunction(on_seek, st)
  easy:setopt_progressfunction(on_progress, st)
  return st
end

-- Every option a request sets goes through this diff: options the object
-- still has from its last request and this one lacks go back to libcurl's
-- default, and a value it has already is not set again.
local SETTER = setmetatable({}, {__index = function(t, name)
  local m = "setopt_" .. name
  t[name] = m
  return m
end})
local UNSETTER = setmetatable({}, {__index = function(t, name)
  local m = "unsetopt_" .. name
  t[name] = m
  return m
end})

-- st.applied_set remembers which shared option set the object has in
-- full, so a run of requests with one plan skips the diff.
local function apply_options(easy, st, wanted, url)
  local applied = st.applied
  if st.applied_set ~= wanted then
    st.applied_set = nil
    for name in pairs(applied) do
      if wanted[name] == nil and name ~= "url" then
        easy[UNSETTER[name]](easy)
        applied[name] = nil
      end
    end
    for name, value in pairs(wanted) do
      if applied[name] ~= value then
        applied[name] = nil  -- unknown until the setter returns
        easy[SETTER[name]](easy, value)
        applied[name] = value
      end
    end
    st.applied_set = wanted
  end
  if applied.url ~= url then
    applied.url = nil
    easy:setopt_url(url)
    applied.url = url
  end
end

-- ---------------------------------------------------------------------------
-- Progress: a one-line bar on stderr, or the caller's function.

local stderr_is_terminal
local function progress_forced()
  local knob = os.getenv("QUIB_HTTP_PROGRESS")
  if knob == "force" then return true end
  if knob == "off" then return false end
  return nil
end

local function terminal()
  if stderr_is_terminal == nil then
    stderr_is_terminal = false
    local ok, status = pcall(os.execute, "test -t 2")
    if ok then stderr_is_terminal = status == 0 or status == true end
  end
  return stderr_is_terminal
end

-- "bar", "function" or nil for a request's progress option.
local function progress_kind(value)
  if value == nil or value == false then return nil end
  if type(value) == "function" then return "function" end
  local forced = progress_forced()
  if forced == false then return nil end
  if value == "force" or forced == true then return "bar" end
  return terminal() and "bar" or nil
end

local UNITS = {"B", "KiB", "MiB", "GiB", "TiB"}
local function bytes_text(n)
  local unit = 1
  while n >= 1024 and unit < #UNITS do
    n = n / 1024
    unit = unit + 1
  end
  if unit == 1 then return format("%d B", n) end
  return format("%.1f %s", n, UNITS[unit])
end

local function duration_text(seconds)
  seconds = floor(seconds + 0.5)
  if seconds >= 3600 then
    return format("%d:%02d:%02d", floor(seconds / 3600), floor(seconds / 60) % 60, seconds % 60)
  end
  return format("%d:%02d", floor(seconds / 60), seconds % 60)
end

local BAR_WIDTH = 24
local function draw_bar(st, now, total, speed, final)
  local text
  if total > 0 then
    local share = now / total
    if share > 1 then share = 1 end
    local filled = floor(share * BAR_WIDTH + 0.5)
    local left = ""
    if final then
      left = "  " .. duration_text(st.progress_time or 0)
    elseif speed > 0 then
      left = "  " .. duration_text((total - now) / speed) .. " left"
    end
    text = format("[%s%s] %3d%%  %s / %s  %s/s%s", rep("#", filled), rep(".", BAR_WIDTH - filled),
                  floor(share * 100), bytes_text(now), bytes_text(total), bytes_text(speed), left)
  else
    text = format("%s  %s/s%s", bytes_text(now), bytes_text(speed),
                  final and ("  " .. duration_text(st.progress_time or 0)) or "")
  end
  local pad = (st.progress_width or 0) - #text
  st.progress_width = #text
  io.stderr:write("\r", text, pad > 0 and rep(" ", pad) or "")
  if final then io.stderr:write("\n") end
  io.stderr:flush()
end

-- Latest counts, kept at every call; drawn (or handed to the function) at
-- most ten times a second.
progress_step = function(st, dltotal, dlnow, ultotal, ulnow)
  local now, total
  if dlnow == 0 and ultotal > 0 then
    now, total = ulnow, ultotal
  else
    now, total = dlnow, dltotal
  end
  local offset = st.resume_from or 0
  if total > 0 then total = total + offset end
  now = now + offset
  st.progress_now, st.progress_total = now, total
  local easy = st.easy
  local seconds = easy and easy:getinfo_total_time() or 0
  st.progress_time = seconds
  if seconds < (st.progress_next or 0) then return end
  st.progress_next = seconds + 0.1
  local speed = seconds > 0 and (now - offset) / seconds or 0
  if st.progress_kind == "bar" then
    draw_bar(st, now, total, speed, false)
  else
    local ok, err = pcall(st.progress_fn, now, total, speed)
    if not ok then
      st.progress_kind = nil
      st.progress_error = err
    end
  end
end

local function progress_end(st, success)
  local kind = st.progress_kind
  if kind == nil then return end
  st.progress_kind = nil
  local now, total = st.progress_now or 0, st.progress_total or 0
  if success and total <= 0 then total = now end
  local seconds = st.progress_time or 0
  local speed = seconds > 0 and (now - (st.resume_from or 0)) / seconds or 0
  if kind == "bar" then
    if st.progress_width or success then draw_bar(st, now, total, speed, true) end
  else
    pcall(st.progress_fn, now, total, speed)
  end
end

-- ---------------------------------------------------------------------------
-- Turning options into libcurl options.

local function check_seconds(value, key)
  if type(value) ~= "number" or value < 0 or value ~= value then
    argument_error(key .. " must be a number of seconds (0 or more), got " .. tostring(value))
  end
  return floor(value * 1000 + 0.5)
end

local HTTP_VERSIONS = {
  ["1.0"] = quib.CURL_HTTP_VERSION_1_0, ["1.1"] = quib.CURL_HTTP_VERSION_1_1,
  ["2"] = quib.CURL_HTTP_VERSION_2_0, ["2tls"] = quib.CURL_HTTP_VERSION_2TLS,
  ["2-prior-knowledge"] = quib.CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, ["3"] = quib.CURL_HTTP_VERSION_3,
}
local VERSION_NAMES = {
  [quib.CURL_HTTP_VERSION_1_0] = "1.0", [quib.CURL_HTTP_VERSION_1_1] = "1.1",
  [quib.CURL_HTTP_VERSION_2_0] = "2", [quib.CURL_HTTP_VERSION_3] = "3",
}
local AUTH_KINDS = {
  basic = quib.CURLAUTH_BASIC, digest = quib.CURLAUTH_DIGEST, ntlm = quib.CURLAUTH_NTLM,
  any = quib.CURLAUTH_ANY, anysafe = quib.CURLAUTH_ANYSAFE,
}

local function check_text(value, key)
  if type(value) ~= "string" then
    argument_error(key .. " must be a string, got " .. type(value))
  end
  return value
end

local function sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  return keys
end

local function cookie_text(value)
  if type(value) == "string" then return value end
  local pairs_ = {}
  for i, name in ipairs(sorted_keys(value)) do
    if type(name) ~= "string" then argument_error("cookies: names must be strings") end
    pairs_[i] = name .. "=" .. tostring(value[name])
  end
  return concat(pairs_, "; ")
end

-- The options that map straight onto libcurl options, each written into
-- the map wanted (libcurl option name -> value); false clears what a
-- default set.
local OPTION_WRITERS = {
  timeout = function(w, v) w.timeout_ms = v and check_seconds(v, "timeout") or nil end,
  connect_timeout = function(w, v) w.connecttimeout_ms = v and check_seconds(v, "connect_timeout") or nil end,
  follow = function(w, v)
    if v == true then
      w.followlocation, w.maxredirs = 1, 30
    elseif v == false then
      w.followlocation, w.maxredirs = nil, nil
    elseif type(v) == "number" and v >= 0 then
      w.followlocation, w.maxredirs = 1, floor(v)
    else
      argument_error("follow must be true, false or the most redirects to follow, got " .. tostring(v))
    end
  end,
  verify = function(w, v)
    if v == false then
      w.ssl_verifypeer, w.ssl_verifyhost = 0, 0
    elseif v == true then
      w.ssl_verifypeer, w.ssl_verifyhost = nil, nil
    elseif type(v) == "string" then
      w.ssl_verifypeer, w.ssl_verifyhost, w.cainfo = nil, nil, v
    else
      argument_error("verify must be true, false or a CA bundle file, got " .. tostring(v))
    end
  end,
  cainfo = function(w, v) w.cainfo = v and check_text(v, "cainfo") or nil end,
  cert = function(w, v)
    if v == false then
      w.sslcert, w.sslkey, w.keypasswd = nil, nil, nil
    elseif type(v) == "string" then
      w.sslcert, w.sslkey, w.keypasswd = v, nil, nil
    elseif type(v) == "table" then
      local key, password = v.key or v[2], v.password or v[3]
      w.sslcert = check_text(v.cert or v[1], "cert.cert")
      w.sslkey = key and check_text(key, "cert.key") or nil
      w.keypasswd = password and check_text(password, "cert.password") or nil
    else
      argument_error("cert must be a certificate file or {cert, key, password}, got " .. type(v))
    end
  end,
  proxy = function(w, v) w.proxy = v and check_text(v, "proxy") or nil end,
  auth = function(w, v)
    if v == false then
      w.username, w.password, w.httpauth = nil, nil, nil
      return
    end
    if type(v) ~= "table" then argument_error("auth must be {user, password, kind}, got " .. type(v)) end
    local kind = v.kind or v[3] or "basic"
    local bits = AUTH_KINDS[kind]
    if bits == nil then
      argument_error("auth kind must be basic, digest, ntlm, any or anysafe, got " .. tostring(kind))
    end
    w.username = check_text(v.user or v[1], "auth.user")
    w.password = check_text(v.password or v[2] or "", "auth.password")
    w.httpauth = bits
  end,
  http_version = function(w, v)
    if v == false then
      w.http_version = nil
      return
    end
    local bits = HTTP_VERSIONS[type(v) == "number" and format("%.1f", v):gsub("%.0$", "") or v]
    if bits == nil then
      argument_error("http_version must be \"1.0\", \"1.1\", \"2\", \"2tls\", \"2-prior-knowledge\" or " ..
                     "\"3\", got " .. tostring(v))
    end
    w.http_version = bits
  end,
  compressed = function(w, v) w.accept_encoding = v ~= false and "" or nil end,
  cookies = function(w, v)
    if v == true then
      w.cookiefile = ""
    elseif v == false then
      w.cookie, w.cookiefile = nil, nil
    elseif type(v) == "table" or type(v) == "string" then
      w.cookie = cookie_text(v)
    else
      argument_error("cookies must be a table of names and values, a string or true, got " .. type(v))
    end
  end,
}

-- What a request without options gets.
local BASE = {followlocation = 1, maxredirs = 30, accept_encoding = "", useragent = USER_AGENT, nosignal = 1}

local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

local function check_keys(opts, allowed, what)
  for key in pairs(opts) do
    if not allowed[key] then
      argument_error(format("unknown %s %s", what, type(key) == "string" and ("'" .. key .. "'") or tostring(key)))
    end
  end
end

local function check_progress(value)
  if value ~= nil and value ~= true and value ~= false and value ~= "force" and type(value) ~= "function" then
    argument_error("progress must be true, false, \"force\" or a function, got " .. tostring(value))
  end
end

-- Request headers as "Name: value" lines under their lower-case name, in
-- the order first given; false drops a header libcurl would send itself.
local function add_header(map, order, name, value)
  if type(name) ~= "string" or name == "" or find(name, "[:\r\n]") then
    argument_error("header names must be strings without ':' or line breaks, got " .. tostring(name))
  end
  local line
  if value == false then
    line = name .. ":"
  elseif type(value) == "string" or type(value) == "number" then
    value = tostring(value)
    if find(value, "[\r\n]") then argument_error("header " .. name .. ": the value has a line break") end
    line = value == "" and (name .. ";") or (name .. ": " .. value)
  else
    argument_error("header " .. name .. ": the value must be a string, a number or false")
  end
  local key = lower(name)
  if map[key] == nil then order[#order + 1] = key end
  map[key] = line
end

-- headers: {["Name"] = "value"} or a list of "Name: value" lines.
local function merge_headers(map, order, headers)
  if headers == nil then return end
  if type(headers) ~= "table" then argument_error("headers must be a table, got " .. type(headers)) end
  if headers[1] ~= nil then
    for _, line in ipairs(headers) do
      local name, value = match(tostring(line), "^([^:]+):%s*(.-)%s*$")
      if name == nil then argument_error("header lines read \"Name: value\", got " .. tostring(line)) end
      add_header(map, order, name, value)
    end
  else
    for _, name in ipairs(sorted_keys(headers)) do add_header(map, order, name, headers[name]) end
  end
end

-- The list from index 0 that libcurl takes, or nil for none.
local function header_list(map, order)
  if order[1] == nil then return nil end
  local list = {}
  for i, key in ipairs(order) do list[i - 1] = map[key] end
  return list
end

local function check_query(query)
  if type(query) ~= "table" then argument_error("query must be a table of names and values") end
  for name, value in pairs(query) do
    local kind = type(value)
    if (type(name) ~= "string" and type(name) ~= "number") or
       (kind ~= "string" and kind ~= "number" and kind ~= "boolean" and kind ~= "table") then
      argument_error("query maps names to strings, numbers, booleans or lists of them")
    end
  end
end

-- name=value pairs, names sorted, each part URL-encoded; a list gives
-- the name once per element, false leaves it out.
local function query_text(easy, query)
  local parts = {}
  for _, name in ipairs(sorted_keys(query)) do
    local value = query[name]
    local key = easy:escape(tostring(name))
    if type(value) == "table" then
      for _, v in ipairs(value) do parts[#parts + 1] = key .. "=" .. easy:escape(tostring(v)) end
    elseif value ~= false then
      parts[#parts + 1] = key .. "=" .. easy:escape(tostring(value))
    end
  end
  return concat(parts, "&")
end

local function add_query(url, text)
  if text == "" then return url end
  local base, fragment = match(url, "^([^#]*)(.*)$")
  local joint = "?"
  if find(base, "?", 1, true) then
    local last = sub(base, -1)
    joint = (last == "?" or last == "&") and "" or "&"
  end
  return base .. joint .. text .. fragment
end

-- ---------------------------------------------------------------------------
-- Easy objects: made for one request, or pooled by a session (or by one
-- http.fetch_all call).  A pool is pool_easy and pool_st, two lists of
-- pool_n entries.

local Session = {}
Session.__index = Session

local POOL_MAX = 64

local function new_easy(session)
  local easy = quib.Easy()
  local ok, st = pcall(function()
    local st = new_state(easy)
    if session then
      easy:setopt_share(session.share)
      if session.cookie_engine then
        -- The jar file is read once, into the shared cookies.
        easy:setopt_cookiefile(session.unread_jar or "")
        session.unread_jar = nil
      end
    end
    return st
  end)
  if not ok then
    easy:close()
    error(st, 0)
  end
  return easy, st
end

local function take_easy(session, pool)
  if pool then
    local n = pool.pool_n
    if n > 0 then
      local easy, st = pool.pool_easy[n], pool.pool_st[n]
      pool.pool_easy[n], pool.pool_st[n] = nil, nil
      pool.pool_n = n - 1
      return easy, st
    end
  end
  return new_easy(session)
end

local function new_pool()
  return {pool_easy = {}, pool_st = {}, pool_n = 0}
end

-- Closes the pool's easy objects; the pool takes no more.
local function close_pool(pool)
  pool.closed = true
  local list = pool.pool_easy
  for i = pool.pool_n, 1, -1 do
    local easy = list[i]
    pcall(easy.close, easy)
    list[i], pool.pool_st[i] = nil, nil
  end
  pool.pool_n = 0
end

-- Back to its pool, or closed.  The state forgets everything of
-- the request, so the pool keeps no user data alive and the next request
-- starts clean.
local function release(st, keep)
  local easy, pool = st.easy, st.pool
  local parts = st.parts
  for i = 1, st.parts_n do parts[i] = nil end
  if st.lines == nil or st.lines_n > 0 then st.lines = new_lines() end  -- the old list is a response's, or garbage
  st.easy, st.session, st.pool, st.parts_n, st.lines_n = nil, nil, nil, 0, 0
  st.body_status, st.size, st.method, st.url = nil, 0, nil, nil
  if st.extras then
    -- What a sink, a body, a form, progress or a failure left.
    st.extras = nil
    st.sink_kind, st.sink, st.sink_file, st.sink_mode, st.resume_from = nil, nil, nil, nil, nil
    st.reader, st.body_file, st.body_opened, st.body_start, st.mime = nil, nil, nil, nil, nil
    st.callback_error, st.pre_error, st.raised = nil, nil, nil
    st.progress_kind, st.progress_fn, st.progress_error = nil, nil, nil
  end
  if easy == nil then return end
  if keep and pool and not pool.closed and pool.pool_n < POOL_MAX then
    local n = pool.pool_n + 1
    pool.pool_n = n
    pool.pool_easy[n], pool.pool_st[n] = easy, st
  else
    pcall(easy.close, easy)
  end
end

-- ---------------------------------------------------------------------------
-- Preparing a request: check everything first (raising on wrong
-- arguments), then take an easy object and set it up.

local UNKNOWN_SIZE = -1
local FAILED_URL = "quib-http-failed-before-sending:"
local NO_OPTIONS = {}

-- A request that fails before sending (a body file that cannot be read, a
-- URL that does not parse): a transfer of it ends at once without any
-- connection, and finishing it hands out this error.
local function fail_early(st, easy, err)
  st.pre_error, st.extras = err, true
  easy:setopt_url(FAILED_URL)
  st.applied.url = FAILED_URL
end

local METHODS_WITHOUT_BODY = {GET = true, HEAD = true, DELETE = true, OPTIONS = true, TRACE = true}
-- The method libcurl uses for each way of sending; any other goes as a
-- custom request.
local NATIVE_METHOD = {get = "GET", head = "HEAD", fields = "POST", mime = "POST", stream = "PUT"}

local function check_form(form)
  if type(form) ~= "table" then argument_error("form must be {fields = {...}, files = {...}}") end
  check_keys(form, {fields = true, files = true}, "form key")
  for name, value in pairs(form.fields or {}) do
    if type(name) ~= "string" or (type(value) ~= "string" and type(value) ~= "number") then
      argument_error("form fields map names to strings")
    end
  end
  for name, value in pairs(form.files or {}) do
    local path = type(value) == "table" and (value.path or value[1]) or value
    if type(name) ~= "string" or type(path) ~= "string" then
      argument_error("form files map names to paths or {path, filename, type}")
    end
  end
end

local function check_body(body)
  local kind = type(body)
  if kind == "string" or kind == "function" or io.type(body) == "file" then return end
  if kind == "table" and type(body.file) == "string" and next(body, next(body)) == nil then return end
  argument_error("body must be a string, {file = path}, an open file or a reader function, got " .. kind)
end

local SINK_KINDS = {string = "path", ["function"] = "function"}

-- The plan of one request, without its URL: its options checked and
-- turned into libcurl options (wanted), how the body goes (kind) and the
-- header list.  Nothing is opened or made yet.
local function new_plan(session, method, opts)
  check_keys(opts, REQUEST_KEYS, "option")
  local body, json, form = opts.body, opts.json, opts.form
  if (body ~= nil and 1 or 0) + (json ~= nil and 1 or 0) + (form ~= nil and 1 or 0) > 1 then
    argument_error("give at most one of body, json and form")
  end
  if body ~= nil then check_body(body) end
  local json_text
  if json ~= nil then
    if type(json) ~= "table" then argument_error("json must be a table, got " .. type(json)) end
    local ok, text = pcall(json_codec().encode, json)
    if not ok then argument_error("json: " .. tostring(text)) end
    json_text = text
  end
  if form ~= nil then check_form(form) end
  local sink = opts.sink
  local sink_kind
  if sink ~= nil then
    sink_kind = SINK_KINDS[type(sink)] or (io.type(sink) == "file" and "file")
    if not sink_kind then argument_error("sink must be a file path, an open file or a function") end
  end
  if opts.resume and sink_kind ~= "path" and sink_kind ~= "file" then
    argument_error("resume needs a sink that is a file path or an open file")
  end
  if opts.query ~= nil then check_query(opts.query) end
  local progress = opts.progress
  if progress == nil and session then progress = session.progress end
  check_progress(progress)
  -- libcurl options over the session's or the module's defaults.
  local wanted = copy(session and session.wanted or BASE)
  for key, value in pairs(opts) do
    local writer = OPTION_WRITERS[key]
    if writer then writer(wanted, value) end
  end
  if session then wanted.cookiefile = nil end  -- the session's cookie engine is on already
  if opts.resume then wanted.accept_encoding = nil end  -- a range counts encoded bytes
  -- How the body goes.
  local kind
  if form ~= nil then
    kind = "mime"
  elseif type(body) == "string" or json ~= nil then
    kind = "fields"
  elseif body ~= nil then
    kind = "stream"
  elseif method == "HEAD" then
    kind = "head"
  elseif METHODS_WITHOUT_BODY[method] then
    kind = "get"
  else
    kind = "fields"  -- POST, PUT, PATCH without a body send an empty one
  end
  if method ~= NATIVE_METHOD[kind] then wanted.customrequest = method end
  -- Headers: the session's, then the request's, then what the body needs.
  local has_body = body ~= nil or json ~= nil or form ~= nil
  if opts.headers == nil and not has_body and session then
    wanted.httpheader = session.header_list
  else
    local map, order
    if session then
      map, order = copy(session.header_map), copy(session.header_order)
    else
      map, order = {}, {}
    end
    merge_headers(map, order, opts.headers)
    if json ~= nil and map["content-type"] == nil then add_header(map, order, "Content-Type", "application/json") end
    -- No "Expect: 100-continue" wait unless asked for.
    if has_body and map["expect"] == nil then add_header(map, order, "Expect", false) end
    wanted.httpheader = header_list(map, order)
  end
  return {method = method, opts = opts, wanted = wanted, kind = kind, sink_kind = sink_kind, progress = progress,
          json_text = json_text}
end

-- Requests without options share one plan per method (and session); its
-- tables are never changed.
local MODULE_PLANS = {}

local function plan_request(session, method, opts)
  if opts == nil or next(opts) == nil then
    local plans = session and session.plans or MODULE_PLANS
    local plan = plans[method]
    if plan == nil then
      plan = new_plan(session, method, NO_OPTIONS)
      plan.shared = true
      plans[method] = plan
    end
    return plan
  end
  return new_plan(session, method, opts)
end

-- The request's URL: relative to the session's base, with the query.
local function request_url(easy, url, plan, session)
  if session and session.base_url and not match(url, "^%a[%w+.-]*://") then
    if sub(url, 1, 1) == "/" and sub(url, 2, 2) ~= "/" and session.origin then
      url = session.origin .. url
    else
      local ok, joined = pcall(function()
        local u = quib.URL(session.base_url)
        local ok2, text = pcall(function() return u:seturl(url):geturl() end)
        u:free()
        if not ok2 then error(text, 0) end
        return text
      end)
      if not ok then return nil, error_from_raise("url", joined, plan.method, url) end
      url = joined
    end
  end
  local query = plan.opts.query
  if session and session.query then
    if query then
      local merged = copy(session.query)
      for k, v in pairs(query) do merged[k] = v end
      query = merged
    else
      query = session.query
    end
  end
  if query ~= nil then url = add_query(url, query_text(easy, query)) end
  return url
end

local function build_mime(easy, st, form)
  local m = easy:mime()
  st.mime = m
  for _, name in ipairs(sorted_keys(form.fields or {})) do
    m:addpart{name = name, data = tostring(form.fields[name])}
  end
  local files = form.files or {}
  for _, name in ipairs(sorted_keys(files)) do
    local file = files[name]
    if type(file) == "table" then
      local part = m:addpart{name = name, filedata = file.path or file[1]}
      local shown, mtype = file.filename or file[2], file.type or file[3]
      if shown then part:filename(shown) end
      if mtype then part:type(mtype) end
    else
      m:addpart{name = name, filedata = file}
    end
  end
  return m
end

-- Where a sink that is a path or a file starts: with resume, after what
-- the file already holds.
local function setup_sink(st, wanted, opts)
  local kind = st.sink_kind
  wanted.buffersize = 262144  -- fewer, larger blocks to write
  st.sink_mode = "wb"
  if kind == "file" then st.sink_file = opts.sink end
  if not opts.resume then return end
  local offset
  if kind == "path" then
    st.sink_mode = "ab"
    local f = io.open(opts.sink, "rb")
    if f then
      offset = f:seek("end")
      f:close()
    end
  else
    offset = opts.sink:seek("end")
  end
  if offset and offset > 0 then
    wanted.resume_from_large = offset
    st.resume_from = offset
  end
end

-- Opens what the plan needs and sets the easy object up.  Failures of the
-- moment (a file that cannot be read, a URL that does not parse) become
-- the request's error; failing setters raise.
local function setup(easy, st, plan, url, session)
  local opts, method, kind = plan.opts, plan.method, plan.kind
  if opts ~= NO_OPTIONS or plan.progress ~= nil then st.extras = true end  -- release clears the rest
  if opts.query or (session and (session.base_url or session.query)) then
    local err
    url, err = request_url(easy, url, plan, session)
    if url == nil then
      st.method, st.url = method, err.url
      return fail_early(st, easy, err)
    end
  end
  st.method, st.url = method, url
  local wanted = plan.wanted
  -- The body.
  local body, size = opts.body, nil
  if plan.json_text ~= nil then
    body = plan.json_text
  elseif kind == "fields" and body == nil then
    body = ""
  elseif type(body) == "function" then
    size, st.reader = UNKNOWN_SIZE, body
  elseif kind == "stream" then
    local file, why = body, nil
    if io.type(body) ~= "file" then
      file, why = io.open(body.file, "rb")
      if file == nil then return fail_early(st, easy, new_error("easy", quib.CURLE_READ_ERROR, nil, method, url, why)) end
      st.body_opened = true
    end
    local start = file:seek("cur") or 0
    local last = file:seek("end")
    file:seek("set", start)
    st.body_file, st.body_start = file, start
    size = last and (last - start) or UNKNOWN_SIZE
  end
  -- The sink and progress add options of their own.
  local sink_kind = plan.sink_kind
  local pkind = progress_kind(plan.progress)
  if sink_kind ~= nil or pkind ~= nil then
    if plan.shared then wanted = copy(wanted) end
    st.sink_kind, st.sink = sink_kind, opts.sink
    if sink_kind ~= nil then setup_sink(st, wanted, opts) end
    if pkind ~= nil then
      wanted.noprogress = 0
      st.progress_kind, st.progress_fn = pkind, pkind == "function" and plan.progress or nil
      st.progress_now, st.progress_total, st.progress_next, st.progress_width = nil, nil, nil, nil
      st.progress_time = nil
    end
  end
  local mime
  if kind == "mime" then
    local ok, made = pcall(build_mime, easy, st, opts.form)
    if not ok then return fail_early(st, easy, error_from_raise("easy", made, method, url)) end
    mime = made
  end
  apply_options(easy, st, wanted, url)
  -- The method: libcurl keeps the last one, so anything but a GET after a
  -- GET starts again from GET.
  if kind ~= "get" or st.kind ~= "get" then
    st.kind = nil  -- unknown until the setters return
    easy:setopt_httpget(1)
    if kind == "head" then
      easy:setopt_nobody(1)
    elseif kind == "fields" then
      easy:setopt_postfields(body)
    elseif kind == "stream" then
      easy:setopt_upload(1)
      easy:setopt_infilesize_large(size)
    elseif kind == "mime" then
      easy:setopt_mimepost(mime)
    end
    st.kind = kind
  end
end

-- (session or nil, method, url, opts, pool or nil) -> easy, st.  Raises
-- on wrong arguments (and when a setter fails), with nothing left open.
-- method is nil when the request table names it.  A session's requests
-- use its pool; others the pool given, if any.
local function prepare(session, method, url, opts, pool)
  if session and session.closed then argument_error("the session is closed") end
  if opts ~= nil and type(opts) ~= "table" then argument_error("options must be a table, got " .. type(opts)) end
  if method == nil then
    method = opts.method or "GET"
    url = opts.url
    if type(method) ~= "string" or not match(method, "^[%w!#$%%&'*+.^_`|~-]+$") then
      argument_error("method must be a token such as \"GET\", got " .. tostring(method))
    end
    if method == lower(method) then method = method:upper() end
  end
  if type(url) ~= "string" or url == "" then
    argument_error("url must be a non-empty string, got " .. tostring(url))
  end
  local plan = plan_request(session, method, opts)
  if session then
    pool = session
  elseif pool and plan.wanted.cookiefile ~= nil then
    pool = nil  -- its cookie engine would keep this request's cookies for the next
  end
  local easy, st = take_easy(session, pool)
  st.easy, st.session, st.pool = easy, session, pool
  local ok, err = pcall(setup, easy, st, plan, url, session)
  if not ok then
    if st.body_opened and st.body_file then st.body_file:close() end
    if st.mime then pcall(st.mime.free, st.mime) end
    release(st, false)  -- its options are half set: not for the pool
    error(err, 0)
  end
  return easy, st
end

-- ---------------------------------------------------------------------------
-- Finishing a request: the response or the error; the easy object goes
-- back.

local Response = {}
local RESPONSE_META

-- headers and reason are made from the kept lines when first read.  Until
-- then the list of lines is the response's metatable (one table less per
-- request than a table of its own), and then the shared one takes over.
local function response_index(response, key)
  local method = Response[key]
  if method ~= nil then return method end
  if key ~= "headers" and key ~= "reason" then return nil end
  local kept = getmetatable(response)
  if kept == RESPONSE_META then return nil end
  setmetatable(response, RESPONSE_META)
  local headers, status_line = parse_headers(kept)
  rawset(response, "headers", headers)
  rawset(response, "reason", status_line and match(status_line, "^HTTP/%S+%s+%d+[ \t]*([^\r\n]*)") or nil)
  return rawget(response, key)
end

RESPONSE_META = {__index = response_index}

function Response:json()
  if self.body == nil then
    error("quib.http: the response has no body to decode (a sink took it)", 2)
  end
  local ok, value = pcall(json_codec().decode, self.body)
  if not ok then
    error("quib.http: the response body is not valid JSON: " .. tostring(value), 2)
  end
  return value
end

function Response:raise_for_status()
  local status = self.status
  if status >= 400 then
    local reason = self.reason ~= nil and self.reason ~= "" and (" " .. self.reason) or ""
    local e = new_error("http", status, format("HTTP status %d%s", status, reason), self.method, self.url)
    e.response = self
    error(e, 2)
  end
  return self
end

local function body_of(st)
  local n = st.parts_n
  if n == 0 then return "" end
  if n == 1 then return st.parts[1] end
  return concat(st.parts, "", 1, n)
end

-- Closes what a request opened (files, the MIME body, the progress line);
-- returns the result code, which a sink file that fails to close turns
-- into a write error.
local function end_extras(st, easy, code)
  local success = code == 0 and st.pre_error == nil
  if st.progress_kind then progress_end(st, success) end
  if st.body_opened and st.body_file then st.body_file:close() end
  if st.sink_kind == "path" and st.sink_file then
    local ok, why = st.sink_file:close()
    st.sink_file = nil
    if not ok and success then
      st.callback_error, code = why, quib.CURLE_WRITE_ERROR
    end
  end
  if st.mime then
    easy:unsetopt_mimepost()
    st.mime:free()
    st.mime = nil
    st.kind = nil  -- the next request sets its method again
  end
  return code
end

local function failure(st, code)
  local method, url = st.method, st.url
  local e
  if st.raised ~= nil and code_in(tostring(st.raised)) == code then
    e = error_from_raise("easy", st.raised, method, url)
  else
    e = new_error("easy", code, nil, method, url)
  end
  e.cause = st.callback_error
  return nil, e
end

local function build(st, code)
  local easy = st.easy
  if st.extras then
    code = end_extras(st, easy, code)
    if st.pre_error then return nil, st.pre_error end
  end
  if code ~= 0 then return failure(st, code) end
  local status = easy:getinfo_response_code()
  local body, size
  if st.sink_kind ~= nil and (st.body_status or status) < 300 then
    size = st.size
    if st.sink_kind == "path" and size == 0 and st.sink_mode == "wb" then
      local f = io.open(st.sink, "wb")  -- an empty body still makes the file
      if f then f:close() end
    end
  else
    body = body_of(st)
    size = #body
  end
  local lines = st.lines
  lines.__index = response_index
  st.lines = nil
  local response = setmetatable({
    status = status,
    ok = status >= 200 and status < 300,
    method = st.method,
    url = easy:getinfo_effective_url(),
    redirects = easy:getinfo_redirect_count(),
    http_version = VERSION_NAMES[easy:getinfo_http_version()],
    time = {
      total = easy:getinfo_total_time(),
      connect = easy:getinfo_connect_time(),
      tls = easy:getinfo_appconnect_time(),
      first_byte = easy:getinfo_starttransfer_time(),
    },
    body = body,
    size = size,
  }, lines)
  return response
end

-- (st, libcurl result code) -> response | nil, err.  A failed transfer is
-- an error value; the easy object goes back to its pool or is closed.
local function finish(st, code)
  local ok, a, b = pcall(build, st, code)
  release(st, ok)
  if not ok then error(a, 0) end
  return a, b
end

-- ---------------------------------------------------------------------------
-- Running a request: inside a task through the scheduler, else perform.

local function current_tasks()
  local tasks = package.loaded["quib.http.tasks"]
  if type(tasks) == "table" and tasks.current ~= nil and tasks.current() ~= nil then return tasks end
  return nil
end

local function run(easy, st)
  if st.pre_error then return finish(st, -1) end
  local tasks = current_tasks()
  if tasks then return finish(st, tasks.transfer(easy)) end
  local ok, raised = pcall(easy.perform, easy)
  if ok then return finish(st, 0) end
  st.raised, st.extras = raised, true
  return finish(st, code_in(tostring(raised)) or -1)
end

-- request: a URL string, or a table with url, method and the options.
local function prepare_entry(session, request, pool)
  if type(request) == "string" then
    return prepare(session, "GET", request, nil, pool)
  elseif type(request) == "table" then
    return prepare(session, nil, nil, request, pool)
  end
  argument_error("a request is a URL or a table of options, got " .. type(request))
end

-- Public entry points raise argument errors at their caller's line.
local function checked(ok, a, b)
  if not ok then error(a, 3) end
  return a, b
end

function http._prepare(request)
  local easy, ctx = checked(pcall(prepare_entry, nil, request))
  return easy, ctx
end

function http._finish(ctx, result_code)
  return finish(ctx, result_code)
end

function http.request(request)
  return run(checked(pcall(prepare_entry, nil, request)))
end

local function shortcut(method, session_method)
  local label = (session_method and "session:" or "http.") .. lower(method)
  local function start(session, url, opts)
    if opts ~= nil and type(opts) == "table" and (opts.url ~= nil or opts.method ~= nil) then
      argument_error("the options of " .. label .. " take no url or method")
    end
    return prepare(session, method, url, opts)
  end
  if session_method then
    return function(self, url, opts) return run(checked(pcall(start, self, url, opts))) end
  end
  return function(url, opts) return run(checked(pcall(start, nil, url, opts))) end
end

for _, method in ipairs({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) do
  http[lower(method)] = shortcut(method, false)
  Session[lower(method)] = shortcut(method, true)
end

-- ---------------------------------------------------------------------------
-- Sessions.

local SHARED_DATA = {"CURL_LOCK_DATA_COOKIE", "CURL_LOCK_DATA_DNS", "CURL_LOCK_DATA_SSL_SESSION",
                     "CURL_LOCK_DATA_CONNECT"}

local function new_session(opts)
  if opts == nil then opts = {} end
  if type(opts) ~= "table" then argument_error("session options must be a table, got " .. type(opts)) end
  check_keys(opts, SESSION_KEYS, "session option")
  local base_url, cookies = opts.base_url, opts.cookies
  if base_url ~= nil and type(base_url) ~= "string" then argument_error("base_url must be a string") end
  if cookies ~= nil and cookies ~= true and cookies ~= false and type(cookies) ~= "string" then
    argument_error("a session's cookies are true, false or a cookie jar file")
  end
  if opts.query ~= nil then check_query(opts.query) end
  check_progress(opts.progress)
  local s = setmetatable({
    base_url = base_url,
    origin = base_url and match(base_url, "^(%a[%w+.-]*://[^/?#]+)"),
    query = opts.query,
    progress = opts.progress,
    cookie_engine = cookies ~= false,
    jar = type(cookies) == "string" and cookies or nil,
    pool_easy = {}, pool_st = {}, pool_n = 0, plans = {},
    header_map = {}, header_order = {},
  }, Session)
  s.unread_jar = s.jar
  local wanted = copy(BASE)
  for key, value in pairs(opts) do
    local writer = key ~= "cookies" and OPTION_WRITERS[key]
    if writer then writer(wanted, value) end
  end
  s.wanted = wanted
  merge_headers(s.header_map, s.header_order, opts.headers)
  s.header_list = header_list(s.header_map, s.header_order)
  local share = quib.Share()
  local ok, err = pcall(function()
    for _, name in ipairs(SHARED_DATA) do share:setopt_share(quib[name]) end
  end)
  if not ok then
    share:close()
    error(err, 0)
  end
  s.share = share
  return s
end

function http.session(opts)
  local session = checked(pcall(new_session, opts))
  return session
end

function Session:request(request)
  return run(checked(pcall(prepare_entry, self, request)))
end

-- Writes the session's cookies to its jar file: an easy object with the
-- share and the jar's name flushes them.
local function save_jar(session)
  local easy = session.pool_n > 0 and session.pool_easy[session.pool_n] or nil
  local made = false
  if easy == nil then
    local ok, e = pcall(quib.Easy)
    if not ok then return end
    easy, made = e, true
    if not pcall(easy.setopt_share, easy, session.share) then
      easy:close()
      return
    end
  end
  pcall(function()
    easy:setopt_cookiejar(session.jar)
    easy:setopt_cookielist("FLUSH")
    easy:unsetopt_cookiejar()
  end)
  if made then easy:close() end
end

-- Closes the pooled easy objects and the share object; a cookie jar file
-- named at the start gets the session's cookies.  Requests still running
-- end normally and close their easy objects then.  A second call does
-- nothing.
function Session:close()
  if self.closed then return end
  self.closed = true
  if self.jar and self.cookie_engine then save_jar(self) end
  close_pool(self)
  self.share:close()
end

-- ---------------------------------------------------------------------------
-- Many at once and coroutines: the scheduler in quib.http.tasks.

local function tasks_module()
  return require("quib.http.tasks")
end

function http.spawn(fn, ...)
  return tasks_module().spawn(fn, ...)
end

function http.run()
  return tasks_module().run()
end

function http.sleep(ms)
  return tasks_module().sleep(ms)
end

-- The requests of one call share a pool of easy objects, closed at its
-- end: an easy object is made and set up once, not once per request.
function http.fetch_all(requests, opts)
  local pool = new_pool()
  local function prepare_pooled(request)
    local easy, ctx = checked(pcall(prepare_entry, nil, request, pool))
    return easy, ctx
  end
  return tasks_module().fetch_all(requests, opts, prepare_pooled, http._finish,
                                  function() close_pool(pool) end)
end

function Session:_prepare(request)
  local easy, ctx = checked(pcall(prepare_entry, self, request))
  return easy, ctx
end

function Session:fetch_all(requests, opts)
  if self.closed then error("quib.http: the session is closed", 2) end
  local session = self
  return tasks_module().fetch_all(requests, opts,
    function(request)
      local easy, ctx = checked(pcall(prepare_entry, session, request))
      return easy, ctx
    end,
    http._finish)
end

return http
