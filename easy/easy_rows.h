// Row numbers of the option and information catalogues, and the method
// templates that turn a row into a script method.
#pragma once

#include "binding/option_entry.h"
#include "easy/easy.h"

namespace quib {

enum OptionRow : int {
#define QUIB_OPTION(name, option, kind, aux, unset_number, unset_text) kOptRow_##name,
#include "easy/options.def"
#undef QUIB_OPTION
    kOptionRowCount
};

enum InfoRow : int {
#define QUIB_INFO(name, info, kind) kInfoRow_##name,
#include "easy/infos.def"
#undef QUIB_INFO
    kInfoRowCount
};

// Frees what option setters replaced during the handle's own transfer
// (libcurl may read it until the transfer is over).
void ReleaseRetired(ScriptState *L, EasyObject *easy);
// Hands libcurl the post data set during the handle's own transfer.
void ApplyPendingOptions(ScriptState *L, EasyObject *easy);

// The generic routines: argument 1 is the easy object, the option's value
// (if any) from argument 2 on.  Methods: RowMethod<SetOptionByRow, row>.
int32_t SetOptionByRow(ScriptState *L, int row);
int32_t UnsetOptionByRow(ScriptState *L, int row);
int32_t GetInfoByRow(ScriptState *L, int row);

}  // namespace quib
