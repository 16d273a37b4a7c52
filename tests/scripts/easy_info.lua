-- Information queries of the easy object on real loopback transfers: each
-- kind's conversion, getinfo by number, redirects, cookies, certificates and
-- the closed object.
local check = require("check")
local quib = require("quib")

local test_ca = check.env("QUIB_TEST_CA")
local http_port = tonumber(check.env("QUIB_HTTP_PORT"))
local https_port = tonumber(check.env("QUIB_HTTPS_PORT"))

local fetch = require("transfer").fetch

-- The getinfo_ methods of the easy type, by item name.
local function info_methods(easy)
  local methods = {}
  for name, fn in pairs(getmetatable(easy).__index) do
    local item = string.match(name, "^getinfo_(.+)$")
    if item then methods[item] = fn end
  end
  return methods
end

-- The values of a table, sorted, to compare tables made from lists whose
-- order libcurl does not promise.
local function sorted_values(t)
  local out = {}
  for _, v in pairs(t) do out[#out + 1] = v end
  table.sort(out)
  return out
end

local function key_count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- Numbers, reals, 64-bit numbers and strings on a plain download.
do
  local url = check.http_url("/bytes/1500")
  local e = quib.Easy({ url = url, referer = "http://referrer.test/page" })
  local body = fetch(e)
  check.eq(#body, 1500, "body length")
  check.eq(e:getinfo_response_code(), 200, "response_code")
  check.eq(e:getinfo_effective_url(), url, "effective_url")
  check.eq(e:getinfo_size_download(), #body, "size_download")
  check.eq(e:getinfo_size_download_t(), #body, "size_download_t")
  check.eq(e:getinfo_content_length_download(), 1500, "content_length_download")
  check.eq(e:getinfo_content_length_download_t(), 1500, "content_length_download_t")
  check.eq(e:getinfo_size_upload_t(), 0, "size_upload_t")
  check.eq(e:getinfo_content_type(), "application/octet-stream", "content_type")
  check.eq(e:getinfo_primary_ip(), "127.0.0.1", "primary_ip")
  check.eq(e:getinfo_primary_port(), http_port, "primary_port")
  check.eq(e:getinfo_local_ip(), "127.0.0.1", "local_ip")
  local port = e:getinfo_local_port()
  check.ok(port > 0 and port < 65536 and port ~= http_port, "local_port " .. tostring(port))
  check.eq(e:getinfo_scheme(), "HTTP", "scheme")
  check.eq(e:getinfo_effective_method(), "GET", "effective_method")
  check.eq(e:getinfo_referer(), "http://referrer.test/page", "referer")
  check.eq(e:getinfo_http_version(), quib.CURL_HTTP_VERSION_1_1, "http_version")
  check.eq(e:getinfo_protocol(), quib.CURLPROTO_HTTP, "protocol")
  check.eq(e:getinfo_redirect_count(), 0, "redirect_count")
  check.eq(e:getinfo_num_connects(), 1, "num_connects")
  check.eq(e:getinfo_os_errno(), 0, "os_errno")
  check.ok(e:getinfo_header_size() > 0, "header_size")
  check.ok(e:getinfo_request_size() > #"GET /bytes/1500 HTTP/1.1\r\n", "request_size")
  -- Reals and their microsecond twins; the phases are ordered.
  local total, total_us = e:getinfo_total_time(), e:getinfo_total_time_t()
  check.ok(total >= 0, "total_time")
  check.ok(total_us >= 0 and math.floor(total_us) == total_us, "total_time_t is whole microseconds")
  check.ok(math.abs(total_us / 1e6 - total) < 1e-3, "total_time and total_time_t agree")
  check.ok(e:getinfo_namelookup_time() <= e:getinfo_connect_time(), "lookup before connect")
  check.ok(e:getinfo_starttransfer_time() <= total, "start before end")
  check.ok(e:getinfo_speed_download() > 0, "speed_download")
  -- Strings that libcurl has no value for arrive as nil.
  check.eq(e:getinfo_redirect_url(), nil, "no redirect: redirect_url is nil")
  check.eq(e:getinfo_ftp_entry_path(), nil, "ftp_entry_path over HTTP")
  check.eq(e:getinfo_rtsp_session_id(), nil, "rtsp_session_id over HTTP")
  check.eq(e:getinfo_cookielist(), {}, "no cookie engine: empty cookielist")
  check.eq(e:getinfo_certinfo(), {}, "no TLS: no certificates")
  check.eq(type(e:getinfo_ssl_engines()), "table", "ssl_engines is a table")
  e:close()
end

-- A number that carries a bit mask, and an upload size.
do
  local e = quib.Easy({ url = check.http_url("/auth/basic") })
  fetch(e)
  check.eq(e:getinfo_response_code(), 401, "401 without credentials")
  check.eq(e:getinfo_httpauth_avail(), quib.CURLAUTH_BASIC, "httpauth_avail")
  e:setopt_url(check.http_url("/echo"))
  e:setopt_postfields("hello")
  fetch(e)
  check.eq(e:getinfo_size_upload(), 5, "size_upload")
  check.eq(e:getinfo_size_upload_t(), 5, "size_upload_t")
  check.eq(e:getinfo_effective_method(), "POST", "effective_method after a post")
  e:close()
end

-- Redirects: the target while not following, the hop count when following.
do
  local e = quib.Easy({ url = check.http_url("/redirect/1") })
  fetch(e)
  check.eq(e:getinfo_response_code(), 302, "redirect response")
  check.eq(e:getinfo_redirect_url(), check.http_url("/redirect/0"), "redirect_url")
  e:setopt_followlocation(1)
  fetch(e)
  check.eq(e:getinfo_response_code(), 200, "followed")
  check.eq(e:getinfo_redirect_count(), 1, "redirect_count")
  check.eq(e:getinfo_effective_url(), check.http_url("/redirect/0"), "effective_url after follow")
  check.eq(e:getinfo_redirect_url(), nil, "final response has no redirect")
  check.ok(e:getinfo_redirect_time() > 0, "redirect_time")
  e:close()
end

-- Cookies: an enabled engine without cookies gives an empty table; after a
-- response that sets two, their lines in the cookie-file format.
do
  local e = quib.Easy({ url = check.http_url("/cookies/set?a=1&b=two"), cookiefile = "" })
  check.eq(e:getinfo_cookielist(), {}, "engine on, no cookies yet")
  fetch(e)
  local list = e:getinfo_cookielist()
  check.eq(key_count(list), 2, "two cookie lines")
  check.ok(list[0] ~= nil and list[1] ~= nil, "lines at 0 and 1")
  check.eq(sorted_values(list), {
    "127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1",
    "127.0.0.1\tFALSE\t/\tFALSE\t0\tb\ttwo",
  }, "cookie lines")
  -- The table is a copy: asking again gives the same, a new table each time.
  local again = e:getinfo_cookielist()
  check.eq(again, list, "second read")
  check.ok(again ~= list, "a fresh table per call")
  e:setopt_cookielist("ALL")
  check.eq(e:getinfo_cookielist(), {}, "after erasing all cookies")
  e:close()
end

-- Certificates of a TLS transfer: the server's own certificate first, then
-- the test CA that the server sends after it.
local tls = quib.Easy({ url = check.https_url("/cookies/set?tls=1"), cainfo = test_ca,
                        certinfo = 1, cookiefile = "" })
fetch(tls)
do
  local raw = tls:getinfo_certinfo()
  check.eq(key_count(raw), 2, "server certificate and CA")
  check.eq(type(raw[0]), "table", "certificate 0 is a table")
  for i = 0, 1 do
    local n = key_count(raw[i])
    check.ok(n > 5, "certificate " .. i .. " has fields")
    for j = 0, n - 1 do
      check.eq(type(raw[i][j]), "string", "field " .. j .. " of certificate " .. i)
    end
  end
  local function has(list, text)
    for _, v in pairs(list) do if v == text then return true end end
    return false
  end
  check.ok(has(raw[0], "Subject:CN = 127.0.0.1"), "server subject as a raw string")
  check.ok(has(raw[0], "Issuer:CN = quib test CA"), "server issuer as a raw string")
  check.ok(has(raw[1], "Subject:CN = quib test CA"), "CA subject as a raw string")

  local decoded = tls:getinfo_certinfo(1)
  check.eq(key_count(decoded), 2, "decoded: two certificates")
  check.eq(decoded[0].Subject, "CN = 127.0.0.1", "decoded subject")
  check.eq(decoded[0].Issuer, "CN = quib test CA", "decoded issuer")
  check.eq(decoded[1].Subject, "CN = quib test CA", "decoded CA subject")
  check.contains(decoded[0]["X509v3 Subject Alternative Name"], "IP Address:127.0.0.1",
                 "value keeps the colons after the first")
  -- The PEM text libcurl reports is the file the server was started with.
  local f = assert(io.open(check.env("QUIB_TEST_SERVER_CERT"), "rb"))
  local pem = f:read("*a")
  f:close()
  local function squeeze(text) return (string.gsub(text, "%s", "")) end
  check.eq(squeeze(decoded[0].Cert), squeeze(pem), "certificate 0 is our server's")
  -- Each raw "key:value" string, split at its first colon, is what the
  -- decoded table holds (the last one for a repeated key).
  for i = 0, 1 do
    local expected = {}
    for j = 0, key_count(raw[i]) - 1 do
      local key, value = string.match(raw[i][j], "^([^:]*):(.*)$")
      if key then expected[key] = value end
    end
    check.eq(decoded[i], expected, "decoded certificate " .. i)
  end

  -- The decode flag is a number, truncated toward zero.
  check.eq(tls:getinfo_certinfo(0), raw, "flag 0")
  check.eq(tls:getinfo_certinfo(0.9), raw, "flag 0.9 truncates to 0")
  check.eq(tls:getinfo_certinfo("yes"), raw, "a non-number counts as 0")
  check.eq(tls:getinfo_certinfo(-1), decoded, "any nonzero flag decodes")
  check.eq(tls:getinfo(quib.CURLINFO_CERTINFO), raw, "getinfo passes no flag on")
  check.eq(tls:getinfo(quib.CURLINFO_CERTINFO, 1), decoded, "getinfo passes the flag on")
end

-- getinfo(n) answers as the named method for every item, on a transfer
-- where the list and certificate kinds have content.
do
  local methods = info_methods(tls)
  local items = 0
  for item, fn in pairs(methods) do
    items = items + 1
    local number = quib["CURLINFO_" .. string.upper(item)]
    check.eq(type(number), "number", "constant for " .. item)
    check.eq(tls:getinfo(number), fn(tls), "getinfo(" .. item .. ")")
  end
  check.eq(items, 64, "one method per item")
  check.eq(tls:getinfo(quib.CURLINFO_RESPONSE_CODE), 200, "response code by number")
  check.eq(tls:getinfo(quib.CURLINFO_PRIMARY_PORT), https_port, "port by number")
  check.eq(tls:getinfo(quib.CURLINFO_SCHEME), "HTTPS", "scheme by number")
  check.eq(tls:getinfo(quib.CURLINFO_RESPONSE_CODE + 0.7), 200, "number truncated")
  check.eq(tls:getinfo_ssl_verifyresult(), 0, "verified")
  check.eq(tls:getinfo_cookielist()[0], "127.0.0.1\tFALSE\t/\tFALSE\t0\ttls\t1", "TLS cookie")

  -- Numbers of no item: the debug kinds, items libcurl has that are not
  -- queries here, and values beyond 32 bits.
  for _, n in ipairs({ 0, quib.CURLINFO_HEADER_IN, quib.CURLINFO_SSL_DATA_IN,
                       0x100000 + 21, 0x500000 + 44, 0x600000 + 64, -1, 2 ^ 40 }) do
    check.raises(function() return tls:getinfo(n) end, "! (48)", "unknown item " .. n)
  end
  check.raises(function() return tls:getinfo() end, nil, "getinfo needs a number")
  check.raises(function() return tls:getinfo("response_code") end, nil, "not a number")
  check.raises(function() return tls.getinfo_response_code({}) end, 1140, "wrong object")
  check.raises(function() return tls.getinfo({}, quib.CURLINFO_RESPONSE_CODE) end, 1140,
               "getinfo on a wrong object")
end

-- A closed object fails every query with 43.
do
  local methods = info_methods(tls)
  tls:close()
  for item, fn in pairs(methods) do
    local err = check.raises(function() return fn(tls) end, "! (43)", "closed: " .. item)
    check.ok(string.find(tostring(err), "! (43)", 1, true), "closed " .. item .. ": " .. tostring(err))
    check.raises(function() return tls:getinfo(quib["CURLINFO_" .. string.upper(item)]) end,
                 "! (43)", "closed, by number: " .. item)
  end
  check.raises(function() return tls:getinfo_certinfo(1) end, "! (43)", "closed, decoded")
end

check.done()
