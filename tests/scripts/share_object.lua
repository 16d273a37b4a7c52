-- The share object: cookies, name lookups and connections shared between
-- easy objects, its options and errors, and a share closed while in use
-- (what every object type shares is in object_types.lua).
local check = require("check")
local json = require("json")
local quib = require("quib")
local transfer = require("transfer")

local port = check.env("QUIB_HTTP_PORT")

-- The cookie header the server saw for a request.
local function cookies_sent(share)
  local e = quib.Easy{ url = check.http_url("/cookies"), cookiefile = "" }
  if share then e:setopt_share(share) end
  local seen = json.decode(transfer.fetch(e)).cookie
  e:close()
  return seen
end

local function set_cookie(share, value)
  local e = quib.Easy{ url = check.http_url("/cookies/set?flavour=" .. value), cookiefile = "",
                       share = share }
  transfer.fetch(e)
  e:close()
end

-- Three ways to say "share cookies".
do
  local makers = {
    { function() return quib.Share():setopt(1, quib.CURL_LOCK_DATA_COOKIE) end, "setopt(1, 2)" },
    { function() return quib.Share():setopt_share(2) end, "setopt_share(2)" },
    { function() return quib.Share():setopt{ share = 2 } end, "setopt{share = 2}" },
    { function() return quib.Share{ share = 2 } end, "quib.Share{share = 2}" },
  }
  for i, maker in ipairs(makers) do
    local share = maker[1]()
    set_cookie(share, "oat" .. i)
    check.eq(cookies_sent(share), "flavour=oat" .. i, maker[2] .. ": cookie sent through the share")
    check.eq(cookies_sent(nil), "", maker[2] .. ": not without it")
    share:close()
  end
  local unshared = quib.Share{ share = 2 }
  check.eq(unshared:setopt_unshare(2), unshared, "setopt_unshare returns the object")
  set_cookie(unshared, "rye")
  check.eq(cookies_sent(unshared), "", "after unshare no cookie travels")
  unshared:close()
end

-- Name lookups: an entry that one easy object's resolve option made is
-- found by another through the share, and by no one else.
do
  local share = quib.Share{ share = quib.CURL_LOCK_DATA_DNS }
  local url = "http://quib-shared.invalid:" .. port .. "/bytes/4"
  local first = quib.Easy{ url = url, resolve = { [0] = "quib-shared.invalid:" .. port .. ":127.0.0.1" },
                           share = share }
  check.eq(#transfer.fetch(first), 4, "the resolve entry works for its own easy object")
  local second = quib.Easy{ url = url, share = share }
  check.eq(#transfer.fetch(second), 4, "and through the share for another")
  local stranger = quib.Easy{ url = url }
  check.raises(function() transfer.fetch(stranger) end, "(6)", "without the share the name is unknown")
  first:close()
  second:close()
  stranger:close()
  share:close()
end

-- Connections: the second transfer through the share opens none.
do
  local share = quib.Share():setopt_share(quib.CURL_LOCK_DATA_CONNECT)
  local a = quib.Easy{ url = check.http_url("/bytes/8"), share = share }
  local b = quib.Easy{ url = check.http_url("/bytes/8"), share = share }
  transfer.fetch(a)
  check.eq(a:getinfo_num_connects(), 1, "the first transfer connects")
  transfer.fetch(b)
  check.eq(b:getinfo_num_connects(), 0, "the second reuses the shared connection")
  local c = quib.Easy{ url = check.http_url("/bytes/8") }
  transfer.fetch(c)
  check.eq(c:getinfo_num_connects(), 1, "an easy object outside the share connects")
  a:close()
  b:close()
  c:close()
  share:close()
end

-- TLS sessions: the second handshake through the share resumes the first's.
do
  local share = quib.Share{ share = quib.CURL_LOCK_DATA_SSL_SESSION }
  local function handshake()
    local text = {}
    local e = quib.Easy{ url = check.https_url("/bytes/4"), cainfo = check.env("QUIB_TEST_CA"),
                         share = share, verbose = 1,
                         debugfunction = function(kind, data)
                           if kind == quib.CURLINFO_TEXT then text[#text + 1] = data end
                         end }
    transfer.fetch(e)
    e:close()
    return table.concat(text)
  end
  handshake()
  check.contains(handshake(), "SSL re-using session ID", "the session is resumed through the share")
  share:close()
end

-- Options libcurl refuses; a share in use refuses changes with code 2.
do
  local share = quib.Share()
  local cases = {
    { function() share:setopt(3, 2) end, "(1)", "option 3 is no share option" },
    { function() share:setopt{ lock = 2 } end, "(1)", "a key without a method" },
    { function() share:setopt_share(1) end, "(1)", "the truth value 1 reaches libcurl as 1" },
    { function() share:setopt_share("x") end, nil, "data must be a number" },
    { function() share:setopt(1) end, "Value expected in argument 2!", "setopt without a value" },
  }
  for _, case in ipairs(cases) do check.raises(case[1], case[2], case[3]) end

  local e = quib.Easy{ url = check.http_url("/bytes/8"), share = share }
  check.raises(function() share:setopt_share(2) end, "(2)", "while an easy object uses it")
  local during
  e:setopt_writefunction(function() during = { pcall(share.setopt_unshare, share, 2) } end)
  e:perform()
  check.ok(during and not during[1], "during a transfer that uses it")
  check.contains(tostring(during[2]), "(2)", "with code 2")
  e:unsetopt_share()
  check.eq(share:setopt_share(2), share, "free again once the easy object lets go")
  e:close()
  share:close()
end

-- A share closed while easy objects use it stays with libcurl until the
-- last of them lets go; to the script it is closed at once.
do
  local share = quib.Share{ share = 2 }
  local a = quib.Easy{ url = check.http_url("/cookies/set?flavour=spelt"), cookiefile = "", share = share }
  local b = quib.Easy{ url = check.http_url("/cookies"), cookiefile = "", share = share }
  share:close()
  check.raises(function() share:setopt_share(3) end, "(3)", "closed to the script")
  transfer.fetch(a)
  check.eq(json.decode(transfer.fetch(b)).cookie, "flavour=spelt", "the easy objects still share")
  a:close()
  b:reset()
  b:close()
end

-- Sharing the HSTS cache is refused: libcurl frees a shared one when an
-- easy handle using it turns HSTS off, and crashes when the share frees
-- it again.
do
  local CURL_LOCK_DATA_HSTS = 7
  local share = quib.Share()
  check.raises(function() share:setopt_share(CURL_LOCK_DATA_HSTS) end, "(1)", "HSTS sharing refused")
  check.raises(function() share:setopt(1, CURL_LOCK_DATA_HSTS) end, "(1)", "also by number")
  local e = quib.Easy()
  e:setopt_share(share)
  e:setopt_hsts_ctrl(0)
  e:close()
  share:close()
  check.eq(tostring(share):match("^quib Share"), "quib Share", "the share closed cleanly")
end

-- Connections shared a second time: libcurl would make a second
-- connection cache and lose the first (with its handle), so sharing them
-- again is a no-op, and sharing them after unsharing is refused.
do
  local CONNECT = quib.CURL_LOCK_DATA_CONNECT
  for _, case in ipairs({
    { "twice", function(s) return s:setopt_share(CONNECT):setopt_share(CONNECT) end, true },
    { "by setopt twice", function(s) return s:setopt(1, CONNECT):setopt{ share = CONNECT } end, true },
    { "after unsharing", function(s) return s:setopt_share(CONNECT):setopt_unshare(CONNECT):setopt_share(CONNECT) end, false },
  }) do
    local share = quib.Share()
    local ok, err = pcall(case[2], share)
    if case[3] then
      check.eq(ok and err, share, "connections shared " .. case[1])
      local e1 = quib.Easy{ url = check.http_url("/bytes/16"), share = share }
      local e2 = quib.Easy{ url = check.http_url("/bytes/16"), share = share }
      transfer.fetch(e1)
      transfer.fetch(e2)
      check.eq(e2:getinfo_num_connects(), 0, case[1] .. ": the second transfer reuses the connection")
      e1:close()
      e2:close()
    else
      check.ok(not ok and tostring(err):find("(1)", 1, true), "connections shared " .. case[1] .. " refused")
    end
    share:close()
  end
end

-- A setopt_share that fails on an engine allocation leaves the easy
-- object without the share, in libcurl too: its transfer sends none of
-- the share's cookies, and the share's handle is freed at its close (a
-- handle libcurl still counted as a user would keep it alive).  Each
-- allocation of the call fails in turn.
do
  local faults = vorlaine_faults
  local failed = 0
  for n = 1, 200 do
    local share = quib.Share{ share = quib.CURL_LOCK_DATA_COOKIE }
    set_cookie(share, "barley")
    local e = quib.Easy{ url = check.http_url("/cookies"), cookiefile = "" }
    faults.engine(n)
    local ok = pcall(e.setopt_share, e, share)
    local fired = faults.fired()
    faults.clear()
    local seen = json.decode(transfer.fetch(e)).cookie
    check.eq(seen, ok and "flavour=barley" or "", "allocation " .. n .. ": cookies as the call's outcome says")
    if not ok then failed = failed + 1 end
    share:close()
    e:close()
    if not fired then break end
  end
  check.ok(failed > 0, "some allocation of setopt_share failed")
  collectgarbage()
end

-- The same while a transfer runs in a multi object, replacing a share:
-- a failed call leaves libcurl with the old share (the next transfer
-- sends its cookie), a call that succeeds hands over the new one, and
-- neither share's handle is lost (the old one is only let go of when
-- the transfer ends).
do
  local faults = vorlaine_faults
  local failed = 0
  local m = quib.Multi()
  for n = 1, 200 do
    local old = quib.Share{ share = quib.CURL_LOCK_DATA_COOKIE }
    local new = quib.Share{ share = quib.CURL_LOCK_DATA_COOKIE }
    set_cookie(old, "oats")
    set_cookie(new, "rye")
    local e = quib.Easy{ url = check.http_url("/slow/2000?delay=50"), cookiefile = "",
                         writefunction = function() end }
    e:setopt_share(old)
    m:addhandle(e)
    m:perform()
    faults.engine(n)
    local ok = pcall(e.setopt_share, e, new)
    local fired = faults.fired()
    faults.clear()
    m:removehandle(e)
    e:setopt_url(check.http_url("/cookies"))
    e:unsetopt_writefunction()
    local seen = json.decode(transfer.fetch(e)).cookie
    check.eq(seen, ok and "flavour=rye" or "flavour=oats",
             "allocation " .. n .. " during a transfer: the share as the call's outcome says")
    if not ok then failed = failed + 1 end
    new:close()
    old:close()
    e:close()
    if not fired then break end
  end
  m:close()
  check.ok(failed > 0, "some allocation of setopt_share during a transfer failed")
  collectgarbage()
end

-- A share given to an easy object while its transfer runs in a multi
-- object is still in use by it after the transfer: closing the share
-- then keeps its handle for the easy object, which frees it at its close
-- (released at the transfer's end, the handle would be freed while
-- libcurl still counts the easy handle as a user, and never be freed).
do
  local share = quib.Share{ share = quib.CURL_LOCK_DATA_COOKIE }
  set_cookie(share, "millet")
  local body = {}
  local e = quib.Easy{ url = check.http_url("/cookies"), cookiefile = "",
                       writefunction = function(chunk) body[#body + 1] = chunk end }
  local m = quib.Multi()
  m:addhandle(e)
  m:perform()
  e:setopt_share(share)
  for _ = 1, 200 do
    local running = m:perform()
    if running == 0 then break end
    m:wait(20)
  end
  m:removehandle(e)
  check.ok(#table.concat(body) > 0, "the transfer in the multi object ended")
  share:close()
  body = {}
  e:setopt_url(check.http_url("/cookies"))
  e:perform()
  check.eq(json.decode(table.concat(body)).cookie, "flavour=millet", "the easy object still uses the closed share")
  e:close()
  m:close()
end

check.done()
