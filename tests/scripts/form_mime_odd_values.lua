-- No call on a form, MIME or MIME part object brings the host down: every
-- method with odd values in its first arguments, on live and freed objects
-- and with objects of the other types, then transfers of what is left.
-- Each call must return or raise a proper error; under the sanitizer
-- build this also shows no memory fault.
local check = require("check")
local multipart = require("multipart")
local quib = require("quib")

local tmp = check.env("QUIB_TEST_TMP")

local function proper_error(err)
  return type(err) == "string" or (type(err) == "table" and type(err.code) == "number")
end

local calls = 0
local function try(f, ...)
  calls = calls + 1
  local ok, err = pcall(f, ...)
  if not ok and not proper_error(err) then
    check.fail("a call raised something that is no error: " .. tostring(err))
  end
  return ok, err
end

local e = quib.Easy()
local function fresh()
  local m = e:mime()
  return { form = quib.Form(), mime = m, part = m:addpart() }
end

-- Odd values, objects of every type among them (a freed one too).
local freed = fresh()
freed.mime:free()
freed.form:free()
local others = fresh()
local odd = { n = 20, nil, 0, -1, 1, 2 ^ 31, 0 / 0, 1 / 0, "", "text/plain",
              tmp .. "/odd\0file", {}, multipart.list("X-A: 1", 5), { [0] = {} },
              { data = 5, subparts = "x" }, function() return "" end, e, others.form,
              others.mime, others.part, freed.mime }

for _, kind in ipairs({ "form", "mime", "part" }) do
  for _, state in ipairs({ "live", "freed" }) do
    local objects = fresh()
    local object = objects[kind]
    if state == "freed" then object:free() end
    local index = getmetatable(object).__index
    local names = {}
    for name in pairs(index) do names[#names + 1] = name end
    table.sort(names)
    for _, name in ipairs(names) do
      if name ~= "free" and name ~= "__gc" then
        for i = 1, odd.n do
          try(index[name], object, odd[i])
          for j = 1, odd.n, 3 do
            try(index[name], object, odd[i], odd[j])
            try(index[name], object, odd[j], odd[i], odd[j], odd[i], odd[j])
          end
        end
      end
    end
    check.ok(type(tostring(object)) == "string", kind .. " " .. state .. " still answers")
  end
end
check.ok(calls > 5000, "the sweep ran (" .. calls .. " calls)")

-- What the sweep left behind can still be sent or freed, and a new body
-- goes out whole.
for _, body in ipairs({ others.mime, e:mime() }) do
  local ok = pcall(function() return e:setopt_mimepost(body) end)
  if ok then pcall(multipart.post, e) end
end
e:unsetopt_mimepost()
local m = e:mime()
m:addpart():name("after"):data("the sweep")
e:setopt_mimepost(m)
check.eq(multipart.post(e).parts[1].body, "the sweep")
local f = quib.Form():addcontent("after", "the sweep")
e:unsetopt_mimepost()
e:setopt_httppost(f)
check.eq(multipart.post(e).parts[1].body, "the sweep")
others.mime:free()
others.form:free()
e:close()

check.done()
