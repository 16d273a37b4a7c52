-- What every object type shares, one row per type: how it is made, the
-- name of its close method, user values, its text form, what its methods
-- do once it is closed, closing twice, a wrong object in argument 1, and
-- collection together with the object it is used with, in both orders.
-- The tests of each type keep what only that type does.
local check = require("check")
local odd = require("odd_calls")
local quib = require("quib")
local transfer = require("transfer")

local echo_url = check.http_url("/echo")
local CLOSE_NAMES = { "close", "free", "cleanup" }

-- The body a transfer to /echo sent.
local function posted(e)
  e:setopt_url(echo_url)
  return transfer.echo(e).body
end

-- Collects until the objects let go have gone: an object used by another
-- becomes garbage one cycle after its user.
local function settle()
  for _ = 1, 6 do collectgarbage("collect") end
end

local rows = {
  {
    type = "easy", close = "close", user_values = true,
    make = function() return quib.Easy() end,
    text = "^quib Easy %(0x%x+%)$", closed_text = "^quib Easy %(0x%x+%)$",
    options = { command = quib.Easy, unknown = { URL = "http://127.0.0.1/" }, code = "(48)" },
    closed_error = "(43)",
    closed_args = { setopt = { quib.CURLOPT_VERBOSE, 1 }, unsetopt = { quib.CURLOPT_VERBOSE },
                    getinfo = { quib.CURLINFO_RESPONSE_CODE } },
    still_works = {
      escape = function(e) check.eq(e:escape("x y"), "x%20y", "escape") end,
      unescape = function(e) check.eq(e:unescape("a%00b"), "a\0b", "unescape") end,
      -- A body made without a handle still takes parts.
      mime = function(e) check.contains(tostring(e:mime():addpart()), "quib MIME Part (", "mime") end,
    },
    -- a depends on b: a keeps b.
    pair = function()
      local a, b = quib.Easy(), quib.Easy()
      a:setopt_stream_depends(b)
      return a, b
    end,
    keeps_partner = true,
    works = function(a) check.eq(#transfer.fetch(a:setopt_url(check.http_url("/bytes/7"))), 7, "a transfer") end,
    partner_works = function(b) check.eq(#transfer.fetch(b:setopt_url(check.http_url("/bytes/5"))), 5, "a transfer") end,
  },
  {
    type = "multi", close = "close", user_values = true,
    make = function() return quib.Multi() end,
    text = "^quib Multi %(0x%x+%)$", closed_text = "^quib Multi %(0x%x+%)$",
    options = { command = quib.Multi, unknown = { MaxConnects = 10 }, code = "(6)" },
    closed_error = "(1)",
    closed_args = { setopt = { quib.CURLMOPT_MAXCONNECTS, 1 } },
    still_works = {
      inforead = function(m) check.eq({ m:inforead() }, { 0, 0, 0 }, "inforead") end,
      removehandle = function(m) check.eq(m:removehandle(quib.Easy()), m, "removehandle") end,
      setopt_timerfunction = function(m)
        check.eq(m:setopt_timerfunction(function() end), m, "a callback still binds")
      end,
      setopt_socketfunction = function(m)
        check.eq(m:setopt_socketfunction(function() end), m, "a callback still binds")
      end,
    },
    -- An attached easy object keeps its multi object; the multi object
    -- holds its easy objects weakly.
    pair = function()
      local m = quib.Multi()
      local e = quib.Easy{ url = check.http_url("/bytes/3"), writefunction = function() end }
      m:addhandle(e)
      return m, e
    end,
    partner_keeps = true,
    works = function(m)
      check.eq(m:perform(), 0, "nothing runs once the easy object is gone")
      check.eq({ m:inforead() }, { 0, 0, 0 }, "and no message of it is left")
    end,
    partner_works = function(e) check.eq(e:setopt_url(check.http_url("/bytes/4")), e, "setopt") end,
  },
  {
    type = "share", close = "close", user_values = false,
    make = function() return quib.Share() end,
    text = "^quib Share %(0x%x+%)$", closed_text = "^quib Share %(0x%x+%)$",
    options = { command = quib.Share, unknown = { Share = 2 }, code = "(1)" },
    closed_error = "(3)",
    closed_args = { setopt = { 1, quib.CURL_LOCK_DATA_COOKIE } },
    still_works = {},
    pair = function()
      local s = quib.Share{ share = quib.CURL_LOCK_DATA_COOKIE }
      return s, quib.Easy{ url = check.http_url("/cookies/set?grain=spelt"), cookiefile = "", share = s }
    end,
    partner_keeps = true,
    works = function(s) check.eq(s:setopt_share(quib.CURL_LOCK_DATA_DNS), s, "a share no one uses takes options") end,
    partner_works = function(e)
      transfer.fetch(e)
      e:setopt_url(check.http_url("/cookies"))
      check.eq(transfer.echo(e).cookie, "grain=spelt", "cookies through the share")
    end,
  },
  {
    type = "form", close = "free", user_values = false,
    make = function() return quib.Form() end,
    text = "^quib HTTPPost %(0x%x+%)$", closed_text = "^quib HTTPPost %(0x%x+%)$",
    closed_error = "HTTPPost object expected in argument 1!",
    still_works = {},
    pair = function()
      local f = quib.Form():addcontent("field", "form value")
      return f, quib.Easy{ httppost = f }
    end,
    partner_keeps = true,
    works = function(f) check.contains(f:get(), "form value", "get") end,
    partner_works = function(e) check.contains(posted(e), "form value", "the form is sent") end,
  },
  {
    type = "MIME", close = "free", user_values = false,
    make = function()
      local e = quib.Easy()
      return e:mime(), e
    end,
    text = "^quib MIME %(0x%x+%)$", closed_text = "^quib MIME %(0x%x+%) %(freed%)$",
    closed_error = "MIME object expected in argument 1!",
    still_works = {},
    -- The easy object that made the body sends it.
    pair = function()
      local e = quib.Easy()
      local m = e:mime()
      m:addpart():name("field"):data("mime value")
      e:setopt_mimepost(m)
      return m, e
    end,
    partner_keeps = true,
    works = function(m)
      check.eq(m:easy(), nil, "the easy object is gone")
      check.contains(tostring(m:addpart()), "quib MIME Part (", "addpart")
    end,
    partner_works = function(e) check.contains(posted(e), "mime value", "the body is sent") end,
  },
  {
    type = "MIME part", close = "free", user_values = false,
    make = function()
      local e = quib.Easy()
      local m = e:mime()
      return m:addpart(), m, e
    end,
    text = "^quib MIME Part %(0x%x+%)$", closed_text = "^quib MIME Part %(0x%x+%) %(freed%)$",
    closed_error = "MIME part object expected in argument 1!",
    still_works = {},
    -- A part is kept by its body; a body that goes frees its parts.
    pair = function()
      local e = quib.Easy()
      local m = e:mime()
      return m:addpart():name("field"):data("part value"), m, e
    end,
    partner_keeps = true,
    works = function(p) check.contains(tostring(p), " (freed)", "freed with its body") end,
    partner_works = function(m, e)
      e:setopt_mimepost(m)
      check.contains(posted(e), "part value", "the part is sent")
    end,
  },
  {
    type = "URL", close = "free", user_values = false,
    make = function() return quib.URL("http://127.0.0.1/start") end,
    text = "^http://127%.0%.0%.1/start$", closed_text_error = "BAD_HANDLE! (1)",
    closed_error = "BAD_HANDLE! (1)",
    still_works = {},
    pair = function()
      local u = quib.URL(check.http_url("/bytes/6"))
      local e = quib.Easy()
      e:setopt_curlu(u)
      return u, e
    end,
    partner_keeps = true,
    works = function(u) check.eq(u:geturl(), check.http_url("/bytes/6"), "geturl") end,
    partner_works = function(e) check.eq(#transfer.fetch(e), 6, "a transfer to the URL object's URL") end,
  },
}

-- An object of another type, for argument 1.
local function stranger(row)
  return row.type == "easy" and quib.URL("http://127.0.0.1/") or quib.Easy()
end

-- Arguments a method of a closed object is called with: it must refuse
-- every one, and at least one with the type's closed error (the others
-- may fail on their arguments first).
local live = { quib.Easy(), quib.Share(), quib.Form(), quib.URL("http://127.0.0.1/"), quib.Easy():mime() }
local closed_candidates = { {}, { 1 }, { "x" }, { { [0] = "X-A: 1" } }, { function() end } }
for _, object in ipairs(live) do closed_candidates[#closed_candidates + 1] = { object } end

-- Construction, the close method's name, the text form.
for _, row in ipairs(rows) do
  local what = row.type .. ": "
  local held_a, held_b = { row.make() }, { row.make() }
  local a, b = held_a[1], held_b[1]
  local index = getmetatable(a).__index
  for _, name in ipairs(CLOSE_NAMES) do
    check.eq(index[name] ~= nil, name == row.close, what .. "a close method named " .. name)
  end
  check.ok(string.find(tostring(a), row.text), what .. "text form " .. tostring(a))
  if row.text:find("^%^quib") then
    check.ne(tostring(a), tostring(b), what .. "two objects, two texts")
  end
  if row.options then
    local make = row.options.command
    for _, arg in ipairs({ { n = 0 }, { n = 1, nil }, { n = 1, "not options" }, { n = 1, 5 } }) do
      local made = make(unpack(arg, 1, arg.n))
      check.ok(string.find(tostring(made), row.text), what .. "made with " .. arg.n .. " arguments")
    end
    check.raises(function() make(row.options.unknown) end, row.options.code,
                 what .. "an options table with an unknown name (not case-folded)")
  end
end

-- User values: the types that have them store any value under any
-- argument 1, and forget it at close.
for _, row in ipairs(rows) do
  local what = row.type .. ": "
  local held = { row.make() }
  local object = held[1]
  local index = getmetatable(object).__index
  check.eq(index.setdata ~= nil and index.getdata ~= nil, row.user_values, what .. "has user values")
  if row.user_values then
    local value = { 1, 2 }
    check.eq(object:setdata(value), object, what .. "setdata returns the object")
    check.eq(object:getdata(), value, what .. "getdata")
    object:setdata()
    check.eq(object:getdata(), nil, what .. "setdata() forgets the value")
    for _, key in ipairs({ "text", 5 }) do
      check.eq(index.setdata(key, "v"), key, what .. "setdata returns argument 1")
      check.eq(index.getdata(key), "v", what .. "getdata for " .. tostring(key))
    end
    local nan = index.setdata(0 / 0, "v")
    check.ok(nan ~= nan, what .. "setdata(NaN, v) returns NaN")
    check.eq(index.getdata(0 / 0), nil, what .. "nothing is stored for NaN")
    check.eq({ n = select("#", index.setdata(nil, "v")), index.setdata(nil, "v") }, { n = 1 },
             what .. "setdata(nil, v) returns one nil")
    check.eq(index.getdata(nil), nil, what .. "getdata(nil)")
    object:setdata("kept until close")
    object[row.close](object)
    check.eq(object:getdata(), nil, what .. "close forgets the user value")
    check.eq(object:setdata("after close"):getdata(), "after close", what .. "user values after close")
  end
end

-- Closing: no results, twice is harmless; every method of a closed
-- object refuses with the type's error except the few that need no
-- handle; the text form stays (or fails the way the type says).
for _, row in ipairs(rows) do
  local what = row.type .. " closed: "
  local held = { row.make() }
  local object = held[1]
  local index = getmetatable(object).__index
  check.eq(select("#", object[row.close](object)), 0, what .. row.close .. " returns nothing")
  check.eq(select("#", object[row.close](object)), 0, what .. row.close .. " twice")
  if row.closed_text then
    check.ok(string.find(tostring(object), row.closed_text), what .. "text form " .. tostring(object))
  else
    check.raises(function() return tostring(object) end, row.closed_text_error, what .. "text form")
  end
  local skip = { __gc = true, __tostring = true, setdata = true, getdata = true, [row.close] = true }
  for _, name in ipairs(odd.methods_of(object)) do
    if row.still_works[name] then
      row.still_works[name](object)
    elseif not skip[name] then
      local calls = { unpack(closed_candidates) }
      if row.closed_args and row.closed_args[name] then calls[#calls + 1] = row.closed_args[name] end
      local refused = false
      for _, args in ipairs(calls) do
        local ok, err = pcall(index[name], object, unpack(args))
        check.ok(not ok, what .. name .. " succeeds with " .. tostring(args[1]))
        if not ok and string.find(tostring(err), row.closed_error, 1, true) then refused = true end
      end
      check.ok(refused, what .. name .. " refuses with " .. row.closed_error)
    end
  end
end

-- A wrong object in argument 1 is host error 1140 for every method but
-- the user-value ones, which take any value there.
for _, row in ipairs(rows) do
  local held = { row.make() }
  local index = getmetatable(held[1]).__index
  local wrong = stranger(row)
  for name, method in pairs(index) do
    if name ~= "setdata" and name ~= "getdata" then
      check.raises(function() return method(wrong, "x") end, 1140,
                   row.type .. ": " .. name .. " with a wrong object")
    end
  end
end

-- Collection with the object each type is used with, in both orders.  An
-- object let go of while its user lives stays (and works there); let go
-- of by its user, it goes on working on its own; once both are let go of
-- both are collected.  Objects given user values go all the same.
for _, row in ipairs(rows) do
  for _, first in ipairs({ "object", "partner" }) do
    local what = row.type .. ", " .. first .. " let go of first: "
    local seen = setmetatable({}, { __mode = "k" })
    local held = { row.pair() }
    seen[held[1]], seen[held[2]] = "object", "partner"
    if row.user_values then held[1]:setdata({ "user value" }) end
    local kept_by_other
    if first == "object" then
      held[1] = nil
      settle()
      row.partner_works(held[2], held[3])
      kept_by_other = row.partner_keeps
    else
      held[2] = nil
      settle()
      row.works(held[1])
      kept_by_other = row.keeps_partner
    end
    settle()
    local left = {}
    for _, name in pairs(seen) do left[name] = true end
    check.eq(left[first] or false, kept_by_other or false, what .. "kept by the other")
    held = nil
    settle()
    check.eq(next(seen), nil, what .. "both collected")
  end
end

-- Left to the engine's close: finalizers run in the engine's order, with
-- weak tables not cleared first (the leak check sees what is lost).
LEFT_TO_THE_END = {}
for _, row in ipairs(rows) do
  LEFT_TO_THE_END[#LEFT_TO_THE_END + 1] = { row.pair() }
  LEFT_TO_THE_END[#LEFT_TO_THE_END + 1] = { row.make() }
end
check.done()
