-- Every value a multi or share object holds is let go after close and after
-- collection, whichever goes first: the callbacks in each binding form,
-- their contexts, the easy objects and the objects themselves.
local check = require("check")
local quib = require("quib")

local function full_collect()
  collectgarbage()
  collectgarbage()
end

-- Binding forms: returns the setter arguments and the values that must go.
local forms = {
  function()
    local f = function() end
    return { f }, { f }
  end,
  function()
    local f, ctx = function() end, {}
    return { f, ctx }, { f, ctx }
  end,
  function()
    local obj = {}
    function obj.timer() end
    function obj.socket() end
    return { obj }, { obj, obj.timer, obj.socket }
  end,
}

-- Builds a multi object with both callbacks in the form, two attached easy
-- objects, one of them run to the end; records everything in weak.
local function setup(form)
  local weak = setmetatable({}, { __mode = "v" })
  local m = quib.Multi()
  for _, option in ipairs({ "setopt_timerfunction", "setopt_socketfunction" }) do
    local args, values = form()
    m[option](m, unpack(args))
    for _, v in ipairs(values) do weak[#weak + 1] = v end
  end
  local easies = {}
  for i = 1, 2 do
    easies[i] = quib.Easy{ url = check.http_url("/bytes/" .. (100 * i)), writefunction = function() end }
    m:addhandle(easies[i])
    weak[#weak + 1] = easies[i]
  end
  m:socketaction()
  m:setdata({})
  weak[#weak + 1] = m:getdata()
  weak[#weak + 1] = m
  return m, easies, weak
end

-- An attached easy object holds its multi object, which holds its
-- callbacks: each link takes one more cycle to come undone.
local function all_gone(weak)
  for _ = 1, 4 do collectgarbage() end
  local left = {}
  for k, v in pairs(weak) do left[#left + 1] = k .. ": " .. tostring(v) end
  return left
end

local endings = {
  { "close, multi first", function(m, easies)
      m:close()
      for _, e in ipairs(easies) do e:close() end
    end },
  { "close, easy objects first", function(m, easies)
      for _, e in ipairs(easies) do e:close() end
      m:close()
    end },
  { "removed, then collected", function(m, easies)
      for _, e in ipairs(easies) do m:removehandle(e) end
    end },
  { "collected, still attached", function() end },
}

for i, form in ipairs(forms) do
  for _, ending in ipairs(endings) do
    local m, easies, weak = setup(form)
    ending[2](m, easies)
    m, easies = nil, nil
    check.eq(all_gone(weak), {}, string.format("form %d, %s: nothing left", i, ending[1]))
  end
end

-- The easy objects hold their multi: collecting in two steps, either way.
for _, easy_first in ipairs({ true, false }) do
  local m, easies, weak = setup(forms[1])
  if easy_first then
    easies = nil
    full_collect()
    m = nil
  else
    m = nil
    full_collect()
    check.ok(weak[#weak] ~= nil, "the attached easy objects keep the multi object")
    easies = nil
  end
  check.eq(all_gone(weak), {}, (easy_first and "easy objects" or "multi") .. " dropped first")
end

-- Share objects: closed or collected, before or after the easy objects
-- that use them.
local share_endings = {
  { "share closed first", function(share, e) share:close() e:close() end },
  { "easy closed first", function(share, e) e:close() share:close() end },
  { "share unset, then collected", function(_, e) e:unsetopt_share() end },
  { "easy reset, then collected", function(_, e) e:reset() end },
  { "collected together", function() end },
}
for _, ending in ipairs(share_endings) do
  local weak = setmetatable({}, { __mode = "v" })
  local share = quib.Share{ share = quib.CURL_LOCK_DATA_COOKIE }
  local e = quib.Easy{ url = check.http_url("/cookies/set?a=1"), cookiefile = "", share = share,
                       writefunction = function() end }
  e:perform()
  weak.share, weak.easy = share, e
  ending[2](share, e)
  share, e = nil, nil
  check.eq(all_gone(weak), {}, ending[1] .. ": nothing left")
end

check.done()
