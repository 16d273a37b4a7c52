-- One host transfer through the network adapter, for the benchmark:
--   vorlaine host_transfer.lua download URL PATH
--   vorlaine host_transfer.lua upload URL PATH
--   vorlaine host_transfer.lua easy URL PATH    (a script's quib.Easy download)
local mode, url, path = ...
if mode == "easy" then
  local quib = require("quib")
  local out = assert(io.open(path, "wb"))
  local e = quib.Easy({ url = url, failonerror = 1 })
  e:setopt_writefunction(function(data) out:write(data) end)
  e:perform()
  print(e:getinfo_size_download())
  e:close()
  out:close()
elseif mode == "download" then
  print(vorlaine.download(url, path))
elseif mode == "upload" then
  local answer = vorlaine.upload(url, path)
  print(#answer)
else
  error("usage: host_transfer.lua download|upload|easy URL PATH")
end
