// setopt by option number or options table, and constructors' tables.
#include "binding/option_entry.h"

namespace quib {

namespace {

// Fixed keys of "QUIB Registry" (below the bridges' -20 and -21; luaL_ref
// hands out positive keys only): each type's setopt method, by error
// category, for the constructors' protected calls.
constexpr int kSetoptSlots = -30;

// setopt(options, kResumeKey, key, value): a constructor hands over the
// rest of its table, from that entry on.  Scripts cannot make the key.
const char kResumeKey[] = "quib options table resumed";

constexpr int kNoRow = -1;     // a name or number without a row
constexpr int kOtherKey = -2;  // neither a name nor a number: skipped

// The row of the key at index 3 (the walk's key, its value above it), or
// kNoRow, or kOtherKey.  The key is read without changing it: a number key
// is not turned into a string under lua_next.
int RowOfKey(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, 3);
    if (type == SCRIPT_TSTRING) {
        size_t length = 0;
        const char *name = s.luaL_checklstring(L, 3, &length);
        return catalogue.find_name(name, length);
    }
    if (type == SCRIPT_TNUMBER) return catalogue.find_row(ClampToInt32(s.lua_tonumber(L, 3)));
    return kOtherKey;
}

// The value at 4 set plainly for the key's row: 0, the code of a key
// without a row or of a refusing setter, or -1 when the value needs its
// setter at argument 2.
int32_t SetPlainValue(ScriptState *L, const OptionCatalogue &catalogue, void *block, int row) {
    if (row == kNoRow) return catalogue.unknown_code;
    return catalogue.set_value(L, block, row, 4);
}

// Sets the entry at 3 (key) and 4 (value) above the object and the
// table: 0 with the key left on top for lua_next, or the result to return.
// A value its setter cannot take plainly moves to argument 2 for it.
int32_t SetEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                 void *block) {
    const ScriptApi &s = Script();
    int row = RowOfKey(L, catalogue);
    if (row == kOtherKey) {
        s.lua_settop(L, 3);
        return 0;
    }
    int32_t code = SetPlainValue(L, catalogue, block, row);
    if (code < 0) {
        s.lua_insert(L, 2);  // object value options key
        code = catalogue.set_value(L, block, row, 2);
        if (code == 0) s.lua_remove(L, 2);
    } else if (code == 0) {
        s.lua_settop(L, 3);
    }
    if (code != 0) return ReportError(L, error_mode, catalogue.category, code);
    return 0;
}

// Pushes the type's setopt method, found on the object at index 2 the
// first time and kept.
void PushSetopt(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    int slot = kSetoptSlots - catalogue.category;
    s.lua_rawgeti(L, kRefTable, slot);
    if (s.lua_type(L, -1) == SCRIPT_TFUNCTION) return;
    s.lua_settop(L, -2);
    GetField(L, 2, "setopt");
    if (s.lua_type(L, -1) != SCRIPT_TFUNCTION) return;  // the call fails as any call of it would
    s.lua_pushvalue(L, -1);
    s.lua_rawseti(L, kRefTable, slot);
}

// options object key value: the rest of the table, from this entry on,
// through setopt in one protected call; a failure closes the object.
int32_t ApplyRestProtected(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    PushSetopt(L, catalogue);
    s.lua_pushvalue(L, 2);
    s.lua_pushvalue(L, 1);
    s.lua_pushlightuserdata(L, (void *)kResumeKey);
    s.lua_pushvalue(L, 3);
    s.lua_pushvalue(L, 4);
    int32_t status = ProtectedSetterCall(L, 5);
    if (status != 0) {
        CallClose(L, 2);
        return status;
    }
    s.lua_settop(L, 2);
    return 0;
}

}  // namespace

// Each entry is set in this call's own frame, the options table and the
// walk's key below the value.
int32_t ApplyOptionTable(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                         void *block) {
    const ScriptApi &s = Script();
    int top = s.lua_gettop(L);
    if (top == 5 && s.lua_touserdata(L, 3) == (void *)kResumeKey) {
        s.lua_remove(L, 3);  // object options key value
        if (int32_t failed = SetEntry(L, catalogue, error_mode, block)) return failed;
    } else {
        if (top != 2) s.lua_settop(L, 2);  // object options
        s.lua_pushnil(L);
    }
    while (s.lua_next(L, 2)) {  // object options key value
        if (int32_t failed = SetEntry(L, catalogue, error_mode, block)) return failed;
    }
    s.lua_settop(L, 1);
    return 1;
}

int32_t ApplyConstructorOptions(ScriptState *L, const OptionCatalogue &catalogue,
                                int32_t error_mode, void *block) {
    const ScriptApi &s = Script();
    if (s.lua_type(L, 1) != SCRIPT_TTABLE) return 0;
    s.lua_pushnil(L);
    while (s.lua_next(L, 1)) {  // options object key value
        int row = RowOfKey(L, catalogue);
        int32_t code = row == kOtherKey ? 0 : SetPlainValue(L, catalogue, block, row);
        if (code < 0) return ApplyRestProtected(L, catalogue);
        if (code > 0) {
            s.lua_settop(L, 2);
            CallClose(L, 2);
            return ReportError(L, error_mode, catalogue.category, code);
        }
        s.lua_settop(L, 3);
    }
    return 0;
}

// Argument 2 read in full: absent, a table, or a number as
// luaL_checknumber reads it (raising for anything else).
int32_t SetoptOther(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, 2);
    ArgCheck(L, type != SCRIPT_TNONE, 2, g_errors.value_expected);
    if (type == SCRIPT_TTABLE) return ApplyOptionTable(L, catalogue, error_mode, block);
    return SetoptRow(L, catalogue, error_mode, block, s.luaL_checknumber(L, 2));
}

int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block) {
    return SetoptEntryInline(L, catalogue, error_mode, block);
}

}  // namespace quib
