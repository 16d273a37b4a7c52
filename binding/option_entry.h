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
};

// setopt(table): applies the table with ApplyOptions (the object not
// closed on failure) and returns the object.  setopt(number, value, ...):
// the row's set method with the number taken out of the arguments; an
// unknown number fails with unknown_code.  A missing argument 2 (or value)
// fails with "Value expected in argument %d!".  The caller has checked
// argument 1 and passes its error mode.
int32_t SetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode);
// unsetopt(number): the row's unset method; an unknown number fails.
int32_t UnsetoptEntry(ScriptState *L, const OptionCatalogue &catalogue, int32_t error_mode);

// One method per row: {"setopt_url", RowMethod<SetOptionByRow, kOptRow_url>}.
template <RowFunction ByRow, int Row>
int32_t RowMethod(ScriptState *L) {
    return ByRow(L, Row);
}

}  // namespace quib
