-- Script-level fuzzer: seeded random sequences of method calls over every
-- object type, with odd arguments, random collections and callbacks that
-- raise, yield or close their own handle.  A run passes when the host
-- survives it: no crash, no sanitizer report, every call a result or a
-- clean error, and no host block left once everything is collected.
-- Now and then an allocation failure of the engine or of the host is
-- armed to strike somewhere in the steps that follow.
--
-- QUIB_FUZZ_SEED (default 1) and QUIB_FUZZ_STEPS (default 3000) choose
-- the run.  Transfers only ever go to the loopback test server: the
-- options that name where to connect are left out of the random calls,
-- and a transfer step sets them to the server first.
--
-- Multi objects get easy objects attached and are driven both ways, by
-- perform and wait and by socketaction with vorlaine.poll, in loops of a
-- few short rounds; their timer and socket callbacks misbehave like the
-- easy ones.  Share objects share random kinds of data and are given to
-- easy objects that then transfer cookies.  Forms and MIME bodies get
-- parts of every kind and are posted to the multipart endpoint.
--
-- To cover a new object type, add one row to TYPES: its name, how to make
-- one, the methods never to call at random (beyond the shared ones) and,
-- if it has any, the steps of its own that random calls would rarely hit.
local check = require("check")
local quib = require("quib")
local faults = vorlaine_faults

local seed = tonumber(os.getenv("QUIB_FUZZ_SEED") or "") or 1
-- QUIB_FUZZ_TRACE=1 writes each step to stderr, to find what a failing
-- seed did last.
local trace = os.getenv("QUIB_FUZZ_TRACE") and function(...)
  io.stderr:write(table.concat({ ... }, " "), "\n")
end or function() end
local steps = tonumber(os.getenv("QUIB_FUZZ_STEPS") or "") or 3000
math.randomseed(seed)
local url = check.http_url("/bytes/2000")

-- Options and methods that could send traffic off the machine, block, or
-- touch files outside the scratch directory.
local NEVER = {}
for name in ([[url curlu proxy pre_proxy noproxy connect_to resolve interface doh_url
  dns_servers dns_interface dns_local_ip4 dns_local_ip6 ftpport socks5_gssapi_service
  cookiejar cookiefile altsvc hsts netrc_file stderr writeheader readdata unix_socket_path
  abstract_unix_socket ssh_knownhosts ssh_private_keyfile ssh_public_keyfile sslcert sslkey
  cainfo capath crlfile issuercert random_file egdsocket proxy_cainfo proxy_capath
  proxy_sslcert proxy_sslkey proxy_crlfile proxy_issuercert haproxy_client_ip
  connect_only perform recv send upkeep]]):gmatch("%S+") do
  NEVER[name] = true
  NEVER["setopt_" .. name] = true
end

local some_mime_maker, some_mime

local TYPES = {
  { name = "easy", make = function() return quib.Easy() end },
  { name = "url", make = function() return quib.URL("http://127.0.0.1/x?y=1#z") end },
  -- wait sleeps as long as it is told: only the multi's own steps call it.
  { name = "multi", make = function() return quib.Multi() end, never = { wait = true } },
  { name = "share", make = function() return quib.Share() end },
  { name = "form", make = function() return quib.Form() end },
  -- A MIME object belongs to the easy object that made it, a part to its
  -- MIME object: both are made from one the fuzzer already has, if any.
  { name = "mime", make = function() return some_mime_maker():mime() end },
  { name = "part", make = function() return some_mime():addpart() end },
}

local EASY = TYPES[1]

-- QUIB_FUZZ_TYPES=easy,multi keeps only the named rows, to tell which
-- type a finding needs; "all" (the default) keeps every row.
local ALL_TYPES = TYPES
local wanted = os.getenv("QUIB_FUZZ_TYPES") or "all"
if wanted ~= "all" then
  local kept = {}
  for _, t in ipairs(TYPES) do
    if ("," .. wanted .. ","):find("," .. t.name .. ",", 1, true) then kept[#kept + 1] = t end
  end
  TYPES = kept
end

-- Library commands called with random arguments; an object one of them
-- makes joins the others.
local COMMANDS = {
  function(a) return quib.Easy(a) end,
  function(a, b) return quib.URL(a, b) end,
  function(a) return quib.Version(a) end,
  function(a) return quib.VersionInfo(a) end,
  function(a) return quib.Multi(a) end,
  function(a) return quib.Share(a) end,
  function(a) return quib.Form(a) end,
}

local live = {}   -- objects made so far (some closed)

local function methods_of(object, never)
  local names = {}
  local mt = getmetatable(object)
  local index = mt and (type(mt.__index) == "table" and mt.__index or mt)
  for name, value in pairs(index or {}) do
    if type(name) == "string" and type(value) == "function" and not name:find("^__")
       and not NEVER[name] and not (never and never[name]) then
      names[#names + 1] = name
    end
  end
  table.sort(names)
  return names
end

local function pick(list) return list[math.random(#list)] end

local callbacks
local function any_object()
  if #live == 0 then return nil end
  return pick(live).object
end

local function random_value(depth)
  local kinds = {
    function() return nil end,
    function() return math.random(2) == 1 end,
    function() return pick({ 0, 1, -1, 2 ^ 31, -2 ^ 31 - 1, 2 ^ 53, -2 ^ 63, 2 ^ 64, 1 / 0,
                             -1 / 0, 0 / 0, 0.5, -7.25, 1e300 }) end,
    function() return pick({ "", "x", "a\0b", "\0", ("z"):rep(5000), "http://127.0.0.1:1/",
                             "-1", "ALL", "text/plain" }) end,
    function()
      if (depth or 0) > 1 then return {} end
      return { [0] = random_value((depth or 0) + 1), random_value((depth or 0) + 1) }
    end,
    function() return pick(callbacks) end,
    any_object,
  }
  return pick(kinds)()
end

-- Callbacks that return odd values, raise, yield, close their own handle
-- or collect garbage in the middle of a transfer.
callbacks = {
  function() return nil end,
  function() return 0 end,
  function() error("raised from a callback") end,
  function() error({ "a table error" }) end,
  function() coroutine.yield(1) end,
  function() collectgarbage("collect") end,
  -- No random pick inside a callback: how often callbacks run depends on
  -- timing, and the random sequence must not, so that a seed replays.
  function() local row = live[#live]; if row and row.object.close then pcall(row.object.close, row.object) end end,
  function(...) return select("#", ...) end,
}

local function call_random_method(row)
  local object = row.object
  local names = row.methods
  local name = pick(names)
  local args = {}
  for i = 1, math.random(0, 3) do args[i] = random_value() end
  trace("call", tostring(object), name, tostring(args[1]), tostring(args[2]), tostring(args[3]))
  pcall(object[name], object, unpack(args, 1, 3))
end

-- Callbacks bound to the handle they run on: they close, reset or
-- re-perform it, or drop its options, from inside its own transfer.
local function own_handle_callback(e)
  return pick({
    function() e:close() end,
    function() e:reset() end,
    function() e:perform() end,
    function() e:unsetopt_writefunction() end,
    function() e:setopt_url(url) end,
  })
end

local transfers, completed = 0, 0
local multi_messages, shared_transfers = 0, 0
-- Sets an easy object up for a loopback transfer, with one callback that
-- misbehaves; false when it refuses (closed, say).
local function prepare(e, target)
  if not pcall(e.setopt_url, e, target or url) then return false end
  pcall(e.setopt_timeout_ms, e, 3000)
  pcall(e.setopt_writefunction, e, function() end)
  local callback = math.random(2) == 1 and pick(callbacks) or own_handle_callback(e)
  pcall(e["setopt_" .. pick({ "writefunction", "headerfunction", "progressfunction",
                                "debugfunction", "xferinfofunction" })], e, callback)
  pcall(e.setopt_noprogress, e, 0)
  return true
end

local function transfer(row)
  local e = row.object
  if prepare(e) then
    local ok
    trace("easy perform")
    if math.random(2) == 1 then
      ok = pcall(e.perform, e)
    else
      local co = coroutine.create(function() return e:perform() end)
      ok = select(2, coroutine.resume(co)) == e
    end
    transfers = transfers + 1
    if ok then completed = completed + 1 end
  end
end

local function live_of(name)
  local rows = {}
  for _, row in ipairs(live) do
    if row.type.name == name then rows[#rows + 1] = row end
  end
  return rows
end

local function add_live(t, object)
  live[#live + 1] = { type = t, object = object, methods = methods_of(object, t.never) }
end

-- An easy object from those made so far or a new one.
local function some_easy()
  local rows = live_of("easy")
  if #rows > 0 and math.random(3) > 1 then return pick(rows).object end
  local e = quib.Easy()
  add_live(EASY, e)
  return e
end

-- Callbacks of a multi object (or of its transfers) that call the multi
-- object itself, or one of its easy objects, from inside its own calls.
local function own_multi_callback(m, e)
  return pick({
    function() m:close() end,
    function() m:perform() end,
    function() m:socketaction() end,
    function() m:removehandle(e) end,
    function() m:addhandle(quib.Easy()) end,
    function() m:inforead() end,
    function() m:wait(0) end,
    function() m:setopt_socketfunction(nil) end,
    function() e:close() end,
    function() e:reset() end,
  })
end

local function take_messages(m)
  for _ = 1, 50 do
    local ok, kind, result, _, e = pcall(m.inforead, m)
    if not ok or kind == 0 then return end
    transfers, multi_messages = transfers + 1, multi_messages + 1
    if result == 0 then completed = completed + 1 end
    if e ~= nil and math.random(2) == 1 then pcall(m.removehandle, m, e) end
  end
end

-- A few rounds of perform and short waits.
local function drive_by_perform(m)
  for _ = 1, 20 do
    local ok, running = pcall(m.perform, m)
    if not ok or running == 0 then break end
    pcall(m.wait, m, math.random(0, 5))
  end
end

-- A few rounds of the script's own event loop; the socket and timer
-- callbacks record what libcurl asks for (one of them sometimes replaced
-- by a misbehaving callback).
local function drive_by_sockets(m)
  local watched, wait_ms = {}, -1
  local socket_cb = function(_, socket, what)
    watched[socket] = what ~= quib.CURL_POLL_REMOVE and what or nil
  end
  local timer_cb = function(ms) wait_ms = ms end
  local odd = math.random(4)
  local misbehaving = math.random(2) == 1 and pick(callbacks) or own_multi_callback(m, some_easy())
  pcall(m.setopt_socketfunction, m, odd == 1 and misbehaving or socket_cb)
  pcall(m.setopt_timerfunction, m, odd == 2 and misbehaving or timer_cb)
  local ok, running = pcall(m.socketaction, m)
  for _ = 1, 20 do
    if not ok or running == 0 then break end
    local ready, count = vorlaine.poll(watched, (wait_ms < 0 or wait_ms > 5) and 5 or wait_ms)
    if count == 0 then
      ok, running = pcall(m.socketaction, m)
    else
      for socket, events in pairs(ready) do
        ok, running = pcall(m.socketaction, m, socket, math.random(4) == 1 and 0 or events)
      end
    end
  end
end

local function drive_multi(row)
  local m = row.object
  for _ = 1, math.random(0, 3) do
    local e = some_easy()
    if prepare(e) then
      if math.random(4) == 1 then
        pcall(e["setopt_" .. pick({ "writefunction", "headerfunction", "progressfunction" })], e,
              own_multi_callback(m, e))
      end
      trace("addhandle", tostring(m), tostring(e))
      pcall(m.addhandle, m, e)
    end
  end
  if math.random(2) == 1 then
    trace("multi perform", tostring(m))
    drive_by_perform(m)
  else
    trace("multi sockets", tostring(m))
    drive_by_sockets(m)
  end
  take_messages(m)
end

-- A share object given to easy objects that set and send cookies through
-- it, alone or on a multi object.
-- TLS sessions are left out: libcurl 7.88 loses an easy handle's own
-- session cache when it gets a share of them after its first transfer (a
-- leak of libcurl's, which the sanitizer build reports at every such run).
local LOCK_DATA = { 0, 1, quib.CURL_LOCK_DATA_COOKIE, quib.CURL_LOCK_DATA_DNS,
                    quib.CURL_LOCK_DATA_CONNECT, 6, 7, -1 }
local function use_share(row)
  local share = row.object
  for _ = 1, math.random(0, 3) do
    local method = math.random(4) == 1 and "setopt_unshare" or "setopt_share"
    pcall(share[method], share, pick(LOCK_DATA))
  end
  local e = some_easy()
  trace("share with easy", tostring(share), tostring(e))
  if math.random(8) > 1 then pcall(e.setopt_share, e, share) else pcall(e.unsetopt_share, e) end
  pcall(e.setopt_cookiefile, e, "")
  if not prepare(e, check.http_url(pick({ "/cookies/set?fuzz=" .. math.random(9), "/cookies" }))) then
    return
  end
  shared_transfers = shared_transfers + 1
  local multis = live_of("multi")
  if #multis > 0 and math.random(2) == 1 then
    local m = pick(multis).object
    pcall(m.addhandle, m, e)
    -- Sharing more while the share is in use is refused by libcurl.
    pcall(share.setopt_share, share, pick(LOCK_DATA))
    drive_by_perform(m)
    take_messages(m)
  else
    transfers = transfers + 1
    if pcall(e.perform, e) then completed = completed + 1 end
  end
end

-- Forms and MIME bodies: parts of every kind with valid values (random
-- calls seldom make one), readers that misbehave now and then, posted to
-- the test server's multipart endpoint by an easy object.
local ROWS = {}
for _, t in ipairs(ALL_TYPES) do ROWS[t.name] = t end
local multipart_url = check.http_url("/multipart")
local part_file = check.env("QUIB_TEST_TMP") .. "/fuzz-part.txt"
do
  local f = assert(io.open(part_file, "wb"))
  f:write(("part file line\n"):rep(40))
  f:close()
end

-- A script array as the plugin reads it: elements from index 0 on.
local function list(...)
  local out = {}
  for i = 1, select("#", ...) do out[i - 1] = select(i, ...) end
  return out
end

local function part_name() return pick({ "a", "b", "", "name with space", "x\0y" }) end
local function part_text() return pick({ "text", "", "a\0b\r\n--", ("y"):rep(70000) }) end
local function part_headers() return pick({ list("X-One: 1"), list("X-A: a", "X-B: b"), list() }) end

-- A reader of n bytes in pieces, or (one time in four) a misbehaving one.
local function reader(n)
  if math.random(4) == 1 then return pick(callbacks) end
  local left = n
  return function(wanted)
    if left <= 0 then return "" end
    local k = math.min(left, tonumber(wanted) or 1, 1000)
    left = left - k
    return ("r"):rep(k)
  end
end

local function post(e, setter, body)
  if not prepare(e, multipart_url) then return end
  trace("post", setter, tostring(e), tostring(body))
  if not pcall(e[setter], e, body) then return end
  transfers = transfers + 1
  local ok
  if math.random(3) == 1 then
    local co = coroutine.create(function() return e:perform() end)
    ok = select(2, coroutine.resume(co)) == e
  else
    ok = pcall(e.perform, e)
  end
  if ok then completed = completed + 1 end
end

local FORM_PARTS = {
  function(f) return f:addcontent(part_name(), part_text(), pick({ nil, "text/x-fuzz" }), part_headers()) end,
  function(f) return f:addbuffer(part_name(), pick({ "shown.bin", "" }), part_text()) end,
  function(f) return f:addfile(part_name(), part_file, pick({ nil, "text/plain" })) end,
  function(f)
    local n = math.random(0, 3000)
    return f:addstream(part_name(), n, reader(n))
  end,
  function(f) return f:addfiles(part_name(), list(list(part_file, "text/x-two", "two.txt"), part_file)) end,
}

local function use_form(row)
  local f = row.object
  for _ = 1, math.random(0, 4) do pcall(pick(FORM_PARTS), f) end
  trace("form", tostring(f))
  if math.random(4) == 1 then
    pcall(f.get, f, pick({ nil, pick(callbacks), function() end }))
  else
    post(some_easy(), "setopt_httppost", f)
  end
end

local function add_live_row(name, object)
  add_live(ROWS[name], object)
  return object
end

function some_mime_maker() return some_easy() end

function some_mime()
  local rows = live_of("mime")
  if #rows > 0 and math.random(3) > 1 then return pick(rows).object end
  return add_live_row("mime", some_easy():mime())
end

-- One valid setting for a part.
local PART_SETTINGS = {
  function(p) return p:data(part_text()) end,
  function(p) return p:data(part_text(), pick({ "text/x-fuzz", nil }), part_name()) end,
  function(p)
    local n = math.random(0, 3000)
    return p:data(reader(n), pick({ n, nil }))
  end,
  function(p) return p:filedata(part_file) end,
  function(p) return p:headers(part_headers()) end,
  function(p) return p:name(part_name()) end,
  function(p) return p:filename(pick({ "f.txt", "" })) end,
  function(p) return p:type(pick({ "text/plain", "multipart/mixed", "" })) end,
  function(p) return p:encoder(pick({ "base64", "quoted-printable", "8bit", "binary", "7bit" })) end,
  -- A nested body: a MIME object of the fuzzer's, maybe the part's own.
  function(p) return p:subparts(some_mime()) end,
}

local function use_part(row)
  local p = row.object
  for _ = 1, math.random(1, 4) do pcall(pick(PART_SETTINGS), p) end
end

local function use_mime(row)
  local m = row.object
  for _ = 1, math.random(0, 4) do
    local ok, p
    if math.random(3) == 1 then
      ok, p = pcall(m.addpart, m, pick({
        { name = part_name(), data = part_text(), type = "text/x-setup", headers = part_headers() },
        { filedata = part_file, filename = "set.txt", encoder = "base64" },
        list("X-Array: 1"),
      }))
    else
      ok, p = pcall(m.addpart, m)
    end
    if ok and p then
      add_live_row("part", p)
      use_part({ object = p })
    end
  end
  local ok, e = pcall(m.easy, m)
  if not ok or e == nil or math.random(4) == 1 then e = some_easy() end
  post(e, "setopt_mimepost", m)
end

-- The steps of each type's own, beyond random calls.
local OWN_STEPS = { easy = transfer, multi = drive_multi, share = use_share,
                    form = use_form, mime = use_mime, part = use_part }

local made = 0
local blocks = faults.host_blocks()
local armed = 0
-- One step; it runs protected, since an armed allocation failure may
-- strike the fuzzer's own code as well.
local function step()
  local r = math.random(100)
  if r == 100 then
    -- Some allocation of the next few hundred fails, wherever it falls.
    faults[pick({ "engine", "host" })](math.random(1, 300))
    armed = armed + 1
    return
  end
  if r <= 8 or #live == 0 then
    local t = pick(TYPES)
    local ok, object = pcall(t.make)
    if ok then
      add_live(t, object)
      made = made + 1
    end
  elseif r <= 12 then
    local i = math.random(#live)
    trace("close", tostring(live[i].object))
    pcall(live[i].object.close or live[i].object.free, live[i].object)
    if math.random(2) == 1 then table.remove(live, i) end
  elseif r <= 13 then
    collectgarbage(pick({ "collect", "step" }))
  elseif r <= 15 then
    local ok, made_object = pcall(pick(COMMANDS), random_value(), random_value())
    if ok and type(made_object) == "userdata" then
      for _, t in ipairs(TYPES) do
        if t.meta == getmetatable(made_object) then
          add_live(t, made_object)
          made = made + 1
        end
      end
    end
  elseif r <= 20 then
    local row = pick(live)
    if OWN_STEPS[row.type.name] then OWN_STEPS[row.type.name](row) end
  else
    call_random_method(pick(live))
  end
  if #live > 40 then table.remove(live, 1) end
end

for _, t in ipairs(TYPES) do
  local object = t.make()
  t.meta = getmetatable(object)
  ;(object.close or object.free)(object)
end
for _ = 1, steps do pcall(step) end
faults.clear()
live = {}
collectgarbage("collect")
collectgarbage("collect")
check.ok(made > 0, "objects were made")
check.ok(completed > 0, "some transfers completed")
check.eq(faults.host_blocks(), blocks, "host blocks after collection")
for _, t in ipairs(TYPES) do
  if t.name == "multi" then check.ok(multi_messages > 0, "multi transfers finished") end
end
print(string.format("fuzz: seed %d, %d steps, %d objects made, %d transfers, %d completed " ..
                    "(%d through multi objects, %d with a share), %d allocation failures armed",
                    seed, steps, made, transfers, completed, multi_messages, shared_transfers, armed))
check.done()
