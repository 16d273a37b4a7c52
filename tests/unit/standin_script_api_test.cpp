// The stand-in host's engine layer: the plugin's Lua 5.0 view (pseudo-
// indices, truth values as numbers, light userdata) over Lua 5.1, how a
// command's result is read, and protected calls whose error values come
// back unchanged.  The commands are C functions over the HostApi, made
// into Lua functions exactly as plugin commands are.
#include <string.h>

#include <string>
#include <vector>

#include "tests/unit/fake_plugin/host_fixture.h"

namespace {

using standin_test::HostTest;
using standin_test::Script;
using standin_test::System;

// ---- commands used by the tests

int32_t PseudoValues(ScriptState *L) {
    // Results reach Lua in the order of the pushes: the three upvalues, then the registry, then
    // the globals. The script unpacks them in that order.
    Script().lua_pushvalue(L, SCRIPT_UPVALUEINDEX(1));
    Script().lua_pushvalue(L, SCRIPT_UPVALUEINDEX(2));
    Script().lua_pushvalue(L, SCRIPT_UPVALUEINDEX(3));
    Script().lua_pushvalue(L, SCRIPT_REGISTRYINDEX);
    Script().lua_pushvalue(L, SCRIPT_GLOBALSINDEX);
    return 5;
}

// set_in(k, v) / get_in(k) through each pseudo-index
int32_t SetInUpvalue1(ScriptState *L) {
    // The two arguments k and v are already the top two stack values, which is where lua_settable
    // expects the key and the value, so nothing has to be pushed first.
    Script().lua_settable(L, SCRIPT_UPVALUEINDEX(1));
    return 0;
}
int32_t GetFromUpvalue1(ScriptState *L) {
    // lua_gettable takes the key from the top and leaves the value in its place, so the one result
    // is ready to return.
    Script().lua_gettable(L, SCRIPT_UPVALUEINDEX(1));
    return 1;
}
int32_t SetInGlobals(ScriptState *L) {
    Script().lua_settable(L, SCRIPT_GLOBALSINDEX);
    return 0;
}
int32_t SetInRegistry(ScriptState *L) {
    // A raw write goes past any metatable the registry may have, unlike the settable calls above.
    Script().lua_rawset(L, SCRIPT_REGISTRYINDEX);
    return 0;
}

// rotate(a, b, c) -> c, b, a by relative indices
int32_t Rotate(ScriptState *L) {
    Script().lua_insert(L, 1);      // c a b
    Script().lua_pushvalue(L, -2);  // c a b a
    Script().lua_remove(L, 2);      // c b a
    // One push and one remove cancel out, so the height is again 3 and all three values are
    // returned.
    return Script().lua_gettop(L);
}

// inspect(v) -> type, isnumber, tonumber, tostring, strlen, isstring
int32_t Inspect(ScriptState *L) {
    const ScriptApi &S = Script();
    // Fixes the height at one, so a missing argument becomes nil and index 1 exists for all the
    // reads below.
    S.lua_settop(L, 1);
    // The type has to be read before lua_tostring, which in Lua turns a number into a string in
    // place. In the other order the value 12 would be reported as type 4 instead of 3.
    S.lua_pushnumber(L, S.lua_type(L, 1));
    S.lua_pushnumber(L, S.lua_isnumber(L, 1) ? 1 : 0);
    S.lua_pushnumber(L, S.lua_tonumber(L, 1));
    const char *text = S.lua_tostring(L, 1);
    // A table or nil has no text. Pushing nil in its place keeps the count at six, so the later
    // results do not move.
    if (text != nullptr) {
        S.lua_pushstring(L, text);
    } else {
        S.lua_pushnil(L);
    }
    // Measured after the conversion above, so 12 has length 2 and true, seen as "1", has length 1.
    S.lua_pushnumber(L, (double)S.lua_strlen(L, 1));
    S.lua_pushnumber(L, S.lua_isstring(L, 1) ? 1 : 0);
    return 6;
}

// field(t, k) -> type and number of t[k], read with gettable and rawget
int32_t Field(ScriptState *L) {
    const ScriptApi &S = Script();
    S.lua_pushvalue(L, 2);
    // lua_gettable replaces the copied key with the value, so the argument k stays at index 2 for
    // the raw read that follows.
    S.lua_gettable(L, 1);
    S.lua_pushvalue(L, 2);
    S.lua_rawget(L, 1);
    // At this point index 3 holds the gettable value and index 4 the rawget value. Each push moves
    // the relative indices by one: -2 and then -3 both mean index 3, and the next -3 and -4 both
    // mean index 4.
    S.lua_pushnumber(L, S.lua_type(L, -2));
    S.lua_pushnumber(L, S.lua_tonumber(L, -3));
    S.lua_pushnumber(L, S.lua_type(L, -3));
    S.lua_pushnumber(L, S.lua_tonumber(L, -4));
    return 4;
}

// call_result(f) -> type and number of f()'s first result
int32_t CallResult(ScriptState *L) {
    const ScriptApi &S = Script();
    S.lua_settop(L, 1);
    // The call takes f off the stack and leaves exactly one result, nil if f returned none. That
    // result is at -1 now and at -2 once its type has been pushed.
    S.lua_call(L, 0, 1);
    S.lua_pushnumber(L, S.lua_type(L, -1));
    S.lua_pushnumber(L, S.lua_tonumber(L, -2));
    return 2;
}

// checks(v) -> checknumber, checklstring and its length, optnumber;
// raises unless checktype(number) accepts v
int32_t Checks(ScriptState *L) {
    const ScriptApi &S = Script();
    // A rejected value raises here, and the lines below are not reached. A boolean passes, because
    // the plugin's view shows it as a number.
    S.luaL_checktype(L, 1, SCRIPT_TNUMBER);
    double number = S.luaL_checknumber(L, 1);
    size_t length = 0;
    // The text belongs to Lua and stays valid while its value is on the stack; index 1 is not
    // removed before the copy is pushed below.
    const char *text = S.luaL_checklstring(L, 1, &length);
    // The default 99 is for a missing or nil argument. true gives 1 and false gives 0, so false
    // must not be taken for absent.
    double optional = S.luaL_optnumber(L, 1, 99);
    S.lua_pushnumber(L, number);
    S.lua_pushlstring(L, text, length);
    S.lua_pushnumber(L, (double)length);
    S.lua_pushnumber(L, optional);
    return 4;
}

int32_t OptMissing(ScriptState *L) {
    Script().lua_pushnumber(L, Script().luaL_optnumber(L, 1, 99));
    return 1;
}

int32_t ConcatAll(ScriptState *L) {
    // Joins all the arguments whatever their number. For "a", true, false, 1 the result is "a101",
    // as the booleans count as 1 and 0.
    Script().lua_concat(L, Script().lua_gettop(L));
    return 1;
}

int32_t NeedsNumber(ScriptState *L) {
    // Checks the second argument, so the message has to name #2 and not simply the first one.
    Script().luaL_checknumber(L, 2);
    return 0;
}
int32_t NeedsString(ScriptState *L) {
    // A null length pointer means that the caller does not want the length.
    Script().luaL_checklstring(L, 1, nullptr);
    return 0;
}
int32_t NeedsTable(ScriptState *L) {
    Script().luaL_checktype(L, 1, SCRIPT_TTABLE);
    return 0;
}

// protected(f, ...): f's results, or the failed pcall's code as the result
int32_t Protected(ScriptState *L) {
    // f is at index 1 and everything above it is an argument, which makes the argument count one
    // less than the height. At least f must be passed, or the count would be -1.
    int32_t status = Script().lua_pcall(L, Script().lua_gettop(L) - 1, SCRIPT_MULTRET, 0);
    // Returning the code makes the host raise the kept error value again, so the caller's pcall
    // sees the very value that f raised.
    if (status != 0) return status;
    // On success the call has replaced f and its arguments with its results, so the height is
    // exactly the number of results.
    return Script().lua_gettop(L);
}

// status_of(f) -> the error value left on the stack, its type, the code
int32_t StatusOf(ScriptState *L) {
    const ScriptApi &S = Script();
    S.lua_settop(L, 1);
    int32_t status = S.lua_pcall(L, 0, 0, 0);
    // With zero results requested, a success leaves the stack empty, while a failure leaves the
    // error value. The nil fills that place, so three values are returned either way.
    if (status == 0) S.lua_pushnil(L);
    S.lua_pushnumber(L, S.lua_type(L, -1));
    S.lua_pushnumber(L, status);
    return 3;
}

// with_handler(h, f): pcall of f with h as the error handler
int32_t WithHandler(ScriptState *L) {
    const ScriptApi &S = Script();
    S.lua_settop(L, 2);
    // The handler h stays at index 1, below f, where the last argument points to it. The pcall
    // result is returned directly: 0 means no results, and a failure code is raised with the value
    // that h made.
    return S.lua_pcall(L, 0, 0, 1);
}

int32_t RaiseCode(ScriptState *L) {
    Script().RaiseError(L, (int32_t)Script().lua_tonumber(L, 1));
    return 0;
}

int32_t CallThrough(ScriptState *L) {
    // An unprotected call, so an error in f travels through this C function to the nearest pcall
    // outside it, and the return is not reached.
    Script().lua_call(L, Script().lua_gettop(L) - 1, 0);
    return 0;
}

// ---- misuse that would crash Lua 5.1 becomes a script error
int32_t BelowTheStack(ScriptState *L) {
    // Called without arguments, the stack is empty and -5 points below its start.
    Script().lua_pushvalue(L, -5);
    return 1;
}
int32_t RawgetOnNumber(ScriptState *L) {
    Script().lua_pushnumber(L, 1);
    Script().lua_pushnumber(L, 2);
    // The key is the 2 on top, and index -2 is the number 1, which is no table.
    Script().lua_rawget(L, -2);
    return 1;
}
// Each engine call that reads the stack height once checks all its indices
// against it: the second index of rawequal, remove and insert below the
// stack, a raw read of a value that is no table.
int32_t RawequalBelowTheStack(ScriptState *L) {
    Script().lua_pushnumber(L, 1);
    Script().lua_pushnumber(L, 1);
    // Two values are on the stack, so -1 is valid and -3 is one place too low. Only a check of the
    // second index catches it.
    Script().lua_pushnumber(L, Script().lua_rawequal(L, -1, -3));
    return 1;
}
int32_t RemoveBelowTheStack(ScriptState *L) {
    // The stack is empty when the command is called without arguments, so even -2 is below it.
    Script().lua_remove(L, -2);
    return 0;
}
int32_t InsertAboveTheTop(ScriptState *L) {
    Script().lua_pushnumber(L, 1);
    // One value is present, so position 3 lies above the top.
    Script().lua_insert(L, 3);
    return 0;
}
int32_t RawgetiOnString(ScriptState *L) {
    Script().lua_pushstring(L, "text");
    Script().lua_rawgeti(L, -1, 1);
    return 1;
}
int32_t TooManyResults(ScriptState *L) {
    Script().lua_pushnumber(L, 1);
    // Claims five results with a single value pushed. The host must compare the two numbers before
    // it hands anything to Lua.
    return 5;
}
int32_t SetmetatableNumber(ScriptState *L) {
    Script().lua_newtable(L);
    Script().lua_pushnumber(L, 3);
    // The number 3 is on top, where lua_setmetatable expects the metatable, and the new table is
    // below it at -2.
    Script().lua_setmetatable(L, -2);
    return 0;
}

int32_t BuildLong(ScriptState *L) {
    const ScriptApi &S = Script();
    ScriptBuffer buffer;
    char piece[100];
    memset(piece, 'x', sizeof piece);
    // From here until luaL_pushresult the buffer may keep pieces of its own on the Lua stack, so
    // no other stack work belongs in between.
    S.luaL_buffinit(L, &buffer);
    // 300 pieces of 100 bytes are 30000, and the final "end" makes 30003, the length the script
    // checks. The different ending also shows that the last piece stays in order.
    for (int i = 0; i < 300; ++i) S.luaL_addlstring(&buffer, piece, sizeof piece);
    S.luaL_addlstring(&buffer, "end", 3);
    S.luaL_pushresult(&buffer);
    return 1;
}

int32_t RefRoundTrip(ScriptState *L) {
    const ScriptApi &S = Script();
    S.lua_settop(L, 1);
    // luaL_ref takes the value off the stack, so from here only the table in upvalue 1 holds it
    // for this command.
    int ref = S.luaL_ref(L, SCRIPT_UPVALUEINDEX(1));
    S.lua_rawgeti(L, SCRIPT_UPVALUEINDEX(1), ref);
    S.luaL_unref(L, SCRIPT_UPVALUEINDEX(1), ref);
    // Reads the same slot again after the release, to show that the reference no longer leads to
    // the value.
    S.lua_rawgeti(L, SCRIPT_UPVALUEINDEX(1), ref);
    S.lua_pushnumber(L, ref);
    return 3;  // the value, nil after unref, the reference
}

// Only the address is used, as a pointer that can be recognised again; the number in it is not
// read.
int g_light_marker = 0;

int32_t LightUserdata(ScriptState *L) {
    const ScriptApi &S = Script();
    S.lua_pushlightuserdata(L, &g_light_marker);
    S.lua_pushnumber(L, S.lua_type(L, -1));
    // The pointer is at -2 here and at -3 in the next line, because each push moves it one place
    // down.
    S.lua_pushnumber(L, S.lua_touserdata(L, -2) == &g_light_marker ? 1 : 0);
    S.lua_pushnumber(L, S.lua_isuserdata(L, -3));
    return 4;
}

// ---- tests

TEST_F(HostTest, PseudoIndicesReachRegistryGlobalsAndTheThreeUpvalues) {
    // The same function is defined under two names, so the script can compare the upvalue tables
    // of two separate commands.
    Define("probe", PseudoValues);
    Define("probe_again", PseudoValues);
    Define("set_in", SetInUpvalue1);
    Define("get_in", GetFromUpvalue1);
    Define("set_global", SetInGlobals);
    Define("set_registry", SetInRegistry);
    Run(R"lua(
        local u1, u2, u3, registry, globals = probe()
        assert(registry == debug.getregistry(), "-10000 is the registry")
        assert(globals == _G, "-10001 is the global table")
        assert(type(u1) == "table" and type(u2) == "table" and type(u3) == "table")
        assert(u1 ~= u2 and u2 ~= u3 and u1 ~= u3, "three distinct upvalue tables")
        local v1, v2, v3 = probe_again()
        assert(v1 == u1 and v2 == u2 and v3 == u3, "every command has the same three")
        set_in("k", 42)
        assert(u1.k == 42 and get_in("k") == 42, "writes through upvalue 1")
        set_global("from_plugin", 7)
        assert(from_plugin == 7)
        set_registry("standin_key", 9)
        assert(debug.getregistry().standin_key == 9)
    )lua");
}

TEST_F(HostTest, RelativeIndicesFollowLuaStackRules) {
    Define("rotate", Rotate);
    // The second result is "b", which stays in the middle, so a wrong relative index shows up as a
    // repeated or missing letter. The message prints the order received.
    Run(R"lua(
        local a, b, c = rotate("a", "b", "c")
        assert(a == "c" and b == "b" and c == "a", table.concat({a, b, c}, ","))
    )lua");
}

TEST_F(HostTest, TruthValuesLookLikeTheNumbersOneAndZero) {
    Define("inspect", Inspect);
    // Both booleans must show type 3, the number type, and not Lua's own boolean type. The nil row
    // has no v field at all, and tostring turns its missing text into a word because table.concat
    // does not accept nil.
    Run(R"lua(
        local cases = {
            {v = true,  type = 3, isnumber = 1, number = 1,  text = "1",  len = 1, isstring = 1},
            {v = false, type = 3, isnumber = 1, number = 0,  text = "0",  len = 1, isstring = 1},
            {v = 12,    type = 3, isnumber = 1, number = 12, text = "12", len = 2, isstring = 1},
            {v = "7",   type = 4, isnumber = 1, number = 7,  text = "7",  len = 1, isstring = 1},
            {v = "x",   type = 4, isnumber = 0, number = 0,  text = "x",  len = 1, isstring = 1},
            {v = nil,   type = 0, isnumber = 0, number = 0,  text = nil,  len = 0, isstring = 0},
            {v = {},    type = 5, isnumber = 0, number = 0,  text = nil,  len = 0, isstring = 0},
        }
        for i, c in ipairs(cases) do
            local t, isn, n, s, len, iss = inspect(c.v)
            local got = table.concat({t, isn, n, tostring(s), len, iss}, " ")
            local want = table.concat({c.type, c.isnumber, c.number, tostring(c.text), c.len, c.isstring}, " ")
            assert(got == want, "case " .. i .. ": got " .. got .. ", want " .. want)
        end
    )lua");
}

TEST_F(HostTest, TruthValuesReadFromTablesCallResultsAndChecksAreNumbers) {
    Define("field", Field);
    Define("call_result", CallResult);
    Define("checks", Checks);
    Define("opt_missing", OptMissing);
    Define("concat", ConcatAll);
    // Inspect covers booleans passed as arguments; here they come from a table field, from a
    // call's result and through the check functions. Each of these paths has to do the conversion
    // itself.
    Run(R"lua(
        local t1, n1, t2, n2 = field({flag = true}, "flag")
        assert(t1 == 3 and n1 == 1 and t2 == 3 and n2 == 1, "table field")
        local ty, n = call_result(function() return false end)
        assert(ty == 3 and n == 0, "call result")
        local number, text, len, opt = checks(true)
        assert(number == 1 and text == "1" and len == 1 and opt == 1, "checks of true")
        number, text, len, opt = checks(false)
        assert(number == 0 and text == "0" and opt == 0, "checks of false")
        assert(opt_missing() == 99 and opt_missing(nil) == 99, "optnumber default")
        assert(concat("a", true, false, 1) == "a101", "concat")
    )lua");
}

TEST_F(HostTest, LightUserdataKeepsItsPointerAndTypeTwo) {
    Define("light", LightUserdata);
    Run(R"lua(
        local p, ty, same, isud = light()
        assert(type(p) == "userdata" and ty == 2 and same == 1 and isud == 1)
    )lua");
}

TEST_F(HostTest, EngineArgumentErrorsArePlainLuaErrorsNamingTheArgument) {
    Define("needs_number", NeedsNumber);
    Define("needs_string", NeedsString);
    Define("needs_table", NeedsTable);
    // The messages say 'f' because Lua names a function after the variable it was called through,
    // not after the name given to Define. A boolean is still called a boolean in the message,
    // although its type number is that of a number. The search is plain, since the brackets would
    // otherwise act as pattern characters.
    Run(R"lua(
        local cases = {
            {needs_number, {1, {}}, "bad argument #2 to 'f' (number expected, got table)"},
            {needs_string, {{}}, "bad argument #1 to 'f' (string expected, got table)"},
            {needs_string, {}, "bad argument #1 to 'f' (string expected, got no value)"},
            {needs_table, {5}, "bad argument #1 to 'f' (table expected, got number)"},
            {needs_table, {true}, "bad argument #1 to 'f' (table expected, got boolean)"},
        }
        for i, c in ipairs(cases) do
            local f = c[1]
            local ok, e = pcall(function() f(unpack(c[2])) end)
            assert(not ok and type(e) == "string", "case " .. i .. ": a plain string error")
            assert(e:find(c[3], 1, true), "case " .. i .. ": " .. e)
        end
    )lua");
}

TEST_F(HostTest, MisuseRaisesAScriptErrorInsteadOfCrashing) {
    Define("below_the_stack", BelowTheStack);
    Define("rawget_on_number", RawgetOnNumber);
    Define("too_many_results", TooManyResults);
    Define("setmetatable_number", SetmetatableNumber);
    Define("rawequal_below_the_stack", RawequalBelowTheStack);
    Define("remove_below_the_stack", RemoveBelowTheStack);
    Define("insert_above_the_top", InsertAboveTheTop);
    Define("rawgeti_on_string", RawgetiOnString);
    // The commands are called without arguments, so the stack heights in the messages come only
    // from what each command pushed: two for rawequal, none for remove and one for insert.
    Run(R"lua(
        local cases = {
            {below_the_stack, "invalid stack index -5"},
            {rawequal_below_the_stack, "invalid stack index -3 (stack holds 2 values)"},
            {remove_below_the_stack, "invalid stack index -2 (stack holds 0 values)"},
            {insert_above_the_top, "invalid stack index 3 (stack holds 1 values)"},
            {rawgeti_on_string, "lua_rawgeti: table expected at index -1, got string"},
            {rawget_on_number, "lua_rawget: table expected"},
            {too_many_results, "returned 5 results with 1 values"},
            {setmetatable_number, "lua_setmetatable: table or nil expected"},
        }
        for i, c in ipairs(cases) do
            local ok, e = pcall(c[1])
            assert(not ok and tostring(e):find(c[2], 1, true), "case " .. i .. ": " .. tostring(e))
        end
    )lua");
}

TEST_F(HostTest, BuffersReferencesAndLongStrings) {
    Define("build_long", BuildLong);
    Define("ref_round_trip", RefRoundTrip);
    // Strict equality with the table t shows that the reference gave back the same object and not
    // a copy.
    Run(R"lua(
        local s = build_long()
        assert(#s == 30003 and s:sub(1, 3) == "xxx" and s:sub(-3) == "end", #s)
        local t = {}
        local value, after, ref = ref_round_trip(t)
        assert(value == t and after == nil and ref >= 1)
    )lua");
}

// ret(result, pushes): pushes 0, 1, ... pushes-1 and returns the result,
// which the host reads as a count or an error code by its range.
int32_t ReturnResult(ScriptState *L) {
    const ScriptApi &S = Script();
    // Both arguments are read before anything is pushed, and they stay at the bottom of the stack.
    // For ret(2, 3) the stack ends as 2, 3, 0, 1, 2, and the host must return the top two values,
    // 1 and 2.
    int32_t result = (int32_t)S.lua_tonumber(L, 1);
    int pushes = (int)S.lua_tonumber(L, 2);
    for (int i = 0; i < pushes; ++i) S.lua_pushnumber(L, i);
    return result;
}

TEST_F(HostTest, ResultCodesAreCountsOrErrorsByRange) {
    Define("ret", ReturnResult);
    // The code is handed out at run time, so the script receives it through the global REGISTERED
    // instead of a fixed number.
    int32_t registered = System().RegisterError("A registered failure!");
    // A fatal check, because without the global the script's error list would hold a nil code.
    ASSERT_TRUE(host_.RunString("REGISTERED = " + std::to_string(registered)));
    // The count of 999 and the code 1000 lie on the two sides of the border between results and
    // errors. A negative result is an error as well. Here an error is an object with a code and a
    // message, unlike the plain strings that the argument checks raise.
    Run(R"lua(
        local function pack(...) return {n = select("#", ...), ...} end
        local counts = {{0, 0}, {2, 3}, {999, 999}}
        for _, c in ipairs(counts) do
            local r = pack(ret(c[1], c[2]))
            assert(r.n == c[1], c[1] .. " results, got " .. r.n)
            if r.n > 0 then assert(r[r.n] == c[2] - 1, "the values on top") end
        end
        local errors = {
            {1000, "Out of memory!"},
            {1999, "Host error 1999!"},
            {REGISTERED, "A registered failure!"},
            {0xFFFF, "Unknown error code 65535!"},
            {0x1FFFF, "Unknown error code 131071!"},
            {0x300000, "Unknown error code 3145728!"},
            {-1, "Unknown error code -1!"},
        }
        for _, c in ipairs(errors) do
            local ok, e = pcall(ret, c[1], 0)
            assert(not ok and type(e) == "table", c[1] .. ": an error object")
            assert(e.code == c[1] and e.message == c[2], c[1] .. ": " .. tostring(e.message))
        end
    )lua");
}

TEST_F(HostTest, AFailedPcallCodeRaisesTheOriginalErrorValueUnchanged) {
    Define("protected", Protected);
    Define("status_of", StatusOf);
    Define("raise_code", RaiseCode);
    Define("with_handler", WithHandler);
    // A script error is kept by the host under a new code, and returning or raising that code
    // brings back the same value, which rawequal proves for the table. Kept values are limited in
    // number: after 300 further failures the first code yields an error object saying that the
    // value is gone. A plugin must therefore use a code soon after the failure.
    Run(R"lua(
        local t = {}
        local ok, e = pcall(protected, function() error(t) end)
        assert(not ok and rawequal(e, t), "a table error comes back as the same table")
        ok, e = pcall(protected, function() protected(function() error(t) end) end)
        assert(not ok and rawequal(e, t), "through two commands")
        ok, e = pcall(protected, function() error("plain", 0) end)
        assert(not ok and e == "plain", tostring(e))
        ok, e = pcall(protected, function() error() end)
        assert(not ok and e == nil, "a nil error value stays nil")
        assert(select("#", protected(function() return 1, 2, 3 end)) == 3, "results pass")

        local value, ty, code = status_of(function() error(t) end)
        assert(rawequal(value, t) and ty == 5, "the error value stays on the stack")
        assert(code >= 0x200000 and code <= 0x2FFFFF, "a pcall code: " .. code)
        local _, _, code2 = status_of(function() error(t) end)
        assert(code2 ~= code, "a fresh code per failure")
        ok, e = pcall(raise_code, code)
        assert(not ok and rawequal(e, t), "RaiseError of the code")

        ok, e = pcall(with_handler, function(m) return "handled: " .. m end,
                      function() error("x", 0) end)
        assert(not ok and e == "handled: x", tostring(e))

        for i = 1, 300 do status_of(function() error(i) end) end
        ok, e = pcall(raise_code, code)
        assert(not ok and type(e) == "table" and e.code == code, "an old code is forgotten")
        assert(e.message:find("no longer available", 1, true), e.message)
    )lua");
}

TEST_F(HostTest, ScriptErrorsPassThroughCommandsUnchanged) {
    Define("call_through", CallThrough);
    // The table has a __tostring method, so a host that turned error values into text would
    // produce "custom" here and fail the identity check.
    Run(R"lua(
        local t = setmetatable({}, {__tostring = function() return "custom" end})
        local ok, e = pcall(call_through, function() error(t) end)
        assert(not ok and rawequal(e, t))
        ok, e = pcall(call_through, function() error("text", 0) end)
        assert(not ok and e == "text")
    )lua");
}

}  // namespace
