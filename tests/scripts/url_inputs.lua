-- URL parts from texts libcurl mishandles: the empty text under every
-- flag combination (libcurl 7.88.1 crashes URL-encoding an empty host or
-- an empty appended query) and texts with a zero byte inside, which
-- would reach libcurl cut short.
local check = require("check")
local quib = require("quib")

local PARTS = { "fragment", "host", "options", "password", "path", "port",
                "query", "scheme", "url", "user", "zoneid" }
local BASES = { "http://joe:pw@h.example:81/p?q=1#f", "http://h.example/" }
local ALL_FLAGS = 2047  -- CURLU_DEFAULT_PORT (1) .. CURLU_NO_AUTHORITY (1024)

-- The URL text after setting part to text with flags, or the error text.
local function outcome(base, part, text, flags)
  local u = quib.URL(base)
  local ok, err = pcall(u["set" .. part], u, text, flags)
  if not ok then
    return "error " .. tostring(err)
  end
  local built_ok, built = pcall(tostring, u)
  return built_ok and built or ("no text " .. tostring(built))
end

-- Encoding an empty text gives the empty text: every combination with
-- CURLU_URLENCODE must end as the same combination without it does.
local compared = 0
for _, base in ipairs(BASES) do
  for _, part in ipairs(PARTS) do
    for flags = 0, ALL_FLAGS do
      if flags % 256 >= 128 then  -- CURLU_URLENCODE set
        local plain = flags - quib.CURLU_URLENCODE
        check.eq(outcome(base, part, "", flags), outcome(base, part, "", plain),
                 string.format("set%s(\"\", %d) on %s", part, flags, base))
        compared = compared + 1
      end
    end
  end
end
check.eq(compared, #BASES * #PARTS * 1024, "every encoding combination compared")

-- The two reported crashes, with their expected results.
-- libcurl refuses an empty host, encoded or not (code 21, which has no
-- name of its own).
check.raises(function() return quib.URL("http://h.example/"):sethost("", quib.CURLU_URLENCODE) end,
             "UNKNOWN! (21)")
local appended = quib.URL("http://h.example/?a=1")
appended:setquery("", quib.CURLU_APPENDQUERY + quib.CURLU_URLENCODE)
-- As libcurl appends an empty text unencoded: a separator and nothing more.
check.eq(appended:getquery(), "a=1&", "appending an empty encoded query")

-- A zero byte anywhere in a text refuses the set and keeps the part.
local ZERO = "Text with a zero byte in argument 2!"
for _, case in ipairs({
  { "host", "good.example\0.evil" },
  { "host", "\0" },
  { "path", "/echo\0/../x" },
  { "query", "a=1\0&b=2" },
  { "fragment", "\0frag" },
  { "user", "joe\0root" },
  { "password", "pw\0" },
  { "scheme", "https\0" },
  { "port", "80\0" },
  { "url", "http://other.example/\0x" },
  { "options", "o\0" },
  { "zoneid", "eth0\0" },
}) do
  local part, text = case[1], case[2]
  for _, flags in ipairs({ 0, quib.CURLU_URLENCODE }) do
    local u = quib.URL(BASES[1])
    local before = u:geturl()
    check.raises(function() return u["set" .. part](u, text, flags) end, ZERO,
                 "set" .. part .. " with a zero byte")
    check.eq(u:geturl(), before, "set" .. part .. " with a zero byte changes nothing")
  end
end
check.raises(function() return quib.URL("http://h.example/\0/../x") end,
             "Text with a zero byte in argument 1!")
-- Texts without zero bytes are untouched by the check.
check.eq(quib.URL(BASES[2]):sethost("good.example"):gethost(), "good.example", "plain host")
check.done()
