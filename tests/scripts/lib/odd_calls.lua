-- Calls with odd values, for the robustness scripts: every call must
-- either return or raise a proper error, never bring the host down.
--
--   local odd = require("odd_calls")
--   odd.proper_error(err)          a text, or an error object with a code
--   odd.try(f, ...)                pcall that fails the script on an
--                                  improper error; returns pcall's results
--   odd.calls, odd.raised          how many calls try made, how many raised
--   odd.methods_of(object)         the names in the object's method table, sorted
--   odd.values(extra...)           the odd values, then the extra ones:
--                                  a list with holes, its length in field n
--   odd.sweep(object, values, skip)
--                                  every method not in skip, called with each
--                                  value as its argument, twice, and in place
--                                  of the object
local check = require("check")

local odd = { calls = 0, raised = 0 }

function odd.proper_error(err)
  return type(err) == "string" or (type(err) == "table" and type(err.code) == "number")
end

function odd.try(f, ...)
  odd.calls = odd.calls + 1
  local ok, err = pcall(f, ...)
  if not ok then
    odd.raised = odd.raised + 1
    if not odd.proper_error(err) then
      check.fail("a call raised something that is no error: " .. tostring(err))
    end
  end
  return ok, err
end

function odd.methods_of(object)
  local names = {}
  for name in pairs(getmetatable(object).__index) do names[#names + 1] = name end
  table.sort(names)
  return names
end

-- Numbers at the edges of what conversions take, empty and zero-byte
-- texts (a file name in the scratch directory), tables that are no
-- arrays, arrays of texts and of tables, functions and a truth value.
-- nil comes first, so a list with holes carries its length in n.
function odd.values(...)
  local tmp = check.env("QUIB_TEST_TMP")
  local list = { nil, 0, -1, 1, 2 ^ 31, 2 ^ 63, -2 ^ 63, 0 / 0, 1 / 0, "",
                 tmp .. "/odd\0file", {}, { [0] = "a: b", "c" }, { [0] = {} },
                 function() end, function() return "" end, true }
  local n = 17
  for i = 1, select("#", ...) do list[n + i] = select(i, ...) end
  list.n = n + select("#", ...)
  return list
end

function odd.sweep(object, values, skip)
  local index = getmetatable(object).__index
  for _, name in ipairs(odd.methods_of(object)) do
    if not skip[name] then
      for i = 1, values.n do
        odd.try(index[name], object, values[i])
        odd.try(index[name], object, values[i], values[i])
        odd.try(index[name], values[i])
      end
    end
  end
end

return odd
