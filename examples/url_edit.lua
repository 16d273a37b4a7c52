-- How do I take a URL apart and change its parts?
-- Parses a URL, edits its parts and fetches the result through setopt_curlu.
-- Run: vorlaine --servers examples/url_edit.lua
local quib = require("quib")

local port = assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")
local u = quib.URL("http://user:secret@localhost:8080/old/path?a=1#top")
print("host", u:gethost(), "port", u:getport(), "path", u:getpath(), "query", u:getquery())

-- Set methods return the object; nil clears a part; ports are strings.
u:sethost("127.0.0.1"):setport(port):setpath("/echo"):setfragment(nil)
u:setuser(nil):setpassword(nil)
u:setquery("q=caf\195\169 au lait", quib.CURLU_APPENDQUERY + quib.CURLU_URLENCODE)
print("edited", u:geturl())

-- A relative reference resolves against the URL the object holds.
local copy = u:dup()
copy:seturl("../other?x=2")
print("copy", tostring(copy), "original still", tostring(u))

-- A part that is not there is nil, not an error.
print("fragment", u:getfragment(), "default port", quib.URL("https://example.org/"):getport(quib.CURLU_DEFAULT_PORT))

local body = {}
local easy = quib.Easy{curlu = u, writefunction = function(block) body[#body + 1] = block end}
easy:perform()
local answer = table.concat(body)
print("fetched", easy:getinfo_effective_url())
easy:close()

local ok, err = pcall(quib.URL, "http://example.org:99999/")
print("a bad port:", tostring(err))
-- Codes beyond libcurl 7.x's first eighteen have no name here: "UNKNOWN! (21)".
print("a blank in the host:", select(2, pcall(quib.URL, "http://exa mple.org/")))

assert(u:geturl() == "http://127.0.0.1:" .. port .. "/echo?a=1&q=caf%c3%a9+au+lait")
assert(tostring(copy) == "http://127.0.0.1:" .. port .. "/other?x=2")
assert(answer:find('"q": "caf', 1, true) and answer:find('"a": "1"', 1, true))
assert(not ok and tostring(err) == "BAD_PORT_NUMBER! (4)")
