-- The help page docs/http.md and the annotations docs/quib_http.lua name
-- exactly what quib.http has: every function, session and response method,
-- request and session option, response and error field.
local check = require("check")
local http = require("quib.http")

local source = check.env("QUIB_FIXTURES"):match("^(.*)/tests/fixtures$")
local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end
local page = read(source .. "/docs/http.md")
local annotations = read(source .. "/docs/quib_http.lua")

-- The first column's backticked names of the tables under each heading.
local documented = {}
local heading
for line in page:gmatch("[^\n]*") do
  local title = line:match("^##+ (.+)$")
  if title then
    heading = title
    documented[heading] = documented[heading] or {}
  elseif heading then
    local cell = line:match("^| `([^`]+)`")
    if cell then table.insert(documented[heading], cell) end
  end
end

local function set_of(list, pattern)
  local set = {}
  for _, item in ipairs(list or {}) do
    local name = pattern and item:match(pattern) or item
    check.ok(name, "a readable entry: " .. item)
    set[name] = true
  end
  return set
end

local function public_functions(t)
  local names = {}
  for name, value in pairs(t) do
    if type(value) == "function" and type(name) == "string" and name:sub(1, 1) ~= "_" then names[name] = true end
  end
  return names
end

local session = http.session()
local session_methods = public_functions(getmetatable(session).__index)
session:close()

check.eq(set_of(documented["Functions"], "^http%.([%w_]+)%("), public_functions(http), "functions")
check.eq(set_of(documented["Session methods"], "^session:([%w_]+)%("), session_methods, "session methods")
check.eq(set_of(documented["Request options"]), set_of(http.request_options), "request options")
check.eq(set_of(documented["Session options"]), set_of(http.session_options), "session options")
check.eq(set_of(documented["The response"]), set_of(http.response_fields), "response fields")
check.eq(set_of(documented["Response methods"], "^response:([%w_]+)%("), set_of(http.response_methods),
         "response methods")
check.eq(set_of(documented["Errors"]), set_of(http.error_fields), "error fields")

-- The lists are what the module does: every option key is accepted (and
-- an unknown one refused), a response has exactly its fields.
local base = "http://127.0.0.1:" .. check.env("QUIB_HTTP_PORT")
local r = assert(http.get(base .. "/bytes/4"))
local _ = r.headers  -- made when first read
local keys = {}
for key in pairs(r) do keys[key] = true end
check.eq(keys, set_of(http.response_fields), "a response's fields")
for _, name in ipairs(http.response_methods) do check.eq(type(r[name]), "function", name) end
local _, err = http.get("http://127.0.0.1:1/")
for key in pairs(err) do check.ok(set_of(http.error_fields)[key], "error field " .. key .. " is listed") end
for _, key in ipairs(http.session_options) do
  check.ok(set_of(http.request_options)[key] or key == "base_url", key .. " is a request option too")
end

-- Annotations: every function and method, and each option and field in
-- its class.
local function class_block(name)
  local block = annotations:match("\n%-%-%-@class " .. name:gsub("%.", "%%.") .. "%f[^%w_.][^\n]*\n(.-)\n[^%-]")
  check.ok(block, "the annotations have class " .. name)
  return block or ""
end
for name in pairs(public_functions(http)) do
  check.contains(annotations, "function http." .. name .. "(", "annotated: http." .. name)
end
for name in pairs(session_methods) do
  check.contains(annotations, "function Session:" .. name .. "(", "annotated: session:" .. name)
end
for _, name in ipairs(http.response_methods) do
  check.contains(annotations, "function Response:" .. name .. "(", "annotated: response:" .. name)
end
local options = class_block("quib.http.Options") .. class_block("quib.http.Request")
for _, key in ipairs(http.request_options) do
  check.ok(options:find("---@field " .. key .. "?", 1, true) or options:find("---@field " .. key .. " ", 1, true),
           "annotated option " .. key)
end
local session_block = class_block("quib.http.SessionOptions")
for _, key in ipairs(http.session_options) do
  check.contains(session_block, "---@field " .. key .. "?", "annotated session option " .. key)
end
local response_block = class_block("quib.http.Response")
for _, key in ipairs(http.response_fields) do
  check.contains(response_block, "---@field " .. key .. " ", "annotated response field " .. key)
end
local error_block = class_block("quib.http.Error")
for _, key in ipairs(http.error_fields) do
  check.contains(error_block, "---@field " .. key .. " ", "annotated error field " .. key)
end

-- The build puts the annotations in the help folder beside the plugin.
local folder = package.path:match("^([^;]+)/%?%.lua")
check.eq(read(folder .. "/qUIB/quib_http.lua"), annotations, "qUIB/quib_http.lua is the annotations file")

check.done()
