// Values libcurl may still read while a transfer is in flight (perform
// running, or the handle in a multi object between two of its calls):
// what the script replaces or drops meanwhile waits in the handle's
// retired KeepTable until the transfer ends.
#include "easy/easy.h"
#include "easy/easy_rows.h"
#include "easy/object_handles.h"
#include "form/form.h"
#include "mime/mime.h"

namespace quib {

namespace {

// Option-part keys of the retired table (no libcurl option has them).
constexpr int kDeferredReleases = 1;  // objects whose release waits: an array

int RetiredTable(ScriptState *L, EasyObject *easy) {
    if (easy->retired == kNoRef) easy->retired = KeepTableNew(L);
    return easy->retired;
}

// Appends the value on top of the stack to the array under key of the
// retired table's option part; pops it.  Returns its index.
int AppendRetired(ScriptState *L, EasyObject *easy, int key) {
    const ScriptApi &s = Script();
    int ref = RetiredTable(L, easy);
    PushOptionValue(L, ref, key);
    if (s.lua_type(L, -1) != SCRIPT_TTABLE) {
        s.lua_settop(L, -2);
        s.lua_newtable(L);
        KeepOptionValue(L, ref, key, -1);
    }
    s.lua_insert(L, -2);
    int index = ArrayLength(L, -2);
    s.lua_rawseti(L, -2, index);
    s.lua_settop(L, -2);
    return index;
}

// Which row of kObjectHandleRows the object at index belongs to; -1.
int RowOfObject(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    if (s.lua_type(L, index) != SCRIPT_TUSERDATA || !s.lua_getmetatable(L, index)) return -1;
    int found = -1;
    for (int type = 0; type < kObjectTypeCount && found < 0; type++) {
        GetTypeMetatable(L, kObjectHandleRows[type].type_name);
        if (s.lua_rawequal(L, -1, -2)) found = type;
        s.lua_settop(L, -2);
    }
    s.lua_settop(L, -2);
    return found;
}

// Runs the releases that waited for the transfer's end.
void RunDeferredReleases(ScriptState *L, EasyObject *easy) {
    const ScriptApi &s = Script();
    PushOptionValue(L, easy->retired, kDeferredReleases);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE) {
        int count = ArrayLength(L, -1);
        for (int i = 0; i < count; i++) {
            s.lua_rawgeti(L, -1, i);
            int type = RowOfObject(L, -1);
            const ObjectHandleRow *row = type >= 0 ? &kObjectHandleRows[type] : NULL;
            if (row != NULL && row->on_release != NULL)
                row->on_release(L, easy, s.lua_touserdata(L, -1));
            s.lua_settop(L, -2);
        }
    }
    s.lua_settop(L, -2);
}

}  // namespace

int ReserveRetiredList(ScriptState *L, EasyObject *easy) {
    if (!easy->in_flight) return kNoRef;
    return KeepList(L, RetiredTable(L, easy), NULL);
}

bool FillRetiredList(ScriptState *L, EasyObject *easy, int slot, curl_slist *list) {
    if (slot == kNoRef) return false;
    FillKeptList(L, easy->retired, slot, list);
    return true;
}

void RetireOptionValue(ScriptState *L, EasyObject *easy, int option) {
    if (!easy->in_flight) return;
    PushOptionValue(L, easy->keep_table, option);
    if (Script().lua_type(L, -1) != SCRIPT_TNIL) KeepValue(L, RetiredTable(L, easy), -1);
    Script().lua_settop(L, -2);
}

RetiredObject RetireObject(ScriptState *L, EasyObject *easy, int option) {
    RetiredObject retired = {easy->in_flight > 0, -1};
    if (!retired.in_flight) return retired;
    const ScriptApi &s = Script();
    PushOptionValue(L, easy->keep_table, option);
    if (s.lua_type(L, -1) == SCRIPT_TUSERDATA) {
        KeepValue(L, RetiredTable(L, easy), -1);
        retired.deferred_index = AppendRetired(L, easy, kDeferredReleases);
    } else {
        s.lua_settop(L, -2);
    }
    return retired;
}

void CancelRetiredObject(ScriptState *L, EasyObject *easy, const RetiredObject &retired) {
    if (retired.deferred_index < 0) return;
    const ScriptApi &s = Script();
    // The entry was the last one appended, so the array still ends there;
    // clearing an existing field allocates nothing.
    PushOptionValue(L, easy->retired, kDeferredReleases);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE) {
        s.lua_pushnil(L);
        s.lua_rawseti(L, -2, retired.deferred_index);
    }
    s.lua_settop(L, -2);
}

void ReleaseRetired(ScriptState *L, EasyObject *easy) {
    if (easy->retired == kNoRef) return;
    RunDeferredReleases(L, easy);
    easy->retired = KeepTableFree(L, easy->retired);
}

void EasyTransferBegins(EasyObject *easy) {
    easy->transferred = 1;
    if (easy->in_flight++ > 0) return;
    if (easy->form != NULL && easy->form_given_empty) {
        easy->form_given_empty = !FormTransferBegins(easy->form, easy->handle);
    }
    if (easy->mime != NULL) MimeTransferBegins(easy->mime);
}

void EasyTransferEnded(ScriptState *L, EasyObject *easy) {
    if (easy->in_flight > 0) easy->in_flight--;
    if (easy->in_flight > 0) return;
    if (easy->mime != NULL) MimeTransferEnded(easy->mime);
    ApplyPendingOptions(L, easy);
    ReleaseRetired(L, easy);
}

}  // namespace quib
