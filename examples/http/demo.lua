-- Downloads a page from the local test server and shows what came back
-- (the quib.http form of examples/demo.lua).
-- Run: vorlaine --servers examples/http/demo.lua
local http = require("quib.http")

local url = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers") .. "/echo"
local response, err = http.get(url, {query = {demo = 1}, headers = {["User-Agent"] = "quib-demo"}})
if not response then error(err) end
print("GET " .. response.url)
print(("status %d, %d bytes, content type %s"):format(response.status, response.size,
                                                      tostring(response.headers["Content-Type"])))
print(response.body)

assert(response.ok and response:json().headers["user-agent"] == "quib-demo")
