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

int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode) {
    const ScriptApi &s = Script();
    CheckValue(L, 2);
    if (s.lua_type(L, 2) == SCRIPT_TTABLE) {
        s.lua_settop(L, 2);
        PushSetterCache(L, catalogue);
        int32_t result = ApplyOptionsWithCache(L, 2, 1, 0, error_mode, catalogue.category,
                                               catalogue.unknown_code, 3);
        if (result != 0) return result;
        s.lua_settop(L, 1);
        return 1;
    }
    int row = TakeOptionRow(L, catalogue);
    if (row < 0) return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    CheckValue(L, 2);
    if (catalogue.set_checked != NULL) return catalogue.set_checked(L, s.lua_touserdata(L, 1), row);
    return catalogue.set_by_row(L, row);
}

int32_t UnsetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode) {
    int row = TakeOptionRow(L, catalogue);
    if (row < 0 || (catalogue.unset_by_row == NULL && catalogue.unset_checked == NULL)) {
        return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    }
    if (catalogue.unset_checked != NULL) {
        return catalogue.unset_checked(L, Script().lua_touserdata(L, 1), row);
    }
    return catalogue.unset_by_row(L, row);
}

}  // namespace quib
