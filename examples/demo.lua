-- How do I download a page and look at what came back?
-- Downloads a page from the local test server and shows what came back.
local quib = require("quib")
local port = assert(os.getenv("QUIB_HTTP_PORT"), "QUIB_HTTP_PORT is not set")
local url = "http://127.0.0.1:" .. port .. "/echo?demo=1"

local body = {}
local easy = quib.Easy({
  url = url,
  useragent = "quib-demo",
  writefunction = function(chunk) body[#body + 1] = chunk end,
})
easy:perform()
print(quib.Version())
print("GET " .. url)
print("status " .. easy:getinfo_response_code() .. ", " ..
      easy:getinfo_size_download() .. " bytes, content type " ..
      tostring(easy:getinfo_content_type()))
print(table.concat(body))
easy:close()
