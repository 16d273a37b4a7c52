-- servers: httpbin nginx
-- quib.http downloads: 256 MiB to a file at constant memory and byte for
-- byte; resuming after a cut connection; the progress function and bar.
local check = require("check")
local http = require("quib.http")

local base = "http://127.0.0.1:" .. check.env("QUIB_HTTP_PORT")
local cut = "http://127.0.0.1:" .. check.env("QUIB_CUT_PORT")
local tmp = check.env("QUIB_TEST_TMP")

local function status_kib(field)
  local f = assert(io.open("/proc/self/status"))
  local text = f:read("*a")
  f:close()
  return tonumber(text:match(field .. ":%s*(%d+)"))
end

local function sha256_of(path)
  local p = assert(io.popen("sha256sum '" .. path .. "'"))
  local line = p:read("*l")
  p:close()
  return line:match("^(%x+)")
end

local function pattern_sha256(size)
  return assert(http.get(base .. "/sha256/" .. size)).body
end

local function file_size(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local size = f:seek("end")
  f:close()
  return size
end

-- 256 MiB into a file: the process's peak memory grows by a small part
-- of that, and the file matches the one served byte for byte.  The file
-- is random (nginx serves it): the test pattern repeats, and the script
-- engine keeps one copy of equal strings, which would hide a body kept in
-- memory.
do
  local SIZE = 256 * 1024 * 1024
  local source = check.env("QUIB_NGINX_ROOT") .. "/random.bin"
  local status = os.execute(("head -c %d /dev/urandom > '%s'"):format(SIZE, source))
  check.ok(status == 0 or status == true, "made the random file")
  local url = "http://127.0.0.1:" .. check.env("QUIB_NGINX_PORT") .. "/random.bin"
  local path = tmp .. "/big.bin"
  assert(http.get(base .. "/bytes/1000000", {sink = path}))  -- the same path warmed up once
  collectgarbage("collect")
  local peak_before, heap_peak = status_kib("VmHWM"), 0
  local r = assert(http.get(url, {sink = path, progress = function()
    local kib = collectgarbage("count")
    if kib > heap_peak then heap_peak = kib end
  end}))
  local growth = status_kib("VmHWM") - peak_before
  print(("256 MiB in %.2f s; peak memory grew by %d KiB, script heap at most %d KiB"):format(
        r.time.total, growth, heap_peak))
  check.eq({r.status, r.size, r.body}, {200, SIZE, nil})
  check.eq(file_size(path), SIZE)
  check.eq(sha256_of(path), sha256_of(source), "byte-exact")
  -- AddressSanitizer keeps freed blocks in quarantine (256 MiB): there the
  -- process grows whatever the script does, and the script heap tells.
  local maps_file = assert(io.open("/proc/self/maps"))
  local maps = maps_file:read("*a")
  maps_file:close()
  if not maps:find("libasan", 1, true) then
    check.ok(growth < 64 * 1024, "constant memory: peak grew by " .. growth .. " KiB")
  end
  check.ok(heap_peak > 0 and heap_peak < 48 * 1024, "script heap stayed small: " .. heap_peak .. " KiB")
  os.remove(path)
  os.remove(source)
end

-- A connection cut mid-body leaves the first part; resume asks for the
-- rest and the file comes out whole, through a path and an open file.
do
  local SIZE = 3000000
  local want = pattern_sha256(SIZE)
  local path = tmp .. "/resume.bin"
  local r, err = http.get(cut .. "/cut/" .. SIZE, {sink = path})
  check.eq(r, nil)
  check.eq({err.code, err.name, err.retryable}, {18, "CURLE_PARTIAL_FILE", true})
  check.eq(file_size(path), SIZE / 2, "the part that came is kept")
  local again = assert(http.get(cut .. "/cut/" .. SIZE, {sink = path, resume = true}))
  check.eq({again.status, again.size, again.headers["content-range"]},
           {206, SIZE / 2, ("bytes %d-%d/%d"):format(SIZE / 2, SIZE - 1, SIZE)})
  check.eq(file_size(path), SIZE)
  check.eq(sha256_of(path), want, "resumed byte-exact")

  os.remove(path)
  assert(not http.get(cut .. "/cut/" .. SIZE .. "?at=1000", {sink = path}))
  local f = assert(io.open(path, "ab"))
  local through_file = assert(http.get(cut .. "/cut/" .. SIZE, {sink = f, resume = true}))
  f:close()
  check.eq({through_file.status, through_file.size}, {206, SIZE - 1000}, "resume through an open file")
  check.eq(sha256_of(path), want)

  -- Nothing left to fetch: the server says 416 and the file stays as it is.
  local done = assert(http.get(cut .. "/cut/" .. SIZE, {sink = path, resume = true}))
  check.eq({done.status, done.ok, done.size}, {416, false, 0})
  check.eq(sha256_of(path), want)

  -- Without anything on disk, resume is a plain download.
  local fresh = tmp .. "/fresh.bin"
  local whole = assert(http.get(base .. "/bytes/5000", {sink = fresh, resume = true}))
  check.eq({whole.status, file_size(fresh)}, {200, 5000})
end

-- The progress function: counts go up to the total, at most ten calls a
-- second while the transfer runs, and one at its end.
do
  local calls, last_now, last_total, rising = 0, -1, nil, true
  local r = assert(http.get(base .. "/slow/200000?delay=10&chunk=2000", {progress = function(now, total, speed)
    calls = calls + 1
    if now < last_now then rising = false end
    last_now, last_total = now, total
    check.eq(type(speed), "number")
  end}))
  print(("progress function: %d calls in %.2f s"):format(calls, r.time.total))
  check.eq({last_now, last_total}, {200000, 200000}, "the last call has it all")
  check.ok(rising, "counts never go back")
  check.ok(calls >= 3, "called while the transfer ran")
  check.ok(calls <= r.time.total * 10 + 2, calls .. " calls in " .. r.time.total .. " s")
end

-- The bar on stderr, seen from another run of the host whose stderr is a
-- pipe: off unless forced, by progress = "force" or QUIB_HTTP_PROGRESS.
do
  local runner = io.popen("readlink /proc/$PPID/exe")
  local vorlaine = runner:read("*l")
  runner:close()
  local folder = package.path:match("^([^;]+)/%?%.lua")
  local script = tmp .. "/bar.lua"
  local f = assert(io.open(script, "w"))
  f:write([[
local http = require("quib.http")
local progress = arg[1] == "true" and true or arg[1]
assert(http.get("]] .. base .. [[/slow/100000?delay=10&chunk=2500", {progress = progress, sink = function() end}))
]])
  f:close()
  local function run(progress, env)
    local p = assert(io.popen(("/usr/bin/env %s '%s' --plugin '%s/quib.vlx' '%s' %s 2>&1"):format(
      env or "", vorlaine, folder, script, progress)))
    local out = p:read("*a")
    p:close()
    return out
  end
  local drawn = run("force")
  local redraws = select(2, drawn:gsub("\r", ""))
  print(("bar: %d redraws, last: %q"):format(redraws, drawn:match("[^\r]*$")))
  check.contains(drawn, "] 100%  97.7 KiB / 97.7 KiB", "the last state")
  check.eq(drawn:sub(-1), "\n", "finished with a newline")
  check.ok(redraws >= 2 and redraws <= 10 * 1.5 + 2, "at most ten redraws a second: " .. redraws)
  check.eq(run("true"), "", "a pipe is no terminal")
  check.contains(run("true", "QUIB_HTTP_PROGRESS=force"), "100%", "forced through the environment")
  check.eq(run("force", "QUIB_HTTP_PROGRESS=off"), "", "switched off through the environment")
end

check.done()
