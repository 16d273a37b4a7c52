-- servers: ssh
-- The ssh_hostkey callback over SFTP and SCP against the sshd fixture: it
-- gets the server's key type and key, and its answer decides whether the
-- connection goes on.
local check = require("check")
local quib = require("quib")

local port = check.env("QUIB_SSH_PORT")
local files = check.env("QUIB_SSH_ROOT")

local function perform(e) return pcall(function() return e:perform() end) end
local function message_of(err) return type(err) == "table" and err.message or tostring(err) end

local B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local function base64_decode(text)
  local bits, out = "", {}
  for c in text:gmatch("[%w+/]") do
    local v = B64:find(c, 1, true) - 1
    for i = 5, 0, -1 do bits = bits .. (math.floor(v / 2 ^ i) % 2) end
  end
  for i = 1, #bits - 7, 8 do out[#out + 1] = string.char(tonumber(bits:sub(i, i + 7), 2)) end
  return table.concat(out)
end

-- The server's host key as sent on the wire: the blob of its .pub file.
local f = check.ok(io.open(check.env("QUIB_SSH_HOSTKEY_PUB"), "rb"), "host key file")
local key_type, key_text = f:read("*a"):match("^(%S+) (%S+)")
f:close()
check.eq(key_type, "ssh-ed25519", "the fixture's host key is Ed25519")
local host_key = base64_decode(key_text)

-- A download of hello.txt with the fixture's user key and hostkey as the
-- ssh_hostkey callback; returns perform's ok and error and the body.
local function fetch(scheme, hostkey, adjust)
  local body = {}
  local e = quib.Easy({
    url = scheme .. "://127.0.0.1:" .. port .. files .. "/hello.txt",
    username = check.env("QUIB_SSH_USER"),
    ssh_private_keyfile = check.env("QUIB_SSH_KEY"),
    ssh_public_keyfile = check.env("QUIB_SSH_PUBKEY"),
    writefunction = function(data) body[#body + 1] = data end,
  })
  e:setopt_ssh_hostkeyfunction(hostkey)
  if adjust then adjust(e) end
  local ok, err = perform(e)
  e:close()
  return ok, err, table.concat(body)
end

local marker = { "raised from ssh_hostkey" }
local cases = {
  { "CURLKHMATCH_OK", function() return quib.CURLKHMATCH_OK end, "ok" },
  { "0, the number of CURLKHMATCH_OK", function() return 0 end, "ok" },
  -- A callback that answers nothing has not checked the key: refused.
  { "nothing", function() end, "! (60)" },
  { "nil", function() return nil end, "! (60)" },
  { "nil and a message", function() return nil, "unknown key" end, "unknown key" },
  { "CURLKHMATCH_MISMATCH", function() return quib.CURLKHMATCH_MISMATCH end, "! (60)" },
  { "a raised error", function() error(marker) end, marker },
}
for _, scheme in ipairs({ "sftp", "scp" }) do
  local seen = {}
  local ok, err, body = fetch(scheme, function(...)
    seen[#seen + 1] = { n = select("#", ...), ... }
    return quib.CURLKHMATCH_OK
  end)
  check.eq(ok, true, scheme .. ": accepted key: " .. message_of(err))
  check.eq(body, "Hello, quib!\n", scheme .. ": the file arrives")
  check.eq(#seen, 1, scheme .. ": ssh_hostkey once per connection")
  check.eq(seen[1].n, 2, scheme .. ": key type and key")
  check.eq(seen[1][1], quib.CURLKHTYPE_ED25519, scheme .. ": key type")
  check.ok(seen[1][2] == host_key, scheme .. ": the key bytes are the server's key blob")

  for _, case in ipairs(cases) do
    local name, hostkey, outcome = scheme .. " " .. case[1], case[2], case[3]
    ok, err, body = fetch(scheme, hostkey)
    if outcome == "ok" then
      check.eq(ok, true, name .. ": " .. message_of(err))
      check.eq(body, "Hello, quib!\n", name .. ": the connection goes on")
    else
      check.eq(ok, false, name .. " fails perform")
      check.eq(body, "", name .. ": nothing arrives")
      if outcome == marker then
        check.ok(rawequal(err, marker), name .. ": the raised value itself")
      else
        check.contains(message_of(err), outcome, name)
      end
    end
  end
end

-- The object form calls the method ssh_hostkey with the object last.
do
  local checker = { calls = 0 }
  function checker.ssh_hostkey(kind, key, self)
    self.calls = self.calls + 1
    self.last = { kind, key }
    return quib.CURLKHMATCH_MISMATCH
  end
  local ok, err = fetch("sftp", checker)
  check.eq(ok, false, "object form: the method refuses the key")
  check.contains(message_of(err), "! (60)", "object form")
  check.eq(checker.calls, 1, "object form: the method is called")
  check.eq(checker.last[1], quib.CURLKHTYPE_ED25519, "object form: key type first")
  check.ok(checker.last[2] == host_key, "object form: then the key")
end

-- Unsetting the allowed login methods brings back libcurl's default (all
-- of them), so the key login works again; no methods at all fails.
do
  local accept = function() return quib.CURLKHMATCH_OK end
  local ok, err = fetch("sftp", accept, function(e) e:setopt_ssh_auth_types(0) end)
  check.eq(ok, false, "no login method allowed: " .. message_of(err))
  ok, err = fetch("sftp", accept, function(e)
    e:setopt_ssh_auth_types(0)
    e:unsetopt_ssh_auth_types()
  end)
  check.eq(ok, true, "unset login methods: " .. message_of(err))
end

check.done()
