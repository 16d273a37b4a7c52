-- Keeps cookies across requests: a session's cookie engine, saved to a jar
-- file when it closes and read again by a second session (the quib.http
-- form of examples/cookies.lua).
-- Run: vorlaine --servers examples/http/cookies.lua
local http = require("quib.http")

local base = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")
local jar = (os.getenv("QUIB_TEST_TMP") or "/tmp") .. "/http-cookies.txt"
os.remove(jar)

local session = http.session{cookies = jar}
assert(session:get(base .. "/cookies/set", {query = {flavour = "oatmeal", session = "abc123"}}))
local seen = assert(session:get(base .. "/cookies")):json()
print("the server saw:", seen.cookie)
session:close()  -- writes the jar

local again = http.session{cookies = jar}
local later = assert(again:get(base .. "/cookies")):json()
print("a new session, from the jar:", later.cookie)
again:close()

assert(seen.cookies.flavour == "oatmeal" and seen.cookies.session == "abc123")
assert(later.cookies.flavour == "oatmeal")
