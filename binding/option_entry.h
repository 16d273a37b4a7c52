// The option methods every type builds the same way: one method per
// catalogue row (RowMethod), and the setopt(table | number, ...) and
// unsetopt(number) entries that route to a row by option number.
#pragma once

#include <stdint.h>

#include "binding/binding.h"

namespace quib {

typedef int32_t (*RowFunction)(ScriptState *L, int row);

// What the entries need to know of a type's option catalogue.
struct OptionCatalogue {
    int (*find_row)(int32_t option);  // row of an option number; -1: none
    RowFunction set_by_row;           // argument 1 the object, the value from 2 on
    RowFunction unset_by_row;         // null when the type has no unsetopt
    int32_t category;                 // ErrorCategory of the type's codes
    int32_t unknown_code;             // libcurl's code for an unknown option
    // Optional: the row methods for an object the entry has checked
    // already (the block of argument 1), so that setopt(number) and
    // unsetopt(number) check it once.  Null: set_by_row / unset_by_row.
    // unset_checked reads no argument after the object (unsetopt(number)
    // leaves the number in place for it).
    int32_t (*set_checked)(ScriptState *L, void *block, int row) = nullptr;
    int32_t (*unset_checked)(ScriptState *L, void *block, int row) = nullptr;
    // Optional, for options tables: sets a row from the value at index 2
    // for an object already checked, reading no further argument and
    // leaving the stack as it found it; returns 0 or the type's code for
    // the entry to report, or -1 for a row that only its method can set.
    // With it, the row of a name as after "setopt_" (-1: none).
    int32_t (*set_value)(ScriptState *L, void *block, int row) = nullptr;
    int (*find_name)(const char *name, size_t length) = nullptr;
};

// setopt(table): applies the table as ApplyOptions does (the object not
// closed on failure) and returns the object.  With set_value, a name or
// number goes straight to its row (names through find_name); other keys,
// and rows set_value declines, are set through their methods as
// ApplyOptions sets them.  Without it the setter of each name is looked up
// once per type and kept (ApplyOptionsWithCache).
// setopt(number, value, ...): the row's set method with the number taken
// out of the arguments; an unknown number fails with unknown_code.  A
// missing argument 2 (or value) fails with "Value expected in argument
// %d!".  The caller has checked argument 1 and passes its error mode.
// A caller with the checked block at hand passes it (saves a lookup).
int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block = nullptr);
// unsetopt(number): the row's unset method; an unknown number fails.
int32_t UnsetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                      void *block = nullptr);

// The entries' common paths, inline: a type whose catalogue is a constant
// where it calls them (EasySetopt) gets direct calls of its row functions.
// The rest of setopt: argument 2 absent, a table, or no number other than
// 0 (SetoptEntryInline's fast reading), read in full.
int32_t SetoptOther(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block);

// setopt(number, value, ...) once the number is read: the number is taken
// out of the arguments and the row's set method called.
inline int32_t SetoptRow(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                         void *block, double number) {
    const ScriptApi &s = Script();
    int row = catalogue.find_row(ClampToInt32(number));
    s.lua_remove(L, 2);
    if (row < 0) return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    if (s.lua_gettop(L) < 2) ArgCheck(L, 0, 2, g_errors.value_expected);
    if (catalogue.set_checked != NULL) {
        return catalogue.set_checked(L, block != NULL ? block : s.lua_touserdata(L, 1), row);
    }
    return catalogue.set_by_row(L, row);
}

// lua_tonumber reads 0 for what is not a number (absent, a table, a text
// that is no number): a number other than 0 is what luaL_checknumber would
// read, in one call instead of a type query and the check.  Everything
// else takes the full reading.
inline int32_t SetoptEntryInline(ScriptState *L, const OptionCatalogue &catalogue,
                                 int32_t error_mode, void *block) {
    double number = Script().lua_tonumber(L, 2);
    if (number != 0) return SetoptRow(L, catalogue, error_mode, block, number);
    return SetoptOther(L, catalogue, error_mode, block);
}

// The unset methods of unset_checked read no argument after the object,
// so the number stays where it is: taking it out would change nothing
// they see.
inline int32_t UnsetoptEntryInline(ScriptState *L, const OptionCatalogue &catalogue,
                                   int32_t error_mode, void *block) {
    const ScriptApi &s = Script();
    int row = catalogue.find_row(ClampToInt32(s.luaL_checknumber(L, 2)));
    if (row < 0 || (catalogue.unset_by_row == NULL && catalogue.unset_checked == NULL)) {
        return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    }
    if (catalogue.unset_checked != NULL) {
        return catalogue.unset_checked(L, block != NULL ? block : s.lua_touserdata(L, 1), row);
    }
    s.lua_remove(L, 2);
    return catalogue.unset_by_row(L, row);
}

// One method per row: {"setopt_url", RowMethod<SetOptionByRow, kOptRow_url>}.
template <RowFunction ByRow, int Row>
int32_t RowMethod(ScriptState *L) {
    return ByRow(L, Row);
}

}  // namespace quib
