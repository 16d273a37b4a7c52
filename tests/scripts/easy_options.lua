-- Options by method, by number and by table, against the echo server.
local check = require("check")
local quib = require("quib")

local echo = require("transfer").echo

local url = check.http_url("/echo")

-- setopt(n, v) is the named method.
local e = quib.Easy()
e:setopt(quib.CURLOPT_URL, url)
e:setopt(quib.CURLOPT_USERAGENT, "by-number")
check.eq(echo(e).headers["user-agent"], "by-number", "setopt by number")
e:setopt_useragent("by-name")
check.eq(echo(e).headers["user-agent"], "by-name", "setopt by name")
e:setopt({ useragent = "by-table", [quib.CURLOPT_REFERER] = "http://ref/" })
local got = echo(e)
check.eq(got.headers["user-agent"], "by-table", "table with a name")
check.eq(got.headers["referer"], "http://ref/", "table with a number")

-- Argument errors of setopt.
check.raises(function() return e:setopt(quib.CURLOPT_URL) end, "Value expected in argument 2!")
check.raises(function() return e:setopt() end, "Value expected in argument 2!")
check.raises(function() return e:setopt(999999, 1) end, "! (48)")
check.raises(function() return e:unsetopt(999999) end, "! (48)")
check.raises(function() return e:setopt({ no_such_option = 1 }) end, "! (48)")
check.raises(function() return e:setopt_url() end, "string")

-- String lists: refused when empty or 1-based, replaced, unset.
check.raises(function() return e:setopt_httpheader({}) end, "Array expected in argument 2!")
check.raises(function() return e:setopt_httpheader({ [1] = "X-A: 1" }) end, "Array expected in argument 2!")
check.raises(function() return e:setopt_httpheader("X-A: 1") end, "Array expected in argument 2!")
e:setopt_httpheader({ [0] = "X-First: 1" })
e:setopt_httpheader({ [0] = "X-Second: 2", "X-Third: 3", {}, "X-Fourth: 4" })
got = echo(e)
check.eq(got.headers["x-first"], nil, "the first list is replaced")
check.eq(got.headers["x-second"], "2", "list element 0")
check.eq(got.headers["x-third"], "3", "list element 1")
check.eq(got.headers["x-fourth"], "4", "an element without text is skipped")
e:unsetopt_httpheader()
check.eq(echo(e).headers["x-second"], nil, "unsetopt_httpheader")
e:setopt(quib.CURLOPT_HTTPHEADER, { [0] = "X-Number: 5" })
check.eq(echo(e).headers["x-number"], "5", "list by number")
e:unsetopt(quib.CURLOPT_HTTPHEADER)

-- Post data with and without a length.
local data = "0123456789"
for _, case in ipairs({ { 4, "0123" }, { 10, data }, { nil, data }, { 0, "" } }) do
  e:setopt_postfields(data, case[1])
  got = echo(e)
  check.eq(got.method, "POST", "post method")
  check.eq(got.body, case[2], "post body for length " .. tostring(case[1]))
end
check.raises(function() return e:setopt_postfields(data, 11) end, "Data length too big in argument 3!")
check.raises(function() return e:setopt_postfields() end, "string")
e:unsetopt_postfields()
e:setopt_httpget(1)
check.eq(echo(e).method, "GET", "back to GET")

-- Post data survives collection of the script's own string.
e:setopt_postfields(("x"):rep(1000) .. tostring(os.time()))
collectgarbage()
check.eq(#echo(e).body, 1000 + #tostring(os.time()), "kept post data")
e:unsetopt_postfields()
e:setopt_httpget(1)

-- Numbers clamp to 32 bits: 4294967279 reaches libcurl as 2147483647,
-- which maxfilesize takes; a negative size is refused.
e:setopt_maxfilesize(4294967279)
check.eq(echo(e).method, "GET", "clamped maxfilesize")
check.raises(function() return e:setopt_maxfilesize(-17) end, "! (43)")
e:unsetopt_maxfilesize()

-- The number libcurl receives, seen in the Range header it sends for a
-- resumed download: truncation toward zero, 32-bit clamping, 64-bit reads.
do
  local function range_sent(set)
    local h = quib.Easy({ url = url, verbose = 1 })
    local range
    h:setopt_debugfunction(function(kind, text)
      if kind == quib.CURLINFO_HEADER_OUT then range = range or text:match("Range: bytes=([^\r\n]*)") end
    end)
    set(h)
    pcall(echo, h)  -- the echo server ignores ranges: libcurl then fails
    h:close()
    return range
  end
  for _, case in ipairs({
    { function(h) h:setopt_resume_from(10.9) end, "10-" },
    { function(h) h:setopt(quib.CURLOPT_RESUME_FROM, 7.99) end, "7-" },
    { function(h) h:setopt_resume_from(4294967279) end, "2147483647-" },
    { function(h) h:setopt_resume_from_large(2 ^ 40 + 0.5) end, "1099511627776-" },
    { function(h) h:setopt({ resume_from_large = 2 ^ 33 }) end, "8589934592-" },
  }) do
    check.eq(range_sent(case[1]), case[2], "range sent for " .. case[2])
  end
end

-- Unset defaults that are texts.
e:setopt_protocols_str("ftp")
check.raises(function() return echo(e) end, "! (1)")
e:unsetopt_protocols_str()
check.eq(echo(e).method, "GET", "protocols_str back to ALL")
e:setopt_sslcerttype("DER")
e:unsetopt_sslcerttype()
e:unsetopt_socks5_gssapi_service()
e:unsetopt_useragent()
check.eq(echo(e).headers["user-agent"], nil, "unset string hands null")

-- Every unset method hands a value that libcurl takes, by method and by
-- number; only options this libcurl was built without (answers 4 and 48
-- from libcurl itself) may refuse, and proxy_tlsauth_type, which libcurl
-- 7.88 refuses whatever it is given.
do
  local h = quib.Easy()
  local methods = debug.getregistry()["quib.vlx.easy"].__index
  local unset = 0
  for name, method in pairs(methods) do
    local option = name:match("^unsetopt_(.+)$")
    if option then
      unset = unset + 1
      local constant = option == "mail_rcpt_allowfails" and "MAIL_RCPT_ALLLOWFAILS" or option:upper()
      local number = quib["CURLOPT_" .. constant]
      check.ok(number ~= nil, "constant for " .. option)
      for _, call in ipairs({ function() return method(h) end,
                              function() return h:unsetopt(number) end }) do
        local ok, err = pcall(call)
        if not ok and option ~= "proxy_tlsauth_type" then
          local text = tostring(err)
          check.ok(text:find("! (4)", 1, true) or text:find("! (48)", 1, true),
                   "unsetopt_" .. option .. ": " .. text)
        end
      end
    end
  end
  check.eq(unset, 263, "unset methods")
  h:setopt_tlsauth_type("SRP")
  h:unsetopt_tlsauth_type()
  h:close()
end

-- 64-bit and binary kinds.
e:setopt_resume_from_large(0)
e:setopt_max_recv_speed_large(2 ^ 40)
e:unsetopt_max_recv_speed_large()
e:setopt_cainfo_blob("not a certificate")
e:unsetopt_cainfo_blob()
check.raises(function() return e:setopt_cainfo_blob() end, "string")

-- reset forgets everything but stays usable.
e:setopt_useragent("before-reset")
e:reset()
e:setopt_url(url)
check.eq(echo(e).headers["user-agent"], nil, "reset forgets options")
e:close()

-- An options table with an unknown name closes the half-made object.
local mt = debug.getregistry()["quib.vlx.easy"]
local original_close = mt.__index.close
local closed
mt.__index.close = function(obj) closed = obj; return original_close(obj) end
local err = check.raises(function() return quib.Easy({ URL = url }) end, "! (48)")
mt.__index.close = original_close
check.ok(closed ~= nil, "the half-made object was closed")
check.raises(function() return closed:perform() end, "! (43)")
check.eq(err.message, "An unknown option was passed in to libcurl! (48)", "text of code 48")

-- Keys that are neither names nor numbers are skipped.
local ok_easy = quib.Easy({ [{}] = 1, url = url })
check.eq(echo(ok_easy).method, "GET", "table key skipped")
ok_easy:close()
-- HSTS switched off after a cache file was named: the transfer runs (a
-- libcurl 7.88 fault would load the file into a dropped cache), both
-- through the set method and through the unset default, and switching it
-- on again works too.
do
  local cache = os.getenv("QUIB_TEST_TMP") .. "/hsts-cache.txt"
  local off = {
    function(h) h:setopt_hsts_ctrl(0) end,
    function(h) h:unsetopt_hsts_ctrl() end,
    function(h) h:setopt(quib.CURLOPT_HSTS_CTRL, 0) end,
    function(h) h:setopt_hsts_ctrl(0); h:setopt_hsts_ctrl(quib.CURLHSTS_ENABLE) end,
  }
  for i, switch_off in ipairs(off) do
    local h = quib.Easy({ url = url, hsts_ctrl = quib.CURLHSTS_ENABLE, hsts = cache })
    switch_off(h)
    check.eq(echo(h).method, "GET", "HSTS off after a cache file, case " .. i)
    h:close()
  end
end

-- A file option set and then unset (or set to nil) leaves no file behind
-- when the handle closes; kept set, the file is written.
do
  local function exists(path)
    local f = io.open(path, "rb")
    if f then f:close() end
    return f ~= nil
  end
  for _, name in ipairs({ "cookiejar", "altsvc", "hsts" }) do
    for _, how in ipairs({ "kept", "unset", "nil" }) do
      local path = os.getenv("QUIB_TEST_TMP") .. "/" .. name .. "-" .. how
      local h = quib.Easy({ url = url, hsts_ctrl = quib.CURLHSTS_ENABLE })
      h["setopt_" .. name](h, path)
      if how == "unset" then h["unsetopt_" .. name](h) end
      if how == "nil" then h["setopt_" .. name](h, nil) end
      echo(h)
      h:close()
      check.eq(exists(path), how == "kept", name .. " " .. how .. ": file written")
    end
  end
end

check.done()
