-- Every handle verifies TLS peers against the carried bundle: our test
-- server's certificate is not in it, the test CA is.
local check = require("check")
local quib = require("quib")

local url = check.https_url("/echo")
local test_ca = check.env("QUIB_TEST_CA")

local fetch = require("transfer").fetch

-- The CA file the handle uses, as libcurl's verbose text names it.
local function ca_file_of(easy)
  local seen
  easy:setopt_verbose(1)
  easy:setopt_debugfunction(function(kind, text)
    if kind == quib.CURLINFO_TEXT then
      seen = seen or text:match("CAfile: ([^\r\n]+)")
    end
  end)
  pcall(fetch, easy)
  easy:unsetopt_debugfunction()
  easy:setopt_verbose(0)
  return seen
end

local e = quib.Easy({ url = url })
local err = check.raises(function() return fetch(e) end, "! (60)")
check.ok(err.message:find("! (60)", 1, true), "verification error under the carried bundle")
local carried = ca_file_of(e)
check.ok(carried ~= nil, "libcurl names the carried bundle file")
local f = io.open(carried, "rb")
check.ok(f ~= nil, "the carried bundle file exists: " .. tostring(carried))
local pem = f:read("*a")
f:close()
check.ok(pem:find("-----BEGIN CERTIFICATE-----", 1, true), "the file holds PEM certificates")

e:setopt_cainfo(test_ca)
check.ok(fetch(e):find('"method"', 1, true), "the test CA verifies the server")

-- A second object shares the same file.
local second = quib.Easy({ url = url })
check.eq(ca_file_of(second), carried, "one bundle file per process")

-- unsetopt_cainfo and reset drop the carried bundle.
second:unsetopt_cainfo()
check.ok(ca_file_of(second) ~= carried, "unsetopt_cainfo drops the carried bundle")
e:reset()
e:setopt_url(url)
check.ok(ca_file_of(e) ~= carried, "reset drops the carried bundle")
e:close()
second:close()
check.done()
