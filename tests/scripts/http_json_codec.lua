-- servers: httpbin
-- quib.http's JSON goes through Debian's lua-cjson, else lua-dkjson; with
-- neither, one clear error names both packages.
local check = require("check")

local bin = "http://127.0.0.1:" .. check.env("QUIB_HTTPBIN_PORT")
-- ctest's LUA_PATH for the script tests leaves out the default path, where
-- Debian puts lua-dkjson (lua-cjson is found through the C path).
if not package.path:find("/usr/share/lua/5.1/?.lua", 1, true) then
  package.path = package.path .. ";/usr/share/lua/5.1/?.lua"
end
local doc = {name = "quib", list = {1, 2, 3}, nested = {ok = true}}

-- A fresh copy of the module, with the named JSON modules unloadable.
local function load_without(...)
  package.loaded["quib.http"] = nil
  for _, name in ipairs({"cjson", "dkjson"}) do
    package.loaded[name] = nil
    package.preload[name] = nil
  end
  for _, name in ipairs({...}) do
    package.preload[name] = function() error("module '" .. name .. "' not found (blocked by the test)") end
  end
  return require("quib.http")
end

local function round_trip(http)
  local r = assert(http.post(bin .. "/post", {json = doc}))
  check.eq(r:json().json, doc, http.json_codec() .. ": the JSON went there and back")
  local form = assert(http.post(bin .. "/post", {body = "a=1"})):json()
  check.eq(form.json, http.null, http.json_codec() .. ": JSON null is http.null")
  check.raises(function() assert(http.get(bin .. "/html")):json() end, "not valid JSON")
end

local cjson_http = load_without()
check.eq(cjson_http.json_codec(), "lua-cjson", "cjson first")
round_trip(cjson_http)

local dk_http = load_without("cjson")
check.eq(dk_http.json_codec(), "lua-dkjson", "dkjson when cjson is missing")
round_trip(dk_http)

local none = load_without("cjson", "dkjson")
local err = check.raises(function() none.post(bin .. "/post", {json = doc}) end)
check.contains(tostring(err), "lua-cjson")
check.contains(tostring(err), "lua-dkjson")
local r = assert(none.get(bin .. "/get"))  -- everything else works without JSON
check.eq(r.status, 200)
check.raises(function() r:json() end, "apt-get install lua-cjson")

for _, name in ipairs({"cjson", "dkjson"}) do package.preload[name] = nil end
package.loaded["quib.http"] = nil
check.done()
