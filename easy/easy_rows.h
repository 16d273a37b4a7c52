// Row numbers of the option and information catalogues, and the method
// templates that turn a row into a script method.
#pragma once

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

// Around a libcurl call that may call back: the calling state becomes the
// callback state (handed to the multi object when take_multi is set and
// the handle is in one), and LeaveCallbacks puts the earlier one back.
ScriptState *EnterCallbacks(EasyObject *easy, ScriptState *L, int take_multi);
void LeaveCallbacks(EasyObject *easy, ScriptState *saved, int take_multi);

// Frees what option setters replaced during the handle's own transfer
// (libcurl may read it until the transfer is over).
void ReleaseRetired(ScriptState *L, EasyObject *easy);
// Hands libcurl the post data set during the handle's own transfer.
void ApplyPendingOptions(ScriptState *L, EasyObject *easy);

// The generic routines: argument 1 is the easy object, the option's value
// (if any) from argument 2 on.
int32_t SetOptionByRow(ScriptState *L, int row);
int32_t UnsetOptionByRow(ScriptState *L, int row);
int32_t GetInfoByRow(ScriptState *L, int row);

template <int Row>
int32_t SetOptionMethod(ScriptState *L) {
    return SetOptionByRow(L, Row);
}

template <int Row>
int32_t UnsetOptionMethod(ScriptState *L) {
    return UnsetOptionByRow(L, Row);
}

template <int Row>
int32_t InfoMethod(ScriptState *L) {
    return GetInfoByRow(L, Row);
}

}  // namespace quib
