-- Texts the form, MIME and multi methods hand libcurl as C strings: one
-- with a zero byte would go out cut at that byte ("good.txt\0.exe" sent as
-- "good.txt"), a type or header line with a CR or LF would write a header
-- line of its own into the part.  Each is refused with its argument
-- number and changes nothing; the same call with a clean text goes out
-- byte-exact through the multipart-parsing server.  Names and file names
-- with line breaks are not refused: libcurl escapes them.
local check = require("check")
local multipart = require("multipart")
local quib = require("quib")

local L = multipart.list

local FILE_BODY = "file body\0with a zero byte\r\n"
local path = multipart.scratch_file("texts-file.txt", FILE_BODY)

local ZERO = "Text with a zero byte in "
local BREAK = "Text with a line break in "

-- The three line breaks that end a header line, each followed by a header
-- of the script's own.
local BREAKS = { "\r\nX-Injected: yes", "\nX-Injected: yes", "\rX-Injected: yes" }

-- What the server saw, without what changes from one post to the next
-- (boundaries): every part's name, file name, type, encoding, body and
-- X- headers, nested parts included.
local function summary(parts)
  local out = {}
  for i, p in ipairs(parts or {}) do
    local s = multipart.shape(p)
    if s.type then s.type = s.type:gsub("boundary=[^;]*", "boundary") end
    s.x_headers = {}
    for _, pair in ipairs(p.headers) do
      if pair[1]:sub(1, 2) == "X-" then s.x_headers[#s.x_headers + 1] = pair[1] .. ": " .. pair[2] end
    end
    s.parts = p.parts and summary(p.parts) or nil
    out[i] = s
  end
  return out
end

-- No part at any depth carries the injected header.
local function injected(parts)
  for _, p in ipairs(parts or {}) do
    for _, pair in ipairs(p.headers) do
      if pair[1]:lower() == "x-injected" then return true end
    end
    if injected(p.parts) then return true end
  end
  return false
end

local function last(answer) return answer.parts[#answer.parts] end
local function header_of(name) return function(answer) return multipart.header(last(answer), name) end end
local function field_of(key) return function(answer) return multipart.shape(last(answer))[key] end end
local function body_of(answer) return last(answer).body end

-- A form with one part, and a MIME body with two: "first" and the part the
-- MIME rows change, "target".
local function new_form(e)
  local form = quib.Form():addcontent("first", "kept")
  e:setopt_httppost(form)
  return { form = form }
end

local function new_mime(e)
  local mime = e:mime()
  mime:addpart():name("first"):data("kept")
  local target = mime:addpart():name("target"):data("old"):type("text/x-old"):headers(L("X-Old: 1"))
  e:setopt_mimepost(mime)
  return { mime = mime, part = target, easy = e }
end

-- A reader handing out text once.
local function reader_of(text)
  local done = false
  return function()
    if done then return "" end
    done = true
    return text
  end
end

-- Rows: what, the kind of body, the call with a text t, the error for the
-- refused text (without its leading words), the refused texts and the
-- clean one, and what the server must see after the clean call (want,
-- or the clean text itself).  kind "zero" refuses bad = clean with a zero
-- byte inside; kind "break" the clean text followed by each line break.
local ROWS = {
  -- form: addcontent(name, content, type, headers)
  { "addcontent name", "form", function(b, t) return b.form:addcontent(t, "v") end,
    "argument 2!", "zero", "field.name", field_of("name") },
  { "addcontent type", "form", function(b, t) return b.form:addcontent("p", "v", t) end,
    "argument 4!", "zero", "text/x-good", field_of("type") },
  { "addcontent type", "form", function(b, t) return b.form:addcontent("p", "v", t) end,
    "argument 4!", "break", "text/x-good", field_of("type") },
  { "addcontent header after a type", "form",
    function(b, t) return b.form:addcontent("p", "v", "text/plain", L("X-A: 1", t)) end,
    "element 1 of argument 5!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  { "addcontent header without a type", "form",
    function(b, t) return b.form:addcontent("p", "v", L(t)) end,
    "element 0 of argument 4!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  -- form: addbuffer(name, filename, content, type, headers)
  { "addbuffer file name", "form", function(b, t) return b.form:addbuffer("p", t, "v") end,
    "argument 3!", "zero", "good.txt.exe", field_of("filename") },
  { "addbuffer type", "form", function(b, t) return b.form:addbuffer("p", "f.bin", "v", t) end,
    "argument 5!", "zero", "text/x-good", field_of("type") },
  { "addbuffer type", "form", function(b, t) return b.form:addbuffer("p", "f.bin", "v", t) end,
    "argument 5!", "break", "text/x-good", field_of("type") },
  { "addbuffer header", "form",
    function(b, t) return b.form:addbuffer("p", "f.bin", "v", "text/plain", L(t)) end,
    "element 0 of argument 6!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  -- form: addfile(name, path, type, filename, headers)
  { "addfile path", "form", function(b, t) return b.form:addfile("p", t) end,
    "argument 3!", "zero", path, body_of, want = FILE_BODY, bad = path .. "\0.exe" },
  { "addfile type", "form", function(b, t) return b.form:addfile("p", path, t) end,
    "argument 4!", "zero", "text/x-good", field_of("type") },
  { "addfile type", "form", function(b, t) return b.form:addfile("p", path, t) end,
    "argument 4!", "break", "text/x-good", field_of("type") },
  { "addfile shown name", "form", function(b, t) return b.form:addfile("p", path, "text/plain", t) end,
    "argument 5!", "zero", "good.txt.exe", field_of("filename") },
  { "addfile header", "form",
    function(b, t) return b.form:addfile("p", path, "text/plain", "shown.txt", L(t)) end,
    "element 0 of argument 6!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  -- form: addstream(name, ...)
  { "addstream name", "form", function(b, t) return b.form:addstream(t, 3, reader_of("abc")) end,
    "argument 2!", "zero", "field.name", field_of("name") },
  -- form: addfiles(name, files)
  { "addfiles name", "form", function(b, t) return b.form:addfiles(t, L(path)) end,
    "argument 2!", "zero", "field.name", field_of("name") },
  { "addfiles path", "form", function(b, t) return b.form:addfiles("p", L(t)) end,
    "element 0 of argument 3!", "zero", path, body_of, want = FILE_BODY, bad = path .. "\0.exe" },
  { "addfiles type", "form", function(b, t) return b.form:addfiles("p", L(path, L(path, t))) end,
    "element 1 of argument 3!", "zero", "text/x-good",
    function(answer) return multipart.shape(last(answer).parts[2]).type end },
  { "addfiles type", "form", function(b, t) return b.form:addfiles("p", L(L(path, t))) end,
    "element 0 of argument 3!", "break", "text/x-good", field_of("type") },
  { "addfiles shown name", "form", function(b, t) return b.form:addfiles("p", L(L(path, "text/plain", t))) end,
    "element 0 of argument 3!", "zero", "good.txt.exe", field_of("filename") },

  -- MIME part: the text setters
  { "part name", "mime", function(b, t) return b.part:name(t) end,
    "argument 2!", "zero", "field.name", field_of("name") },
  { "part filename", "mime", function(b, t) return b.part:filename(t) end,
    "argument 2!", "zero", "good.txt.exe", field_of("filename") },
  { "part type", "mime", function(b, t) return b.part:type(t) end,
    "argument 2!", "zero", "text/x-good", field_of("type") },
  { "part type", "mime", function(b, t) return b.part:type(t) end,
    "argument 2!", "break", "text/x-good", field_of("type") },
  { "part encoder", "mime", function(b, t) return b.part:encoder(t) end,
    "argument 2!", "zero", "base64", field_of("encoding"), bad = "base64\0.zz" },
  { "part filedata", "mime", function(b, t) return b.part:filedata(t) end,
    "argument 2!", "zero", path, body_of, want = FILE_BODY, bad = path .. "\0.exe" },
  { "part headers", "mime", function(b, t) return b.part:headers(L("X-A: 1", t)) end,
    "element 1 of argument 2!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  { "part headers", "mime", function(b, t) return b.part:headers(L(t)) end,
    "element 0 of argument 2!", "zero", "X-Note: n", header_of("X-Note"), want = "n" },
  -- MIME part: the extra arguments after data, filedata and subparts
  { "data, type", "mime", function(b, t) return b.part:data("new", t) end,
    "argument 3!", "break", "text/x-good", field_of("type") },
  { "data, name", "mime", function(b, t) return b.part:data("new", nil, t) end,
    "argument 4!", "zero", "field.name", field_of("name") },
  { "data, filename", "mime", function(b, t) return b.part:data("new", nil, nil, t) end,
    "argument 5!", "zero", "good.txt.exe", field_of("filename") },
  { "data, header table", "mime", function(b, t) return b.part:data("new", nil, nil, nil, L(t)) end,
    "element 0 of argument 6!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  { "data, header table ending the texts", "mime", function(b, t) return b.part:data("new", "text/plain", L(t)) end,
    "element 0 of argument 4!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  { "data, set-up table", "mime", function(b, t) return b.part:data("new", { type = t }) end,
    "field type of argument 3!", "break", "text/x-good", field_of("type") },
  { "data, set-up table headers", "mime", function(b, t) return b.part:data("new", { headers = L(t) }) end,
    "element 0 of field headers of argument 3!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  { "reader data, type after the size", "mime", function(b, t) return b.part:data(reader_of("new"), 3, t) end,
    "argument 4!", "break", "text/x-good", field_of("type") },
  { "filedata, type", "mime", function(b, t) return b.part:filedata(path, t) end,
    "argument 3!", "zero", "text/x-good", field_of("type") },
  { "subparts, type", "mime", function(b, t)
      local inner = b.easy:mime()
      inner:addpart():name("inner"):data("i")
      return b.part:subparts(inner, t)
    end,
    "argument 3!", "break", "multipart/alternative",
    function(answer) return (last(answer).type:gsub("boundary=.*", "boundary")) end,
    want = "multipart/alternative; boundary" },
  -- MIME: addpart's fields
  { "addpart name field", "mime", function(b, t) return b.mime:addpart({ name = t, data = "v" }) end,
    "field name of argument 2!", "zero", "field.name", field_of("name") },
  { "addpart type field", "mime", function(b, t) return b.mime:addpart({ type = t, data = "v" }) end,
    "field type of argument 2!", "break", "text/x-good", field_of("type") },
  { "addpart filedata field", "mime", function(b, t) return b.mime:addpart({ filedata = t }) end,
    "field filedata of argument 2!", "zero", path, body_of, want = FILE_BODY, bad = path .. "\0.exe" },
  { "addpart headers field", "mime", function(b, t) return b.mime:addpart({ headers = L("X-A: 1", t) }) end,
    "element 1 of field headers of argument 2!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
  { "addpart header array", "mime", function(b, t) return b.mime:addpart(L(t)) end,
    "element 0 of argument 2!", "break", "X-Note: n", header_of("X-Note"), want = "n" },
}

-- The bad texts of a row.
local function bad_texts(row)
  if row.bad then return { row.bad } end
  local clean = row[6]
  if row[5] == "zero" then
    local cut = math.max(1, #clean - 4)
    return { clean:sub(1, cut) .. "\0" .. clean:sub(cut + 1) }
  end
  local out = {}
  for i, b in ipairs(BREAKS) do out[i] = clean .. b end
  return out
end

for _, row in ipairs(ROWS) do
  local what, kind, call, place, rule, clean, seen = row[1], row[2], row[3], row[4], row[5], row[6], row[7]
  for _, bad in ipairs(bad_texts(row)) do
    local label = what .. " " .. string.format("%q", bad)
    local e = quib.Easy()
    local body = (kind == "form" and new_form or new_mime)(e)
    local before = summary(multipart.post(e).parts)
    local expected = (rule == "zero" and ZERO or BREAK) .. place
    local err = check.raises(function() return call(body, bad) end, expected, label)
    check.eq(type(err) == "table" and err.message or tostring(err), expected, label .. ": the error text")
    local after = multipart.post(e)
    check.eq(summary(after.parts), before, label .. ": the refused call changed nothing")
    check.ok(not injected(after.parts), label .. ": no header of the script's own")
    check.ok(call(body, clean), label .. ": the clean call")
    local answer = multipart.post(e)
    check.eq(seen(answer), row.want or clean, label .. ": the clean text arrives byte-exact")
    e:close()
  end
end

-- Names and file names keep their line breaks: libcurl escapes them, so
-- they add no header line.
do
  local cases = {
    { "form name", function(e) e:setopt_httppost(quib.Form():addcontent("a" .. BREAKS[1], "v")) end },
    { "form file name", function(e) e:setopt_httppost(quib.Form():addbuffer("p", "f" .. BREAKS[1], "v")) end },
    { "part name", function(e) local m = e:mime(); m:addpart():name("a" .. BREAKS[2]):data("v"); e:setopt_mimepost(m) end },
    { "part file name", function(e) local m = e:mime(); m:addpart():name("p"):filename("f" .. BREAKS[3]):data("v"); e:setopt_mimepost(m) end },
  }
  for _, case in ipairs(cases) do
    local e = quib.Easy()
    case[2](e)
    local answer = multipart.post(e)
    check.eq(#answer.parts, 1, case[1] .. ": one part")
    check.ok(not injected(answer.parts), case[1] .. ": escaped, no header of its own")
    check.eq(answer.parts[1].body, "v", case[1] .. ": the part's body")
    e:close()
  end
end

-- The multi's text arrays: an element with a zero byte is refused by the
-- named setter, setopt by number and an options table alike; a clean
-- array is taken and the multi object runs a transfer as before.
do
  local bad = L("a.example", "b.example\0.evil")
  local clean = L("a.example", "b.example.evil")
  local calls = {
    { "setopt_pipelining_site_bl", function(m, v) return m:setopt_pipelining_site_bl(v) end },
    { "setopt_pipelining_server_bl", function(m, v) return m:setopt_pipelining_server_bl(v) end },
    { "setopt by number", function(m, v) return m:setopt(quib.CURLMOPT_PIPELINING_SITE_BL, v) end },
    { "setopt with a table", function(m, v) return m:setopt({ pipelining_server_bl = v }) end },
  }
  for _, call in ipairs(calls) do
    local m = quib.Multi()
    check.raises(function() return call[2](m, bad) end, ZERO .. "element 1 of argument 2!", call[1])
    check.eq(call[2](m, clean), m, call[1] .. ": a clean array")
    local out = {}
    local e = quib.Easy({ url = check.http_url("/bytes/20"), writefunction = function(d) out[#out + 1] = d end })
    m:addhandle(e)
    local rounds = 0
    while m:perform() > 0 and rounds < 2000 do
      rounds = rounds + 1
      m:wait(200)
    end
    local kind, result = m:inforead()
    check.eq({ kind, result, #table.concat(out) }, { quib.CURLMSG_DONE, 0, 20 }, call[1] .. ": a transfer after it")
    m:removehandle(e)
    e:close()
    m:close()
  end
end

check.done()
