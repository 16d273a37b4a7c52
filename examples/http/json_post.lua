-- Posts a JSON document with request headers and reads the JSON answer
-- (the quib.http form of examples/json_post.lua).
-- Run: vorlaine --servers examples/http/json_post.lua
local http = require("quib.http")

local url = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers") .. "/echo"
local document = {name = "quib", tags = {"curl", "lua"}, count = 3}

-- json = sets the body and Content-Type: application/json.
local response = assert(http.post(url, {json = document, headers = {Accept = "application/json", ["X-Request-Id"] = 42}}))
local answer = response:json()  -- the body decoded (lua-cjson, else lua-dkjson)
print("status", response.status, response.headers["content-type"])
print("the server saw", answer.method, answer.headers["content-type"], answer.body)

-- The test server echoes the request as JSON.
assert(answer.method == "POST")
assert(answer.headers["content-type"] == "application/json")
assert(answer.headers["x-request-id"] == "42")
assert(answer.body_len == #answer.body and answer.body:find('"tags":["curl","lua"]', 1, true))
