-- quib.http errors: a failed transfer is a value with libcurl's code and
-- name, the plugin's text, its category and whether a retry may help;
-- wrong arguments raise at once; nothing is left open either way.
local check = require("check")
local http = require("quib.http")
local quib = require("quib")

local base = "http://127.0.0.1:" .. check.env("QUIB_HTTP_PORT")
local tls_url = check.https_url("/echo")
local tmp = check.env("QUIB_TEST_TMP")

-- The error text the plugin itself raises for a plain easy transfer.
local function raw_text(options)
  options.writefunction = function(d) return #d end
  local easy = quib.Easy(options)
  local ok, err = pcall(easy.perform, easy)
  easy:close()
  check.eq(ok, false, "the raw transfer fails too")
  return tostring(err)
end

-- Each class of failure, with its code and name.
local cases = {
  {"DNS", "http://no-such-host.invalid/", {}, 6, "CURLE_COULDNT_RESOLVE_HOST", false},
  {"refused", "http://127.0.0.1:1/", {}, 7, "CURLE_COULDNT_CONNECT", true},
  {"time-out", base .. "/delay/3000", {timeout = 0.2}, 28, "CURLE_OPERATION_TIMEDOUT", true},
  {"TLS", tls_url, {}, 60, "CURLE_PEER_FAILED_VERIFICATION", false},
  {"cut mid-body", base .. "/close-mid/200000", {}, 18, "CURLE_PARTIAL_FILE", true},
}
for _, case in ipairs(cases) do
  local what, url, opts, code, name, retryable = case[1], case[2], case[3], case[4], case[5], case[6]
  local r, err = http.get(url, opts)
  check.eq(r, nil, what)
  check.eq(http.is_error(err), true, what)
  check.eq({err.code, err.name, err.category, err.retryable}, {code, name, "easy", retryable}, what)
  check.eq(err.code, quib[name], what .. ": the name is the quib constant's")
  local raw = raw_text({url = url, timeout_ms = opts.timeout and 200 or nil})
  check.eq(err.message, raw, what .. ": the plugin's own text")
  check.eq({err.method, err.url}, {"GET", url}, what)
  check.eq(tostring(err), raw .. " (GET " .. url .. ")", what .. ": tostring")
  check.eq("failed: " .. err, "failed: " .. tostring(err), what .. ": concatenation, error on the right")
  check.eq(err .. "!", tostring(err) .. "!", what .. ": concatenation, error on the left")
end

-- A TLS peer that is trusted through the test CA works; the same URL with
-- the CA file through QUIB_TEST_CA is the only difference.
check.eq(assert(http.get(tls_url, {cainfo = check.env("QUIB_TEST_CA")})).status, 200)

-- HTTP statuses are responses; raise_for_status makes 4xx and 5xx errors.
do
  local r = assert(http.get(base .. "/status/404"))
  check.eq({r.status, r.ok}, {404, false})
  local err = check.raises(function() r:raise_for_status() end)
  check.eq(http.is_error(err), true)
  check.eq({err.code, err.name, err.category, err.retryable}, {404, "HTTP_404", "http", false})
  check.eq(err.message, "HTTP status 404 Not Found")
  check.eq(err.response, r)
  check.contains(tostring(err), "HTTP status 404 Not Found (GET " .. base .. "/status/404)")
  local busy = assert(http.get(base .. "/status/503"))
  local e503 = check.raises(function() busy:raise_for_status() end)
  check.eq({e503.code, e503.retryable}, {503, true})
  local fine = assert(http.get(base .. "/status/204"))
  check.eq(fine:raise_for_status(), fine, "a success returns the response")
  check.eq(assert(http.get(base .. "/status/302", {follow = false})):raise_for_status().status, 302)
end

-- Inside the scheduler a transfer hands back only its code: the error
-- then reads the same as the plugin's (its text comes from libcurl's
-- descriptions, written at build time).
do
  for _, case in ipairs(cases) do
    local easy, ctx = http._prepare{url = case[2], timeout = case[3].timeout}
    local ok, raised = pcall(easy.perform, easy)
    check.eq(ok, false)
    local code = tonumber(tostring(raised):match("%((%d+)%)$"))
    local r, err = http._finish(ctx, code)
    check.eq(r, nil)
    check.eq({err.code, err.name, err.message}, {case[4], case[5], tostring(raised)}, case[1] .. " by code")
  end
  local easy, ctx = http._prepare(base .. "/bytes/10")
  easy:perform()
  local r = assert(http._finish(ctx, 0))
  check.eq({r.status, #r.body}, {200, 10}, "_prepare and _finish of a plain URL")
end

-- Failures of the script's own parts: a body file that is not there, a
-- sink or reader that raises, a sink path that cannot be written.
do
  local r, err = http.post(base .. "/upload", {body = {file = tmp .. "/missing.bin"}})
  check.eq({r, err.code, err.name, err.category}, {nil, 26, "CURLE_READ_ERROR", "easy"})
  check.contains(tostring(err.cause), "missing.bin")
  local _, e2 = http.get(base .. "/bytes/1000", {sink = function() error("disk full") end})
  check.eq({e2.code, e2.name}, {23, "CURLE_WRITE_ERROR"})
  check.contains(tostring(e2), "disk full")
  local _, e3 = http.post(base .. "/upload", {body = function() error("no more input") end})
  check.eq(e3.code, quib.CURLE_ABORTED_BY_CALLBACK)
  check.contains(tostring(e3), "no more input")
  local _, e4 = http.get(base .. "/bytes/10", {sink = tmp .. "/no/such/dir/file"})
  check.eq(e4.code, 23)
  check.contains(tostring(e4.cause), "No such file or directory")
  local _, e5 = http.post(base .. "/multipart", {form = {files = {f = tmp .. "/missing.csv"}}})
  check.eq({e5.code, e5.name}, {26, "CURLE_READ_ERROR"})
  local _, e6 = http.request{url = base .. "/upload", method = "POST", body = function() return 5 end}
  check.eq(e6.code, quib.CURLE_ABORTED_BY_CALLBACK, "a reader returning a number")
end

-- A URL that does not parse against a session's base: the URL category.
do
  local s = http.session{base_url = "http://exa mple.org/"}
  local r, err = s:get("relative/path")
  check.eq(r, nil)
  check.eq(err.category, "url")
  local raised = select(2, pcall(require("quib").URL, "http://exa mple.org/"))
  check.eq({err.code, err.message}, {tonumber(tostring(raised):match("%((%d+)%)$")), tostring(raised)})
  check.eq(err.name, nil, "the plugin names no URL code above 17")
  s:close()
  local port = http.session{base_url = "http://example.org:99999/"}
  local _, e2 = port:get("x")
  check.eq({e2.category, e2.code, e2.name, e2.message}, {"url", 4, "CURLUE_BAD_PORT_NUMBER", "BAD_PORT_NUMBER! (4)"})
  port:close()
end

-- Wrong arguments raise at once, at the caller's line.
local raising = {
  {"unknown option", function() http.get(base, {bogus = 1}) end, "unknown option 'bogus'"},
  {"url missing", function() http.get() end, "url must be a non-empty string"},
  {"url in shortcut options", function() http.get(base, {url = base}) end, "take no url or method"},
  {"method", function() http.request{url = base, method = "BAD METHOD"} end, "method must be a token"},
  {"two bodies", function() http.post(base, {body = "a", json = {}}) end, "at most one of body, json and form"},
  {"body type", function() http.post(base, {body = 5}) end, "body must be"},
  {"sink type", function() http.get(base, {sink = 5}) end, "sink must be"},
  {"resume without file", function() http.get(base, {resume = true}) end, "resume needs a sink"},
  {"timeout", function() http.get(base, {timeout = "soon"}) end, "timeout must be a number"},
  {"follow", function() http.get(base, {follow = "yes"}) end, "follow must be"},
  {"auth kind", function() http.get(base, {auth = {"u", "p", "magic"}}) end, "auth kind"},
  {"http_version", function() http.get(base, {http_version = "9"}) end, "http_version must be"},
  {"header value", function() http.get(base, {headers = {X = "a\r\nB: c"}}) end, "line break"},
  {"header line", function() http.get(base, {headers = {"no colon"}}) end, "Name: value"},
  {"query value", function() http.get(base, {query = {a = {}, b = print}}) end, "query maps names"},
  {"form file", function() http.post(base, {form = {files = {f = 3}}}) end, "form files"},
  {"progress", function() http.get(base, {progress = 1}) end, "progress must be"},
  {"session option", function() http.session{sink = "x"} end, "unknown session option 'sink'"},
  {"request kind", function() http.request(42) end, "a request is a URL or a table"},
  {"json value", function() http.post(base, {json = {f = print}}) end, "json: "},
  {"json kind", function() http.post(base, {json = "text"}) end, "json must be a table"},
}
for _, case in ipairs(raising) do
  local err = check.raises(case[2], case[3], case[1])
  check.eq(type(err), "string", case[1])
  check.ok(err:match("^[^:]*http_errors%.lua:%d+: quib%.http: "), case[1] .. ": raised at the caller's line: " .. err)
end
-- A closed session refuses further requests.
local closed = http.session()
closed:close()
closed:close()
check.raises(function() closed:get(base) end, "the session is closed")

-- A failing setter (HTTP/3 is not built into this libcurl) raises, and the
-- session's pooled object is closed rather than reused half set up.
if quib.VersionInfo("features").http3 ~= 1 then
  local s = http.session()
  check.raises(function() s:get(base .. "/bytes/1", {http_version = "3"}) end)
  check.eq(s.pool_n, 0, "the half-set object was not pooled")
  check.eq(assert(s:get(base .. "/bytes/3")).size, 3, "the session still works")
  s:close()
end

check.done()
