-- The easy object's life: creation forms, text forms, user values,
-- closing, escaping and the errors of a closed object.
local check = require("check")
local quib = require("quib")

-- Creation: no options, nil, and a non-table argument all give an object.
for _, arg in ipairs({ {}, { nil }, { "not options" } }) do
  local e = quib.Easy(unpack(arg))
  check.eq(tostring(e):sub(1, 11), "quib Easy (", "tostring form")
  e:close()
end

-- setdata / getdata.
local e = quib.Easy()
local value = { 1, 2 }
check.eq(e:setdata(value), e, "setdata returns the object")
check.eq(e:getdata(), value, "getdata")
e:setdata()
check.eq(e:getdata(), nil, "setdata() clears")
e:setdata("kept")
-- Any value may stand in argument 1, also those that cannot be keys.
for _, key in ipairs({ "text", 5 }) do
  check.eq(e.setdata(key, "v"), key, "setdata returns argument 1")
  check.eq(e.getdata(key), "v", "getdata for " .. tostring(key))
end
local nan = e.setdata(0 / 0, "v")
check.ok(nan ~= nan, "setdata(NaN, v) returns NaN")
check.eq(e.getdata(0 / 0), nil, "nothing is stored for NaN")
check.eq(select("#", e.setdata(nil, "v")), 1, "setdata(nil, v): one result")
check.eq(e.setdata(nil, "v"), nil, "setdata(nil, v) returns nil")
check.eq(e.getdata(nil), nil, "getdata(nil)")

-- escape / unescape keep embedded zero bytes.
check.eq(e:escape("a b"), "a%20b", "escape of a blank")
check.eq(e:escape("a\0b"), "a%00b", "escape of a zero byte")
local plain = e:unescape("a%00b")
check.eq(#plain, 3, "unescape keeps the zero byte")
check.eq(plain, "a\0b", "unescape bytes")

-- Closing: twice is harmless; a closed object fails with 43 and keeps
-- escape working; its user value is gone.
e:close()
e:close()
check.eq(e:getdata(), nil, "getdata after close")
check.eq(e:escape("x y"), "x%20y", "escape after close")
for _, call in ipairs({
  function() return e:perform() end,
  function() return e:setopt_url("http://127.0.0.1/") end,
  function() return e:getinfo_response_code() end,
  function() return e:pause(0) end,
  function() return e:upkeep() end,
  function() return e:reset() end,
  function() return e:send("x") end,
  function() return e:recv(10) end,
}) do
  local err = check.raises(call, "(43)")
  check.ok(tostring(err):find("! (43)", 1, true), "closed object: " .. tostring(err))
end
check.eq(select(1, e:recv(0)), "", "recv(0) needs no handle")

-- A wrong object in argument 1 is host error 1140.
local err = check.raises(function() return e.perform({}) end, 1140)
check.eq(err.code, 1140, "wrong object code")

-- Collection of a closed object and of an open one raises nothing.
quib.Easy():setdata("x")
collectgarbage()
collectgarbage()
-- Inside its own transfer a handle can be neither closed, reset nor
-- performed again: those fail with 93 in the callback and the transfer
-- goes on to the end.
local json = require("json")
for _, action in ipairs({ "close", "reset", "perform" }) do
  local body, failure = {}, nil
  local h = quib.Easy({ url = check.http_url("/bytes/5000") })
  h:setopt_writefunction(function(chunk)
    if failure == nil then
      local ok, why = pcall(h[action], h)
      failure = ok and "no error" or why
    end
    body[#body + 1] = chunk
  end)
  h:perform()
  check.contains(tostring(failure), "(93)", action .. " inside the transfer")
  check.eq(#table.concat(body), 5000, action .. ": the transfer still ends")
  h:close()
end

-- Post data and header lists replaced while the upload runs: libcurl may
-- still be reading the old ones, so they live until the object is closed.
do
  -- The script keeps no reference to the post data of its own.
  local function post_data() return string.rep("0123456789", 50000) end
  local out, replaced = {}, false
  local h = quib.Easy({ url = check.http_url("/echo"), noprogress = 0,
                        httpheader = { [0] = "X-Old: 1" } })
  h:setopt_postfields(post_data())
  h:setopt_writefunction(function(chunk) out[#out + 1] = chunk end)
  h:setopt_progressfunction(function(_, _, _, ulnow)
    if not replaced and ulnow > 0 then
      replaced = true
      h:setopt_postfields("short")
      h:setopt_httpheader({ [0] = "X-New: 1" })
      h:unsetopt_postfields()
      collectgarbage()
      collectgarbage()
    end
  end)
  h:perform()
  check.ok(replaced, "the options were replaced during the upload")
  check.eq(json.decode(table.concat(out)).body, post_data(), "the upload sent the data it started with")
  h:close()
end

-- Replaced before the request went out (the first progress call comes
-- while connecting): the transfer still sends the data it started with,
-- in full, and the new data serves the next transfer.  Once the transfer
-- is over, what it replaced is let go at once, not only when the object
-- is closed.
do
  local h = quib.Easy({ url = check.http_url("/echo"), noprogress = 0 })
  h:setopt_postfields(string.rep("a", 100000))
  local first = {}
  h:setopt_writefunction(function(chunk) first[#first + 1] = chunk end)
  local replaced = false
  h:setopt_progressfunction(function(_, _, _, ulnow)
    if not replaced and ulnow == 0 then
      replaced = true
      h:setopt_postfields(string.rep("b", 4000000))
      h:setopt_postfields("small")
      h:setopt_httpheader({ [0] = "X-Replaced: 1" })
      h:setopt_httpheader({ [0] = "X-Replaced: 2" })
    end
  end)
  collectgarbage()
  collectgarbage()
  local before = collectgarbage("count")
  h:perform()
  check.ok(replaced, "replaced during the transfer")
  check.eq(json.decode(table.concat(first)).body, string.rep("a", 100000), "the data it started with")
  first = nil
  collectgarbage()
  collectgarbage()
  local grown = collectgarbage("count") - before
  check.ok(grown < 1000, "replaced post data let go after the transfer: " .. grown .. " KB kept")
  -- The handle goes on with the values set last.
  h:unsetopt_progressfunction()
  local body = {}
  h:setopt_writefunction(function(chunk) body[#body + 1] = chunk end)
  h:perform()
  local got = json.decode(table.concat(body))
  check.eq(got.body, "small", "the post data set last")
  check.eq(got.headers["x-replaced"], "2", "the header list set last")
  h:close()
end

check.done()
