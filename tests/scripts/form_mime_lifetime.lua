-- Lifetimes of form, MIME and MIME part objects: every reference they take
-- returns after free and after collection, in either order with the easy
-- object that sends them; bodies freed or changed while a transfer sends
-- them; objects left for the state's close (the run ends with them alive).
local check = require("check")
local multipart = require("multipart")
local quib = require("quib")

local L = multipart.list

-- The "QUIB Registry" table: the plain table under a light userdata key
-- of the registry that holds a callback just bound.
local references
do
  local marker = function() end
  local e = quib.Easy({ writefunction = marker })
  for k, v in pairs(debug.getregistry()) do
    if type(k) == "userdata" and type(v) == "table" and getmetatable(v) == nil then
      for _, held in pairs(v) do
        if held == marker then references = v end
      end
    end
  end
  e:close()
end
check.ok(references, "the reference table is found")

-- Live references: luaL_ref's keys are positive (freed slots hold the
-- numbers of the free list); the plugin's own caches sit at keys below 1.
local function live()
  local n = 0
  for k, v in pairs(references) do
    if type(k) == "number" and k > 0 and type(v) ~= "number" then n = n + 1 end
  end
  return n
end

local function collect()
  collectgarbage()
  collectgarbage()
end

local file = multipart.scratch_file("lifetime.txt", "file part\n")

-- A form with every kind of part and a stream reader with a context.
local function full_form()
  local f = quib.Form()
  f:addcontent("c", "content", "text/x", L("X-A: 1"))
  f:addbuffer("b", "b.bin", "buffer", L("X-B: 1"))
  f:addfile("f", file, "text/plain", "shown.txt", L("X-F: 1"))
  f:addfiles("m", L(file, L(file, "text/x", "two.txt")))
  local done = false
  f:addstream("s", 6, function(wanted, ctx)
    if done then return "" end
    done = true
    return ctx.text
  end, { text = "stream" })
  return f
end

-- A MIME body with data, file, reader parts (function and object), headers
-- and a body nested two levels deep.
local function full_mime(e)
  local m = e:mime()
  m:addpart({ name = "d", data = "data", headers = L("X-D: 1") })
  m:addpart():filedata(file, "text/plain", "f")
  local sent = false
  m:addpart():data(function() if sent then return "" end sent = true return "read" end, 4)
    :name("r")
  local object = { left = 1 }
  function object.read(wanted, self)
    if self.left == 0 then return "" end
    self.left = 0
    return "object"
  end
  m:addpart():data(object):name("o")
  local middle, inner = e:mime(), e:mime()
  inner:addpart():data("inner")
  middle:addpart():subparts(inner)
  m:addpart():name("n"):subparts(middle)
  return m
end

local function send(e)
  local parts = multipart.post(e).parts
  check.ok(#parts > 0, "the body arrived")
  return parts
end

-- Each row builds objects, drops them one way or another and must leave
-- no reference behind.
local rows = {
  { "form freed", function() full_form():free() end },
  { "form collected", function() full_form() end },
  { "form freed while set, then the easy object closed", function()
    local f = full_form()
    local e = quib.Easy({ httppost = f })
    f:free()
    send(e)
    e:close()
  end },
  { "form dropped before its easy object, one cycle", function()
    local e = quib.Easy({ httppost = full_form() })
    send(e)
  end },
  { "easy object closed before its form", function()
    local f = full_form()
    local e = quib.Easy({ httppost = f })
    send(e)
    e:close()
    collect()
    f:free()
  end },
  { "form replaced and unset", function()
    local e = quib.Easy({ httppost = full_form() })
    e:setopt_httppost(full_form())
    e:unsetopt_httppost()
    e:close()
  end },
  { "MIME freed", function()
    local e = quib.Easy()
    full_mime(e):free()
    e:close()
  end },
  { "MIME collected with its easy object", function()
    local e = quib.Easy()
    e:setopt_mimepost(full_mime(e))
    send(e)
  end },
  { "MIME freed while set, then sent and the easy object closed", function()
    local e = quib.Easy()
    local m = full_mime(e)
    e:setopt_mimepost(m)
    m:free()
    local parts = send(e)
    check.eq({ parts[3].body, parts[4].body, parts[5].parts[1].parts[1].body },
             { "read", "object", "inner" }, "readers of a freed body still run")
    e:close()
  end },
  { "easy object closed before its MIME body", function()
    local e = quib.Easy()
    local m = full_mime(e)
    e:setopt_mimepost(m)
    send(e)
    e:close()
    collect()
    m:addpart():data("after the easy object")
    m:free()
  end },
  { "nested body dropped before its parent", function()
    local e = quib.Easy()
    local m = e:mime()
    do
      local inner = e:mime()
      inner:addpart():data(function() return "" end)
      m:addpart():subparts(inner)
    end
    collect()
    e:setopt_mimepost(m)
    send(e)
    e:close()
  end },
  { "nested body freed by the script, parent sent and collected", function()
    local e = quib.Easy()
    local m = e:mime()
    local inner = e:mime()
    inner:addpart():data("kept by libcurl")
    m:addpart():subparts(inner)
    inner:free()
    e:setopt_mimepost(m)
    check.eq(send(e)[1].parts[1].body, "kept by libcurl")
  end },
  { "parts freed, subparts replaced, readers replaced", function()
    local e = quib.Easy()
    local m = full_mime(e)
    for _, p in ipairs({ m:addpart(), m:addpart() }) do
      p:data(function() return "" end)
      p:data(function() return "" end, 0)
      p:free()
    end
    local holder = m:addpart()
    holder:subparts(e:mime())
    holder:subparts(e:mime())
    e:close()
  end },
  { "reset lets go of the form and the body", function()
    local e = quib.Easy()
    local f, m = full_form(), full_mime(e)
    e:setopt_httppost(f)
    e:reset()
    f:free()
    e:setopt_mimepost(m)
    e:reset()
    m:free()
    e:setopt_url(multipart.url)
    e:setopt_writefunction(function() end)
    e:perform()
    e:close()
  end },
  { "get with a writer and a context", function()
    local f = full_form()
    f:get(function() end, {})
    f:get({ write = function() end })
    pcall(f.get, f, function() error("stop") end)
    f:free()
  end },
}

for _, row in ipairs(rows) do
  collect()
  local before = live()
  row[2]()
  collect()
  check.eq(live(), before, row[1])
end

-- While a transfer sends a body, the easy object keeps it and its parts do
-- not change; a free only marks it freed.  The reader runs inside the
-- transfer.
do
  local e = quib.Easy()
  local m = e:mime()
  local answers = {}
  local part
  local function try(name, fn) answers[name] = { pcall(fn) } end
  local served = false
  part = m:addpart():name("busy"):data(function()
    if served then return "" end
    served = true
    try("unset", function() return e:unsetopt_mimepost() end)
    try("replace", function() return e:setopt_mimepost(e:mime()) end)
    try("data", function() return part:data("changed") end)
    try("addpart", function() return m:addpart() end)
    try("free", function() return m:free() end)
    return "original"
  end)
  m:addpart():data("second"):name("second")
  e:setopt_mimepost(m)
  local parts = send(e)
  check.eq({ parts[1].body, parts[2].body }, { "original", "second" }, "sent as it was")
  for _, name in ipairs({ "unset", "replace", "data", "addpart" }) do
    check.eq(answers[name][1], false, name .. " is refused")
    check.contains(tostring(answers[name][2]), "(43)", name)
  end
  check.eq(answers.free[1], true, "free is taken")
  check.contains(tostring(m), " (freed)")
  check.raises(function() return e:setopt_mimepost(m) end, "MIME object expected in argument 2!")
  e:unsetopt_mimepost()
  e:close()

  local f = quib.Form()
  local e2 = quib.Easy({ httppost = f })
  local refused
  local done = false
  f:addstream("s", 5, function()
    if done then return "" end
    done = true
    refused = { pcall(function() return e2:unsetopt_httppost() end) }
    f:free()
    return "still"
  end)
  check.eq(send(e2)[1].body, "still", "a form freed during its transfer is sent whole")
  check.eq(refused[1], false)
  check.contains(tostring(refused[2]), "(43)")
  e2:close()
end

-- Left alive for the state's close, in both orders of creation.
keep_form = full_form()
keep_easy = quib.Easy({ httppost = keep_form })
keep_easy2 = quib.Easy()
keep_mime = full_mime(keep_easy2)
keep_easy2:setopt_mimepost(keep_mime)
keep_nested = keep_easy2:mime()
keep_mime:addpart():subparts(keep_nested)
keep_freed = keep_easy2:mime()
keep_freed:addpart():data(function() return "" end)
keep_easy2:setopt_mimepost(keep_freed)
keep_freed:free()
keep_late_form = quib.Form():addstream("s", 1, function() return "" end)
keep_easy:setopt_httppost(keep_late_form)

check.done()
