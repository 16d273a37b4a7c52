// Objects given to the easy object's object options.
#include "easy/object_handles.h"

#include <stdio.h>

#include "easy/easy_rows.h"
#include "easy/option_rows.h"
#include "form/form.h"
#include "mime/mime.h"
#include "share/share.h"
#include "url/url.h"

namespace quib {

namespace {

void *EasyHandleOf(void *block) { return ((EasyObject *)block)->handle; }
void *UrlHandleOf(void *block) { return UrlHandleForEasy((UrlObject *)block); }

void *FormHandleOf(void *block) { return FormHandleForEasy((FormObject *)block); }
void *MimeHandleOf(void *block) { return MimeHandleForEasy((MimeObject *)block); }

// Stream parts are read through the read function libcurl has when a
// transfer starts, so the form's easy object gets it with the form,
// stream parts or not: a stream part added later is served too.  An easy
// object's own read callback keeps the read bridge, which serves both.
void LinkForm(ScriptState *, void *user, void *block) {
    EasyObject *easy = (EasyObject *)user;
    easy->form = (FormObject *)block;
    easy->form_given_empty = FormHandleForEasy(easy->form) == NULL;
    FormAddUser(easy->form);
    if (!SlotBound(&easy->read)) UseFormStreamRead(easy->handle);
}

void UnlinkForm(ScriptState *, void *user, void *) {
    EasyObject *easy = (EasyObject *)user;
    easy->form = NULL;
    easy->form_given_empty = 0;
    if (easy->handle != NULL && !SlotBound(&easy->read)) {
        curl_easy_setopt(easy->handle, CURLOPT_READFUNCTION, (void *)NULL);
        curl_easy_setopt(easy->handle, CURLOPT_READDATA, (void *)stdin);
    }
}

void ReleaseForm(ScriptState *L, void *, void *block) { FormRemoveUser(L, (FormObject *)block); }

void LinkMime(ScriptState *, void *user, void *block) {
    EasyObject *easy = (EasyObject *)user;
    easy->mime = (MimeObject *)block;
    MimeAddUser(easy->mime);
}

void UnlinkMime(ScriptState *, void *user, void *block) {
    EasyObject *easy = (EasyObject *)user;
    easy->mime = NULL;
    // A transfer under way no longer counts for the body.
    if (easy->in_flight > 0) MimeTransferEnded((MimeObject *)block);
}

void ReleaseMime(ScriptState *L, void *, void *block) { MimeRemoveUser(L, (MimeObject *)block); }
void LinkUrl(ScriptState *, void *, void *block) { UrlAddUser((UrlObject *)block); }
void UnlinkUrl(ScriptState *, void *, void *block) { UrlRemoveUser((UrlObject *)block); }
// The easy object a stream depends on knows its dependents (reset).
void LinkDependency(ScriptState *L, void *user, void *block) {
    AddDependent(L, (EasyObject *)block, (EasyObject *)user);
}
void UnlinkDependency(ScriptState *L, void *user, void *block) {
    RemoveDependent(L, (EasyObject *)block, (EasyObject *)user);
}

}  // namespace

// The rows of the object kind, from the option catalogue.
struct ObjectOptionTable {
    ObjectOption rows[kObjectOptionCount];
};

constexpr int CountObjectRows() {
    int count = 0;
    for (const OptionRowInfo &row : kOptionRows) count += row.kind == OptKind::Object;
    return count;
}
// The count is written in the header: one row more or less in the
// catalogue would leave a row out or a zero row padding the table.
static_assert(CountObjectRows() == kObjectOptionCount,
              "one object option per Object row of the catalogue");

constexpr ObjectOptionTable MakeObjectOptions() {
    ObjectOptionTable table{};
    int at = 0;
    for (const OptionRowInfo &row : kOptionRows) {
        if (row.kind == OptKind::Object && at < kObjectOptionCount)
            table.rows[at++] = {row.option, row.aux};
    }
    return table;
}

constexpr ObjectOptionTable kObjectOptions = MakeObjectOptions();

const ObjectHandleRow kObjectHandleRows[kObjectTypeCount] = {
    {kTypeForm, FormHandleOf, LinkForm, UnlinkForm, ReleaseForm},
    {kTypeShare, ShareHandleOf, ShareLinked, NULL, ShareReleased},
    {kTypeMime, MimeHandleOf, LinkMime, UnlinkMime, ReleaseMime},
    {kTypeUrl, UrlHandleOf, LinkUrl, NULL, UnlinkUrl},
    {kTypeEasy, EasyHandleOf, LinkDependency, UnlinkDependency, NULL},
};

void *KeptObject(ScriptState *L, EasyObject *easy, int option) {
    const ScriptApi &s = Script();
    PushOptionValue(L, easy->keep_table, option);
    void *block = s.lua_type(L, -1) == SCRIPT_TUSERDATA ? s.lua_touserdata(L, -1) : NULL;
    s.lua_settop(L, -2);
    return block;
}

void LetGoOfObject(ScriptState *L, EasyObject *easy, int type, void *block, bool release) {
    const ObjectHandleRow &row = kObjectHandleRows[type];
    if (block == NULL) return;
    if (row.on_unlink != NULL) row.on_unlink(L, easy, block);
    if (release && row.on_release != NULL) row.on_release(L, easy, block);
}

void LinkObject(ScriptState *L, EasyObject *easy, int type, void *block, void *previous,
                bool release_previous) {
    const ObjectHandleRow &row = kObjectHandleRows[type];
    LetGoOfObject(L, easy, type, previous, release_previous);
    if (block != NULL && row.on_link != NULL) row.on_link(L, easy, block);
}

void CheckSettable(ScriptState *L, int n, int type, void *block) {
    if (type == ObjForm) {
        ArgCheck(L, !FormIsFreed((FormObject *)block), n, g_errors.httppost_expected);
    } else if (type == ObjMime) {
        MimeObject *mime = (MimeObject *)block;
        ArgCheck(L, MimeHandleForEasy(mime) != NULL, n, g_errors.mime_expected);
        // A nested body belongs to its parent part, which frees it.
        if (MimeIsNested(mime)) {
            Script().RaiseError(
                L, ReportError(L, mime->error_mode, kCategoryEasy, CURLE_BAD_FUNCTION_ARGUMENT));
        }
    }
}

CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option) {
    void *previous = KeptObject(L, easy, option);
    // During a transfer the object stays, held, until its end; retiring
    // may raise, so it comes before libcurl lets go of the object.
    RetiredObject retired = RetireObject(L, easy, option);
    CURLcode code = curl_easy_setopt(easy->handle, option, (void *)NULL);
    if (code != CURLE_OK) {
        CancelRetiredObject(L, easy, retired);
        return code;
    }
    bool release = !retired.in_flight;
    ForgetOptionValue(L, easy->keep_table, option);
    LetGoOfObject(L, easy, type, previous, release);
    return CURLE_OK;
}

void UnlinkAllObjects(ScriptState *L, EasyObject *easy) {
    if (!KeepTableHoldsAny(L, easy->keep_table)) return;
    for (const ObjectOption &o : kObjectOptions.rows) {
        LetGoOfObject(L, easy, o.type, KeptObject(L, easy, o.option), true);
    }
}

void DetachAllObjects(ScriptState *L, EasyObject *easy) {
    if (easy->keep_table == kNoRef || easy->handle == NULL) return;
    for (const ObjectOption &o : kObjectOptions.rows) {
        if (KeptObject(L, easy, o.option) != NULL) {
            curl_easy_setopt(easy->handle, o.option, (void *)NULL);
        }
    }
}

void SetDependencies(ScriptState *L, EasyObject *dependent, EasyObject *used, CURL *handle) {
    if (dependent->handle == NULL || dependent->keep_table == kNoRef) return;
    for (const ObjectOption &o : kObjectOptions.rows) {
        if (o.type == ObjEasy && KeptObject(L, dependent, o.option) == (void *)used) {
            curl_easy_setopt(dependent->handle, o.option, (void *)handle);
        }
    }
}

}  // namespace quib
