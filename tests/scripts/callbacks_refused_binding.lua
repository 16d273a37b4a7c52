-- servers: ftp ssh
-- A refused callback changes nothing: for every callback kind of the easy
-- and multi objects, setting a number, a string or an object without the
-- kind's method (through the named setter and through setopt by number)
-- fails, and the callback bound before is still the one libcurl's calls
-- reach, so the next transfer works as if the refused call never happened.
local check = require("check")
local json = require("json")
local quib = require("quib")

local http_port = check.env("QUIB_HTTP_PORT")
local ftp_port = check.env("QUIB_FTP_PORT")
local ssh_port = check.env("QUIB_SSH_PORT")

-- The refused values and the error each gives.
local BAD = {
  { "a number", 42, "Invalid object type!" },
  { "a string", "not a callback", "Invalid object type!" },
  { "an object without the method", { unrelated = function() end },
    "Method not found in object in argument 2!" },
}

-- The two ways of setting a callback: its own method and setopt by number.
local FORMS = {
  { "named setter", function(object, suffix, option, value)
      return object["setopt_" .. suffix](object, value)
    end },
  { "setopt by number", function(object, suffix, option, value)
      return object:setopt(option, value)
    end },
}

local function perform(e) return pcall(function() return e:perform() end) end
local function message_of(err) return type(err) == "table" and err.message or tostring(err) end

-- FTP files for the wildcard kinds.
local ftp_dir = check.env("QUIB_FTP_ROOT") .. "/refused"
check.ok(os.execute("mkdir -p '" .. ftp_dir .. "'") == 0, "ftp folder")
for _, name in ipairs({ "one.txt", "two.txt" }) do
  local f = check.ok(io.open(ftp_dir .. "/" .. name, "wb"), "ftp file " .. name)
  f:write("file " .. name .. "\n")
  f:close()
end

local PAYLOAD = string.rep("upload-data ", 25)

-- An upload of PAYLOAD from a read callback that starts over when seek
-- says so; rec.body collects the answer.
local function upload_reader(rec)
  rec.pos = 0
  return function(wanted)
    local piece = PAYLOAD:sub(rec.pos + 1, rec.pos + wanted)
    rec.pos = rec.pos + #piece
    return piece
  end
end

local function http_easy(rec, path, options)
  options = options or {}
  options.url = options.url or ("http://127.0.0.1:" .. http_port .. path)
  rec.body = {}
  options.writefunction = options.writefunction or function(d) rec.body[#rec.body + 1] = d end
  return quib.Easy(options)
end

local function echoed_body(rec) return json.decode(table.concat(rec.body)).body end

-- One row per easy callback kind: make(rec) gives an easy object set up so
-- that libcurl calls the kind during perform (or close), good(rec) the
-- callback that counts its calls in rec.calls and answers as a working
-- callback does, verify(rec) what the transfer must have brought.
local EASY_KINDS = {
  { "writefunction", quib.CURLOPT_WRITEFUNCTION,
    make = function(rec) return http_easy(rec, "/bytes/64") end,
    good = function(rec) return function(d) rec.calls = rec.calls + 1; rec.body[#rec.body + 1] = d end end,
    verify = function(rec) check.eq(#table.concat(rec.body), 64, "the whole body") end },
  { "readfunction", quib.CURLOPT_READFUNCTION,
    make = function(rec) return http_easy(rec, "/echo", { upload = 1, infilesize = #PAYLOAD }) end,
    good = function(rec)
      local read = upload_reader(rec)
      return function(wanted) rec.calls = rec.calls + 1; return read(wanted) end
    end,
    verify = function(rec) check.eq(echoed_body(rec), PAYLOAD, "the upload") end },
  { "headerfunction", quib.CURLOPT_HEADERFUNCTION,
    make = function(rec) return http_easy(rec, "/bytes/16") end,
    good = function(rec) return function(line) rec.calls = rec.calls + 1; rec.last_header = line end end,
    verify = function(rec) check.eq(rec.last_header, "\r\n", "the header block's end") end },
  { "progressfunction", quib.CURLOPT_PROGRESSFUNCTION,
    make = function(rec) return http_easy(rec, "/bytes/32", { noprogress = 0 }) end,
    good = function(rec) return function() rec.calls = rec.calls + 1; return 0 end end },
  { "seekfunction", quib.CURLOPT_SEEKFUNCTION,
    make = function(rec)
      local e = http_easy(rec, "/redirect307", { upload = 1, infilesize = #PAYLOAD, followlocation = 1 })
      e:setopt_readfunction(upload_reader(rec))
      return e
    end,
    good = function(rec)
      return function(offset)
        rec.calls = rec.calls + 1
        rec.pos = offset
        return 1
      end
    end,
    verify = function(rec) check.eq(echoed_body(rec), PAYLOAD, "the rewound upload") end },
  { "debugfunction", quib.CURLOPT_DEBUGFUNCTION,
    make = function(rec) return http_easy(rec, "/bytes/8", { verbose = 1 }) end,
    good = function(rec) return function() rec.calls = rec.calls + 1 end end },
  { "fnmatch_function", quib.CURLOPT_FNMATCH_FUNCTION,
    make = function(rec)
      return http_easy(rec, nil, { url = "ftp://127.0.0.1:" .. ftp_port .. "/refused/*.txt", wildcardmatch = 1 })
    end,
    good = function(rec)
      return function(pattern, name)
        rec.calls = rec.calls + 1
        return name == "two.txt" and quib.CURL_FNMATCHFUNC_MATCH or quib.CURL_FNMATCHFUNC_NOMATCH
      end
    end,
    verify = function(rec) check.eq(table.concat(rec.body), "file two.txt\n", "only the file it matched") end },
  { "chunk_bgn_function", quib.CURLOPT_CHUNK_BGN_FUNCTION,
    make = function(rec)
      return http_easy(rec, nil, { url = "ftp://127.0.0.1:" .. ftp_port .. "/refused/*", wildcardmatch = 1 })
    end,
    good = function(rec)
      return function(info)
        rec.calls = rec.calls + 1
        return info.filename == "one.txt" and quib.CURL_CHUNK_BGN_FUNC_OK or quib.CURL_CHUNK_BGN_FUNC_SKIP
      end
    end,
    verify = function(rec) check.eq(table.concat(rec.body), "file one.txt\n", "only the file it let through") end },
  { "chunk_end_function", quib.CURLOPT_CHUNK_END_FUNCTION,
    make = function(rec)
      return http_easy(rec, nil, { url = "ftp://127.0.0.1:" .. ftp_port .. "/refused/*", wildcardmatch = 1 })
    end,
    good = function(rec) return function() rec.calls = rec.calls + 1; return quib.CURL_CHUNK_END_FUNC_OK end end,
    verify = function(rec) check.eq(rec.calls, 2, "once after each file") end },
  { "resolver_start_function", quib.CURLOPT_RESOLVER_START_FUNCTION,
    make = function(rec)
      return http_easy(rec, nil, { url = "http://localhost:" .. http_port .. "/bytes/8", dns_cache_timeout = 0 })
    end,
    good = function(rec) return function() rec.calls = rec.calls + 1; return 0 end end },
  { "trailerfunction", quib.CURLOPT_TRAILERFUNCTION,
    make = function(rec)
      local e = http_easy(rec, "/echo", { upload = 1, httpheader = { [0] = "Transfer-Encoding: chunked" } })
      local sent = false
      e:setopt_readfunction(function()
        if sent then return "" end
        sent = true
        return "chunked"
      end)
      return e
    end,
    good = function(rec)
      return function() rec.calls = rec.calls + 1; return quib.CURL_TRAILERFUNC_OK, { [0] = "X-Kept: yes" } end
    end,
    verify = function(rec)
      check.eq(json.decode(table.concat(rec.body)).trailers["X-Kept"], "yes", "the old callback's trailer")
    end },
  { "prereqfunction", quib.CURLOPT_PREREQFUNCTION,
    make = function(rec) return http_easy(rec, "/bytes/8") end,
    good = function(rec) return function() rec.calls = rec.calls + 1; return quib.CURL_PREREQFUNC_OK end end },
  { "ssh_hostkeyfunction", quib.CURLOPT_SSH_HOSTKEYFUNCTION,
    make = function(rec)
      return http_easy(rec, nil, {
        url = "sftp://127.0.0.1:" .. ssh_port .. check.env("QUIB_SSH_ROOT") .. "/hello.txt",
        username = check.env("QUIB_SSH_USER"),
        ssh_private_keyfile = check.env("QUIB_SSH_KEY"),
        ssh_public_keyfile = check.env("QUIB_SSH_PUBKEY"),
      })
    end,
    good = function(rec) return function() rec.calls = rec.calls + 1; return quib.CURLKHMATCH_OK end end,
    verify = function(rec) check.ok(#table.concat(rec.body) > 0, "the file arrived over SFTP") end },
  { "hstsreadfunction", quib.CURLOPT_HSTSREADFUNCTION,
    make = function(rec) return http_easy(rec, "/bytes/8", { hsts_ctrl = quib.CURLHSTS_ENABLE }) end,
    good = function(rec) return function() rec.calls = rec.calls + 1; return quib.CURLSTS_DONE end end },
  { "hstswritefunction", quib.CURLOPT_HSTSWRITEFUNCTION,
    make = function(rec)
      local e = http_easy(rec, "/bytes/8", { hsts_ctrl = quib.CURLHSTS_ENABLE })
      local given = false
      e:setopt_hstsreadfunction(function()
        if given then return quib.CURLSTS_DONE end
        given = true
        return quib.CURLSTS_OK, "kept.example", 0, "20991231 23:59:59"
      end)
      return e
    end,
    good = function(rec) return function(entry) rec.calls = rec.calls + 1; rec.saved = entry.name end end,
    verify = function(rec) check.eq(rec.saved, "kept.example", "the entry saved at close") end },
}

-- Every easy kind of the catalogue has a row here.
local kinds_seen = {}
for _, kind in ipairs(EASY_KINDS) do kinds_seen[kind[2]] = true end
for _, option in ipairs({ "WRITEFUNCTION", "READFUNCTION", "HEADERFUNCTION", "PROGRESSFUNCTION",
                          "SEEKFUNCTION", "DEBUGFUNCTION", "FNMATCH_FUNCTION", "CHUNK_BGN_FUNCTION",
                          "CHUNK_END_FUNCTION", "RESOLVER_START_FUNCTION", "TRAILERFUNCTION",
                          "PREREQFUNCTION", "SSH_HOSTKEYFUNCTION", "HSTSREADFUNCTION",
                          "HSTSWRITEFUNCTION" }) do
  check.ok(kinds_seen[quib["CURLOPT_" .. option]], "a row for CURLOPT_" .. option)
end

for _, kind in ipairs(EASY_KINDS) do
  local suffix, option = kind[1], kind[2]
  for _, bad in ipairs(BAD) do
    for _, form in ipairs(FORMS) do
      local what = suffix .. ", " .. bad[1] .. ", " .. form[1]
      local rec = { calls = 0 }
      local e = kind.make(rec)
      e["setopt_" .. suffix](e, kind.good(rec))
      local err = check.raises(function() return form[2](e, suffix, option, bad[2]) end, bad[3], what)
      check.eq(message_of(err), bad[3], what .. ": the error")
      local ok, perr = perform(e)
      check.eq(ok, true, what .. ": the transfer after the refusal: " .. message_of(perr))
      e:close()
      check.ok(rec.calls > 0, what .. ": the old callback was called")
      if kind.verify then kind.verify(rec) end
    end
  end
end

-- The multi kinds.  A transfer driven from the script's event loop needs
-- both callbacks: the socket callback names the sockets to watch, the
-- timer callback the time-out.  Each row binds its kind before the
-- refused set; the other kind is bound afterwards as usual.
local function drive(multi, watched, timer)
  local e = quib.Easy({ url = "http://127.0.0.1:" .. http_port .. "/bytes/5000" })
  local size = 0
  e:setopt_writefunction(function(d) size = size + #d end)
  multi:addhandle(e)
  local running = multi:socketaction()
  local rounds = 0
  while running > 0 and rounds < 2000 do
    rounds = rounds + 1
    local wait = timer.ms
    if wait < 0 or wait > 200 then wait = 200 end
    local ready, count = vorlaine.poll(watched, wait)
    if count == 0 then
      running = multi:socketaction()
    else
      for socket, events in pairs(ready) do running = multi:socketaction(socket, events) end
    end
  end
  local kind, result = multi:inforead()
  multi:removehandle(e)
  e:close()
  return running, kind, result, size
end

local MULTI_KINDS = {
  { "timerfunction", quib.CURLMOPT_TIMERFUNCTION },
  { "socketfunction", quib.CURLMOPT_SOCKETFUNCTION },
}

for _, kind in ipairs(MULTI_KINDS) do
  local suffix, option = kind[1], kind[2]
  for _, bad in ipairs(BAD) do
    for _, form in ipairs(FORMS) do
      local what = suffix .. ", " .. bad[1] .. ", " .. form[1]
      local multi = quib.Multi()
      local watched, timer, calls = {}, { ms = -1 }, { timerfunction = 0, socketfunction = 0 }
      local callbacks = {
        timerfunction = function(ms) calls.timerfunction = calls.timerfunction + 1; timer.ms = ms end,
        socketfunction = function(_, socket, what_)
          calls.socketfunction = calls.socketfunction + 1
          watched[socket] = what_ ~= quib.CURL_POLL_REMOVE and what_ or nil
        end,
      }
      multi["setopt_" .. suffix](multi, callbacks[suffix])
      local err = check.raises(function() return form[2](multi, suffix, option, bad[2]) end, bad[3], what)
      check.eq(message_of(err), bad[3], what .. ": the error")
      for other, f in pairs(callbacks) do
        if other ~= suffix then multi["setopt_" .. other](multi, f) end
      end
      local running, msg, result, size = drive(multi, watched, timer)
      check.eq({ running, msg, result, size }, { 0, quib.CURLMSG_DONE, 0, 5000 },
               what .. ": the transfer after the refusal")
      check.ok(calls[suffix] > 0, what .. ": the old callback was called")
      multi:close()
    end
  end
end

-- The same holds after a refused rebinding through perform's loop: the
-- timer callback is what addhandle reaches first.
do
  local multi = quib.Multi()
  local calls = 0
  multi:setopt_timerfunction(function() calls = calls + 1 end)
  check.raises(function() return multi:setopt_timerfunction({}) end, "Method not found in object in argument 2!")
  local e = quib.Easy({ url = "http://127.0.0.1:" .. http_port .. "/bytes/100", writefunction = function() end })
  check.eq(multi:addhandle(e), multi, "addhandle after a refused timer callback")
  local rounds = 0
  while multi:perform() > 0 and rounds < 2000 do
    rounds = rounds + 1
    multi:wait(200)
  end
  local kind, result = multi:inforead()
  check.eq({ kind, result }, { quib.CURLMSG_DONE, 0 }, "the transfer by perform")
  check.ok(calls > 0, "the timer callback was called")
  multi:removehandle(e)
  e:close()
  multi:close()
end

check.done()
