-- servers: ftp
-- How do I upload a file by FTP, list a directory and download the file again?
-- Uploads a file by FTP from a read callback, lists the directory and
-- downloads the file again.
-- Run: vorlaine --servers examples/ftp.lua
local quib = require("quib")

local base = ("ftp://%s:%s@127.0.0.1:%s/"):format(assert(os.getenv("QUIB_FTP_USER"), "run with vorlaine --servers"),
                                                 os.getenv("QUIB_FTP_PASS"), os.getenv("QUIB_FTP_PORT"))
local text = ("a line of the report\n"):rep(200)

-- Upload: the read callback is asked for up to `wanted` bytes at a time and
-- returns nothing at the end.
local offset = 0
local upload = quib.Easy{
  url = base .. "reports/2024/report.txt",
  upload = 1,
  ftp_create_missing_dirs = quib.CURLFTP_CREATE_DIR,
  infilesize_large = #text,
  readfunction = function(wanted)
    if offset >= #text then return end
    local piece = text:sub(offset + 1, offset + wanted)
    offset = offset + #piece
    return piece
  end,
}
upload:perform()
print(("uploaded %d bytes in %.3f s"):format(upload:getinfo_size_upload_t(), upload:getinfo_total_time()))
upload:close()

-- Listing: dirlistonly gives the names only, one a line.
local function fetch(url, options)
  local parts = {}
  options = options or {}
  options.url = url
  options.writefunction = function(block) parts[#parts + 1] = block end
  local easy = quib.Easy(options)
  easy:perform()
  easy:close()
  return table.concat(parts)
end
local names = fetch(base .. "reports/2024/", {dirlistonly = 1})
print("listing:", names)
local long = fetch(base .. "reports/2024/")
print("long listing:", long)

-- Download it again, and run FTP commands after the transfer (postquote).
local back = fetch(base .. "reports/2024/report.txt",
                   {postquote = {[0] = "RNFR report.txt", "RNTO done.txt"}})  -- in the file's directory
print(("downloaded %d bytes"):format(#back))
local after = fetch(base .. "reports/2024/", {dirlistonly = 1})
print("after renaming:", after)

assert(back == text, "the file came back different")
assert(names:find("report.txt", 1, true) and long:find(tostring(#text), 1, true))
assert(after:find("done.txt", 1, true) and not after:find("report.txt", 1, true))
