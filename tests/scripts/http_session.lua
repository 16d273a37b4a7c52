-- servers: httpbin
-- quib.http sessions: defaults, base URL, cookies kept and saved, one
-- connection for many requests, pooled easy objects that carry nothing
-- from one request to the next.
local check = require("check")
local http = require("quib.http")

local base = "http://127.0.0.1:" .. check.env("QUIB_HTTP_PORT")
local bin = "http://127.0.0.1:" .. check.env("QUIB_HTTPBIN_PORT")
local tmp = check.env("QUIB_TEST_TMP")

-- Cookies set by one response go with the next requests, on both servers.
do
  local s = http.session()
  assert(s:get(base .. "/cookies/set?flavour=oatmeal&session=abc123"))
  local seen = assert(s:get(base .. "/cookies")):json()
  check.eq(seen.cookies, {flavour = "oatmeal", session = "abc123"})
  -- httpbin redirects to /cookies; cookies belong to the host, whatever
  -- the port, so both servers' cookies go.
  local all = {flavour = "oatmeal", session = "abc123", team = "blue"}
  local hb = assert(s:get(bin .. "/cookies/set?team=blue"))
  check.eq(hb:json().cookies, all)
  check.eq(assert(s:get(bin .. "/cookies")):json().cookies, all, "kept for the next request")
  local plain = assert(http.get(base .. "/cookies")):json()
  check.eq(plain.cookie, "", "a request outside the session has none")
  s:close()

  local off = http.session{cookies = false}
  assert(off:get(base .. "/cookies/set?a=1"))
  check.eq(assert(off:get(base .. "/cookies")):json().cookie, "", "cookies = false")
  off:close()
end

-- A cookie jar file: read at the start, written at close.
do
  local jar = tmp .. "/jar.txt"
  local first = http.session{cookies = jar}
  assert(first:get(base .. "/cookies/set?saved=yes"))
  first:close()
  local f = assert(io.open(jar))
  check.contains(f:read("*a"), "saved\tyes")
  f:close()
  local second = http.session{cookies = jar}
  check.eq(assert(second:get(base .. "/cookies")):json().cookies, {saved = "yes"}, "read from the jar")
  second:close()
end

-- Defaults: base URL, headers (a request's own win, in any case), query,
-- timeout, auth.
do
  local s = http.session{
    base_url = base .. "/api/",
    headers = {["X-Team"] = "core", Accept = "text/plain"},
    query = {key = "k1"},
    timeout = 0.3,
  }
  check.eq(assert(s:get("/echo")):json().path, "/echo", "an absolute path on the base's host")
  local rel = assert(s:get("../echo?x=1")):json()
  check.eq({rel.path, rel.args}, {"/echo", {x = "1", key = "k1"}}, "a relative reference, with the session's query")
  local seen = assert(s:get(base .. "/echo", {headers = {accept = "application/json"}, query = {key = "k2"}})):json()
  check.eq({seen.headers["x-team"], seen.headers["accept"], seen.args.key}, {"core", "application/json", "k2"})
  local _, err = s:get(base .. "/delay/2000")
  check.eq(err and err.code, 28, "the session's timeout")
  check.eq(assert(s:get(base .. "/delay/10", {timeout = 5})).status, 200, "a request's own timeout wins")
  s:close()

  local authed = http.session{auth = {"ann", "pw"}}
  check.eq(assert(authed:get(base .. "/auth/basic?user=ann&pass=pw")).status, 200)
  check.eq(assert(authed:get(base .. "/auth/basic?user=ann&pass=pw", {auth = false})).status, 401, "auth = false")
  authed:close()
end

-- One easy object and one connection for a run of requests.
do
  local s = http.session()
  local connects = {}
  for i = 1, 5 do
    local r = assert(s:get(base .. "/bytes/100"))
    connects[i] = r.time.connect
  end
  check.ok(connects[1] > 0, "the first request connects")
  for i = 2, 5 do check.eq(connects[i], 0, "request " .. i .. " reused the connection") end
  check.eq(s.pool_n, 1, "one pooled easy object")
  s:close()
  check.eq(s.pool_n, 0)
end

-- Nothing carries over from one request to the next on a pooled object:
-- method, body, headers, auth, sink, customrequest, options.
do
  local s = http.session()
  local path = tmp .. "/carry.bin"
  local sequence = {
    {"post", {json = {a = 1}, headers = {["X-Once"] = "1"}, auth = {"u", "p"}}},
    {"get", nil},
    {"head", nil},
    {"post", {body = "plain"}},
    {"put", {body = function() return nil end}},
    {"get", {sink = path}},
    {"delete", nil},
    {"post", {form = {fields = {f = "v"}}}},
    {"get", {follow = false, compressed = false, cookies = {c = "1"}}},
    {"patch", {body = "p"}},
    {"get", nil},
  }
  local seen = {}
  for i, step in ipairs(sequence) do
    local r = assert(s[step[1]](s, base .. "/echo", step[2]))
    check.eq(r.status, 200, "step " .. i)
    if r.body and r.body ~= "" then seen[i] = r:json() end
  end
  check.eq({seen[1].method, seen[1].headers["x-once"] ~= nil, seen[1].headers["authorization"] ~= nil},
           {"POST", true, true})
  check.eq({seen[2].method, seen[2].body_len, seen[2].headers["x-once"], seen[2].headers["authorization"],
            seen[2].headers["content-type"]}, {"GET", 0, nil, nil, nil}, "a GET after a JSON POST")
  check.eq(seen[3], nil, "HEAD has no body")
  check.eq({seen[4].method, seen[4].body}, {"POST", "plain"}, "a POST after a HEAD sends its body")
  check.eq({seen[5].method, seen[5].chunked}, {"PUT", true})
  check.eq(seen[6], nil, "the sink took the body")
  local f = assert(io.open(path, "rb"))
  check.eq(f:read("*a"):match('"method": "(%u+)"'), "GET")
  f:close()
  check.eq({seen[7].method, seen[7].body_len}, {"DELETE", 0})
  check.contains(seen[8].headers["content-type"], "multipart/form-data")
  check.eq({seen[9].method, seen[9].headers["cookie"], seen[9].headers["accept-encoding"]}, {"GET", "c=1", nil})
  check.eq({seen[10].method, seen[10].body}, {"PATCH", "p"})
  check.eq({seen[11].method, seen[11].body_len, seen[11].headers["cookie"], seen[11].headers["transfer-encoding"]},
           {"GET", 0, nil, nil}, "the last GET is as plain as the first")
  check.ok(seen[11].headers["accept-encoding"] ~= nil, "compressed is back on")
  check.eq(s.pool_n, 1, "the same object all along")
  s:close()
end

-- fetch_all through a session: its defaults, base URL and cookies, and
-- the easy objects back in its pool afterwards.
do
  local s = http.session{base_url = base, headers = {["X-Team"] = "core"}}
  assert(s:get("/cookies/set?seen=1"))
  local results = s:fetch_all({"/echo?n=1", {url = "/echo?n=2", method = "POST", body = "b"}, "/cookies"},
                              {parallel = 2})
  check.eq(#results, 3)
  local one, two = results[1][1]:json(), results[2][1]:json()
  check.eq({one.args.n, one.headers["x-team"]}, {"1", "core"})
  check.eq({two.method, two.body, two.headers["x-team"]}, {"POST", "b", "core"})
  check.eq(results[3][1]:json().cookies, {seen = "1"}, "the session's cookies")
  check.ok(s.pool_n >= 1 and s.pool_n <= 2, "the easy objects went back to the pool: " .. s.pool_n)
  s:close()
  check.raises(function() s:fetch_all({"/echo"}) end, "the session is closed")
end

-- Many sessions made and dropped without close: collected with their easy
-- objects (the leak check at the end of the run sees the rest).
do
  for _ = 1, 50 do
    local s = http.session()
    assert(s:get(base .. "/bytes/10"))
  end
  collectgarbage("collect")
  collectgarbage("collect")
end

-- A session still open, with an easy object in its pool and its share,
-- when the engine closes: the host's leak check and the sanitizers see
-- that closing the state lets go of all of it.
KEPT_SESSION = http.session()
assert(KEPT_SESSION:get(base .. "/bytes/10"))
check.ok(KEPT_SESSION.pool_n >= 1, "an easy object waits in the pool")

check.done()
