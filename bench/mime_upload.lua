-- One MIME upload for the benchmark (a PUT of a multipart body, as
-- `curl -X PUT -F name=@file` sends it):
--   vorlaine mime_upload.lua file URL PATH     a part with PATH's bytes (filedata)
--   vorlaine mime_upload.lua reader URL SIZE   a part of SIZE bytes from a read callback
-- The reader's bytes are the test pattern (byte i is i mod 251), so the
-- body equals that of a file holding the pattern.
local mode, url, arg = ...
local quib = require("quib")

local e = quib.Easy({ url = url, customrequest = "PUT", failonerror = 1 })
e:setopt_writefunction(function() end)
local m = e:mime()
local part = m:addpart():name("file")
if mode == "file" then
  part:filedata(arg)
elseif mode == "reader" then
  local size = assert(tonumber(arg))
  local bytes = {}
  for i = 0, 250 do bytes[#bytes + 1] = string.char(i) end
  local base = string.rep(table.concat(bytes), math.floor(1048576 / 251) + 2)
  local sent = 0
  part:data(function(wanted)
    local n = math.min(wanted, size - sent, 1048576)
    if n <= 0 then return "" end
    local phase = sent % 251
    sent = sent + n
    return string.sub(base, phase + 1, phase + n)
  end, size)
  part:filename("reader.bin")
else
  error("usage: mime_upload.lua file URL PATH | reader URL SIZE")
end
e:setopt_mimepost(m)
e:perform()
print(e:getinfo_size_upload())
e:close()
