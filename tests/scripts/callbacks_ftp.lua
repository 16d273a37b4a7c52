-- servers: ftp
-- FTP wildcard transfers against the FTP server fixture: the fnmatch,
-- chunk_bgn and chunk_end callbacks, the file-info table chunk_bgn gets,
-- and how their answers and failures decide which files arrive and how
-- perform ends.
local check = require("check")
local quib = require("quib")

local port = check.env("QUIB_FTP_PORT")
local root = check.env("QUIB_FTP_ROOT")

local function ftp_url(path) return "ftp://127.0.0.1:" .. port .. path end

local function sh(command)
  check.ok(os.execute(command) == 0, "shell: " .. command)
end

-- One line of output of a command.
local function output_of(command)
  local f = check.ok(io.popen(command), "popen: " .. command)
  local line = f:read("*l")
  f:close()
  return line
end

-- A wildcard transfer of path on a new handle.  callbacks may hold
-- bgn(info, remains), finish() and match(pattern, name); each answer of
-- theirs is handed on unchanged.  Returns a record: ok and err of perform,
-- names (chunk_bgn order), infos and remains per chunk, bodies (name ->
-- received bytes) and ends (chunk_end calls).
local function wildcard(path, callbacks, easy)
  local e = easy or quib.Easy({ url = ftp_url(path), wildcardmatch = 1 })
  local r = { names = {}, infos = {}, remains = {}, bodies = {}, ends = 0 }
  local current
  e:setopt_writefunction(function(data)
    r.bodies[current] = (r.bodies[current] or "") .. data
  end)
  e:setopt_chunk_bgn_function(function(info, remains)
    current = info.filename
    r.names[#r.names + 1] = info.filename
    r.infos[info.filename] = info
    r.remains[#r.remains + 1] = remains
    if callbacks.bgn then return callbacks.bgn(info, remains) end
  end)
  e:setopt_chunk_end_function(function()
    r.ends = r.ends + 1
    if callbacks.finish then return callbacks.finish() end
  end)
  if callbacks.match then e:setopt_fnmatch_function(callbacks.match) end
  r.ok, r.err = pcall(function() return e:perform() end)
  if not easy then e:close() end
  return r
end

local function message_of(err) return type(err) == "table" and err.message or tostring(err) end

-- The rwx text of a permission number, as a listing shows it.
local function perm_text(mode)
  local text, bits = "", "rwxrwxrwx"
  for i = 1, 9 do
    local bit = 2 ^ (9 - i)
    if mode % (2 * bit) >= bit then text = text .. bits:sub(i, i) else text = text .. "-" end
  end
  return text
end

-- The file-info table for a plain file, a directory and a symbolic link.
-- The link comes before the plain file in the listing, so the plain file's
-- line is parsed after one that had a link target.
do
  local dir = root .. "/info"
  sh("mkdir '" .. dir .. "' '" .. dir .. "/dir' && printf 'plain\\n' > '" .. dir .. "/plain.txt'" ..
     " && ln -s plain.txt '" .. dir .. "/link.txt'")
  local r = wildcard("/info/*", {})
  check.eq(r.ok, true, "wildcard listing: " .. message_of(r.err))
  check.eq(#r.names, 3, "a chunk for each entry")
  check.eq(r.remains, { 3, 2, 1 }, "remains counts the entries still to come")
  check.eq(r.ends, 3, "chunk_end after each chunk")
  check.eq(r.bodies, { ["plain.txt"] = "plain\n" }, "only the plain file is downloaded")

  local plain = r.infos["plain.txt"]
  local stat = output_of("stat -c '%a %U %G %h' '" .. dir .. "/plain.txt'")
  local mode, user, group, links = stat:match("^(%d+) (%S+) (%S+) (%d+)$")
  mode = tonumber(mode, 8)
  check.eq(plain.filename, "plain.txt", "filename")
  check.eq(plain.filetype, quib.CURLFILETYPE_FILE, "a plain file")
  check.eq(plain.filetype, 0, "CURLFILETYPE_FILE is 0")
  check.eq(plain.size, 6, "size")
  check.eq(plain.perm, mode, "perm: the permission bits of the file")
  check.eq(plain.hardlinks, tonumber(links), "hardlinks")
  for _, key in ipairs({ "time", "uid", "gid", "flags" }) do
    check.eq(type(plain[key]), "number", key .. " is a number")
  end
  -- libcurl's CURLFINFOFLAG_KNOWN_PERM, _SIZE and _HLINKCOUNT bits.
  for _, bit in ipairs({ 8, 64, 128 }) do
    check.ok(plain.flags % (2 * bit) >= bit, "flags: bit " .. bit .. " of " .. plain.flags)
  end
  check.eq(plain.strings.perm, perm_text(mode), "strings.perm: the text of the listing")
  check.eq(plain.strings.user, user, "strings.user")
  check.eq(plain.strings.group, group, "strings.group")
  check.eq(type(plain.strings.time), "string", "strings.time")
  local keys = {}
  for key in pairs(plain.strings) do keys[#keys + 1] = key end
  table.sort(keys)
  check.eq(keys, { "group", "perm", "time", "user" }, "strings: only the texts of the line")

  check.eq(r.infos["dir"].filetype, quib.CURLFILETYPE_DIRECTORY, "a directory")
  check.eq(r.infos["dir"].strings.target, nil, "a directory has no link target")
  local link = r.infos["link.txt"]
  check.eq(link.filetype, quib.CURLFILETYPE_SYMLINK, "a symbolic link")
  check.eq(link.strings.target, "plain.txt", "strings.target: where the link points")
end

-- chunk_bgn answers (status rule) for the second of three files; the
-- files arrive in the listing's order a.txt, b.txt, hello.txt.
local marker = { "raised from a callback" }
local all = { ["a.txt"] = "file a\n", ["b.txt"] = "file b\n", ["hello.txt"] = "Hello, quib!\n" }
local chunk_cases = {
  { "nothing", nil, "ok", all },
  { "nil alone counts as 0", { n = 1 }, "ok", all },
  { "CURL_CHUNK_BGN_FUNC_OK", { n = 1, quib.CURL_CHUNK_BGN_FUNC_OK }, "ok", all },
  { "CURL_CHUNK_BGN_FUNC_SKIP", { n = 1, quib.CURL_CHUNK_BGN_FUNC_SKIP }, "ok",
    { ["a.txt"] = "file a\n", ["hello.txt"] = "Hello, quib!\n" } },
  { "CURL_CHUNK_BGN_FUNC_FAIL", { n = 1, quib.CURL_CHUNK_BGN_FUNC_FAIL }, "! (88)",
    { ["a.txt"] = "file a\n" } },
  { "nil and a message", { n = 2, nil, "b.txt is not wanted" }, "b.txt is not wanted",
    { ["a.txt"] = "file a\n" } },
  { "a raised error", "raise", marker, { ["a.txt"] = "file a\n" } },
}
for _, case in ipairs(chunk_cases) do
  local name, answer, outcome, bodies = case[1], case[2], case[3], case[4]
  local r = wildcard("/*.txt", { bgn = function(info)
    if info.filename ~= "b.txt" or answer == nil then return end
    if answer == "raise" then error(marker) end
    return unpack(answer, 1, answer.n)
  end })
  check.eq(r.bodies, bodies, "chunk_bgn " .. name .. ": the files that arrive")
  if outcome == "ok" then
    check.eq(r.ok, true, "chunk_bgn " .. name .. ": " .. message_of(r.err))
  elseif outcome == marker then
    check.eq(r.ok, false, "chunk_bgn " .. name .. " fails perform")
    check.ok(rawequal(r.err, marker), "chunk_bgn " .. name .. ": the raised value itself")
  else
    check.eq(r.ok, false, "chunk_bgn " .. name .. " fails perform")
    check.contains(message_of(r.err), outcome, "chunk_bgn " .. name)
  end
end

-- chunk_end: libcurl takes no notice of its answer, but a callback that
-- failed still ends perform with its failure once the transfer is over.
do
  local r = wildcard("/*.txt", { finish = function() return nil, "end of chunk failed" end })
  check.eq(r.ok, false, "chunk_end nil and a message fails perform")
  check.eq(message_of(r.err), "end of chunk failed", "chunk_end: the generic error of the message")
  r = wildcard("/*.txt", { finish = function() error(marker) end })
  check.eq(r.ok, false, "a raising chunk_end fails perform")
  check.ok(rawequal(r.err, marker), "chunk_end: the raised value itself")
end

-- fnmatch decides which listed names are downloaded: it sees the URL's
-- pattern and every name of the listing, and its answer, not the
-- pattern, counts.
do
  local seen = {}
  local r = wildcard("/*.txt", { match = function(pattern, name)
    seen[#seen + 1] = { pattern, name }
    if name == "notes.log" then return quib.CURL_FNMATCHFUNC_MATCH end
    return quib.CURL_FNMATCHFUNC_NOMATCH
  end })
  check.eq(r.ok, true, "fnmatch choosing a file: " .. message_of(r.err))
  check.eq(r.names, { "notes.log" }, "only the file fnmatch matched")
  check.eq(r.bodies, { ["notes.log"] = "log line\n" }, "its body arrives")
  local names = {}
  for _, call in ipairs(seen) do
    check.eq(call[1], "*.txt", "fnmatch gets the pattern first")
    names[call[2]] = true
  end
  for _, name in ipairs({ "a.txt", "data.bin", "hello.txt", "notes.log", "sub", "upload" }) do
    check.ok(names[name], "fnmatch sees " .. name)
  end
end

local fnmatch_cases = {
  -- No result means no match: nothing is left to download.
  { "nothing", function() end, "! (78)" },
  { "nil and a message", function() return nil, "cannot match " .. "today" end, "cannot match today" },
  { "a raised error", function() error(marker) end, marker },
  -- A failure for one name ends perform even though another name matched
  -- and its file arrived.
  { "a raised error for one name", function(_, name)
      if name == "b.txt" then error(marker) end
      return name == "a.txt" and 0 or 1
    end, marker, { ["a.txt"] = "file a\n" } },
  { "nil and a message for one name", function(_, name)
      if name == "b.txt" then return nil, "b.txt unreadable" end
      return name == "a.txt" and 0 or 1
    end, "b.txt unreadable", { ["a.txt"] = "file a\n" } },
}
for _, case in ipairs(fnmatch_cases) do
  local name, match, outcome, bodies = case[1], case[2], case[3], case[4] or {}
  local r = wildcard("/*.txt", { match = match })
  check.eq(r.ok, false, "fnmatch " .. name .. " fails perform")
  check.eq(r.bodies, bodies, "fnmatch " .. name .. ": the files that arrive")
  if outcome == marker then
    check.ok(rawequal(r.err, marker), "fnmatch " .. name .. ": the raised value itself")
  elseif outcome:sub(1, 1) == "!" then
    check.contains(message_of(r.err), outcome, "fnmatch " .. name)
  else
    check.eq(message_of(r.err), outcome, "fnmatch " .. name .. ": the generic error of the message")
  end
end

-- One object serves all three kinds through its methods match, chunk_bgn
-- and chunk_end, and comes last in every call.
do
  local calls = {}
  local handler = {}
  function handler.match(pattern, name, self) calls[#calls + 1] = { "match", name, self } return name == "hello.txt" and 0 or 1 end
  function handler.chunk_bgn(info, remains, self) calls[#calls + 1] = { "bgn", info.filename, remains, self } end
  function handler.chunk_end(self) calls[#calls + 1] = { "end", self } end
  local e = quib.Easy({ url = ftp_url("/*.txt"), wildcardmatch = 1, writefunction = function() end })
  e:setopt_fnmatch_function(handler)
  e:setopt_chunk_bgn_function(handler)
  e:setopt_chunk_end_function(handler)
  e:perform()
  local bgn, finish = nil, nil
  for _, call in ipairs(calls) do
    if call[1] == "match" then check.ok(rawequal(call[3], handler), "match: the object last") end
    if call[1] == "bgn" then bgn = call end
    if call[1] == "end" then finish = call end
  end
  check.eq(bgn and bgn[2], "hello.txt", "chunk_bgn method: the file info")
  check.eq(bgn and bgn[3], 1, "chunk_bgn method: remains")
  check.ok(bgn and rawequal(bgn[4], handler), "chunk_bgn method: the object last")
  check.ok(finish and rawequal(finish[2], handler), "chunk_end method: the object alone")

  -- The same handle again: the chunk callbacks still reach the object.
  calls = {}
  check.eq(select(2, pcall(function() return e:perform() end)), e, "a second wildcard transfer")
  local kinds = {}
  for _, call in ipairs(calls) do kinds[call[1]] = (kinds[call[1]] or 0) + 1 end
  check.eq(kinds.bgn, 1, "chunk_bgn on the second transfer")
  check.eq(kinds["end"], 1, "chunk_end on the second transfer")
  e:close()
end

-- A match callback that raises for each of 400 files: libcurl goes on
-- with the listing, and perform still ends with the first error value,
-- however many failures followed it.
do
  local dir = root .. "/many"
  sh("mkdir '" .. dir .. "' && cd '" .. dir .. "' && for i in $(seq 1 400); do : > f$i.txt; done")
  local first = { "the first failure" }
  local calls = 0
  local r = wildcard("/many/*.txt", {
    match = function(_, name)
      calls = calls + 1
      if calls == 1 then error(first) end
      error("a later failure for " .. name)
    end,
  })
  check.eq(calls, 400, "every name went to the match callback")
  check.eq(r.ok, false, "perform fails")
  check.ok(rawequal(r.err, first), "the first error value: " .. message_of(r.err))
end

check.done()
