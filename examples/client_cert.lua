-- How do I trust a private CA and send a client certificate?
-- HTTPS with a private CA and a client certificate.
-- Run: vorlaine --servers examples/client_cert.lua
local quib = require("quib")

local url = "https://127.0.0.1:" .. assert(os.getenv("QUIB_HTTPS_PORT"), "run with vorlaine --servers") .. "/echo"
local ca = assert(os.getenv("QUIB_TEST_CA"))

local function fetch(options)
  local body = {}
  options.url = url
  options.writefunction = function(block) body[#body + 1] = block end
  local easy = quib.Easy(options)
  easy:perform()
  local verified = easy:getinfo_ssl_verifyresult()
  easy:close()
  return table.concat(body), verified
end

-- The carried bundle holds public roots only; the test server's CA is private.
local ok, err = pcall(fetch, {})
print("with the carried bundle:", ok, tostring(err))

local anonymous = fetch{cainfo = ca}
local signed, verified = fetch{
  cainfo = ca,
  sslcert = assert(os.getenv("QUIB_TEST_CLIENT_CERT")),
  sslkey = assert(os.getenv("QUIB_TEST_CLIENT_KEY")),
  -- keypasswd = "...",  for an encrypted key
}
print("without a client certificate:", anonymous:match('"client_cert": [^,}]*'))
print("with one:", signed:match('"client_cert": [^,}]*'), "verify result", verified)

assert(not ok and tostring(err):match("%((%d+)%)$") == tostring(quib.CURLE_PEER_FAILED_VERIFICATION))
assert(anonymous:find('"client_cert": null', 1, true))
assert(signed:find('"client_cert": "', 1, true) and verified == 0)
