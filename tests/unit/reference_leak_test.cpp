// Every reference an object takes in "QUIB Registry" (callbacks, contexts,
// KeepTables, read buffers, back-link tables) returns when the object is
// closed and when it is collected, in every order of closing and
// collecting the objects that use each other.  One row per object type and
// per way of holding script values; a new object type adds its rows here
// first.
#include <gtest/gtest.h>

#include <string>

#include "standin/host.h"

namespace {

// upvalues() -> the three upvalue tables plugin commands get.
int32_t Upvalues(ScriptState *L) {
    const ScriptApi &s = *vorlaine::Api()->script;
    for (int i = 1; i <= 3; ++i) s.lua_pushvalue(L, SCRIPT_UPVALUEINDEX(i));
    return 3;
}

// The harness: live(t) counts the references held in the reference table
// (positive integer keys that are not on luaL_ref's free list), and
// check_case(name, make [, holds_none]) runs a case, whose make() returns
// its objects in the order they are made, in every way of letting go of
// them; unless holds_none is set, the case must hold references at all.
const char kHarness[] = R"lua(
quib = require("quib")
REGISTRY = upvalues()
URL = "http://127.0.0.1:" .. os.getenv("QUIB_HTTP_PORT")

function live()
  local free = {}
  local next_free = rawget(REGISTRY, 0)
  while type(next_free) == "number" and next_free > 0 and not free[next_free] do
    free[next_free] = true
    next_free = rawget(REGISTRY, next_free)
  end
  local n = 0
  for k in pairs(REGISTRY) do
    if type(k) == "number" and k > 0 and not free[k] then n = n + 1 end
  end
  return n
end

-- Collects until nothing more goes: a used object is kept by its user's
-- KeepTable, so it becomes garbage one cycle after its user (bounded).
function settle()
  local last
  for _ = 1, 10 do
    collectgarbage("collect")
    local now = live()
    if now == last then return end
    last = now
  end
end

local function close(o)
  if o.close then o:close() else o:free() end
end

local function orders(count)
  local all = {}
  local function permute(done, rest)
    if #rest == 0 then all[#all + 1] = done return end
    for i = 1, #rest do
      local d, r = { unpack(done) }, { unpack(rest) }
      d[#d + 1] = table.remove(r, i)
      permute(d, r)
    end
  end
  local indices = {}
  for i = 1, count do indices[i] = i end
  permute({}, indices)
  return all
end

function check_case(name, make, holds_none)
  settle()
  local before = live()
  local objects = { make() }
  local count = #objects
  assert(holds_none or live() > before, name .. ": the case holds references")
  -- Closing, in every order.
  for _, order in ipairs(orders(count)) do
    if order ~= nil then
      settle()
      before = live()
      local made = { make() }
      for _, i in ipairs(order) do close(made[i]) end
      assert(live() == before, name .. ": close in order " .. table.concat(order, ",") ..
             " leaves " .. (live() - before) .. " references")
      made = nil
      settle()
      assert(live() == before, name .. ": collection after close")
    end
  end
  objects = nil
  settle()
  before = live()
  -- Collected without close, all at once and one by one in every order.
  make()
  settle()
  assert(live() == before, name .. ": collection leaves " .. (live() - before) .. " references")
  for _, order in ipairs(orders(count)) do
    local made = { make() }
    for _, i in ipairs(order) do
      made[i] = nil
      settle()
    end
    assert(live() == before, name .. ": collection in order " .. table.concat(order, ","))
  end
end
)lua";

// Rows: every easy callback option in its three binding forms, every way
// an easy object keeps values, the URL object alone and used by easy
// objects, easy objects depending on each other, and a transfer that ran.
const char kCases[] = R"lua(
local callback_options = {
  { "writefunction", "write" }, { "readfunction", "read" }, { "headerfunction", "header" },
  { "progressfunction", "progress" }, { "seekfunction", "seek" }, { "debugfunction", "debug" },
  { "fnmatch_function", "match" }, { "chunk_bgn_function", "chunk_bgn" },
  { "chunk_end_function", "chunk_end" }, { "resolver_start_function", "resolver_start" },
  { "trailerfunction", "trailer" }, { "prereqfunction", "prereq" },
  { "ssh_hostkeyfunction", "ssh_hostkey" }, { "hstsreadfunction", "hstsread" },
  { "hstswritefunction", "hstswrite" },
}
for _, row in ipairs(callback_options) do
  local option, method = row[1], row[2]
  check_case(option .. " with a function", function()
    local e = quib.Easy()
    e["setopt_" .. option](e, function() end)
    return e
  end)
  check_case(option .. " with a function and a context", function()
    local e = quib.Easy()
    e["setopt_" .. option](e, function() end, { "context" })
    return e
  end)
  check_case(option .. " with an object", function()
    local e = quib.Easy()
    e["setopt_" .. option](e, { [method] = function() end })
    return e
  end)
  check_case(option .. " bound twice", function()
    local e = quib.Easy()
    e["setopt_" .. option](e, function() end)
    e["setopt_" .. option](e, function() end, 5)
    return e
  end)
end

-- An easy object takes its first reference when it first keeps a value.
check_case("easy object alone", function() return quib.Easy() end, true)
check_case("easy object with kept values", function()
  local e = quib.Easy()
  e:setopt_postfields("post " .. tostring(os.time()))
  e:setopt_httpheader({ [0] = "X-A: 1" }):setopt_prequote({ [0] = "NOOP" })
  e:setdata({ "user value" })
  return e
end)
check_case("easy object after reset", function()
  local e = quib.Easy({ writefunction = function() end, postfields = "x" })
  e:reset()
  e:setopt_headerfunction(function() end)
  return e
end)
check_case("a read string kept over a transfer", function()
  local e = quib.Easy({ url = URL .. "/echo", upload = 1, infilesize = 4,
                        readfunction = function() return "abcdefgh" end,
                        writefunction = function() end })
  pcall(e.perform, e)
  return e
end)
check_case("a failing callback's transfer", function()
  local e = quib.Easy({ url = URL .. "/bytes/64", writefunction = function() error({ "marker" }) end })
  pcall(e.perform, e)
  return e
end)
check_case("URL object", function() return quib.URL("http://example.com/") end, true)
check_case("URL object used by an easy object", function()
  local u = quib.URL(URL .. "/bytes/4")
  local e = quib.Easy({ writefunction = function() end })
  e:setopt_curlu(u)
  return u, e
end)
check_case("URL object used by two easy objects", function()
  local u = quib.URL(URL .. "/bytes/4")
  local a, b = quib.Easy(), quib.Easy()
  a:setopt_curlu(u)
  b:setopt_curlu(u)
  return u, a, b
end)
check_case("stream dependency", function()
  local a, b = quib.Easy(), quib.Easy()
  a:setopt_stream_depends(b)
  return a, b
end)
check_case("stream dependency, then the used handle reset", function()
  local a, b = quib.Easy(), quib.Easy()
  a:setopt_stream_depends_e(b)
  b:reset()
  return a, b
end)
)lua";

// Multi and share objects: both multi callbacks in the three binding forms,
// multi objects with attached easy objects (idle, mid-transfer, finished),
// share objects alone, used by one or two easy objects, and used by an
// easy object attached to a multi object.
const char kMultiShareCases[] = R"lua(
for _, row in ipairs({ { "timerfunction", "timer" }, { "socketfunction", "socket" } }) do
  local option, method = row[1], row[2]
  check_case(option .. " with a function", function()
    local m = quib.Multi()
    m["setopt_" .. option](m, function() end)
    return m
  end)
  check_case(option .. " with a function and a context", function()
    local m = quib.Multi()
    m["setopt_" .. option](m, function() end, { "context" })
    return m
  end)
  check_case(option .. " with an object", function()
    local m = quib.Multi()
    m["setopt_" .. option](m, { [method] = function() end })
    return m
  end)
end

local function running_multi()
  local m = quib.Multi({ timerfunction = function() end, socketfunction = function() end })
  m:setdata({ "user value" })
  return m
end
check_case("multi object alone", function() return quib.Multi() end)
check_case("multi object with two easy objects attached", function()
  local m = running_multi()
  local a = quib.Easy({ url = URL .. "/bytes/10", writefunction = function() end })
  local b = quib.Easy({ url = URL .. "/bytes/20", writefunction = function() end })
  m:addhandle(a):addhandle(b)
  return m, a, b
end)
check_case("multi object mid-transfer", function()
  local m = running_multi()
  local e = quib.Easy({ url = URL .. "/slow/1000?delay=50", writefunction = function() end })
  m:addhandle(e)
  m:socketaction()
  m:perform()
  return m, e
end)
check_case("multi object after a finished transfer", function()
  local m = quib.Multi()
  local e = quib.Easy({ url = URL .. "/bytes/10", writefunction = function() end })
  m:addhandle(e)
  for _ = 1, 200 do
    if m:perform() == 0 then break end
    m:wait(10)
  end
  return m, e
end)
check_case("share object alone", function() return quib.Share({ share = 2 }) end, true)
check_case("share object used by an easy object", function()
  local s = quib.Share({ share = 2 })
  return s, quib.Easy({ share = s })
end)
check_case("share object used by two easy objects", function()
  local s = quib.Share({ share = 5 })
  return s, quib.Easy({ share = s }), quib.Easy({ share = s })
end)
check_case("share object used by an easy object in a multi", function()
  local s = quib.Share({ share = 3 })
  local m = quib.Multi()
  local e = quib.Easy({ url = URL .. "/bytes/10", share = s, writefunction = function() end })
  m:addhandle(e)
  m:perform()
  return s, m, e
end)
)lua";

// Rows for forms, MIME bodies and their parts: every kind of part, stream
// readers and MIME part readers in their binding forms, nesting, bodies
// used by one and by two easy objects, and bodies that were sent.
const char kFormMimeCases[] = R"lua(
local path = os.getenv("QUIB_TEST_TMP") .. "/reference-leak.txt"
local file = assert(io.open(path, "wb"))
file:write("file part\n")
file:close()
local function list(...) local t = {} for i = 1, select("#", ...) do t[i - 1] = select(i, ...) end return t end
local function finished() local done = false return function() if done then return "" end done = true return "x" end end

check_case("form with every kind of part", function()
  local f = quib.Form()
  f:addcontent("c", "content " .. tostring(os.time()), "text/x", list("X-A: 1"))
  f:addbuffer("b", "b.bin", "buffer", list("X-B: 1"))
  f:addfile("f", path, "text/plain", "shown.txt", list("X-F: 1"))
  f:addfiles("m", list(path, list(path, "text/x", "two.txt")))
  return f
end)
check_case("form stream readers in three forms", function()
  local f = quib.Form()
  f:addstream("a", 1, function() end)
  f:addstream("b", 1, function() end, { "context" })
  f:addstream("c", 1, { read = function() end })
  return f
end)
check_case("form used by an easy object", function()
  local f = quib.Form():addstream("s", 1, function() end)
  return f, quib.Easy({ httppost = f })
end)
check_case("form used by two easy objects, one replacing it", function()
  local f = quib.Form():addcontent("c", "v")
  local a, b = quib.Easy({ httppost = f }), quib.Easy({ httppost = f })
  local g = quib.Form()
  b:setopt_httppost(g)
  return f, a, b, g
end)
check_case("form sent with a stream part", function()
  local f = quib.Form():addstream("s", 1, finished())
  local e = quib.Easy({ url = URL .. "/multipart", httppost = f, writefunction = function() end })
  e:perform()
  return f, e
end)
check_case("MIME body and its parts", function()
  local e = quib.Easy()
  local m = e:mime()
  local p = m:addpart({ name = "d", data = "data", headers = list("X-D: 1") })
  local q = m:addpart():filedata(path, "text/plain", "f")
  return e, m, p, q
end)
check_case("MIME part readers in two forms, nested two levels", function()
  local e = quib.Easy()
  local m, middle, inner = e:mime(), e:mime(), e:mime()
  inner:addpart():data(function() return "" end, 0)
  middle:addpart():data({ read = function() return "" end })
  middle:addpart():subparts(inner)
  local holder = m:addpart():subparts(middle)
  return e, m, holder
end)
check_case("MIME body used by another easy object", function()
  local e = quib.Easy()
  local m = e:mime()
  m:addpart():data(function() return "" end)
  local other = quib.Easy()
  other:setopt_mimepost(m)
  return e, m, other
end)
check_case("MIME body sent with a reader", function()
  local e = quib.Easy({ url = URL .. "/multipart", writefunction = function() end })
  local m = e:mime()
  m:addpart():name("r"):data(finished())
  e:setopt_mimepost(m)
  e:perform()
  return e, m
end)
)lua";

// The plugin loaded, the harness defined.
class ReferenceLeak : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.LoadPlugin(QUIB_PLUGIN_PATH)) << host_.Error();
        ASSERT_TRUE(host_.OpenState()) << host_.Error();
        host_.DefineGlobalCommand("upvalues", Upvalues);
        ASSERT_TRUE(host_.RunString(kHarness)) << host_.Error();
    }
    void TearDown() override { host_.Close(); }

    vorlaine::Host host_;
};

TEST_F(ReferenceLeak, EveryObjectTypeAndCallbackOption) {
    EXPECT_TRUE(host_.RunString(kCases)) << host_.Error();
}

TEST_F(ReferenceLeak, MultiAndShareObjects) {
    EXPECT_TRUE(host_.RunString(kMultiShareCases)) << host_.Error();
}

TEST_F(ReferenceLeak, FormsMimeBodiesAndParts) {
    EXPECT_TRUE(host_.RunString(kFormMimeCases)) << host_.Error();
}

// The harness notices a reference that is never given back.
TEST_F(ReferenceLeak, TheHarnessSeesAKeptReference) {
    EXPECT_FALSE(host_.RunString(R"lua(
        check_case("a reference left behind", function()
          local e = quib.Easy()
          REGISTRY[#REGISTRY + 1] = e  -- stands for a slot close forgot
          return e
        end)
    )lua"));
    EXPECT_NE(host_.Error().find("leaves"), std::string::npos) << host_.Error();
}

// Every case's objects left alive when the engine closes: finalizers run
// in whatever order the engine picks (weak tables not cleared first), and
// none may touch what another already released (the sanitizer build).
TEST_F(ReferenceLeak, ObjectsLeftToTheEngineEnd) {
    ASSERT_TRUE(host_.RunString(R"lua(
        LEFT = {}
        function check_case(name, make) LEFT[#LEFT + 1] = { make() } end
    )lua"))
        << host_.Error();
    for (const char *cases : {kCases, kMultiShareCases, kFormMimeCases}) {
        EXPECT_TRUE(host_.RunString(cases)) << host_.Error();
    }
}

}  // namespace
