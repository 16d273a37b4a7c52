-- One host transfer through the network adapter, for the benchmark:
--   vorlaine host_transfer.lua download URL PATH
--   vorlaine host_transfer.lua upload URL PATH
local mode, url, path = ...
if mode == "download" then
  print(vorlaine.download(url, path))
elseif mode == "upload" then
  local answer = vorlaine.upload(url, path)
  print(#answer)
else
  error("usage: host_transfer.lua download|upload URL PATH")
end
