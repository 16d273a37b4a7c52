-- servers: nginx
-- tasks.fetch_all: many requests on one multi object, at most `parallel`
-- at a time, results in the order of the requests, failures in their
-- place; with small prepare and finish functions of the test's own.
local check = require("check")
local quib = require("quib")
local tasks = require("quib.http.tasks")
local http = require("quib.http")

local root = check.env("QUIB_NGINX_ROOT")
local nginx = "http://127.0.0.1:" .. check.env("QUIB_NGINX_PORT") .. "/fetch/"
local REFUSED = "http://127.0.0.1:1/refused"  -- nothing listens there

local function content_of(i) return string.rep(string.format("[%03d]", i), 10 + i % 13) end
os.execute("mkdir -p '" .. root .. "/fetch'")
for i = 1, 200 do
  local f = assert(io.open(string.format("%s/fetch/%03d.txt", root, i), "wb"))
  f:write(content_of(i))
  f:close()
end

-- A request is a URL or {url = ...}; the response {status, body, port}.
-- Counts how many transfers are between prepare and finish at once.
local active, peak, prepared, finished = 0, 0, 0, 0
local function reset_counts() active, peak, prepared, finished = 0, 0, 0, 0 end

local function prepare(request)
  local url = type(request) == "table" and request.url or request
  if type(url) ~= "string" then error("prepare: a URL expected, got " .. type(url), 2) end
  local ctx = { chunks = {} }
  ctx.easy = quib.Easy{ url = url, nosignal = 1,
                        writefunction = function(chunk) ctx.chunks[#ctx.chunks + 1] = chunk end }
  prepared = prepared + 1
  active = active + 1
  if active > peak then peak = active end
  return ctx.easy, ctx
end

local function finish(ctx, result)
  active = active - 1
  finished = finished + 1
  local easy = ctx.easy
  local response
  if result == 0 then
    response = { status = easy:getinfo_response_code(), body = table.concat(ctx.chunks),
                 port = easy:getinfo_local_port() }
  end
  easy:close()
  if response then return response end
  return nil, "libcurl code " .. result
end

-- ---- 200 requests, 20 at a time, some of them failing ---------------------------

do
  local requests, expected = {}, {}
  for i = 1, 200 do
    if i % 50 == 7 then
      requests[i], expected[i] = REFUSED, { nil, "libcurl code " .. quib.CURLE_COULDNT_CONNECT }
    elseif i % 50 == 21 then
      requests[i], expected[i] = nginx .. "missing.txt", 404
    elseif i % 2 == 0 then
      requests[i], expected[i] = { url = string.format("%s%03d.txt", nginx, i) }, content_of(i)
    else
      requests[i], expected[i] = string.format("%s%03d.txt", nginx, i), content_of(i)
    end
  end
  local progress = {}
  reset_counts()
  local results = tasks.fetch_all(requests, {
    parallel = 20,
    progress = function(done, total) progress[#progress + 1] = done .. "/" .. total end,
  }, prepare, finish)

  check.eq(#results, 200, "one result per request")
  local wrong, ports = {}, {}
  for i = 1, 200 do
    local r, want = results[i] or {}, expected[i]
    if type(want) == "table" then
      if r[1] ~= nil or r[2] ~= want[2] then wrong[#wrong + 1] = i end
    elseif type(want) == "number" then
      if r[1] == nil or r[1].status ~= want then wrong[#wrong + 1] = i end
    elseif r[1] == nil or r[1].status ~= 200 or r[1].body ~= want then
      wrong[#wrong + 1] = i
    else
      ports[r[1].port] = true
    end
  end
  check.eq(wrong, {}, "each result in its request's place, failures included")
  local port_count = 0
  for _ in pairs(ports) do port_count = port_count + 1 end
  check.ok(port_count <= 20, string.format("connections reused: %d local ports for 188 responses",
                                           port_count))
  check.eq({ peak, prepared, finished, active }, { 20, 200, 200, 0 }, "at most 20 at a time")
  local want_progress = {}
  for i = 1, 200 do want_progress[i] = i .. "/200" end
  check.eq(progress, want_progress, "progress after every result")
end

-- ---- the same through quib.http: its requests, responses and errors ------------

do
  local requests, expected = {}, {}
  for i = 1, 200 do
    if i % 50 == 7 then
      requests[i], expected[i] = REFUSED, "CURLE_COULDNT_CONNECT"
    elseif i % 50 == 21 then
      requests[i], expected[i] = nginx .. "missing.txt", 404
    elseif i % 2 == 0 then
      requests[i], expected[i] = { url = string.format("%s%03d.txt", nginx, i), method = "GET" }, content_of(i)
    else
      requests[i], expected[i] = string.format("%s%03d.txt", nginx, i), content_of(i)
    end
  end
  local session = http.session()
  for _, case in ipairs({
    { "http.fetch_all", function(opts) return http.fetch_all(requests, opts) end },
    { "session:fetch_all", function(opts) return session:fetch_all(requests, opts) end },
  }) do
    local calls = 0
    local results = case[2]({ parallel = 20, progress = function() calls = calls + 1 end })
    local wrong = {}
    for i = 1, 200 do
      local r, want = results[i] or {}, expected[i]
      local response, err = r[1], r[2]
      local good
      if want == "CURLE_COULDNT_CONNECT" then
        good = response == nil and http.is_error(err) and err.name == want
      elseif want == 404 then
        good = response ~= nil and response.status == 404 and not response.ok
      else
        good = response ~= nil and response.status == 200 and response.body == want
      end
      if not good then wrong[#wrong + 1] = i end
    end
    check.eq({ #results, wrong, calls }, { 200, {}, 200 }, case[1] .. ": every result in its place")
  end
  session:close()
  check.raises(function() http.fetch_all({ nginx .. "001.txt", { url = 5 } }) end,
               "fetch_all: request 2: ", "quib.http's argument errors stop the fetch")
end

-- ---- HTTP/2: where the server offers it, the requests share one connection ----

do
  local https = "https://127.0.0.1:" .. check.env("QUIB_NGINX_HTTPS_PORT") .. "/fetch/"
  local ca = check.env("QUIB_TEST_CA")
  local requests = {}
  for i = 1, 100 do requests[i] = string.format("%s%03d.txt", https, i) end
  local ports, versions, wrong = {}, {}, {}
  local function prepare_tls(url)
    local easy, ctx = prepare(url)
    easy:setopt_cainfo(ca)
    return easy, ctx
  end
  local function finish_tls(ctx, result)
    local version = ctx.easy:getinfo_http_version()
    local response, err = finish(ctx, result)
    if response then
      ports[response.port] = true
      versions[version] = (versions[version] or 0) + 1
    end
    return response, err
  end
  local results = tasks.fetch_all(requests, { parallel = 20 }, prepare_tls, finish_tls)
  for i = 1, 100 do
    local response = (results[i] or {})[1]
    if not (response and response.body == content_of(i)) then wrong[#wrong + 1] = i end
  end
  local port_count = 0
  for _ in pairs(ports) do port_count = port_count + 1 end
  check.eq({ wrong, versions, port_count }, { {}, { [quib.CURL_HTTP_VERSION_2_0] = 100 }, 1 },
           "100 requests, 20 at a time, multiplexed on one HTTP/2 connection")

  local results2 = http.fetch_all(requests, { parallel = 20 })
  check.eq(http.is_error(results2[1][2]) and results2[1][2].name, "CURLE_PEER_FAILED_VERIFICATION",
           "quib.http checks the certificate")
  local session = http.session{ cainfo = ca }
  local got = {}
  for i, r in ipairs(session:fetch_all(requests, { parallel = 20 })) do
    got[i] = r[1] and r[1].http_version == "2" and r[1].body == content_of(i) or r[2]
  end
  session:close()
  local all = true
  for i = 1, 100 do all = all and got[i] == true end
  check.ok(all, "session:fetch_all over HTTP/2 too")
end

-- ---- a fetch inside a task shares the loop with the other tasks -------------------

do
  local requests = {}
  for i = 1, 40 do requests[i] = string.format("%s%03d.txt", nginx, i) end
  local done_when_other_ended, results, other_result
  local done_so_far = 0
  tasks.spawn(function()
    results = tasks.fetch_all(requests, {
      parallel = 2, progress = function(done) done_so_far = done end }, prepare, finish)
  end)
  tasks.spawn(function()
    local easy = quib.Easy{ url = nginx .. "100.txt", writefunction = function() end }
    other_result = tasks.transfer(easy)
    easy:close()
    done_when_other_ended = done_so_far
  end)
  check.eq(tasks.run(), 0, "both tasks ended well")
  check.eq(#results, 40, "the fetch inside a task brought everything")
  check.eq({ results[1][1].body, results[40][1].body }, { content_of(1), content_of(40) }, "in order")
  check.eq(other_result, 0, "the other task's transfer")
  check.ok(done_when_other_ended < 40,
           string.format("the other task ended while the fetch ran (%d of 40 done)", done_when_other_ended))
end

-- ---- errors ------------------------------------------------------------------------

local fetch_all = tasks.fetch_all
for _, case in ipairs({
  { "requests not a table", function() fetch_all("http://x/", nil, prepare, finish) end,
    "a list of requests expected" },
  { "options not a table", function() fetch_all({}, 5, prepare, finish) end, "options table expected" },
  { "parallel 0", function() fetch_all({}, { parallel = 0 }, prepare, finish) end,
    "parallel must be a whole number of at least 1, got 0" },
  { "parallel 1.5", function() fetch_all({}, { parallel = 1.5 }, prepare, finish) end,
    "parallel must be a whole number" },
  { "parallel text", function() fetch_all({}, { parallel = "4" }, prepare, finish) end,
    "parallel must be a whole number" },
  { "progress not a function", function() fetch_all({}, { progress = true }, prepare, finish) end,
    "progress must be a function" },
  { "no prepare", function() fetch_all({}, nil, nil, finish) end, "prepare and finish functions expected" },
  { "no finish", function() fetch_all({}, nil, prepare) end, "prepare and finish functions expected" },
}) do
  local err = check.raises(case[2], case[3], case[1])
  check.contains(tostring(err), "http_fetch_all.lua:", case[1] .. ": the caller's line")
end
check.eq(tasks.fetch_all({}, nil, prepare, finish), {}, "no requests, no results")

-- A request that prepare refuses stops the fetch: no request starts after
-- it, the running ones end and are finished, and the error names it.
for _, case in ipairs({
  { "prepare", function(i) return i == 30 and { url = 42 } or string.format("%s%03d.txt", nginx, i) end,
    prepare, finish, nil, "fetch_all: request 30: " },
  { "finish", function(i) return string.format("%s%03d.txt", nginx, i) end,
    prepare, function(ctx, result)
      local response, err = finish(ctx, result)
      if response and response.body == content_of(30) then error("finish refused 30", 0) end
      return response, err
    end, nil, "fetch_all: request 30: finish refused 30" },
  { "progress", function(i) return string.format("%s%03d.txt", nginx, i) end,
    prepare, finish, function(done) if done == 30 then error("enough", 0) end end,
    "fetch_all: progress: enough" },
}) do
  local requests = {}
  for i = 1, 100 do requests[i] = case[2](i) end
  reset_counts()
  local err = check.raises(function()
    tasks.fetch_all(requests, { parallel = 5, progress = case[5] }, case[3], case[4])
  end, case[6], case[1] .. " error raised")
  check.ok(prepared < 100, string.format("%s: %d of 100 started", case[1], prepared))
  check.eq({ active, finished }, { 0, prepared }, case[1] .. ": every started request finished")
  check.contains(tostring(err), "http_fetch_all.lua:", case[1] .. ": raised where fetch_all was called")
end

-- Inside a task the error reaches the task, which can catch it.
do
  local caught
  tasks.spawn(function()
    caught = { tasks.pcall(tasks.fetch_all, { nginx .. "001.txt", 17 }, nil, prepare, finish) }
  end)
  check.eq(tasks.run(), 0, "the task caught the error")
  check.eq(caught[1], false, "fetch_all raised in the task")
  check.contains(caught[2], "fetch_all: request 2: ", "with the request's place")
end

check.done()
