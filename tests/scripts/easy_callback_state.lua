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

check.done()
