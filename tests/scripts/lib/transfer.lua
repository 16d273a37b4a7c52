-- Small transfer helpers shared by the script tests.
local json = require("json")

local transfer = {}

-- Performs the easy object's transfer; returns the body as one string.
function transfer.fetch(easy)
  local body = {}
  easy:setopt_writefunction(function(chunk) body[#body + 1] = chunk end)
  easy:perform()
  return table.concat(body)
end

-- The same for a request to the HTTP server's /echo: the request as the
-- server saw it (method, path, query, headers, body ...).
function transfer.echo(easy)
  return json.decode(transfer.fetch(easy))
end

return transfer
