// The binding toolkit over the stand-in host's engine: typed objects and
// argument checks, the number conventions, 0-based arrays and string
// lists, KeepTables and protected calls.  Each utility is
// driven from a small command, exactly as the object types use them.
// links: core
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "binding/binding.h"
#include "binding/safe_texts.h"
#include "tests/unit/fake_plugin/host_fixture.h"

namespace {

using standin_test::HostTest;

// Both names are registry keys under which SetUp puts an empty table. The object test compares a
// userdata's metatable with the first and swaps in the second to make an object of the wrong type.
const char kTestType[] = "quib.vlx.bindingtest";
const char kOtherType[] = "quib.vlx.other";

// The toolkit reads the plugin's process-wide state; the test plays the
// part of InitPlugin.
const ScriptApi &S() { return *quib::g_host->script; }

// ---- commands

int32_t ArrayLengthOf(ScriptState *L) {
    quib::PushInt(L, quib::ArrayLength(L, 1));
    return 1;
}

// list_of(v) -> nil when BuildList gives no list, else the list's strings
// as a 0-based array
int32_t ListOf(ScriptState *L) {
    curl_slist *list = NULL;
    // The list starts as NULL, so a BuildList that reports success without making a list is told
    // apart from one that made it. Either outcome gives nil here.
    if (quib::BuildList(L, 1, 0, &list) != 0 || list == NULL) {
        S().lua_pushnil(L);
        return 1;
    }
    quib::ListToArray(L, list);
    // The command still owns the list after ListToArray has pushed the array, so it frees nodes
    // and strings here.
    curl_slist_free_all(list);
    return 1;
}

int32_t ToIntOf(ScriptState *L) {
    quib::PushInt(L, quib::ToInt(L, 1));
    return 1;
}
int32_t CheckIntOf(ScriptState *L) {
    quib::PushInt(L, quib::CheckInt(L, 1));
    return 1;
}
int32_t CheckInt64Of(ScriptState *L) {
    quib::PushInt64(L, quib::CheckInt64(L, 1));
    return 1;
}
int32_t OptInt64Of(ScriptState *L) {
    // The default is larger than 2147483647, so a default cut to 32 bits on its way through would
    // come back as another number.
    quib::PushInt64(L, quib::OptInt64(L, 1, 1234567890123LL));
    return 1;
}
int32_t PushBoolOf(ScriptState *L) {
    // The plain integer goes in, so the test can show that 5 and -1 both come out as 1 while 0
    // stays 0.
    quib::PushBool(L, quib::ToInt(L, 1));
    return 1;
}
int32_t IsNumberOf(ScriptState *L) {
    quib::PushInt(L, quib::IsNumber(L, 1));
    return 1;
}

// needs_second(...) checks that argument 2 exists
int32_t NeedsSecond(ScriptState *L) {
    quib::CheckValue(L, 2);
    return 0;
}

// new_object() -> a typed object whose block was zero-filled
int32_t NewTestObject(ScriptState *L) {
    unsigned char *block = (unsigned char *)quib::NewObject(L, 48, kTestType);
    // The loop bound must match the 48 bytes asked for above: a smaller one would leave part of
    // the block unchecked, a larger one would read past it.
    for (int i = 0; i < 48; ++i) {
        if (block[i] != 0) {
            S().lua_pushstring(L, "block not zero-filled");
            return 1;
        }
    }
    // The mark is written only after the zero check. check_object reads it back, which shows that
    // CheckObject returns the same block that NewObject gave out.
    block[0] = 42;
    return 1;
}

// check_object(o) -> the first byte of its block
int32_t CheckTestObject(ScriptState *L) {
    // CheckObject raises for a wrong or absent argument instead of returning, so the read of the
    // first byte is reached only with an object of kTestType.
    unsigned char *block = (unsigned char *)quib::CheckObject(L, 1, kTestType);
    quib::PushInt(L, block[0]);
    return 1;
}

// fields(t) -> t.x read through a relative index; sets t.y = "set"
int32_t Fields(ScriptState *L) {
    S().lua_settop(L, 1);
    S().lua_pushstring(L, "set");
    // The stack holds t and then "set", so -2 is t. SetField takes the value off, which makes t
    // the top again and lets the next call name it as -1. A helper that resolved the index after
    // pushing something of its own would reach the wrong slot.
    quib::SetField(L, -2, "y");
    quib::GetField(L, -1, "x");
    return 1;
}

// report(category, code): ReportError's result returned as the command's
int32_t Report(ScriptState *L) {
    return quib::ReportError(L, 0, quib::ToInt(L, 1), quib::ToInt(L, 2));
}

// A KeepTable's parts: a list is handed back by its reference; option
// values come and go; kept values of every kind leave both parts intact.
// Returns a text naming the first thing that went wrong, or "ok".
int32_t KeepTableParts(ScriptState *L) {
    const ScriptApi &s = S();
    int top = s.lua_gettop(L);
    int ref = quib::KeepTableNew(L);
    // Returning no results makes the call read as nil in the script, so its comparison with 'ok'
    // fails just as it does for an error text.
    if (s.lua_gettop(L) != top) return 0;
    curl_slist *list = curl_slist_append(NULL, "a");
    int list_ref = quib::KeepList(L, ref, list);
    // ReleaseList must return the very pointer that was stored and end the table's hold on it.
    // That is why the same list can be stored again below without two entries owning it.
    if (quib::ReleaseList(L, ref, list_ref) != list) {
        s.lua_pushstring(L, "ReleaseList lost the list");
        return 1;
    }
    list_ref = quib::KeepList(L, ref, list);

    s.lua_pushstring(L, "post data");
    quib::KeepOptionValue(L, ref, CURLOPT_POSTFIELDS, -1);
    // Cutting the stack back to the arguments makes the next check independent of whether
    // KeepOptionValue removes the value it was given.
    s.lua_settop(L, top);
    quib::PushOptionValue(L, ref, CURLOPT_POSTFIELDS);
    const char *kept = quib::ToStringOrNull(L, -1);
    // The comparison runs while the string is still on the stack, because a Lua string's text is
    // only sure to live as long as something refers to the string.
    if (kept == NULL || strcmp(kept, "post data") != 0) {
        s.lua_pushstring(L, "option value not kept");
        return 1;
    }
    s.lua_settop(L, top);
    quib::ForgetOptionValue(L, ref, CURLOPT_POSTFIELDS);
    quib::PushOptionValue(L, ref, CURLOPT_POSTFIELDS);
    // A forgotten option still pushes exactly one value, nil, so callers can count on the height
    // growing by one whether or not something was kept.
    if (s.lua_type(L, -1) != SCRIPT_TNIL || s.lua_gettop(L) != top + 1) {
        s.lua_pushstring(L, "option value not forgotten");
        return 1;
    }
    s.lua_settop(L, top);
    // An option value and a list are both in place before the arguments are kept, so a KeepValue
    // that wrote over either part would be noticed below.
    s.lua_pushstring(L, "other data");
    quib::KeepOptionValue(L, ref, CURLOPT_POSTFIELDS, -1);
    s.lua_settop(L, top);

    // Values a caller may keep: every argument of the command.
    for (int i = 1; i <= top; ++i) quib::KeepValue(L, ref, i);
    if (s.lua_gettop(L) != top) {
        s.lua_pushstring(L, "KeepValue changed the stack");
        return 1;
    }
    quib::PushOptionValue(L, ref, CURLOPT_POSTFIELDS);
    kept = quib::ToStringOrNull(L, -1);
    if (kept == NULL || strcmp(kept, "other data") != 0) {
        s.lua_pushstring(L, "a kept value replaced the option part");
        return 1;
    }
    s.lua_settop(L, top);
    // list_ref dates from before the arguments were kept. Getting the same pointer back shows that
    // none of them moved or replaced the stored list.
    if (quib::ReleaseList(L, ref, list_ref) != list) {
        s.lua_pushstring(L, "a kept value replaced the list part");
        return 1;
    }
    // ReleaseList has just handed the list to this function, so it goes back into the table.
    // Otherwise nothing would free it.
    list_ref = quib::KeepList(L, ref, list);
    (void)list_ref;
    // KeepTableFree releases the list (ASan reports it otherwise).
    if (quib::KeepTableFree(L, ref) != quib::kNoRef || s.lua_gettop(L) != top) {
        s.lua_pushstring(L, "KeepTableFree");
        return 1;
    }
    s.lua_pushstring(L, "ok");
    return 1;
}

// unmade_keep_table() -> "ok" or what went wrong: a holder whose KeepTable
// was never asked for reads as empty, frees without touching the registry,
// and gets one reference on the first store.
int32_t UnmadeKeepTable(ScriptState *L) {
    const ScriptApi &s = S();
    int top = s.lua_gettop(L);
    // The holder starts with the mark for a table that has not been made yet. KeepTableOf takes
    // its address because that call replaces the mark with a real reference.
    int32_t holder = quib::kKeepTableUnmade;
    quib::PushOptionValue(L, holder, CURLOPT_POSTFIELDS);
    bool empty = s.lua_type(L, -1) == SCRIPT_TNIL && s.lua_gettop(L) == top + 1;
    s.lua_settop(L, top);
    quib::ForgetOptionValue(L, holder, CURLOPT_POSTFIELDS);
    // No list was ever stored, so reference 1 names nothing. Filling it must do nothing, and
    // releasing it in the next line must give NULL.
    quib::FillKeptList(L, holder, 1, NULL);
    empty = empty && !quib::KeepTableHoldsAny(L, holder) && quib::ReleaseList(L, holder, 1) == NULL;
    if (!empty || s.lua_gettop(L) != top) {
        s.lua_pushstring(L, "an unmade KeepTable does not read as empty");
        return 1;
    }
    // Freeing returns kNoRef but leaves the holder at its mark. A caller that wants the holder
    // closed must store the result itself, as is done further down.
    if (quib::KeepTableFree(L, holder) != quib::kNoRef || holder != quib::kKeepTableUnmade) {
        s.lua_pushstring(L, "freeing an unmade KeepTable");
        return 1;
    }
    int ref = quib::KeepTableOf(L, &holder);
    // A real reference is positive. The second call must find it in the holder and return it,
    // since making another table would lose what the first one keeps.
    if (ref <= 0 || holder != ref || quib::KeepTableOf(L, &holder) != ref) {
        s.lua_pushstring(L, "KeepTableOf does not make one reference");
        return 1;
    }
    s.lua_pushstring(L, "post data");
    quib::KeepOptionValue(L, holder, CURLOPT_POSTFIELDS, -1);
    s.lua_settop(L, top);
    quib::PushOptionValue(L, holder, CURLOPT_POSTFIELDS);
    const char *kept = quib::ToStringOrNull(L, -1);
    bool stored = kept != NULL && strcmp(kept, "post data") == 0;
    s.lua_settop(L, top);
    // This reads the registry slot whose key is the mark itself. A store that took the mark for a
    // reference would have left a value there.
    s.lua_rawgeti(L, quib::kRefTable, quib::kKeepTableUnmade);
    bool registry_clean = s.lua_type(L, -1) == SCRIPT_TNIL;
    s.lua_settop(L, top);
    if (!stored || !registry_clean) {
        s.lua_pushstring(
            L, stored ? "the registry holds the unmade mark" : "the first store was lost");
        return 1;
    }
    holder = quib::KeepTableFree(L, holder);
    int32_t closed = quib::kNoRef;
    // The two marks differ here: kKeepTableUnmade may still turn into a table, while kNoRef means
    // closed and must stay so, even when a table is asked for.
    if (quib::KeepTableOf(L, &closed) != quib::kNoRef || holder != quib::kNoRef) {
        s.lua_pushstring(L, "a closed holder got a KeepTable");
        return 1;
    }
    // Stores under either mark keep nothing and leave the registry alone.
    for (int mark : {quib::kNoRef, quib::kKeepTableUnmade}) {
        s.lua_pushstring(L, "value");
        quib::KeepValue(L, mark, -1);
        quib::KeepOptionValue(L, mark, CURLOPT_POSTFIELDS, -1);
        s.lua_settop(L, top);
        // The list passed is NULL, so there is nothing to free when the store is refused.
        if (quib::KeepList(L, mark, NULL) != quib::kNoRef) {
            s.lua_pushstring(L, "KeepList under a mark");
            return 1;
        }
        s.lua_rawgeti(L, quib::kRefTable, mark);
        bool clean = s.lua_type(L, -1) == SCRIPT_TNIL;
        s.lua_settop(L, top);
        if (!clean) {
            s.lua_pushstring(L, "a store under a mark reached the registry");
            return 1;
        }
    }
    s.lua_pushstring(L, "ok");
    return 1;
}

// kept_values(...) -> the values the command's arguments left in a new
// KeepTable's own keys (the two parts excluded), as a set
int32_t KeptValues(ScriptState *L) {
    const ScriptApi &s = S();
    int top = s.lua_gettop(L);
    int ref = quib::KeepTableNew(L);
    for (int i = 1; i <= top; ++i) quib::KeepValue(L, ref, i);
    // From here the KeepTable is at top + 1, the result set at top + 2 and the key for lua_next at
    // top + 3. Index -3 in the loop is therefore the KeepTable, and -4 in lua_rawset, with a key
    // copy and a 1 pushed, is the set.
    s.lua_rawgeti(L, quib::kRefTable, ref);
    s.lua_newtable(L);
    s.lua_pushnil(L);
    while (s.lua_next(L, -3)) {
        // This drops the value and leaves the key on top, where lua_next expects it. The kept
        // values are the table's keys, so the value is not needed.
        s.lua_settop(L, -2);
        if (s.lua_type(L, -1) == SCRIPT_TNUMBER) continue;  // a part or a number
        // lua_rawset pops both key and value, so it is given a copy. The original key stays for
        // the next lua_next.
        s.lua_pushvalue(L, -1);
        s.lua_pushnumber(L, 1);
        s.lua_rawset(L, -4);
    }
    // After the last lua_next has popped its key, the result set is on top. It is a table of its
    // own, so freeing the KeepTable does not affect it.
    quib::KeepTableFree(L, ref);
    return 1;
}

int32_t InCallback(ScriptState *L) {
    quib::PushInt(L, vorlaine::InCallbackMark());
    return 1;
}

// protected(f) -> status, LastCallbackStatus, f's result or error value
int32_t Protected(ScriptState *L) {
    S().lua_settop(L, 1);
    // The odd starting value shows up in the comparison with status if ProtectedCall fails to
    // store its result, even when that result is 0.
    quib::LastCallbackStatus = -12345;
    int32_t status = quib::ProtectedCall(L, 0, 1, 0);
    quib::PushInt(L, status);
    quib::PushInt(L, quib::LastCallbackStatus);
    // ProtectedCall leaves one value, a result or an error, at index 1. With the two numbers
    // pushed after it that value is at -3, and copying it to the top puts the three results in
    // order.
    S().lua_pushvalue(L, -3);
    return 3;
}

// close_of(o) -> the stack height after CallClose (stays 1)
int32_t CloseOf(ScriptState *L) {
    S().lua_settop(L, 1);
    quib::CallClose(L, -1);
    // The height is read before PushInt adds its own number, so a balanced CallClose gives 1, the
    // object alone.
    quib::PushInt(L, S().lua_gettop(L));
    return 1;
}

// The fixture supplies the state the toolkit reads and makes the commands callable by name from
// the scripts. The base class must be set up first, because Run and Define work on the host it
// prepares.
class BindingTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        quib::g_host = vorlaine::Api();
        const SystemApi &system = *vorlaine::Api()->system;
        // The absent-argument test and the ReportError test compare whole messages, so these
        // registrations must come before any command runs.
        quib::g_errors.value_expected = system.RegisterError("Value expected in argument %d!");
        quib::g_errors.generic = system.RegisterError("%s");
        // The tables must exist before new_object is called, since its userdata is expected to
        // carry the one stored under its type name.
        Run(std::string("local r = debug.getregistry(); r['") + kTestType + "'] = {}; r['" +
            kOtherType + "'] = {}");
        Define("array_length", ArrayLengthOf);
        Define("list_of", ListOf);
        Define("to_int", ToIntOf);
        Define("check_int", CheckIntOf);
        Define("check_int64", CheckInt64Of);
        Define("opt_int64", OptInt64Of);
        Define("push_bool", PushBoolOf);
        Define("is_number", IsNumberOf);
        Define("needs_second", NeedsSecond);
        Define("new_object", NewTestObject);
        Define("check_object", CheckTestObject);
        Define("fields", Fields);
        Define("report", Report);
        Define("keep_table_parts", KeepTableParts);
        Define("kept_values", KeptValues);
        Define("unmade_keep_table", UnmadeKeepTable);
        Define("in_callback", InCallback);
        Define("protected", Protected);
        Define("close_of", CloseOf);
    }
};

TEST_F(BindingTest, ArraysStartAtZeroAndEndAtTheFirstNil) {
    Run("assert(array_length({}) == 0)");
    Run("assert(array_length({'from one', 'only'}) == 0)");
    // Slots 0, 1 and 2 hold 'a', 'b' and 'c', and slot 3 is nil, so the length is 3 and the 'e' in
    // slot 4 is not counted.
    Run("assert(array_length({[0] = 'a', 'b', 'c', nil, 'e'}) == 3)");
    Run("assert(list_of({'from one'}) == nil)");
    Run("assert(list_of({}) == nil)");
    Run("assert(list_of('not a table') == nil)");
    Run("local t = list_of({[0] = 'a', 5, 'c'}); assert(t[0] == 'a' and t[1] == '5' and t[2] == "
        "'c' and t[3] == nil)");
}

// libcurl's allocations, failing once a budget of successful ones is spent
// (negative: no limit).
int g_allocations_left = -1;

bool AllocationAllowed() {
    // A spent budget stays at 0, so every later request fails as well. A negative budget is never
    // counted down.
    if (g_allocations_left == 0) return false;
    if (g_allocations_left > 0) --g_allocations_left;
    return true;
}
void *BudgetMalloc(size_t size) { return AllocationAllowed() ? malloc(size) : NULL; }
char *BudgetStrdup(const char *text) { return AllocationAllowed() ? strdup(text) : NULL; }

TEST_F(BindingTest, AListThatCannotBeBuiltWholeIsNoList) {
    // libcurl takes these callbacks only when it is not yet initialised; otherwise it would keep
    // its old allocators and the budget would count nothing. Only malloc and strdup are counted,
    // the two calls that curl_slist_append makes.
    ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_NOTHING, BudgetMalloc, free, realloc, BudgetStrdup,
                                   calloc),
              CURLE_OK);
    // Each element costs a copy of its text and a list node; the third
    // element's node fails.
    for (int budget = 0; budget < 6; ++budget) {
        SCOPED_TRACE(budget);
        // Three elements cost 3 x 2 = 6 allocations, so budgets 0 to 5 each fail at a different
        // one. With 3, 'a' is complete and the text of 'b' is copied, but its node is refused; the
        // partial list must then be dropped whole.
        g_allocations_left = budget;
        Run("assert(list_of({[0] = 'a', 'b', 'c'}) == nil)");
    }
    g_allocations_left = 6;
    Run("local t = list_of({[0] = 'a', 'b', 'c'}); assert(t and t[2] == 'c')");
    // The counter outlives this test, so it goes back to no limit before libcurl is shut down.
    g_allocations_left = -1;
    curl_global_cleanup();
}

TEST_F(BindingTest, NumbersTruncateTowardZeroAndThirtyTwoBitReadsClamp) {
    // Out-of-range values take the nearest 32-bit limit, so 3e9 gives 2147483647, and NaN gives
    // the lowest value. 4503599627370495.5 is the largest double that still has a fraction. For
    // 1e300 the result is the 64-bit maximum, which as a double rounds to 2^63.
    const char *const cases[] = {
        "assert(check_int(2.9) == 2)",
        "assert(check_int(-2.9) == -2)",
        "assert(check_int(2147483647.9) == 2147483647)",
        "assert(check_int(3e9) == 2147483647)",
        "assert(check_int(-3e9) == -2147483648)",
        "assert(check_int(1/0) == 2147483647)",
        "assert(check_int(-1/0) == -2147483648)",
        "assert(check_int(0/0) == -2147483648)",
        "assert(check_int('12.7') == 12)",
        "assert(check_int(true) == 1)",
        "assert(to_int(-7.5) == -7)",
        "assert(to_int('x') == 0)",
        "assert(check_int64(4503599627370495.5) == 4503599627370495)",
        "assert(check_int64(-4503599627370495.5) == -4503599627370495)",
        "assert(check_int64(1e300) == 2^63)",
        "assert(opt_int64() == 1234567890123)",
        "assert(opt_int64(nil) == 1234567890123)",
        "assert(opt_int64(-3.99) == -3)",
        "assert(push_bool(5) == 1 and push_bool(-1) == 1 and push_bool(0) == 0)",
        "assert(is_number(nil) == 0 and is_number(3) == 1 and is_number('3') == 1 and "
        "is_number('x') == 0)",
        "assert(not pcall(check_int, 'x') and not pcall(check_int64) and not pcall(opt_int64, {}))",
    };
    for (const char *code : cases) Run(code);
}

TEST_F(BindingTest, CheckValueLetsNilThroughAndRaisesTheRegisteredMessageForAnAbsentArgument) {
    // An explicit nil still fills stack slot 2, so it counts as present. In the next call the slot
    // does not exist at all.
    Run("needs_second(1, nil)");
    Run("local ok, e = pcall(needs_second, 1)\n"
        "assert(not ok and e.message == 'Value expected in argument 2!', tostring(e))");
}

TEST_F(BindingTest, ObjectsCarryTheirTypesMetatableAndOtherValuesRaiseHostError1140) {
    Run("local o = new_object()\n"
        "assert(type(o) == 'userdata', tostring(o))\n"
        "assert(getmetatable(o) == debug.getregistry()['quib.vlx.bindingtest'])\n"
        "assert(check_object(o) == 42)");
    // The first value is a real block under the wrong metatable, and io.stdout is a userdata of
    // another library, so being a userdata is not enough to pass.
    Run("local other = new_object(); debug.setmetatable(other, "
        "debug.getregistry()['quib.vlx.other'])\n"
        "for i, v in ipairs({other, {}, 'text', 5, io.stdout}) do\n"
        "  local ok, e = pcall(check_object, v)\n"
        "  assert(not ok and e.code == 1140, i .. ': ' .. tostring(e))\n"
        "  assert(e.message == 'Wrong object type in argument 1!', e.message)\n"
        "end\n"
        "local ok, e = pcall(check_object)\n"
        "assert(not ok and e.code == 1140)");
}

TEST_F(BindingTest, FieldsThroughRelativeIndicesUseMetamethods) {
    // The __index function answers only if GetField is not a raw read, and rawget shows that
    // SetField stored into the table itself.
    Run("local t = setmetatable({}, {__index = function(_, k) return 'got ' .. k end})\n"
        "assert(fields(t) == 'got x')\n"
        "assert(rawget(t, 'y') == 'set')");
}

TEST_F(BindingTest, ReportErrorSetsTheGenericErrorsText) {
    Run("local ok, e = pcall(report, 5, 17)\n"
        "assert(not ok and e.message == 'NO_FRAGMENT! (17)', tostring(e))");
    // The expected text comes from the linked libcurl, so the test does not depend on the wording
    // of a particular release. The number 48 is CURLE_UNKNOWN_OPTION.
    Run(std::string("local ok, e = pcall(report, 1, 48)\n"
                    "assert(not ok and e.message == '") +
        curl_easy_strerror(CURLE_UNKNOWN_OPTION) + "! (48)', tostring(e))");
}

TEST_F(BindingTest, KeepTablePartsSurviveKeptValuesOfEveryKind) {
    // Numbers 1 and 2 are the keys of the two parts; nil and NaN cannot be
    // table keys at all.
    Run("assert(keep_table_parts() == 'ok')");
    Run("local r = keep_table_parts('s', {}, 1, 2, true, 3.5)\n"
        "assert(r == 'ok', r)");
    Run("local r = keep_table_parts('s', nil, 0/0)\n"
        "assert(r == 'ok', r)");
    // kept_values leaves out number keys, so only the string, the table and the function are
    // looked up. The last two are found by identity.
    Run("local t, f = {}, function() end\n"
        "local kept = kept_values('s', t, f, 1, 2)\n"
        "assert(kept.s and kept[t] and kept[f])");
    Run("local r = unmade_keep_table()\n"
        "assert(r == 'ok', r)");
}

TEST_F(BindingTest, ProtectedCallsMarkTheCallbackAndKeepTheirStatus) {
    Run("local status, last, mark = protected(in_callback)\n"
        "assert(status == 0 and last == 0 and mark == 1)\n"
        "assert(in_callback() == 0)");
    // The error value is a table, so the comparison shows that it arrives unchanged. The last line
    // shows that the callback mark is taken off after a failed call too.
    Run("local err = {}\n"
        "local status, last, value = protected(function() error(err) end)\n"
        "assert(status ~= 0 and last == status and value == err)\n"
        "assert(in_callback() == 0)");
}

TEST_F(BindingTest, CallCloseIgnoresFailuresAndRestoresTheStack) {
    // The three cases are a close with surplus results, one that raises and an object without the
    // method. Each must leave only the object on the stack.
    Run("closed = 0\n"
        "assert(close_of({close = function(self) closed = closed + 1; return 1, 2, 3 end}) == 1)\n"
        "assert(closed == 1)\n"
        "assert(close_of({close = function() error('no') end}) == 1)\n"
        "assert(close_of({}) == 1)");
}

}  // namespace
