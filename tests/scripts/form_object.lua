-- quib.Form against the multipart-parsing test server: every kind of part
-- arrives byte-exact, get in its three forms, the argument positions of
-- the add methods, and a form freed or grown while an easy object has it.
local check = require("check")
local multipart = require("multipart")
local quib = require("quib")

local binary = multipart.binary
local L = multipart.list

local function by_name(answer)
  local parts = {}
  for _, p in ipairs(answer.parts) do parts[p.name] = p end
  return parts
end

local function post_form(form)
  local e = quib.Easy({ httppost = form })
  local answer = multipart.post(e)
  e:close()
  return answer
end

local file_a = multipart.scratch_file("form-a.bin", binary .. "A")
local file_b = multipart.scratch_file("form-b.txt", "second file\n")

-- Every kind of part, byte-exact, with custom part headers.
do
  local calls = 0
  local f = quib.Form()
  check.eq(f:addcontent("text", binary, "text/x-bin", L("X-Custom: one", "X-Other: two")), f)
  check.eq(f:addbuffer("buf", "shown.bin", binary), f)
  check.eq(f:addfile("file", file_a), f)
  check.eq(f:addfiles("many", L(L(file_b, "text/x-two", "two.txt"), file_a)), f)
  check.eq(f:addstream("stream", 11, function(wanted)
    calls = calls + 1
    if calls == 1 then return "stream data" end
    return ""
  end), f)
  local parts = by_name(post_form(f))
  local text = parts.text
  check.eq(text.body, binary, "content")
  check.eq(text.type, "text/x-bin")
  check.eq(multipart.header(text, "X-Custom"), "one", "custom header")
  check.eq(multipart.header(text, "X-Other"), "two", "custom header")
  check.eq({ parts.buf.filename, parts.buf.body }, { "shown.bin", binary }, "buffer as a file")
  check.eq({ parts.file.filename, parts.file.body }, { "form-a.bin", binary .. "A" }, "file")
  check.eq(parts.stream.body, "stream data", "stream")
  -- Several files under one name travel as one multipart/mixed part.
  local many = parts.many.parts
  check.eq(#many, 2, "both files under one name")
  check.eq({ many[1].filename, many[1].type, many[1].body },
           { "two.txt", "text/x-two", "second file\n" })
  check.eq(many[2].body, binary .. "A")
  f:free()
end

-- get() gives exactly the body the server receives: its output, posted
-- with its own boundary, parses into the same parts.
do
  local f = quib.Form()
  f:addcontent("text", binary, L("X-Custom: one"))
  f:addbuffer("buf", "shown.bin", binary, "application/x-test")
  f:addfile("file", file_a, "text/x-file", "shown-a.bin")
  local encoded = f:get()
  local content_type, body = multipart.split_encoded(encoded)
  check.contains(content_type, "multipart/form-data; boundary=")
  local e = quib.Easy({ postfields = body, httpheader = L("Content-Type: " .. content_type) })
  local from_get = multipart.post(e)
  e:close()
  check.eq(from_get.body_len, #body)
  local sent = post_form(f)
  check.eq(#from_get.parts, 3)
  for i, p in ipairs(sent.parts) do
    check.eq(from_get.parts[i].headers, p.headers, "part " .. i .. " headers")
    check.eq(from_get.parts[i].body, p.body, "part " .. i .. " body")
  end

  -- A writer that returns nothing takes every piece; with a context or as
  -- an object's method the piece comes first and the context last.
  local pieces = {}
  check.eq(f:get(function(piece) pieces[#pieces + 1] = piece end), f)
  local direct = table.concat(pieces)
  local boundary = string.match(content_type, "boundary=(.*)$")
  local direct_boundary = string.match(multipart.split_encoded(direct), "boundary=(.*)$")
  check.eq(#direct, #encoded)
  check.eq((string.gsub(direct, direct_boundary, "B")), (string.gsub(encoded, boundary, "B")),
           "the writer gets the same encoding")
  local ctx, seen = {}, nil
  f:get(function(piece, c) seen = c end, ctx)
  check.eq(seen, ctx, "context last")
  local writer = { n = 0 }
  function writer.write(piece, self) self.n = self.n + #piece end
  check.eq(f:get(writer), f)
  check.eq(writer.n, #encoded, "object writer")

  -- A writer that takes less than a piece stops the encoding (easy 26).
  check.raises(function() return f:get(function() return 0 end) end, "(26)")
  check.raises(function() return f:get(function() error("writer broke") end) end, "(26)")
  check.raises(function() return f:get(5) end, "Invalid writer type!")
  check.raises(function() return f:get({}) end, "Write method not found in object in argument 2!")
  f:free()

  -- A writer that frees the form: libcurl encodes from its own copy of the
  -- items, so every piece still comes, and the form is gone afterwards.
  local freed = quib.Form():addcontent("a", ("x"):rep(3000)):addbuffer("b", "b.txt", "buffered")
  freed:addstream("s", 5, function() return "never" end):addcontent("c", "tail")
  local got, freed_early = {}, false
  check.eq(freed:get(function(piece)
    if not freed_early then
      freed_early = true
      freed:free()
    end
    got[#got + 1] = piece
  end), freed)
  check.ok(freed_early, "the writer ran")
  local whole = table.concat(got)
  check.contains(whole, ("x"):rep(3000), "every piece after the free")
  check.contains(whole, "buffered")
  check.contains(whole, "tail")
  check.raises(function() return freed:get() end, "HTTPPost object expected in argument 1!",
               "the form is gone after get")

  -- A missing file is libcurl's read error, in get and in a transfer.
  local missing = quib.Form():addfile("gone", check.env("QUIB_TEST_TMP") .. "/no-such-file")
  check.raises(function() return missing:get() end, "(26)")
  check.raises(function() return quib.Easy({ url = multipart.url, httppost = missing }):perform() end,
               "(26)")
end

-- Where the optional arguments of the add methods land.
do
  local cases = {
    { "c_headers_at_4", function(f) f:addcontent("c_headers_at_4", "x", L("X-A: 1")) end,
      { header = "1" } },
    { "c_nil_type", function(f) f:addcontent("c_nil_type", "x", nil, L("X-A: 1")) end, {} },
    { "c_both", function(f) f:addcontent("c_both", "x", "text/x", L("X-A: 1")) end,
      { type = "text/x", header = "1" } },
    { "c_number_type", function(f) f:addcontent("c_number_type", "x", 5) end, { type = "5" } },
    { "b_five", function(f) f:addbuffer("b_five", "b.bin", "x", L("X-A: 1")) end,
      { filename = "b.bin", header = "1", type = "application/octet-stream" } },
    { "b_six", function(f) f:addbuffer("b_six", "b.bin", "x", nil, L("X-A: 1")) end,
      { filename = "b.bin", header = "1", type = "application/octet-stream" } },
    { "f_headers", function(f) f:addfile("f_headers", file_b, "text/x", L("X-A: 1")) end,
      { filename = "form-b.txt", type = "text/x", header = "1" } },
    { "f_shown", function(f) f:addfile("f_shown", file_b, "text/x", "shown.txt") end,
      { filename = "shown.txt", type = "text/x" } },
    { "f_table_at_4", function(f) f:addfile("f_table_at_4", file_b, L("X-A: 1")) end,
      { filename = "form-b.txt", type = "text/plain", header = "1" } },
    { "f_all", function(f) f:addfile("f_all", file_b, "text/x", "all.txt", L("X-A: 1")) end,
      { filename = "all.txt", type = "text/x", header = "1" } },
  }
  local f = quib.Form()
  for _, case in ipairs(cases) do case[2](f) end
  local parts = by_name(post_form(f))
  for _, case in ipairs(cases) do
    local p = check.ok(parts[case[1]], case[1] .. " arrives")
    local shape = multipart.shape(p)
    local want = case[3]
    check.eq(shape.type, want.type, case[1] .. " type")
    check.eq(shape.filename, want.filename, case[1] .. " file name")
    check.eq(multipart.header(p, "X-A"), want.header, case[1] .. " header")
  end
  f:free()
end

-- addfiles: an empty list adds nothing; malformed lists are form error 6.
do
  local f = quib.Form()
  local empty = f:get()
  check.eq(f:addfiles("none", {}), f)
  check.eq(f:get(), empty, "nothing was added")
  local bad = {
    L(file_a, L(file_a, "a", "b", "c")),  -- four strings in one element
    L(file_a, 5),                           -- a number element
    L({}),                                  -- an element with no strings
  }
  for i, files in ipairs(bad) do
    check.raises(function() return f:addfiles("bad", files) end, "ILLEGAL_ARRAY! (6)", "case " .. i)
  end
  check.raises(function() return f:addfiles("bad", "not a table") end, "ILLEGAL_ARRAY! (6)")
  check.raises(function() return f:addfiles("bad", L(L(file_a, {}))) end, "string expected")
  check.eq(f:get(), empty, "refused lists add nothing")
  check.raises(function() return f:addstream("s", 1, function() end, nil, "extra") end, 1060)
  check.raises(function() return f:addcontent("n") end, "string expected")
  f:free()
end

-- A 50 MiB stream from a script reader arrives whole while the reader is
-- asked for small pieces and the script heap stays small.
do
  local size = 50 * 1024 * 1024
  local reader = multipart.pattern_reader(size)
  local heap_peak = 0
  local read = reader.read
  local f = quib.Form()
  f:addstream("big", size, function(wanted)
    local kb = collectgarbage("count")
    if kb > heap_peak then heap_peak = kb end
    return read(wanted)
  end)
  local part = post_form(f).parts[1]
  check.eq(part.body_len, size, "every byte arrived")
  check.eq(part.pattern, true, "in order")
  check.ok(reader.calls > 50, "the reader was called in pieces (" .. reader.calls .. " calls)")
  check.ok(reader.largest <= 1024 * 1024, "pieces of at most 1 MiB, got " .. reader.largest)
  check.ok(heap_peak < 32 * 1024, "script heap peak " .. heap_peak .. " KiB")
  f:free()
end

-- get encodes a stream part without asking its reader (libcurl reads
-- streams only in a transfer).
do
  local calls = 0
  local f = quib.Form():addstream("s", 5, function() calls = calls + 1 return "xxxxx" end)
  check.contains(f:get(), 'name="s"')
  check.eq(calls, 0)
  f:free()
end

-- Reader failures end the transfer with the reader's own error.
do
  local f = quib.Form():addstream("s", 5, function() error("reader broke") end)
  check.raises(function() return quib.Easy({ url = multipart.url, httppost = f }):perform() end,
               "reader broke")
end

-- Parts added to a form that was empty when it was set are sent.
do
  local f = quib.Form()
  local e = quib.Easy({ httppost = f })
  f:addcontent("later", "added after setopt_httppost")
  check.eq(by_name(multipart.post(e)).later.body, "added after setopt_httppost")
  e:close()
  f:free()
end

-- A stream part added after the form was set still has its reader, and
-- unsetting the easy object's own read callback leaves it so.
do
  local f = quib.Form():addcontent("first", "1")
  local e = quib.Easy({ httppost = f })
  local sent = false
  f:addstream("late", 4, function() if sent then return "" end sent = true return "late" end)
  check.eq(by_name(multipart.post(e)).late.body, "late")
  -- The easy object's own read callback and the stream parts share the
  -- read bridge.
  local own = 0
  e:setopt_readfunction(function() own = own + 1 return "" end)
  sent = false
  check.eq(by_name(multipart.post(e)).late.body, "late", "with a read callback of its own")
  check.eq(own, 0, "a form post does not ask the easy object's reader")
  e:unsetopt_readfunction()
  sent = false
  check.eq(by_name(multipart.post(e)).late.body, "late", "after unsetopt_readfunction")
  e:close()
  f:free()
end

-- A form freed while an easy object has it set looks freed at once, and
-- the easy object still sends it whole; a freed form takes no new parts.
do
  local f = quib.Form():addcontent("kept", binary)
  local n = 0
  f:addstream("s", 3, function() n = n + 1 if n == 1 then return "abc" end return "" end)
  local e = quib.Easy({ httppost = f })
  f:free()
  f:free()
  local parts = by_name(multipart.post(e))
  check.eq({ parts.kept.body, parts.s.body }, { binary, "abc" }, "sent after free")
  check.raises(function() return f:addcontent("n", "c") end, "HTTPPost object expected in argument 1!")
  check.raises(function() return quib.Easy():setopt_httppost(f) end,
               "HTTPPost object expected in argument 2!")
  e:unsetopt_httppost()
  e:close()
end

-- An allocation failure of the script engine anywhere in an add with
-- part headers: the add fails cleanly or the part is whole, headers
-- included (the sanitizer build also reports a header list lost on the
-- way).
do
  local faults = vorlaine_faults
  local adds = {
    { "content", function(f) return f:addcontent("h", "v", "text/x-h", L("X-Fault: 1")) end },
    { "buffer", function(f) return f:addbuffer("h", "h.bin", "v", "text/x-h", L("X-Fault: 1")) end },
    { "file", function(f) return f:addfile("h", file_b, "text/x-h", "h.txt", L("X-Fault: 1")) end },
  }
  for _, case in ipairs(adds) do
    local n, failed = 0, 0
    repeat
      n = n + 1
      local f = quib.Form()
      faults.engine(n)
      local ok = pcall(case[2], f)
      local fired = faults.fired()
      faults.clear()
      if ok then
        local h = post_form(f).parts[1]
        check.eq(multipart.header(h, "X-Fault"), "1", case[1] .. ": headers after failure " .. n)
      else
        failed = failed + 1
      end
      f:free()
    until not fired or n == 200
    check.ok(failed > 0 and n < 200, case[1] .. ": some allocations failed, then none was left")
  end
  collectgarbage("collect")
end

-- A part header with a zero byte refuses the add, as it does for the easy
-- object's lists, rather than sending the part without its headers.
do
  local bad = L("X-Good: 1", "X-Bad: a\0b")
  local cases = {
    { function(f) return f:addcontent("h", "v", bad) end, 4 },
    { function(f) return f:addbuffer("h", "h.bin", "v", "text/x-h", bad) end, 6 },
    { function(f) return f:addfile("h", file_b, "text/x-h", bad) end, 5 },
  }
  for _, case in ipairs(cases) do
    local f = quib.Form():addcontent("first", "kept")
    check.raises(function() return case[1](f) end,
                 "Text with a zero byte in element 1 of argument " .. case[2] .. "!")
    local parts = post_form(f).parts
    check.eq({ #parts, parts[1].name }, { 1, "first" }, "the refused part is not sent")
    f:free()
  end
end

-- An allocation failure while setting a form with a stream part: either
-- the easy object has the form whole, stream included, or it has none
-- (libcurl left with a form the object does not know would read the stream
-- part through the wrong read function and bring the host down).
do
  local faults = vorlaine_faults
  local n, failed = 0, 0
  repeat
    n = n + 1
    local calls = 0
    local f = quib.Form():addstream("s", 3, function()
      calls = calls + 1
      return calls == 1 and "abc" or ""
    end)
    local e = quib.Easy()
    faults.engine(n)
    local ok = pcall(e.setopt_httppost, e, f)
    local fired = faults.fired()
    faults.clear()
    if ok then
      check.eq(by_name(multipart.post(e)).s.body, "abc", "stream part after failure " .. n)
    else
      failed = failed + 1
      e:setopt_url(multipart.url)
      e:setopt_writefunction(function() end)
      e:perform()
      check.eq(calls, 0, "a form the easy object refused is not read")
    end
    e:close()
    f:free()
  until not fired or n == 100
  check.ok(failed > 0 and n < 100, "some allocations failed, then none was left")
end

check.done()
