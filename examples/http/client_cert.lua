-- HTTPS with a private CA and a client certificate (the quib.http form of
-- examples/client_cert.lua).
-- Run: vorlaine --servers examples/http/client_cert.lua
local http = require("quib.http")

local url = "https://127.0.0.1:" .. assert(os.getenv("QUIB_HTTPS_PORT"), "run with vorlaine --servers") .. "/echo"
local ca = assert(os.getenv("QUIB_TEST_CA"))

-- The carried bundle holds public roots only; the test server's CA is private.
local failed, err = http.get(url)
print("with the carried bundle:", failed, tostring(err))

local anonymous = assert(http.get(url, {cainfo = ca})):json()
local signed = assert(http.get(url, {
  cainfo = ca,
  cert = {cert = assert(os.getenv("QUIB_TEST_CLIENT_CERT")), key = assert(os.getenv("QUIB_TEST_CLIENT_KEY"))},
  -- password = "...",  for an encrypted key
})):json()
print("without a client certificate:", anonymous.client_cert)
print("with one:", signed.client_cert)

assert(failed == nil and err.name == "CURLE_PEER_FAILED_VERIFICATION" and not err.retryable)
assert(anonymous.client_cert == http.null, "JSON null is http.null")
assert(type(signed.client_cert) == "string")
