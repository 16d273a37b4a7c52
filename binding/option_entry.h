// The option methods every type builds the same way: one method per
// catalogue row (RowMethod), the setopt(table | number, ...) and
// unsetopt(number) entries that route to a row by option number or
// options-table name, and the options table of a constructor.
#pragma once

#include <stdint.h>

#include "binding/binding.h"

namespace quib {

typedef int32_t (*RowFunction)(ScriptState *L, int row);
typedef int32_t (*CheckedRowFunction)(ScriptState *L, void *block, int row);

// What the entries need to know of a type's option catalogue.  Every
// function takes an object already checked (block, argument 1).
struct OptionCatalogue {
    int (*find_row)(int32_t option);  // row of an option number; -1: none
    int (*find_name)(const char *name,
                     size_t length);  // row of a name as after "setopt_"; -1: none
    // The row's set method, the value from argument 2 on.
    CheckedRowFunction set_checked;
    // The row's unset method (null when the type has no unsetopt); reads
    // no argument after the object.
    CheckedRowFunction unset_checked;
    // Sets the row from an options table's value at index, leaving the
    // stack as it found it; returns 0, or the type's code for the caller
    // to report.  Above the table and the walk's key (index 4) only a
    // value of its kind's plain type (a number, a text, a function) is
    // set, which its setter takes without raising but for running out of
    // memory; any other answers -1, and the walk moves it to argument 2
    // and asks again (index 2): the setter that reads it there may refuse
    // it by raising.  Arguments from 3 on are then the walk's, never a
    // further argument of the option.
    int32_t (*set_value)(ScriptState *L, void *block, int row, int index);
    int32_t category;      // ErrorCategory of the type's codes
    int32_t unknown_code;  // libcurl's code for an unknown option
};

// setopt(table): each key is set in turn (in the order lua_next gives):
// a name through its row (find_name: the method's name after "setopt_",
// exactly as written), a number through its row; keys of other types are
// skipped.  A key without a row fails with unknown_code, a refusing row
// with its code, both reported in the type's category; a row's own raise
// goes through.  The entries set before a failure stay set.  Returns the
// object.
int32_t ApplyOptionTable(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                         void *block);

// A constructor's options: argument 1 (a table; anything else is
// ignored), applied to the new object (block) on top at 2 as setopt(table)
// applies them.  0 when applied (the stack as it was); on failure the
// object is closed, through its close method, and the failure is
// returned for the constructor to return.  Plain values are set here
// directly; from the first other value on, the rest of the table goes
// through the type's setopt in one protected call, so that a setter's
// raise closes the object too.  (A memory error while a plain value is
// set leaves the object to the collector instead.)
int32_t ApplyConstructorOptions(ScriptState *L, const OptionCatalogue &catalogue,
                                int32_t error_mode, void *block);

// setopt(table | number, value, ...): a table through ApplyOptionTable;
// a number through the row's set method with the number taken out of the
// arguments; an unknown number fails with unknown_code.  A missing
// argument 2 (or value) fails with "Value expected in argument %d!".  The
// caller has checked argument 1 (block) and passes its error mode.
int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block);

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
    return catalogue.set_checked(L, block, row);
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

// unsetopt(number): the row's unset method; an unknown number fails.  The
// unset methods read no argument after the object, so the number stays
// where it is: taking it out would change nothing they see.
inline int32_t UnsetoptEntryInline(ScriptState *L, const OptionCatalogue &catalogue,
                                   int32_t error_mode, void *block) {
    int row = catalogue.find_row(ClampToInt32(Script().luaL_checknumber(L, 2)));
    if (row < 0 || catalogue.unset_checked == NULL) {
        return ReportError(L, error_mode, catalogue.category, catalogue.unknown_code);
    }
    return catalogue.unset_checked(L, block, row);
}

// Pushes the value at index again and returns its index on top.  An
// options table's callback is bound from there: bound from argument 2, the
// table and the walk's key above it would read as its context.
inline int CopyOnTop(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    s.lua_pushvalue(L, index);
    return s.lua_gettop(L);
}

// One method per row: {"setopt_url", RowMethod<SetOptionByRow, kOptRow_url>}.
template <RowFunction ByRow, int Row>
int32_t RowMethod(ScriptState *L) {
    return ByRow(L, Row);
}

}  // namespace quib
