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

}  // namespace

int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode) {
    const ScriptApi &s = Script();
    CheckValue(L, 2);
    if (s.lua_type(L, 2) == SCRIPT_TTABLE) {
        int32_t result =
            ApplyOptions(L, 2, 1, 0, error_mode, catalogue.category, catalogue.unknown_code);
        if (result != 0) return result;
        s.lua_settop(L, 1);
        return 1;
    }
    int row = TakeOptionRow(L, catalogue);
    if (row < 0) return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    CheckValue(L, 2);
    return catalogue.set_by_row(L, row);
}

int32_t UnsetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode) {
    int row = TakeOptionRow(L, catalogue);
    if (row < 0 || catalogue.unset_by_row == NULL) {
        return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    }
    return catalogue.unset_by_row(L, row);
}

}  // namespace quib
