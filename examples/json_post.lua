-- How do I post JSON and read a JSON answer?
-- Posts a JSON document with request headers and reads the JSON answer.
-- Run: vorlaine --servers examples/json_post.lua
local quib = require("quib")

local url = "http://127.0.0.1:" .. assert(os.getenv("QUIB_HTTP_PORT"), "run with vorlaine --servers") .. "/echo"
local document = '{"name": "quib", "tags": ["curl", "lua"], "count": 3}'

local reply = {}
local easy = quib.Easy{
  url = url,
  -- Lists start at index 0: {[0] = first, second, ...}
  httpheader = {[0] = "Content-Type: application/json", "Accept: application/json", "X-Request-Id: 42"},
  postfields = document,  -- makes the request a POST; the string is kept alive by the object
  writefunction = function(block) reply[#reply + 1] = block end,
}
easy:perform()
local answer = table.concat(reply)
print("status", easy:getinfo_response_code(), easy:getinfo_content_type())
print("method", easy:getinfo_effective_method())
print(answer)
easy:close()

-- The test server echoes the request as JSON.
assert(answer:find('"method": "POST"', 1, true))
assert(answer:find('"content-type": "application/json"', 1, true))
assert(answer:find('"x-request-id": "42"', 1, true))
assert(answer:find('"body_len": ' .. #document, 1, true))
