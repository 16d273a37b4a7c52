// Row numbers of the option and information catalogues, the routines
// that turn a row into a script method, and the in-flight bookkeeping of
// the option setters.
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

// Values replaced while the transfer is in flight (easy/easy_retired.cpp).
// Each does nothing and answers false when no transfer is in flight.
// A list let go of is kept until the transfer ends, in two steps, so that
// nothing may raise while the list belongs to no table: an entry reserved
// while the transfer is in flight (kNoRef otherwise), then filled; false
// (nothing kept) for kNoRef.
int ReserveRetiredList(ScriptState *L, EasyObject *easy);
bool FillRetiredList(ScriptState *L, EasyObject *easy, int slot, curl_slist *list);
// The value kept under option (post data): kept until the end.
void RetireOptionValue(ScriptState *L, EasyObject *easy, int option);
// The object kept under option is about to be replaced or dropped: kept,
// and its release deferred, until the end.  Called before libcurl is told,
// so that nothing may raise once libcurl has let go of it; should libcurl
// refuse, CancelRetiredObject undoes the deferred release (the object
// stays held until the end, which is harmless).
struct RetiredObject {
    bool in_flight;      // the release waits for the transfer's end
    int deferred_index;  // its entry among the deferred releases, or -1
};
RetiredObject RetireObject(ScriptState *L, EasyObject *easy, int option);
void CancelRetiredObject(ScriptState *L, EasyObject *easy, const RetiredObject &retired);
// Lets go of everything retired (the transfer ended, or the handle closed).
void ReleaseRetired(ScriptState *L, EasyObject *easy);
// Hands libcurl the post data set during the transfer.
void ApplyPendingOptions(ScriptState *L, EasyObject *easy);

// The generic routines: argument 1 is the easy object, the option's value
// (if any) from argument 2 on.  Methods: RowMethod<SetOptionByRow, row>.
int32_t SetOptionByRow(ScriptState *L, int row);
int32_t UnsetOptionByRow(ScriptState *L, int row);
int32_t GetInfoByRow(ScriptState *L, int row);

}  // namespace quib
