-- Transfers whose request URL comes from a URL object (setopt_curlu),
-- and URL objects freed or dropped while easy objects still use them.
-- Run under the sanitizer build this also shows that libcurl never works
-- on a released URL handle.
local check = require("check")
local quib = require("quib")

local echo_url = check.http_url("/echo")

local echo = require("transfer").echo

-- The request goes where the URL object points, as it is at perform.
local u = quib.URL(echo_url)
u:setquery("from=curlu")
local e = quib.Easy()
check.eq(e:setopt_curlu(u), e, "setopt_curlu returns the easy object")
local got = echo(e)
check.eq(got.path, "/echo", "path from the URL object")
check.eq(got.query, "from=curlu", "query from the URL object")
check.eq(e:getinfo_response_code(), 200, "response code")
u:setquery("second=1")
check.eq(echo(e).query, "second=1", "a change of the URL object shows at the next perform")

-- Freed by the script while the easy object holds it: the script sees a
-- freed object, the transfer still has its URL.
u:free()
check.raises(function() return u:geturl() end, "BAD_HANDLE! (1)")
check.raises(function() return u:dup() end, "BAD_HANDLE! (1)")
check.eq(echo(e).query, "second=1", "perform after the URL object was freed")
e:close()
u = nil
collectgarbage()
collectgarbage()

-- A URL object only the easy object refers to survives collection.
e = quib.Easy()
e:setopt_curlu(quib.URL(echo_url .. "?kept=1"))
collectgarbage()
collectgarbage()
check.eq(echo(e).query, "kept=1", "the easy object keeps its URL object alive")
e:close()

-- One URL object, two easy objects: freeing it and closing the first
-- leaves the second working.
local shared = quib.URL(echo_url .. "?shared=1")
local first, second = quib.Easy(), quib.Easy()
first:setopt_curlu(shared)
second:setopt_curlu(shared)
shared:free()
check.eq(echo(first).query, "shared=1", "first user after free")
first:close()
collectgarbage()
check.eq(echo(second).query, "shared=1", "second user after the first closed")
second:close()

-- Replacing, unsetting and resetting let go of the URL object; each freed
-- object is then released at once and the easy object goes on without it.
local a = quib.URL(echo_url .. "?from=a")
local b = quib.URL(echo_url .. "?from=b")
e = quib.Easy()
e:setopt_curlu(a)
e:setopt_curlu(a)  -- the same object twice counts once
e:setopt_curlu(b)
a:free()
check.eq(echo(e).query, "from=b", "the replacing URL object is used")
check.eq(e:unsetopt_curlu(), e, "unsetopt_curlu returns the easy object")
b:free()
e:setopt_url(echo_url .. "?plain=1")
check.eq(echo(e).query, "plain=1", "a plain URL after unsetopt_curlu")
local c = quib.URL(echo_url .. "?from=c")
e:setopt_curlu(c)
c:free()
e:reset()
e:setopt_url(echo_url .. "?after=reset")
check.eq(echo(e).query, "after=reset", "reset dropped the freed URL object")
-- An easy object given an already freed URL object has no URL at all.
e:reset()
e:setopt_curlu(c)
check.raises(function() return e:perform() end, "! (3)")
e:close()
a, b, c = nil, nil, nil
collectgarbage()
collectgarbage()

-- Left for the end of the script: an easy object made before its URL
-- object, so that the engine's final collection may reach the URL object
-- first, once freed by the script and once not.
local late_easy = quib.Easy()
local late_freed = quib.URL(echo_url .. "?late=freed")
late_easy:setopt_curlu(late_freed)
late_freed:free()
check.eq(echo(late_easy).query, "late=freed", "late freed")
local open_easy = quib.Easy()
local open_url = quib.URL(echo_url .. "?late=open")
open_easy:setopt_curlu(open_url)
check.eq(echo(open_easy).query, "late=open", "late open")

check.done()
