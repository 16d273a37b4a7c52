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
    int32_t (*set_checked)(ScriptState *L, void *block, int row) = nullptr;
    int32_t (*unset_checked)(ScriptState *L, void *block, int row) = nullptr;
    // Optional, for options tables: sets a row from the value at index 2
    // for an object already checked, reading no further argument and
    // leaving the stack as it found it; returns 0 or the type's code for
    // the entry to report, or -1 for a row that only its method can set.
    // With it, the row names (as after "setopt_"), one per row.
    int32_t (*set_value)(ScriptState *L, void *block, int row) = nullptr;
    const char *const *row_names = nullptr;
    int row_count = 0;
};

// setopt(table): applies the table as ApplyOptions does (the object not
// closed on failure) and returns the object.  With set_value, a name or
// number goes straight to its row (names through a table built once per
// type); other keys, and rows set_value declines, are set through their
// methods as ApplyOptions sets them.  Without it the setter of each name
// is looked up once per type and kept (ApplyOptionsWithCache).  setopt(number, value, ...):
// the row's set method with the number taken out of the arguments; an
// unknown number fails with unknown_code.  A missing argument 2 (or value)
// fails with "Value expected in argument %d!".  The caller has checked
// argument 1 and passes its error mode.
// A caller with the checked block at hand passes it (saves a lookup).
int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                    void *block = nullptr);
// unsetopt(number): the row's unset method; an unknown number fails.
int32_t UnsetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode,
                      void *block = nullptr);

// One method per row: {"setopt_url", RowMethod<SetOptionByRow, kOptRow_url>}.
template <RowFunction ByRow, int Row>
int32_t RowMethod(ScriptState *L) {
    return ByRow(L, Row);
}

}  // namespace quib
