-- No call on a form, MIME or MIME part object brings the host down: every
-- method with odd values in its first arguments, on live and freed objects
-- and with objects of the other types, then transfers of what is left.
-- Each call must return or raise a proper error; under the sanitizer
-- build this also shows no memory fault.
local check = require("check")
local multipart = require("multipart")
local odd = require("odd_calls")
local quib = require("quib")

local try = odd.try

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
local values = odd.values("text/plain", multipart.list("X-A: 1", 5),
                          { data = 5, subparts = "x" }, e, others.form, others.mime,
                          others.part, freed.mime)

for _, kind in ipairs({ "form", "mime", "part" }) do
  for _, state in ipairs({ "live", "freed" }) do
    local objects = fresh()
    local object = objects[kind]
    if state == "freed" then object:free() end
    local index = getmetatable(object).__index
    for _, name in ipairs(odd.methods_of(object)) do
      if name ~= "free" and name ~= "__gc" then
        for i = 1, values.n do
          try(index[name], object, values[i])
          for j = 1, values.n, 3 do
            try(index[name], object, values[i], values[j])
            try(index[name], object, values[j], values[i], values[j], values[i], values[j])
          end
        end
      end
    end
    check.ok(type(tostring(object)) == "string", kind .. " " .. state .. " still answers")
  end
end
check.ok(odd.calls > 5000, "the sweep ran (" .. odd.calls .. " calls)")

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
