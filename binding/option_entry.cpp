// setopt and unsetopt by option number or options table.
#include "binding/option_entry.h"

namespace quib {

namespace {

// Pushes the type's table of setters by options-table key, kept in
// "QUIB Registry" under the catalogue's address; made on first use.
void PushSetterCache(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    s.lua_pushlightuserdata(L, (void *)&catalogue);
    s.lua_rawget(L, kRefTable);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE) return;
    s.lua_settop(L, -2);
    s.lua_newtable(L);
    s.lua_pushlightuserdata(L, (void *)&catalogue);
    s.lua_pushvalue(L, -2);
    s.lua_rawset(L, kRefTable);
}

}  // namespace

namespace {

constexpr int kNoRow = -1;        // a name without a row
constexpr int kIgnoredKey = -2;   // neither a name nor a number
constexpr int kUnknownNumber = -3;

// The row of the key at index 3 (the walk's key, the value above it).
// The key is a string or a number when it is read: a number key is not
// turned into a string under lua_next.
int RowOfKey(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, 3);
    if (type == SCRIPT_TSTRING) {
        size_t length = 0;
        const char *name = s.luaL_checklstring(L, 3, &length);
        int row = catalogue.find_name(name, length);
        return row >= 0 ? row : kNoRow;
    }
    if (type == SCRIPT_TNUMBER) {
        int row = catalogue.find_row(ClampToInt32(s.lua_tonumber(L, 3)));
        return row >= 0 ? row : kUnknownNumber;
    }
    return kIgnoredKey;
}

// One key and value (on top) through the object's method, exactly as
// ApplyOptions applies them; 0 when set, else the entry's result.
int32_t ApplyThroughMethod(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode) {
    const ScriptApi &s = Script();
    s.lua_newtable(L);
    s.lua_pushvalue(L, -3);
    s.lua_pushvalue(L, -3);
    s.lua_rawset(L, -3);
    int32_t result =
        ApplyOptions(L, -1, 1, 0, error_mode, catalogue.category, catalogue.unknown_code);
    if (result == 2) s.lua_settop(L, 2);  // the two values the entry began with
    if (result == 0) s.lua_settop(L, -3);
    return result;
}

// setopt(table) with set_value: each entry is set in this call's own frame,
// the value moved to argument 2 while the options table and the walk's key
// stay on the stack above it.
int32_t ApplyInPlace(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                     void *block) {
    const ScriptApi &s = Script();
    if (s.lua_gettop(L) != 2) s.lua_settop(L, 2);  // object, options
    if (block == NULL) block = s.lua_touserdata(L, 1);
    s.lua_pushnil(L);
    while (s.lua_next(L, 2)) {  // object options key value
        int row = RowOfKey(L, catalogue);
        if (row == kIgnoredKey) {
            s.lua_settop(L, -2);
            continue;
        }
        // As setopt(number) answers an unknown number.
        if (row == kUnknownNumber) {
            return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
        }
        if (row >= 0) {
            s.lua_insert(L, 2);  // object value options key
            int32_t code = catalogue.set_value(L, block, row);
            if (code > 0) return ReportError(L, error_mode, catalogue.category, code);
            if (code == 0) {
                s.lua_remove(L, 2);
                continue;
            }
            s.lua_pushvalue(L, 2);  // declined: back on top for the method
            s.lua_remove(L, 2);
        }
        int32_t result = ApplyThroughMethod(L, catalogue, error_mode);
        if (result != 0) return result;
    }
    s.lua_settop(L, 1);
    return 1;
}

}  // namespace

namespace {

// setopt(table), out of line so that setopt(number) keeps a small frame.
__attribute__((noinline)) int32_t SetoptTable(ScriptState *L, const OptionCatalogue &catalogue,
                                              int32_t error_mode, void *block) {
    if (catalogue.set_value != NULL) return ApplyInPlace(L, catalogue, error_mode, block);
    const ScriptApi &s = Script();
    s.lua_settop(L, 2);
    PushSetterCache(L, catalogue);
    int32_t result = ApplyOptionsWithCache(L, 2, 1, 0, error_mode, catalogue.category,
                                           catalogue.unknown_code, 3);
    if (result != 0) return result;
    s.lua_settop(L, 1);
    return 1;
}

}  // namespace

// Argument 2 read in full: absent, a table, or a number as
// luaL_checknumber reads it (raising for anything else).
int32_t SetoptOther(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, 2);
    ArgCheck(L, type != SCRIPT_TNONE, 2, g_errors.value_expected);
    if (type == SCRIPT_TTABLE) return SetoptTable(L, catalogue, error_mode, block);
    return SetoptRow(L, catalogue, error_mode, block, s.luaL_checknumber(L, 2));
}

int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block) {
    return SetoptEntryInline(L, catalogue, error_mode, block);
}

int32_t UnsetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                      void *block) {
    return UnsetoptEntryInline(L, catalogue, error_mode, block);
}

}  // namespace quib
