-- quib.Version and quib.VersionInfo: libcurl's version text and record.
local check = require("check")

local message = "You need to require quib.vlx before you can use its functions!"
check.raises(function() return quib.Version() end, message)
check.raises(function() return quib.VersionInfo() end, message)
check.raises(function() return quib.VersionInfo("version") end, message)

local quib = require("quib")

local text = quib.Version()
check.eq(type(text), "string", "Version gives a text")
check.ok(text:find("libcurl/", 1, true), "Version names libcurl: " .. text)

local info = quib.VersionInfo()
check.eq(type(info), "table", "VersionInfo gives a table")
check.ok(text:find("libcurl/" .. info.version, 1, true), "Version text carries the version")
check.eq(quib.VersionInfo("version"), info.version, "one field by name")
check.eq(quib.VersionInfo("no such field"), nil, "an unknown name gives nil")
check.eq(quib.VersionInfo(7), nil, "a number names no field")
check.eq(select("#", quib.VersionInfo("version")), 1, "one result for a field")
check.eq(select("#", quib.VersionInfo()), 1, "one result for the table")

-- versionnum packs the dotted version as 0xXXYYZZ.
local major, minor, patch = info.version:match("^(%d+)%.(%d+)%.(%d+)")
check.eq(info.versionnum, tonumber(major) * 65536 + tonumber(minor) * 256 + tonumber(patch),
         "versionnum matches version")
check.eq(type(info.host), "string", "host")
check.ok(info.sslversion:find("OpenSSL", 1, true), "sslversion names OpenSSL")
check.eq(type(info.sslversionnum), "number", "sslversionnum")
check.eq(type(info.libzversion), "string", "libzversion")
-- Fields of the later record versions are there as numbers (their texts
-- only where libcurl has one).
for _, name in ipairs({ "ares_num", "iconv_ver_num", "brotli_ver_num",
                        "nghttp2_ver_num", "zstd_ver_num" }) do
  check.eq(type(info[name]), "number", name)
end
check.eq(type(info.nghttp2_version), "string", "nghttp2_version (libcurl built with nghttp2)")

-- Features: every name present as 1 or 0; this build has TLS and zlib.
local features = quib.VersionInfo("features")
check.eq(type(features), "table", "features table")
check.eq(features.ssl, 1, "ssl feature")
check.eq(features.libz, 1, "libz feature")
check.eq(features.kerberos4, 0, "kerberos4 is never set")
local names = { "ipv6", "kerberos4", "kerberos5", "ssl", "libz", "ntlm", "gssnegotiate",
                "gssapi", "debug", "asynchdns", "spnego", "largefile", "idn", "sspi",
                "conv", "curldebug", "tlsauthsrp", "ntlm_wb", "http2", "httpsproxy",
                "multi_ssl", "brotli", "altsvc", "http3", "zstd", "unicode", "hsts" }
local known = {}
for _, name in ipairs(names) do
  known[name] = true
  check.ok(features[name] == 0 or features[name] == 1, "feature " .. name .. " is 0 or 1")
end
for name in pairs(features) do
  check.ok(known[name], "no extra feature entry: " .. tostring(name))
end
-- libcurl sets these feature bits exactly when it also names the library
-- behind them, so each pair shows that the bit was read from its place.
for _, pair in ipairs({ { "ssl", "sslversion" }, { "libz", "libzversion" },
                        { "idn", "libidn" }, { "brotli", "brotli_version" },
                        { "http2", "nghttp2_version" }, { "http3", "quic_version" },
                        { "zstd", "zstd_version" } }) do
  local feature, field = pair[1], pair[2]
  check.eq(features[feature], info[field] ~= nil and 1 or 0,
           "feature " .. feature .. " agrees with " .. field)
end

-- Protocols: lower-case names mapped to 1, not an array.
local protocols = info.protocols
check.eq(protocols.https, 1, "https protocol")
check.eq(protocols.http, 1, "http protocol")
check.eq(protocols[0], nil, "protocols is not an array")
check.eq(protocols[1], nil, "protocols is not a 1-based array either")
for name, value in pairs(protocols) do
  check.eq(value, 1, "protocol " .. tostring(name))
  check.eq(name, name:lower(), "protocol names are lower case")
end
check.eq(quib.VersionInfo("protocols").ftp, 1, "one field that is a table")

check.done()
