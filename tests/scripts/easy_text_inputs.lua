-- What reaches libcurl from script texts and unset options: texts with a
-- zero byte are refused where libcurl would read them cut short, data
-- with zero bytes goes out whole, and unsetting an option hands libcurl
-- its documented default rather than a number that loses data.
local check = require("check")
local json = require("json")
local quib = require("quib")

local function fetch(e)
  local body = {}
  e:setopt_writefunction(function(chunk) body[#body + 1] = chunk end)
  e:perform()
  return table.concat(body)
end

-- Zero bytes refused: each case sets a harmless value first, then the
-- text with a zero byte, which must fail and leave the first value.
local ZERO = "Text with a zero byte in argument 2!"
for _, case in ipairs({
  { "url", "/echo\0/../x", ZERO },
  { "useragent", "agent\0X-Injected: yes", ZERO },
  { "referer", "\0", ZERO },
  { "customrequest", "GET\0DELETE", ZERO },
  { "httpheader", { [0] = "X-Good: 1", "X-Cut: a\0b" },
    "Text with a zero byte in element 1 of argument 2!" },
  { "httpheader", { [0] = "\0X-Evil: 1" }, "Text with a zero byte in element 0 of argument 2!" },
}) do
  local name, bad, message = case[1], case[2], case[3]
  local e = quib.Easy()
  e:setopt_url(check.http_url("/echo?first=1"))
  check.raises(function() return e["setopt_" .. name](e, bad) end, message, name)
  local seen = json.decode(fetch(e))
  check.eq(seen.path, "/echo", name .. ": the URL set before stays")
  check.eq(seen.query, "first=1", name .. ": the query set before stays")
  check.eq(seen.headers["x-cut"], nil, name .. ": no cut header was sent")
  check.eq(seen.headers["x-evil"], nil, name .. ": no injected header was sent")
  check.ne(seen.method, "DELETE", name .. ": the method is not a cut text")
  e:close()
end
-- The same refusal through an options table.
check.raises(function() return quib.Easy({ useragent = "a\0b" }) end, ZERO)

-- Post data keeps its zero bytes.
do
  local e = quib.Easy()
  e:setopt_url(check.http_url("/echo?hex=1"))
  e:setopt_postfields("a\0b\0\0c")
  local seen = json.decode(fetch(e))
  check.eq(seen.body_hex, "610062000063", "post data with zero bytes")
  check.eq(seen.body_len, 6, "post data length")
  e:close()
end

-- Unset upload sizes go back to "unknown" (-1): the next upload is sent
-- whole, chunked, rather than as an empty body.
local payload = string.rep("0123456789", 1000)
for _, name in ipairs({ "infilesize", "infilesize_large" }) do
  local e = quib.Easy()
  e:setopt_url(check.http_url("/upload"))
  e:setopt_upload(1)
  e["setopt_" .. name](e, 5)
  e["unsetopt_" .. name](e)
  local pos = 0
  e:setopt_readfunction(function(wanted)
    local piece = payload:sub(pos + 1, pos + wanted)
    pos = pos + #piece
    return piece
  end)
  local seen = json.decode(fetch(e))
  check.eq(seen.body_len, #payload, name .. ": the whole upload arrived")
  check.eq(seen.chunked, true, name .. ": sent chunked, size unknown")
  e:close()
end

-- Unset redirect protocols are libcurl's default (HTTP, HTTPS, FTP and
-- FTPS), not every protocol: a redirect to a local file stays refused.
for _, name in ipairs({ "redir_protocols", "redir_protocols_str" }) do
  local e = quib.Easy({ url = check.http_url("/redirect-to?url=file:///etc/hostname"),
                        followlocation = 1 })
  e["setopt_" .. name](e, name == "redir_protocols" and -1 or "all")
  e["unsetopt_" .. name](e)
  check.raises(function() return fetch(e) end, "! (1)", name .. ": no redirect to file://")
  e:close()
end

-- Unsetting options whose default is not 0 succeeds (the HTTP/2 stream
-- weight has no 0).
do
  local e = quib.Easy()
  for _, name in ipairs({ "stream_weight", "headeropt", "http_version" }) do
    check.eq(e["unsetopt_" .. name](e), e, "unsetopt_" .. name)
  end
  e:close()
end
check.done()
