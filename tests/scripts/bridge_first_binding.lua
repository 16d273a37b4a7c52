-- The first callback a script binds may belong to a MIME part or a form
-- rather than to an easy object: its reader is called all the same, in a
-- fresh script engine where nothing else was bound before.
local check = require("check")
local quib = require("quib")

local e = quib.Easy({ url = check.http_url("/status/204") })
local m = e:mime()
local calls = 0
m:addpart():name("field"):data(function(wanted)
  calls = calls + 1
  if calls > 1 then return "" end
  return "hello"
end, 5)
e:setopt_mimepost(m)
e:perform()
check.ok(calls >= 1, "the part's reader ran")
check.eq(e:getinfo_response_code(), 204, "the post went through")
check.ok(e:getinfo_size_upload() > 5, "the part's bytes were sent")
e:close()
check.done()
