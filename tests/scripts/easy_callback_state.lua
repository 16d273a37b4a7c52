-- libcurl reports through the debug callback not only during transfers:
-- setting an option (a cookie added from the cookie list) or sending on a
-- connect-only handle whose peer has gone can do it too.  Those callbacks
-- run on the state that made the call, also when the last transfer ran
-- in a coroutine that is gone by now.
local check = require("check")
local quib = require("quib")

-- A debugging easy object whose messages are collected into seen.text.
local function debugging_easy(options)
  local seen = { text = "" }
  local e = quib.Easy(options)
  e:setopt_verbose(1)
  e:setopt_debugfunction(function(kind, text)
    if kind == quib.CURLINFO_TEXT then seen.text = seen.text .. text end
  end)
  return e, seen
end

-- Runs a transfer inside a coroutine that then finishes and is collected.
local function perform_in_dead_coroutine(e)
  local co = coroutine.create(function() pcall(e.perform, e) end)
  assert(coroutine.resume(co))
  check.eq(coroutine.status(co), "dead", "the coroutine has finished")
  co = nil
  collectgarbage()
  collectgarbage()
end

-- Setting an option: by method, by number and by table, on a handle
-- that has never run and on one whose last transfer ran in a coroutine.
local setters = {
  function(e, line) e:setopt_cookielist(line) end,
  function(e, line) e:setopt(quib.CURLOPT_COOKIELIST, line) end,
  function(e, line) e:setopt({ cookielist = line }) end,
}
for i, set in ipairs(setters) do
  for _, after_coroutine in ipairs({ false, true }) do
    local e, seen = debugging_easy({ url = check.http_url("/bytes/10") })
    if after_coroutine then perform_in_dead_coroutine(e) end
    seen.text = ""
    set(e, "Set-Cookie: flavour" .. i .. "=oat; domain=127.0.0.1; path=/")
    check.contains(seen.text, "flavour" .. i, "cookie message, setter " .. i ..
                   (after_coroutine and " after a coroutine" or ""))
    e:close()
  end
end

-- Sending to a peer that has closed: libcurl reports the failure through
-- the debug callback before send fails.
do
  local e, seen = debugging_easy({ url = "http://127.0.0.1:" .. check.env("QUIB_CLOSE_PORT"),
                                   connect_only = 1 })
  perform_in_dead_coroutine(e)
  seen.text = ""
  local failure
  for _ = 1, 200 do
    local ok, err = pcall(e.send, e, ("x"):rep(1024))
    if not ok then failure = err break end
    os.execute("sleep 0.01")
  end
  check.ok(failure ~= nil, "send to a closed peer fails")
  check.contains(tostring(failure), "(55)", "send failure code")
  check.contains(seen.text, "Send failure", "send failure message")
  e:close()
end

-- A form shared by two easy objects: one sends it from a coroutine, and
-- its progress callback sets an option of the other.  That call must give
-- the form back the state of the transfer that reads it (the coroutine),
-- not the other object's earlier one (the main state, which is not
-- running: reading the form's stream there raised through libcurl).
do
  local size = 300000
  local function counting_reader()
    local state = { left = size }
    function state.read(want)
      if state.left <= 0 then return "" end
      local k = math.min(state.left, want, 1000)
      state.left = state.left - k
      return ("r"):rep(k)
    end
    return state
  end
  local reader = counting_reader()
  local f = quib.Form()
  f:addstream("a", size, reader.read)
  local e1 = quib.Easy{ url = check.http_url("/multipart"), writefunction = function() end,
                        httppost = f }
  local e2 = quib.Easy{ url = check.http_url("/multipart"), httppost = f }
  e2:setopt_verbose(0)  -- the main state is e2's from here on
  local calls = 0
  e1:setopt_noprogress(0)
  e1:setopt_progressfunction(function()
    calls = calls + 1
    e2:setopt_verbose(0)
    return 0
  end)
  local co = coroutine.create(function() return pcall(e1.perform, e1) end)
  local resumed, ok, err = coroutine.resume(co)
  check.ok(resumed, "the coroutine ran to its end")
  check.ok(ok, "the transfer succeeds (" .. tostring(err) .. ")")
  check.ok(calls > 0, "the progress callback ran")
  check.eq(reader.left, 0, "the whole form was read")
  check.eq(e1:getinfo_response_code(), 200, "response")
  e1:close()
  e2:close()
end

check.done()
