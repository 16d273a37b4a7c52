// setopt and unsetopt by option number or options table.
#include "binding/option_entry.h"

namespace quib {

namespace {

// Takes the option number out of argument 2; -1 when it names no row.
int TakeOptionRow(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    int32_t option = ClampToInt32(s.luaL_checknumber(L, 2));
    s.lua_remove(L, 2);
    return catalogue.find_row(option);
}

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

// The "QUIB Registry" key of a catalogue's table of rows by name: one of
// a few fixed negative keys (luaL_ref hands out positive ones only), given
// out in the order the catalogues are first used; 0 when all are taken.
int RowsByNameKey(const OptionCatalogue &catalogue) {
    static const OptionCatalogue *known[8];
    for (int i = 0; i < 8; i++) {
        if (known[i] == NULL) known[i] = &catalogue;
        if (known[i] == &catalogue) return -201 - i;
    }
    return 0;
}

// Pushes the type's table of rows by name (each row stored plus one, so
// that a missing name reads as 0); built on first use.
void PushRowsByName(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    int key = RowsByNameKey(catalogue);
    if (key != 0) {
        s.lua_rawgeti(L, kRefTable, key);
        if (s.lua_type(L, -1) == SCRIPT_TTABLE) return;
        s.lua_settop(L, -2);
    }
    s.lua_newtable(L);
    for (int row = 0; row < catalogue.row_count; row++) {
        s.lua_pushstring(L, catalogue.row_names[row]);
        s.lua_pushnumber(L, row + 1);
        s.lua_rawset(L, -3);
    }
    if (key != 0) {
        s.lua_pushvalue(L, -1);
        s.lua_rawseti(L, kRefTable, key);
    }
}

constexpr int kNoRow = -1;        // a name without a row
constexpr int kIgnoredKey = -2;   // neither a name nor a number
constexpr int kUnknownNumber = -3;

// The row of the key below the value on top (rows by name at index 3).
int RowOfKey(ScriptState *L, const OptionCatalogue &catalogue) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, -2);
    if (type == SCRIPT_TNUMBER) {
        int row = catalogue.find_row(ClampToInt32(s.lua_tonumber(L, -2)));
        return row >= 0 ? row : kUnknownNumber;
    }
    if (type != SCRIPT_TSTRING) return kIgnoredKey;
    s.lua_pushvalue(L, -2);
    s.lua_rawget(L, 3);
    int row = (int)s.lua_tonumber(L, -1) - 1;  // nil reads as 0: kNoRow
    s.lua_settop(L, -2);
    return row;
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
    s.lua_settop(L, 2);  // object, options
    if (block == NULL) block = s.lua_touserdata(L, 1);
    PushRowsByName(L, catalogue);
    s.lua_pushnil(L);
    while (s.lua_next(L, 2)) {  // object options rows key value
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
            s.lua_insert(L, 2);  // object value options rows key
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

int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, 2);
    ArgCheck(L, type != SCRIPT_TNONE, 2, g_errors.value_expected);
    if (type == SCRIPT_TTABLE) return SetoptTable(L, catalogue, error_mode, block);
    int row = TakeOptionRow(L, catalogue);
    if (row < 0) return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    ArgCheck(L, s.lua_gettop(L) >= 2, 2, g_errors.value_expected);
    if (catalogue.set_checked != NULL) {
        return catalogue.set_checked(L, block != NULL ? block : s.lua_touserdata(L, 1), row);
    }
    return catalogue.set_by_row(L, row);
}

int32_t UnsetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                      void *block) {
    int row = TakeOptionRow(L, catalogue);
    if (row < 0 || (catalogue.unset_by_row == NULL && catalogue.unset_checked == NULL)) {
        return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    }
    if (catalogue.unset_checked != NULL) {
        return catalogue.unset_checked(L, block != NULL ? block : Script().lua_touserdata(L, 1), row);
    }
    return catalogue.unset_by_row(L, row);
}

}  // namespace quib
