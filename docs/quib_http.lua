---@meta quib.http
-- Editor annotations for quib.http (LuaLS / EmmyLua), the HTTP module
-- shipped with quib.vlx.  Add the qUIB folder to `workspace.library`.
-- The help page qUIB/http.html (docs/http.md) describes every option.

---@class quib.http.Request: quib.http.Options
---@field method? string        "GET" (the default), "POST", ... any method token
---@field url string            the URL

---@class quib.http.Options
---@field query? table<string, string|number|boolean|table>  added to the URL's query, URL-encoded
---@field headers? table<string, string|number|false>|string[]  {["Name"] = "value"} or {"Name: value", ...}
---@field body? string|{file: string}|file*|fun(wanted: integer): string?  a string, {file = path}, an open file or a reader
---@field json? table           sent as JSON (Content-Type: application/json)
---@field form? quib.http.Form  a multipart/form-data body
---@field timeout? number       seconds for the whole transfer (fractions allowed)
---@field connect_timeout? number  seconds to connect (fractions allowed)
---@field follow? boolean|integer  true (up to 30 redirects), false, or the most to follow
---@field verify? boolean|string   true, false, or a CA bundle file
---@field cainfo? string        a CA bundle file
---@field cert? string|{cert: string, key?: string, password?: string}  a client certificate
---@field proxy? string|false   a proxy URL
---@field auth? {user: string, password: string, kind?: "basic"|"digest"|"ntlm"|"any"|"anysafe"}|false
---@field cookies? table<string, string>|string|boolean  sent as the Cookie header; true: the cookie engine for this request
---@field http_version? "1.0"|"1.1"|"2"|"2tls"|"2-prior-knowledge"|"3"
---@field compressed? boolean   ask for and decode compressed bodies (default true)
---@field sink? string|file*|fun(block: string): boolean?  where the body goes: a path, an open file or a function
---@field resume? boolean       with a file sink: fetch only what the file lacks
---@field progress? boolean|"force"|fun(now: integer, total: integer, speed: number)  a bar on stderr, or a function

---@class quib.http.Form
---@field fields? table<string, string|number>
---@field files? table<string, string|{path: string, filename?: string, type?: string}>

---@class quib.http.SessionOptions
---@field base_url? string      URLs without a scheme are resolved against it
---@field query? table<string, string|number|boolean|table>
---@field headers? table<string, string|number|false>|string[]
---@field timeout? number
---@field connect_timeout? number
---@field follow? boolean|integer
---@field verify? boolean|string
---@field cainfo? string
---@field cert? string|{cert: string, key?: string, password?: string}
---@field proxy? string|false
---@field auth? {user: string, password: string, kind?: string}|false
---@field cookies? boolean|string  true (kept in memory), false, or a cookie jar file
---@field http_version? string
---@field compressed? boolean
---@field progress? boolean|"force"|fun(now: integer, total: integer, speed: number)

---@class quib.http.Headers: table<string, string>
---@field [integer] {[1]: string, [2]: string}  the fields in arrival order, as {name, value}

---@class quib.http.Time
---@field total number       seconds until the transfer ended
---@field connect number     seconds until the connection stood (0 when reused)
---@field tls number         seconds until the TLS handshake ended (0 without TLS)
---@field first_byte number  seconds until the first byte came

---@class quib.http.Response
---@field status integer          the final response's HTTP status
---@field ok boolean              true for 2xx
---@field reason string?          the reason phrase
---@field headers quib.http.Headers  the final response's fields, looked up in any case
---@field body string?            the body; nil when a sink took it
---@field method string           the request's method
---@field url string              the URL after redirects
---@field redirects integer       redirects followed
---@field http_version string?    "1.0", "1.1", "2" or "3"
---@field time quib.http.Time
---@field size integer            body bytes delivered (decoded)
local Response = {}

---The body decoded as JSON (null as http.null); raises when it is no JSON.
---@return any
function Response:json() end

---Raises an error value for a 4xx or 5xx status; returns the response otherwise.
---@return quib.http.Response
function Response:raise_for_status() end

---@class quib.http.Error
---@field code integer            libcurl's code, or the HTTP status
---@field name string?            "CURLE_COULDNT_CONNECT", "HTTP_404", ...
---@field message string          the plugin's text: "Couldn't connect to server! (7)"
---@field category "easy"|"multi"|"share"|"form"|"url"|"http"
---@field retryable boolean       a later try may well not meet it
---@field method string?          the request's method
---@field url string?             the request's URL
---@field cause any               what the script's own part (sink, reader, file) said
---@field response quib.http.Response?  for raise_for_status errors

---@class quib.http.Task
---@field id integer
---@field status "ready"|"running"|"waiting"|"done"|"failed"
---@field results table?          what the task's function returned ({n = count, ...})
---@field error any               what it raised
---@field traceback string?

---@class quib.http.FetchOptions
---@field parallel? integer       at most this many at a time (default 20)
---@field progress? fun(done: integer, total: integer)

---@class quib.http.Session
local Session = {}

---@param request string|quib.http.Request
---@return quib.http.Response?, quib.http.Error?
function Session:request(request) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function Session:get(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function Session:post(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function Session:put(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function Session:patch(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function Session:delete(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function Session:head(url, opts) end

---Many requests at once with the session's defaults; results in order, each {response} or {nil, err}.
---@param requests (string|quib.http.Request)[]
---@param opts? quib.http.FetchOptions
---@return {[1]: quib.http.Response?, [2]: quib.http.Error?}[]
function Session:fetch_all(requests, opts) end

---Closes the pooled easy objects and the share; writes the cookie jar.
function Session:close() end

---@class quib.http
---@field VERSION string
---@field null any                the JSON library's null
---@field request_options string[]
---@field session_options string[]
---@field response_fields string[]
---@field response_methods string[]
---@field error_fields string[]
local http = {}

---One request; a failed transfer returns nil and an error value.
---@param request string|quib.http.Request
---@return quib.http.Response?, quib.http.Error?
function http.request(request) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function http.get(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function http.post(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function http.put(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function http.patch(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function http.delete(url, opts) end

---@param url string
---@param opts? quib.http.Options
---@return quib.http.Response?, quib.http.Error?
function http.head(url, opts) end

---A session: defaults, cookies, connections and easy objects kept for its requests.
---@param opts? quib.http.SessionOptions
---@return quib.http.Session
function http.session(opts) end

---Many requests at once; results in order, each {response} or {nil, err}.
---@param requests (string|quib.http.Request)[]
---@param opts? quib.http.FetchOptions
---@return {[1]: quib.http.Response?, [2]: quib.http.Error?}[]
function http.fetch_all(requests, opts) end

---Starts fn(...) as a task; requests inside it wait without blocking the others.
---@param fn function
---@param ... any
---@return quib.http.Task
function http.spawn(fn, ...) end

---Drives every task until all have ended.
---@return integer failed, quib.http.Task[] failures, integer ended
function http.run() end

---Inside a task: lets the others run for ms milliseconds; outside: blocks.
---@param ms number
function http.sleep(ms) end

---@param value any
---@return boolean
function http.is_error(value) end

---"lua-cjson" or "lua-dkjson".
---@return string
function http.json_codec() end

return http
