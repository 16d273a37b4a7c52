-- servers: nginx
-- Ten thousand tasks at once, each fetching a file with one transfer that
-- reads as a blocking call; every body must arrive whole.  The scheduler
-- raises the open-file limit itself for the sockets.  The script
-- engine's memory per task must stay flat: the same at 10,000 tasks as at
-- 1,000.
local check = require("check")
local quib = require("quib")
local tasks = require("quib.http.tasks")

local COUNT = tonumber(os.getenv("QUIB_TASKS_CONCURRENT") or "10000")
local FILES, SIZE = 100, 700
local root = check.env("QUIB_NGINX_ROOT")
local base = "http://127.0.0.1:" .. check.env("QUIB_NGINX_PORT") .. "/tasks10k/"

local function content_of(f)
  return string.sub(string.rep(string.format("{%03d}", f), SIZE), 1, SIZE)
end
os.execute("mkdir -p '" .. root .. "/tasks10k'")
for f = 1, FILES do
  local out = assert(io.open(string.format("%s/tasks10k/%03d.txt", root, f), "wb"))
  out:write(content_of(f))
  out:close()
end

-- Runs count tasks of one GET each; returns the wrong bodies, the tasks
-- waiting at once at their peak, and the engine's heap per task then.
local function fetch_each(count)
  collectgarbage()
  local base_kib = collectgarbage("count")
  local bad, waiting, peak, per_task = {}, 0, 0, nil
  for i = 1, count do
    tasks.spawn(function()
      local f = i % FILES + 1
      local chunks = {}
      local easy = quib.Easy{ url = string.format("%s%03d.txt", base, f), nosignal = 1,
                              writefunction = function(chunk) chunks[#chunks + 1] = chunk end }
      waiting = waiting + 1
      if waiting > peak then peak = waiting end
      local result = tasks.transfer(easy)
      if per_task == nil then
        -- The first task back: the others are all still waiting.
        collectgarbage()
        per_task = (collectgarbage("count") - base_kib) / count
      end
      waiting = waiting - 1
      local status = easy:getinfo_response_code()
      easy:close()
      local body = table.concat(chunks)
      if result ~= 0 or status ~= 200 or body ~= content_of(f) then
        bad[#bad + 1] = string.format("%d: result %d, status %d, %d bytes", i, result, status, #body)
      end
    end)
  end
  local failed, _, ended = tasks.run()
  check.eq({ failed, ended }, { 0, count }, count .. " tasks ended, none failed")
  return bad, peak, per_task
end

local bad_small, _, per_task_small = fetch_each(1000)
check.eq(bad_small, {}, "1,000 tasks: every body complete and byte-exact")
local bad, peak, per_task = fetch_each(COUNT)
check.eq(bad, {}, "every body complete and byte-exact")
check.eq(peak, COUNT, "all tasks were waiting for their transfer at once")
check.ok(per_task <= per_task_small * 1.25,
         string.format("engine memory per waiting task flat: %.2f KiB at %d, %.2f KiB at 1,000",
                       per_task, COUNT, per_task_small))
print(string.format("engine memory per waiting task: %.2f KiB at %d, %.2f KiB at 1,000",
                    per_task, COUNT, per_task_small))
check.done()
