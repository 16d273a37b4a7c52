-- MIME and MIME part objects against the multipart-parsing test server:
-- content of every kind, names, types, headers and encoders, nesting two
-- levels deep, script readers, and what free, nesting and detaching do to
-- the objects and to what is sent.
local check = require("check")
local multipart = require("multipart")
local quib = require("quib")

local binary = multipart.binary
local L = multipart.list
local shape = multipart.shape

local function post(e, mime)
  e:setopt_mimepost(mime)
  return multipart.post(e).parts
end

local file_a = multipart.scratch_file("mime-a.bin", binary .. "A")

-- Every kind of content, names, types, headers and both encoders.
do
  local e = quib.Easy()
  local m = e:mime()
  check.eq(m:easy(), e, "the MIME object knows its easy object")
  local p = m:addpart()
  check.eq(p:data(binary), p)
  check.eq(p:name("data"), p)
  check.eq(p:type("application/x-data"), p)
  check.eq(p:headers(L("X-One: 1", "X-Two: 2")), p)
  m:addpart():filedata(file_a):name("file")
  m:addpart():filedata(file_a):name("shown"):filename("other.bin"):type("text/x-file")
  m:addpart():data(binary):name("b64"):encoder("base64")
  m:addpart():data("caf\233 = 100%\r\n" .. string.rep("long line ", 20)):name("qp")
    :encoder("quoted-printable")
  local parts = post(e, m)
  check.eq(#parts, 5)
  check.eq(shape(parts[1]), { name = "data", type = "application/x-data", body = binary })
  check.eq({ multipart.header(parts[1], "X-One"), multipart.header(parts[1], "X-Two") }, { "1", "2" })
  check.eq(shape(parts[2]), { name = "file", filename = "mime-a.bin",
                              type = "application/octet-stream", body = binary .. "A" })
  check.eq(shape(parts[3]), { name = "shown", filename = "other.bin", type = "text/x-file",
                              body = binary .. "A" })
  check.eq(shape(parts[4]), { name = "b64", encoding = "base64", body = binary })
  check.eq(shape(parts[5]), { name = "qp", encoding = "quoted-printable",
                              body = "caf\233 = 100%\r\n" .. string.rep("long line ", 20) })
  check.raises(function() return p:encoder("rot13") end, "(43)", "libcurl knows no such encoder")
  e:close()
end

-- A body nested two levels deep.
do
  local e = quib.Easy()
  local top, middle, inner = e:mime(), e:mime(), e:mime()
  inner:addpart():data("deepest"):name("leaf")
  middle:addpart():data("middle data")
  middle:addpart():subparts(inner)
  top:addpart():name("outer"):subparts(middle)
  top:addpart():data("after"):name("after")
  check.contains(tostring(middle), "(subpart)")
  local parts = post(e, top)
  check.eq(parts[1].name, "outer")
  local level1 = parts[1].parts
  check.eq(level1[1].body, "middle data")
  check.eq(level1[2].parts[1].body, "deepest", "second level")
  check.eq(parts[2].body, "after")
  e:close()
end

-- Part set-up tables and the extra part arguments.
do
  local e = quib.Easy()
  local m = e:mime()
  -- A set-up table applies data before name, whatever order it was written.
  m:addpart({ name = "setup", type = "text/x-setup", data = "from table",
              headers = L("X-Setup: 1") })
  -- An array is taken as the part's headers and nothing else.
  m:addpart(L("X-Array: 1")):name("array"):data("a")
  local cases = {
    { "type", function(p) p:data("d", "text/x-t") end, { type = "text/x-t", body = "d" } },
    { "no type, a name", function(p) p:type("text/x-old"):data("d", nil, "renamed") end,
      { name = "renamed", body = "d" } },
    { "a number at type", function(p) p:data("d", 5, "ignored") end, { body = "d" } },
    { "all four", function(p) p:data("d", "text/x-4", "four", "four.txt", L("X-Four: 4")) end,
      { name = "four", filename = "four.txt", type = "text/x-4", body = "d" }, "X-Four" },
    { "a set-up table", function(p) p:data("d", { name = "tabled", type = "text/x-tab" }) end,
      { name = "tabled", type = "text/x-tab", body = "d" } },
    { "table at name", function(p) p:filedata(file_a, "text/x-f", L("X-Headers: h")) end,
      { filename = "mime-a.bin", type = "text/x-f", body = binary .. "A" }, "X-Headers" },
    { "false headers", function(p) p:headers(L("X-Gone: 1")):data("d", "t/x", "n", "f", 0) end,
      { name = "n", filename = "f", type = "t/x", body = "d" } },
  }
  for i, case in ipairs(cases) do
    local p = m:addpart():name("case" .. i)
    case[2](p)
  end
  local parts = post(e, m)
  check.eq(shape(parts[1]), { name = "setup", type = "text/x-setup", body = "from table" })
  check.eq(multipart.header(parts[1], "X-Setup"), "1")
  check.eq(multipart.header(parts[2], "X-Array"), "1")
  for i, case in ipairs(cases) do
    local got = parts[i + 2]
    local want = case[3]
    want.name = want.name or ("case" .. i)
    check.eq(shape(got), want, case[1])
    if case[4] then check.ok(multipart.header(got, case[4]), case[1] .. " headers") end
    check.eq(multipart.header(got, "X-Gone"), nil, case[1] .. ": removed headers")
  end

  -- Removing content and headers, and the argument checks.
  local p = m:addpart():data("x"):headers(L("X-A: 1"))
  check.eq(p:data(0), p)
  check.eq(p:data(nil), p)
  check.eq(p:headers({}), p)
  check.eq(p:headers(0), p)
  check.raises(function() return p:data() end, "string expected")
  check.raises(function() return p:headers(5) end, "Array expected in argument 2!")
  check.raises(function() return p:headers() end, "Array expected in argument 2!")
  check.raises(function() return p:name({}) end, "string expected")
  check.raises(function() return p:subparts(false) end, 1140)
  check.raises(function() return p:subparts(quib.Form()) end, 1140)
  check.raises(function() return m:addpart({ subparts = 5 }) end, 1140)
  e:close()
end

-- Script readers: a function with a size, an object without one (sent
-- chunked), a failing reader, and a second transfer asking again.
do
  local e = quib.Easy()
  local m = e:mime()
  local sized = multipart.pattern_reader(300000)
  m:addpart():data(sized.read, 300000, "application/x-pattern", "sized")
  local object = { left = 3 }
  function object.read(wanted, self)
    if self.left == 0 then return "" end
    self.left = self.left - 1
    return "piece" .. self.left .. ";"
  end
  m:addpart():data(object):name("object")
  local parts = post(e, m)
  check.eq({ parts[1].name, parts[1].type, parts[1].body_len, parts[1].pattern },
           { "sized", "application/x-pattern", 300000, true })
  check.ok(sized.calls > 2, "read in pieces")
  check.eq(parts[2].body, "piece2;piece1;piece0;", "object reader, context last")

  -- Sent again: libcurl rewinds the parts and the readers are asked anew.
  sized.sent, object.left = 0, 2
  parts = post(e, m)
  check.eq(parts[1].body_len, 300000)
  check.eq(parts[2].body, "piece1;piece0;")

  -- Replacing a reader lets go of it; a failing reader fails perform.
  local failing = m:addpart():name("failing")
  failing:data(function() return "never" end)
  failing:data(function() error("mime reader broke") end)
  check.raises(function() return e:perform() end, "mime reader broke")
  e:close()
end

-- Nesting and detaching: a second body frees the first body's object; a
-- body nests in one part only; free marks parts freed.
do
  local e = quib.Easy()
  local m = e:mime()
  local first, second = e:mime(), e:mime()
  first:addpart():data("first body")
  second:addpart():data("second body")
  local holder = m:addpart():name("holder")
  holder:subparts(first)
  check.eq(holder:subparts(second), holder)
  check.contains(tostring(first), " (freed)", "the first body is gone")
  check.raises(function() return first:addpart() end, "MIME object expected in argument 1!")
  check.raises(function() return m:addpart():subparts(second) end, "(43)", "nested twice")
  check.raises(function() return holder:subparts(second) end, "(43)", "again on the same part")
  check.raises(function() return holder:subparts(m) end, "(43)", "a body in itself")
  check.raises(function() return quib.Easy():setopt_mimepost(second) end, "(43)",
               "a nested body is no easy object's body")
  local parts = post(e, m)
  check.eq(parts[1].parts[1].body, "second body", "the part carries the second body")

  -- A body some easy object sends cannot become a part's content.
  local other = quib.Easy()
  local sent = other:mime()
  other:setopt_mimepost(sent)
  check.raises(function() return holder:subparts(sent) end, "(43)")
  other:close()

  -- A part's free leaves it in the body; the body's free frees its parts.
  local p = m:addpart():data("still sent"):name("freed part")
  p:free()
  parts = post(e, m)
  check.eq(parts[#parts].body, "still sent")
  e:unsetopt_mimepost()
  m:free()
  check.contains(tostring(holder), " (freed)")
  check.contains(tostring(second), " (freed)")
  check.raises(function() return e:setopt_mimepost(m) end, "MIME object expected in argument 2!")
  e:close()
end

-- New content of any kind replaces a nested body, whose object is freed.
do
  local e = quib.Easy()
  local m = e:mime()
  local replace = {
    function(p) p:data("data now") end,
    function(p) p:data(0) end,
    function(p) p:filedata(file_a) end,
    function(p) p:data(function() return "" end) end,
  }
  for i, change in ipairs(replace) do
    local inner = e:mime()
    inner:addpart():data("nested")
    local p = m:addpart():name("r" .. i):subparts(inner)
    change(p)
    check.contains(tostring(inner), " (freed)", "case " .. i)
  end
  local parts = post(e, m)
  check.eq({ parts[1].body, parts[2].body, parts[3].body, parts[4].body },
           { "data now", "", binary .. "A", "" })
  e:close()
end

-- A nested body freed by the script stays where libcurl has it.
do
  local e = quib.Easy()
  local m = e:mime()
  local inner = e:mime()
  inner:addpart():data("inner data")
  local holder = m:addpart():name("holder"):subparts(inner)
  inner:free()
  check.contains(tostring(inner), " (freed)")
  check.eq(post(e, m)[1].parts[1].body, "inner data")
  local replacement = e:mime()
  replacement:addpart():data("replacement")
  holder:subparts(replacement)
  check.eq(post(e, m)[1].parts[1].body, "replacement")
  e:close()
end

-- A freed part holding a nested body with a reader: all of it is still
-- sent, the nested body's object is freed.
do
  local e = quib.Easy()
  local m = e:mime()
  local inner = e:mime()
  local served = false
  inner:addpart():data(function() if served then return "" end served = true return "deep" end)
  local holder = m:addpart():name("holder"):subparts(inner)
  holder:free()
  check.contains(tostring(inner), " (freed)")
  check.eq(post(e, m)[1].parts[1].body, "deep")
  e:close()
end

-- A body freed while an easy object has it set looks freed at once and is
-- still sent whole.
do
  local e = quib.Easy()
  local m = e:mime()
  local p = m:addpart():data(binary):name("kept")
  e:setopt_mimepost(m)
  m:free()
  check.contains(tostring(p), " (freed)")
  check.eq(multipart.post(e).parts[1].body, binary)
  e:close()
end

-- easy() gives the easy object that made the body while it exists.
do
  local e = quib.Easy()
  local m = e:mime()
  check.eq(m:easy(), e)
  e = nil
  collectgarbage()
  collectgarbage()
  check.eq(m:easy(), nil, "after the easy object was collected")
  m:free()
end

-- A header with a zero byte is refused and the part keeps the headers it
-- had, instead of losing them all.
do
  local e = quib.Easy()
  local m = e:mime()
  local p = m:addpart():name("h"):data("v"):headers(L("X-Before: 1"))
  check.raises(function() return p:headers(L("X-Good: 1", "X-Bad: a\0b")) end,
               "Text with a zero byte in element 1 of argument 2!")
  local parts = post(e, m)
  check.eq({ multipart.header(parts[1], "X-Before"), multipart.header(parts[1], "X-Good") },
           { "1", nil }, "headers as they were")
  e:close()
end

check.done()
