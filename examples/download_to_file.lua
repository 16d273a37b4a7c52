-- How do I save a download to a file?
-- Writes the body into a file as it arrives.  The write callback returns
-- what f:write returns: the file when the block was written (any value
-- that is no number tells libcurl the whole block was taken), nil and the
-- system's message when it failed, which stops the transfer and makes
-- perform return nil and that message.
-- Run: vorlaine --servers examples/download_to_file.lua [URL] [FILE]
local quib = require("quib")

local port = os.getenv("QUIB_HTTP_PORT")
local url = arg[1] or ("http://127.0.0.1:" .. assert(port, "no URL given and no test server") .. "/bytes/1048576")
local path = arg[2] or ((os.getenv("QUIB_TEST_TMP") or "/tmp") .. "/download.bin")

local file = assert(io.open(path, "wb"))
local easy = quib.Easy{url = url, followlocation = 1, failonerror = 1}
easy:setopt_writefunction(function(block) return file:write(block) end)
local done, message = easy:perform()
file:close()
if done == nil then
  print("the download stopped: " .. tostring(message))
  os.exit(1)
end
print(("%s: %d bytes in %s"):format(url, easy:getinfo_size_download(), path))
easy:close()

if not arg[1] then
  local written = assert(io.open(path, "rb")):read("*a")
  assert(#written == 1048576, "the file holds " .. #written .. " bytes")
  os.remove(path)
end
