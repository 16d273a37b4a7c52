-- servers: httpbin nginx
-- quib.http requests against the project's server and against httpbin:
-- query and headers, JSON both ways, every kind of body, forms, redirects,
-- basic auth, gzip, the response's fields and headers, sinks.
local check = require("check")
local http = require("quib.http")

local base = "http://127.0.0.1:" .. check.env("QUIB_HTTP_PORT")
local bin = "http://127.0.0.1:" .. check.env("QUIB_HTTPBIN_PORT")
local tmp = check.env("QUIB_TEST_TMP")

local function write_file(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local function read_file(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local data = f:read("*a")
  f:close()
  return data
end

-- GET with a query and headers, seen by both servers.
do
  local r = assert(http.get(base .. "/echo", {
    query = {q = "café au lait", list = {"a", "b"}, n = 3, off = false},
    headers = {["X-Trace"] = "42", Accept = "application/json"},
  }))
  check.eq(r.status, 200)
  check.eq(r.ok, true)
  local seen = r:json()
  check.eq(seen.method, "GET")
  check.eq(seen.query, "list=a&list=b&n=3&q=caf%C3%A9%20au%20lait", "sorted, encoded, repeated, false left out")
  check.eq(seen.headers["x-trace"], "42")
  check.eq(seen.headers["accept"], "application/json")
  check.contains(seen.headers["user-agent"], "quib.http/")

  local got = assert(http.get(bin .. "/get?keep=1", {query = {x = "1 2"}, headers = {"X-Listed: yes"}})):json()
  check.eq(got.args, {keep = "1", x = "1 2"}, "a query added to one the URL has")
  check.eq(got.headers["X-Listed"], "yes", "headers as a list of lines")
end

-- POST JSON and read JSON back; the other methods and their bodies.
do
  local doc = {name = "quib", tags = {"curl", "lua"}, count = 3}
  local seen = assert(http.post(base .. "/echo", {json = doc})):json()
  check.eq(seen.method, "POST")
  check.eq(seen.headers["content-type"], "application/json")
  check.eq(seen.headers["expect"], nil, "no 100-continue wait")
  check.eq(http.json_codec(), "lua-cjson")

  local echoed = assert(http.post(bin .. "/post", {json = doc})):json()
  check.eq(echoed.json, doc, "httpbin parsed the JSON we sent")

  for _, case in ipairs({
    {"put", "PUT", "/put"}, {"patch", "PATCH", "/patch"}, {"delete", "DELETE", "/delete"},
  }) do
    local r = assert(http[case[1]](bin .. case[3], {body = "x=1&y=%C3%A9"}))
    check.eq(r.status, 200, case[2])
    check.eq(r:json().form, {x = "1", y = "é"}, case[2] .. ": a string body goes as a form, as libcurl sends it")
  end
  local r = assert(http.request{method = "PUT", url = base .. "/echo"})
  local put = r:json()
  check.eq({put.method, put.body_len, put.headers["content-length"]}, {"PUT", 0, "0"}, "PUT without a body")
  local del = assert(http.delete(base .. "/echo")):json()
  check.eq({del.method, del.headers["content-length"]}, {"DELETE", nil}, "DELETE without a body sends none")
  local head = assert(http.head(base .. "/bytes/5000"))
  check.eq({head.status, head.body, head.headers["content-length"]}, {200, "", "5000"}, "HEAD")
  local custom = assert(http.request{method = "PROPFIND", url = base .. "/echo", body = "<a/>"}):json()
  check.eq({custom.method, custom.body}, {"PROPFIND", "<a/>"}, "any method token")
end

-- Bodies: a string (binary safe), a file ({file = path}) and an open file
-- (streamed with their length), a reader function (chunked).
do
  local bytes = {}
  for i = 0, 255 do bytes[#bytes + 1] = string.char(i) end
  local binary = table.concat(bytes):rep(40)
  local path = tmp .. "/body.bin"
  write_file(path, binary)

  local function upload(body)
    return assert(http.post(base .. "/upload", {body = body})):json()
  end
  local want = assert(http.post(base .. "/upload", {body = binary})):json()
  check.eq(want.body_len, #binary)
  local from_path = upload({file = path})
  check.eq({from_path.sha256, from_path.chunked, from_path.method}, {want.sha256, false, "POST"}, "a file path")
  local f = assert(io.open(path, "rb"))
  f:seek("set", 256)
  local from_file = upload(f)
  f:close()
  check.eq(from_file.body_len, #binary - 256, "an open file from where it stands")
  local pieces, calls = {binary:sub(1, 3000), binary:sub(3001)}, 0
  local from_reader = upload(function()
    calls = calls + 1
    return table.remove(pieces, 1)
  end)
  check.eq({from_reader.sha256, from_reader.chunked}, {want.sha256, true}, "a reader function")
  check.ok(calls >= 3, "the reader was asked until it had nothing more")
  local put = assert(http.put(base .. "/upload", {body = {file = path}})):json()
  check.eq({put.method, put.sha256}, {"PUT", want.sha256}, "PUT from a file")
end

-- A form: a text field and a file, parsed by the multipart peer.
do
  local path = tmp .. "/report.csv"
  write_file(path, "day,visits\nmonday,120\n")
  local r = assert(http.post(base .. "/multipart", {form = {
    fields = {title = "weekly report", count = 7},
    files = {report = path, raw = {path, "renamed.csv", "text/csv"}},
  }}))
  local parts = r:json().parts
  check.eq(#parts, 4, r.body)
  local by_name = {}
  for _, p in ipairs(parts) do by_name[p.name] = p end
  check.eq(by_name.title.body, "weekly report")
  check.eq(by_name.count.body, "7")
  check.eq({by_name.report.filename, by_name.report.body}, {"report.csv", "day,visits\nmonday,120\n"})
  check.eq({by_name.raw.filename, by_name.raw.type}, {"renamed.csv", "text/csv"})
end

-- Redirects: followed by default, the final URL and count; not followed;
-- too many; headers only from the final response.
do
  local r = assert(http.get(base .. "/redirect/3"))
  check.eq({r.status, r.redirects, r.url, r.body}, {200, 3, base .. "/redirect/0", "done"})
  check.eq(r.headers["location"], nil, "the redirects' headers are gone")
  local stay = assert(http.get(base .. "/redirect/2", {follow = false}))
  check.eq({stay.status, stay.redirects, stay.headers.Location}, {302, 0, "/redirect/1"})
  local limited, err = http.get(base .. "/redirect/5", {follow = 2})
  check.eq(limited, nil)
  check.eq({err.code, err.name}, {47, "CURLE_TOO_MANY_REDIRECTS"})
  local hb = assert(http.get(bin .. "/redirect/2"))
  check.eq({hb.status, hb.redirects, hb.url}, {200, 2, bin .. "/get"})
end

-- Basic auth, on both servers.
do
  local r = assert(http.get(base .. "/auth/basic?user=ann&pass=s3cret", {auth = {"ann", "s3cret"}}))
  check.eq({r.status, r:json().user}, {200, "ann"})
  local wrong = assert(http.get(base .. "/auth/basic?user=ann&pass=s3cret", {auth = {user = "ann", password = "x"}}))
  check.eq(wrong.status, 401)
  check.eq(wrong.ok, false)
  local hb = assert(http.get(bin .. "/basic-auth/bob/pw", {auth = {user = "bob", password = "pw", kind = "basic"}}))
  check.eq(hb:json(), {authenticated = true, user = "bob"})
  local digest = assert(http.get(bin .. "/digest-auth/auth/dan/pw", {auth = {"dan", "pw", "digest"}}))
  check.eq(digest.status, 200, "digest")
end

-- gzip: asked for and decoded; size is what the body holds.
do
  local r = assert(http.get(base .. "/gzip"))
  check.eq({r.headers["content-encoding"], r.body}, {"gzip", ("hello gzip\n"):rep(100)})
  check.eq(r.size, #r.body)
  local hb = assert(http.get(bin .. "/gzip")):json()
  check.eq(hb.gzipped, true)
  local raw = assert(http.get(base .. "/gzip", {compressed = false}))
  check.eq(raw.body:sub(1, 2), "\31\139", "compressed = false keeps the bytes as sent")
end

-- The response: fields, times, and the headers' shape.
do
  local r = assert(http.get(base .. "/headers?X-Twice=one&X-Twice=two&Set-Cookie=a%3D1&Set-Cookie=b%3D2"))
  check.eq(r.headers["x-twice"], "one, two", "repeated fields joined")
  check.eq(r.headers["X-TWICE"], "one, two", "any case")
  local listed = {}
  for _, field in ipairs(r.headers) do
    if field[1]:lower() == "set-cookie" then listed[#listed + 1] = field[2] end
  end
  check.eq(listed, {"a=1", "b=2"}, "each field in order in the list")
  check.eq(r.headers[1][1], "Server", "names as sent")
  check.eq(r.http_version, "1.1")
  check.eq(r.reason, "OK")
  check.eq(r.method, "GET")
  for _, key in ipairs({"total", "connect", "tls", "first_byte"}) do
    check.eq(type(r.time[key]), "number", "time." .. key)
  end
  check.ok(r.time.total >= r.time.first_byte and r.time.first_byte >= r.time.connect)
  for _, field in ipairs(http.response_fields) do
    if field ~= "body" then check.ne(r[field], nil, "response." .. field) end
  end
  local plain = assert(http.get(base .. "/bytes/1000"))
  check.eq({#plain.body, plain.size, plain.headers["content-type"]}, {1000, 1000, "application/octet-stream"})
end

-- Sinks: a function, an open file, a path; an HTTP error leaves the sink
-- alone and keeps its text in body.
do
  local blocks, total = 0, 0
  local r = assert(http.get(base .. "/bytes/300000", {sink = function(block)
    blocks, total = blocks + 1, total + #block
  end}))
  check.eq({r.body, r.size, total}, {nil, 300000, 300000})
  check.ok(blocks >= 2)
  local path = tmp .. "/sink.bin"
  local f = assert(io.open(path, "wb"))
  f:write("head:")
  assert(http.get(base .. "/bytes/1000", {sink = f}))
  f:close()
  local expected = assert(http.get(base .. "/bytes/1000")).body
  check.eq(read_file(path), "head:" .. expected, "an open file gets the body where it stands")
  local r2 = assert(http.get(base .. "/bytes/2000", {sink = path}))
  check.eq({r2.body, r2.size, #read_file(path)}, {nil, 2000, 2000})
  local empty = tmp .. "/empty.bin"
  assert(http.get(base .. "/bytes/0", {sink = empty}))
  check.eq(read_file(empty), "", "an empty body makes an empty file")
  local missing = tmp .. "/not-made.bin"
  local failed = assert(http.get(base .. "/status/404", {sink = missing}))
  check.eq({failed.status, failed.body, read_file(missing)}, {404, "status 404\n", nil})
  local stopped, err = http.get(base .. "/bytes/1000", {sink = function() return false end})
  check.eq({stopped, err.code, err.name}, {nil, 23, "CURLE_WRITE_ERROR"})
  check.contains(tostring(err), "the sink function returned false")
end

-- Request cookies and the cookie engine of one request.
do
  local seen = assert(http.get(base .. "/cookies", {cookies = {b = "2", a = "1"}})):json()
  check.eq(seen.cookie, "a=1; b=2")
  local followed = assert(http.get(bin .. "/cookies/set?flavour=oat", {cookies = true})):json()
  check.eq(followed.cookies, {flavour = "oat"}, "the engine carried the cookie over the redirect")
end

-- http.fetch_all reuses its easy objects from one request to the next: a
-- request keeps nothing of the one before (cookies its engine took,
-- headers, the method).
do
  local results = http.fetch_all({
    {url = bin .. "/cookies/set?flavour=oat", cookies = true, headers = {["X-Before"] = "1"}},
    {url = bin .. "/cookies", cookies = true},
    bin .. "/headers",
    {url = bin .. "/anything", method = "PATCH", body = "x"},
    bin .. "/anything",
  }, {parallel = 1})
  for i, result in ipairs(results) do check.ok(result[1], "request " .. i .. ": " .. tostring(result[2])) end
  check.eq(results[1][1]:json().cookies, {flavour = "oat"}, "the first request's engine has its cookie")
  check.eq(results[2][1]:json().cookies, {}, "a later request's engine starts empty")
  check.eq(results[3][1]:json().headers["X-Before"], nil, "no header of an earlier request")
  check.eq(results[4][1]:json().method, "PATCH")
  check.eq(results[5][1]:json().method, "GET", "the method goes back to GET")
end

-- TLS with the test CA, and without verification.
do
  local url = check.https_url("/echo")
  local r = assert(http.get(url, {cainfo = check.env("QUIB_TEST_CA")}))
  check.eq(r.status, 200)
  check.ok(r.time.tls > 0, "a TLS handshake took time")
  check.eq(assert(http.get(url, {verify = check.env("QUIB_TEST_CA")})).status, 200, "verify = a CA file")
  check.eq(assert(http.get(url, {verify = false})).status, 200)
  local signed = assert(http.get(url, {cainfo = check.env("QUIB_TEST_CA"), cert = {
    check.env("QUIB_TEST_CLIENT_CERT"), check.env("QUIB_TEST_CLIENT_KEY")}})):json()
  check.ok(type(signed.client_cert) == "string", "the client certificate was sent")
end

-- HTTP/2 where the server offers it, HTTP/1.1 when asked for.
do
  local url = "https://127.0.0.1:" .. check.env("QUIB_NGINX_HTTPS_PORT") .. "/index.html"
  local ca = check.env("QUIB_TEST_CA")
  local h2 = assert(http.get(url, {cainfo = ca, http_version = "2"}))
  check.eq({h2.status, h2.http_version, h2.reason}, {200, "2", ""}, "HTTP/2 has no reason phrase")
  check.ok(h2.headers["content-type"] ~= nil, "HTTP/2 header fields")
  local h1 = assert(http.get(url, {cainfo = ca, http_version = "1.1"}))
  check.eq({h1.status, h1.http_version}, {200, "1.1"})
end

-- Through a proxy: the project's server answers a request for any host
-- as its own path, so it stands in for one.
do
  local seen = assert(http.get("http://proxied.invalid/echo?via=proxy", {proxy = base})):json()
  check.eq({seen.path, seen.headers["host"], seen.args.via}, {"/echo", "proxied.invalid", "proxy"})
  local _, err = http.get("http://proxied.invalid/", {proxy = "http://127.0.0.1:1"})
  check.eq(err.code, 7, "a proxy that refuses")
end

-- Timeouts take fractions of a second.
do
  local r, err = http.get(base .. "/delay/2000", {timeout = 0.25})
  check.eq(r, nil)
  check.eq(err.code, 28)
  local ok = assert(http.get(base .. "/delay/50", {timeout = 1.5, connect_timeout = 0.5}))
  check.eq(ok.status, 200)
end

check.done()
