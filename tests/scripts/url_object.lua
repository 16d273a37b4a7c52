-- The URL object: parsing, reading and changing parts, the missing-part
-- answers, copies and its errors (what every object type shares, freeing
-- included, is in object_types.lua).
local check = require("check")

local message = "You need to require quib.vlx before you can use its functions!"
check.raises(function() return quib.URL("http://127.0.0.1/") end, message)

local quib = require("quib")

-- Every part of a full URL, and nil for the parts it does not have.
local full = quib.URL("https://joe:secret@example.com:8443/a/b?x=1&y=2#top")
for _, case in ipairs({
  { "getscheme", "https" },
  { "getuser", "joe" },
  { "getpassword", "secret" },
  { "gethost", "example.com" },
  { "getport", "8443" },
  { "getpath", "/a/b" },
  { "getquery", "x=1&y=2" },
  { "getfragment", "top" },
  { "geturl", "https://joe:secret@example.com:8443/a/b?x=1&y=2#top" },
}) do
  check.eq(full[case[1]](full), case[2], case[1])
end

local bare = quib.URL("http://example.com")
for _, getter in ipairs({ "getuser", "getpassword", "getoptions", "getport",
                          "getquery", "getfragment", "getzoneid" }) do
  check.eq(bare[getter](bare), nil, getter .. " of a missing part")
end
check.eq(bare:getpath(), "/", "getpath always has an answer")
check.eq(bare:getport(quib.CURLU_DEFAULT_PORT), "80", "default port of http")
check.eq(quib.URL("https://example.com/"):getport(1), "443", "default port of https")
check.eq(quib.URL("http://[fe80::1%25eth0]/"):getzoneid(), "eth0", "zone id")
-- Flags are passed on as the low 32 bits of the number.
check.eq(bare:getport(2 ^ 32), nil, "flags 2^32 are no flags")
check.eq(bare:getport(2 ^ 32 + quib.CURLU_DEFAULT_PORT), "80", "flags above 32 bits dropped")
check.eq(quib.URL("http://h/"):setpath("/a b", 2 ^ 33 + quib.CURLU_URLENCODE):getpath(),
         "/a%20b", "set flags above 32 bits dropped")

-- An empty object: no host, so no URL text either.
local empty = quib.URL()
check.eq(empty:gethost(), nil, "gethost of an empty object")
check.raises(function() return empty:geturl() end, "NO_HOST! (14)")
check.raises(function() return tostring(empty) end, "NO_HOST! (14)")

-- Setters return the object, take strings or nil, and rebuild the text.
local u = quib.URL("http://127.0.0.1/start")
check.eq(u:setport("8080"), u, "setport returns the object")
check.eq(u:getport(), "8080", "port set from a string")
check.raises(function() return u:setport(8080) end, 1139)
check.raises(function() return u:sethost() end, 1139)
check.raises(function() return u:setpath({}) end, 1139)
u:setpath("/p q", quib.CURLU_URLENCODE):setquery("k=v"):setfragment("frag")
check.eq(u:geturl(), "http://127.0.0.1:8080/p%20q?k=v#frag", "parts changed in a chain")
u:setquery(nil):setfragment(nil):setport(nil)
check.eq(u:geturl(), "http://127.0.0.1/p%20q", "nil clears parts")
check.eq(u:sethost(nil), u, "sethost(nil) returns the object")
check.eq(u:gethost(), nil, "sethost(nil) clears the host")
check.raises(function() return u:geturl() end, "NO_HOST! (14)")
u:seturl("ftp://files.example/dir/")
check.eq(u:getscheme(), "ftp", "seturl replaces everything")
check.eq(u:gethost(), "files.example", "seturl host")

-- libcurl's own failures come back with the plugin's names; codes past
-- NO_FRAGMENT (17) have none of their own.
check.raises(function() return u:setport("99999") end, "BAD_PORT_NUMBER! (4)")
check.raises(function() return u:setscheme("no scheme") end, "UNSUPPORTED_SCHEME! (5)")
check.raises(function() return u:sethost("bad host") end, "UNKNOWN! (21)")
check.raises(function() return quib.URL("this is no url") end, "UNKNOWN! (27)")
check.eq(u:gethost(), "files.example", "a failed set leaves the part")
check.raises(function() return quib.URL({}) end, "string expected")
-- Flags of the constructor: a scheme guessed from the host name.
check.eq(quib.URL("example.com/x", quib.CURLU_GUESS_SCHEME):getscheme(), "http",
         "constructor flags")

-- A copy is independent of its original both ways.
local original = quib.URL("http://one.example/path?q=1")
local copy = original:dup()
check.ok(copy ~= original, "dup gives a new object")
copy:sethost("two.example"):setquery(nil)
check.eq(original:geturl(), "http://one.example/path?q=1", "original unchanged")
check.eq(copy:geturl(), "http://two.example/path", "copy changed")
original:setpath("/other")
check.eq(copy:getpath(), "/path", "copy unchanged by the original")
check.done()
