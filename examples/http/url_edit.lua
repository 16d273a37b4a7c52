-- Builds request URLs from a session's base and a query table instead of
-- editing them by hand (the quib.http form of examples/url_edit.lua; the
-- URL object itself is in that recipe).
-- Run: vorlaine --servers examples/http/url_edit.lua
local http = require("quib.http")

local port = assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers")
local session = http.session{base_url = "http://127.0.0.1:" .. port .. "/old/path/"}

-- A relative reference resolves against the base; the query is encoded.
local r = assert(session:get("../../echo?a=1", {query = {q = "caf\195\169 au lait", tag = {"x", "y"}}}))
print("fetched", r.url)
local seen = r:json()
print("path", seen.path, "query", seen.query)

-- A URL that does not parse is an error value of the URL category.
local bad = http.session{base_url = "http://exa mple.org/"}
local _, err = bad:get("page")
print("a blank in the host:", err.category, err.code, err.message)
session:close()
bad:close()

assert(r.url == "http://127.0.0.1:" .. port .. "/echo?a=1&q=caf%C3%A9%20au%20lait&tag=x&tag=y")
assert(seen.query == "a=1&q=caf%C3%A9%20au%20lait&tag=x&tag=y" and seen.args.a == "1")
assert(err.category == "url")
