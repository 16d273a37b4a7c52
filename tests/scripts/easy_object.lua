-- The easy object's own life: escaping, recv without a handle, calls
-- refused inside its own transfer, and values replaced while a transfer
-- runs.  What every object type shares (construction, user values,
-- closing, closed objects, collection) is in object_types.lua.
local check = require("check")
local quib = require("quib")

-- escape / unescape keep embedded zero bytes.
local e = quib.Easy()
check.eq(e:escape("a b"), "a%20b", "escape of a blank")
check.eq(e:escape("a\0b"), "a%00b", "escape of a zero byte")
local plain = e:unescape("a%00b")
check.eq(#plain, 3, "unescape keeps the zero byte")
check.eq(plain, "a\0b", "unescape bytes")

-- recv(0) needs no handle: it answers on a closed object too.
e:close()
check.eq({ e:recv(0) }, { "", 0 }, "recv(0) on a closed object")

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
