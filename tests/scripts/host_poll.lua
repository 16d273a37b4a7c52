-- vorlaine.poll and vorlaine.raise_file_limit, the stand-in host's
-- event-loop primitives, on their own: argument errors, a socket that is
-- ready and one that is not, and the limit.
local check = require("check")
local quib = require("quib")

local cases = {
  { function() vorlaine.poll() end, "sockets must be a table" },
  { function() vorlaine.poll({}) end, "a timeout is required" },
  { function() vorlaine.poll({ x = 1 }, 0) end, "socket keys must be numbers" },
  { function() vorlaine.poll({ [3] = "in" }, 0) end, "events must be numbers" },
  { function() vorlaine.poll({ [-3] = 1 }, 0) end, "a negative socket" },
  { function() vorlaine.poll({ [2.5] = 1 }, 0) end, "a fraction is no socket" },
}
for _, case in ipairs(cases) do check.raises(case[1], nil, case[2]) end

local ready, n = vorlaine.poll({}, -1)
check.eq({ ready, n }, { {}, 0 }, "nothing to watch returns at once, even without a limit")
check.eq({ vorlaine.poll({ [0] = 0, [1] = 4 }, 0) }, { {}, 0 }, "0 and CURL_POLL_REMOVE are not watched")

-- A connected socket from a multi transfer: writable at once; readable
-- only once the server has answered.
local m = quib.Multi()
local watched = {}
m:setopt_socketfunction(function(_, socket, what)
  watched[socket] = what ~= quib.CURL_POLL_REMOVE and what or nil
end)
local e = quib.Easy{ url = check.http_url("/delay/300"), writefunction = function() end }
m:addhandle(e)
m:socketaction()
local socket
for _ = 1, 50 do
  socket = next(watched)
  if socket then break end
  m:socketaction()
  m:wait(10)
end
check.ok(socket ~= nil, "the transfer reported its socket")
local out = vorlaine.poll({ [socket] = quib.CURL_POLL_OUT }, 1000)
check.eq(out, { [socket] = quib.CURL_CSELECT_OUT }, "a connected socket is writable")
for _ = 1, 5 do m:socketaction(socket, quib.CURL_CSELECT_OUT) end
local early = { vorlaine.poll({ [socket] = quib.CURL_POLL_IN }, 50) }
check.eq(early, { {}, 0 }, "no answer within 50 ms of a 300 ms delay")
local late = vorlaine.poll({ [socket] = quib.CURL_POLL_IN }, 2000)
check.eq(late, { [socket] = quib.CURL_CSELECT_IN }, "the answer makes it readable")
m:close()
e:close()

local limit = vorlaine.raise_file_limit(0)
check.ok(limit >= 64, "the limit in force")
check.eq(vorlaine.raise_file_limit(limit), limit, "asking for the limit in force changes nothing")
check.done()
