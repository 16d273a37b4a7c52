-- HSTS callbacks against the HTTPS test server: hstsread fills libcurl's
-- cache entry by entry (and the entries visibly upgrade http:// URLs to
-- https://), hstswrite receives the cache when the handle is closed.
local check = require("check")
local quib = require("quib")

local https_port = check.env("QUIB_HTTPS_PORT")
local ca = check.env("QUIB_TEST_CA")

-- HSTS is kept for host names only, not for addresses: the names used here
-- all resolve to the loopback address.
local names = { "localhost", "quib.test", "www.quib.test" }
local function new_easy(url, extra)
  local resolve = {}
  for i, name in ipairs(names) do resolve[i - 1] = name .. ":" .. https_port .. ":127.0.0.1" end
  local e = quib.Easy({ url = url, cainfo = ca, hsts_ctrl = quib.CURLHSTS_ENABLE, resolve = resolve,
                        writefunction = function() end })
  if extra then extra(e) end
  return e
end

local function perform(e) return pcall(function() return e:perform() end) end
local function message_of(err) return type(err) == "table" and err.message or tostring(err) end

-- An hstsread callback handing out the entries of list ({name, flag,
-- expire} each), one per call, then CURLSTS_DONE.
local function reader(list, calls)
  local i = 0
  return function(...)
    calls.n = (calls.n or 0) + 1
    calls.args = select("#", ...)
    i = i + 1
    local entry = list[i]
    if entry == nil then return quib.CURLSTS_DONE end
    return quib.CURLSTS_OK, entry[1], entry[2], entry[3]
  end
end

-- An http:// URL on the HTTPS port: it works only when HSTS upgrades it.
local function on_tls_port(host, path) return "http://" .. host .. ":" .. https_port .. path end

-- hstsread entries: the name copied as it is (percent signs included, cut
-- to libcurl's buffer), the include-subdomains bit, the expiry text (cut to
-- its 17 characters, or left empty without a text); CURLSTS_DONE ends the
-- list.  hstswrite then gets the entries back when the handle is closed.
do
  local long_name = string.rep("n", 300)
  local entries = {
    { "localhost", 0, "20991231 23:59:59" },
    { "a%s%n%d%%.example", 1, "20300101 00:00:00 and more" },
    { long_name, 1, "20400606 06:06:06" },
    { "nolimit.example", 0, nil },
  }
  local calls, written = {}, {}
  local e = new_easy(on_tls_port("localhost", "/echo"), function(e)
    e:setopt_hstsreadfunction(reader(entries, calls))
    e:setopt_hstswritefunction(function(entry, index)
      written[#written + 1] = { entry = entry, index = index }
    end)
  end)
  local ok, err = perform(e)
  check.eq(ok, true, "the entry for localhost upgrades the URL: " .. message_of(err))
  check.eq(e:getinfo_effective_url(), "https://localhost:" .. https_port .. "/echo", "upgraded to https")
  check.eq(e:getinfo_response_code(), 200, "served over TLS")
  check.eq(calls.n, #entries + 1, "hstsread is called until CURLSTS_DONE")
  check.eq(calls.args, 0, "hstsread gets no arguments")
  check.eq(#written, 0, "hstswrite waits until the cache is discarded")
  e:close()

  check.eq(#written, #entries, "hstswrite once per cache entry at close")
  local by_name = {}
  for i, w in ipairs(written) do
    check.eq(w.index, { index = i - 1, total = #entries }, "index table of entry " .. i)
    by_name[w.entry.name] = w.entry
  end
  check.eq(by_name["localhost"], { name = "localhost", includesubdomains = 0, expire = "20991231 23:59:59" },
    "the localhost entry comes back")
  check.eq(by_name["a%s%n%d%%.example"],
    { name = "a%s%n%d%%.example", includesubdomains = 1, expire = "20300101 00:00:00" },
    "percent signs copied literally, the expiry cut to 17 characters")
  check.eq(by_name[string.rep("n", 255)] and by_name[string.rep("n", 255)].expire, "20400606 06:06:06",
    "a long name is cut to the buffer of libcurl less its zero byte")
  check.eq(by_name["nolimit.example"] and by_name["nolimit.example"].expire, "unlimited",
    "no expiry text: the entry never expires")
end

-- Without an entry the same URL is not upgraded (and plain HTTP to the TLS
-- port fails); an entry that has expired upgrades nothing either.
for _, case in ipairs({ { "no entry", {} }, { "an expired entry", { { "localhost", 0, "20000101 00:00:00" } } } }) do
  local e = new_easy(on_tls_port("localhost", "/echo"), function(e)
    e:setopt_hstsreadfunction(reader(case[2], {}))
  end)
  local ok = perform(e)
  check.eq(ok, false, case[1] .. ": plain HTTP to the TLS port fails")
  check.eq(e:getinfo_effective_url(), on_tls_port("localhost", "/echo"), case[1] .. ": not upgraded")
  e:close()
end

-- The include-subdomains flag is the lowest bit of the third result: an
-- entry for quib.test upgrades www.quib.test only with that bit.  (The
-- test certificate names localhost only, so the host name is not checked.)
for _, case in ipairs({ { 1, true }, { 0, false }, { 2, false }, { 3, true } }) do
  local flag, upgraded = case[1], case[2]
  local e = new_easy(on_tls_port("www.quib.test", "/echo"), function(e)
    e:setopt_ssl_verifyhost(0)
    e:setopt_hstsreadfunction(reader({ { "quib.test", flag, "20991231 23:59:59" } }, {}))
  end)
  local ok, err = perform(e)
  local scheme = upgraded and "https" or "http"
  check.eq(ok, upgraded, "subdomains flag " .. flag .. ": " .. message_of(err))
  check.eq(e:getinfo_effective_url(), scheme .. "://www.quib.test:" .. https_port .. "/echo",
    "subdomains flag " .. flag)
  e:close()
end

-- hstsread's status: CURLSTS_FAIL stops the transfer with error 42, a
-- raised error reaches the script as the same value, and no result is
-- CURLSTS_OK without a host name, which libcurl refuses with error 43.
local marker = { "raised from hstsread" }
local read_cases = {
  { "CURLSTS_FAIL", function() return quib.CURLSTS_FAIL end, "! (42)" },
  { "a raised error", function() error(marker) end, marker },
  { "nothing", function() end, "! (43)" },
}
for _, case in ipairs(read_cases) do
  local e = new_easy(check.https_url("/echo"), function(e) e:setopt_hstsreadfunction(case[2]) end)
  local ok, err = perform(e)
  check.eq(ok, false, "hstsread " .. case[1] .. " fails perform")
  if case[3] == marker then
    check.ok(rawequal(err, marker), "hstsread " .. case[1] .. ": the raised value itself")
  else
    check.contains(message_of(err), case[3], "hstsread " .. case[1])
  end
  e:close()
end

-- A transfer to /hsts puts the server's Strict-Transport-Security header
-- (max-age one year, includeSubDomains) into the cache; hstswrite gets it
-- at close, with its expiry a year after the response.  The object form
-- calls the methods hstsread and hstswrite with the object last.
do
  local store = { written = {}, reads = 0 }
  function store.hstsread(self)
    self.reads = self.reads + 1
    return quib.CURLSTS_DONE
  end
  function store.hstswrite(entry, index, self)
    self.written[#self.written + 1] = { entry = entry, index = index, self = self }
  end
  local e = new_easy("https://localhost:" .. https_port .. "/hsts", function(e)
    e:setopt_hstsreadfunction(store)
    e:setopt_hstswritefunction(store)
  end)
  local before = os.time()
  local ok, err = perform(e)
  local after = os.time()
  check.eq(ok, true, "transfer to /hsts: " .. message_of(err))
  check.eq(store.reads, 1, "the hstsread method")
  e:close()
  check.eq(#store.written, 1, "one entry learnt from the header")
  local w = store.written[1]
  check.ok(w and rawequal(w.self, store), "hstswrite method: the object last")
  check.eq(w.entry.name, "localhost", "the host of the transfer")
  check.eq(w.entry.includesubdomains, 1, "includeSubDomains of the header")
  check.eq(w.index, { index = 0, total = 1 }, "index and total")
  local expected = {}
  for t = before - 1, after + 1 do expected[os.date("!%Y%m%d %H:%M:%S", t + 31536000)] = true end
  check.ok(expected[w.entry.expire], "expiry one year on: " .. tostring(w.entry.expire))
end

-- hstswrite returning CURLSTS_DONE ends the saving after that entry.
do
  local written = 0
  local e = new_easy("https://localhost:" .. https_port .. "/hsts", function(e)
    e:setopt_hstsreadfunction(reader({ { "first.example", 0, "20991231 23:59:59" } }, {}))
    e:setopt_hstswritefunction(function() written = written + 1 return quib.CURLSTS_DONE end)
  end)
  check.eq(select(2, perform(e)), e, "transfer to /hsts with an entry read")
  e:close()
  check.eq(written, 1, "CURLSTS_DONE stops after the first of two entries")
end

-- close hands the cache to hstswrite; collection runs no script code, so
-- a handle left to the collector (or to the engine's end) writes nothing.
do
  local function cached_handle(written)
    local e = new_easy(on_tls_port("localhost", "/echo"), function(e)
      e:setopt_hstsreadfunction(reader({ { "localhost", 0, "20991231 23:59:59" } }, {}))
      e:setopt_hstswritefunction(function(entry) written[#written + 1] = entry.name end)
    end)
    check.ok(perform(e), "a transfer loads the cache")
    return e
  end
  local closed, collected = {}, {}
  cached_handle(closed):close()
  check.eq(closed, { "localhost" }, "close writes the cache through the callback")
  cached_handle(collected)
  collectgarbage()
  collectgarbage()
  check.eq(collected, {}, "collection calls no callback")
end

check.done()
