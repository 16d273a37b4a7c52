// Objects given to the easy object's object options.
#include "easy/object_handles.h"

#include <stdio.h>

#include "form/form.h"
#include "mime/mime.h"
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
    FormAddUser(easy->form);
    AssignFormState(easy->form, easy->state);
    if (!SlotBound(&easy->read)) {
        curl_easy_setopt(easy->handle, CURLOPT_READFUNCTION, (curl_read_callback)FormStreamRead);
    }
}

void UnlinkForm(ScriptState *L, void *user, void *block) {
    EasyObject *easy = (EasyObject *)user;
    easy->form = NULL;
    if (easy->handle != NULL && !SlotBound(&easy->read)) {
        curl_easy_setopt(easy->handle, CURLOPT_READFUNCTION, (void *)NULL);
        curl_easy_setopt(easy->handle, CURLOPT_READDATA, (void *)stdin);
    }
    FormRemoveUser(L, (FormObject *)block);
}

void LinkMime(ScriptState *, void *user, void *block) {
    EasyObject *easy = (EasyObject *)user;
    easy->mime = (MimeObject *)block;
    MimeAddUser(easy->mime);
    AssignMimeState(easy->mime, easy->state);
}

void UnlinkMime(ScriptState *L, void *user, void *block) {
    EasyObject *easy = (EasyObject *)user;
    easy->mime = NULL;
    MimeRemoveUser(L, (MimeObject *)block, easy->in_flight > 0);
}

void LinkUrl(ScriptState *, void *, void *block) { UrlAddUser((UrlObject *)block); }
void UnlinkUrl(ScriptState *, void *, void *block) { UrlRemoveUser((UrlObject *)block); }

// The object options (option, row), from the option catalogue.
struct ObjectOption {
    CURLoption option;
    int type;
};

#define QUIB_OBJECT_ROW_Object(option, aux) {option, aux},
#define QUIB_OBJECT_ROW_Number(option, aux)
#define QUIB_OBJECT_ROW_Int64(option, aux)
#define QUIB_OBJECT_ROW_String(option, aux)
#define QUIB_OBJECT_ROW_List(option, aux)
#define QUIB_OBJECT_ROW_Blob(option, aux)
#define QUIB_OBJECT_ROW_PostFields(option, aux)
#define QUIB_OBJECT_ROW_Callback(option, aux)
const ObjectOption kObjectOptions[] = {
#define QUIB_OPTION(name, option, kind, aux, unset_number, unset_text) \
    QUIB_OBJECT_ROW_##kind(option, aux)
#include "easy/options.def"
#undef QUIB_OPTION
};

}  // namespace

// Share objects hand their handles here once that object type exists.
const ObjectHandleRow kObjectHandleRows[kObjectTypeCount] = {
    {kTypeForm, FormHandleOf, LinkForm, UnlinkForm},
    {kTypeShare, NULL, NULL, NULL},
    {kTypeMime, MimeHandleOf, LinkMime, UnlinkMime},
    {kTypeUrl, UrlHandleOf, LinkUrl, UnlinkUrl},
    {kTypeEasy, EasyHandleOf, NULL, NULL},
};

void *KeptObject(ScriptState *L, EasyObject *easy, int option) {
    const ScriptApi &s = Script();
    PushOptionValue(L, easy->keep_table, option);
    void *block = s.lua_type(L, -1) == SCRIPT_TUSERDATA ? s.lua_touserdata(L, -1) : NULL;
    s.lua_settop(L, -2);
    return block;
}

void LinkObject(ScriptState *L, EasyObject *easy, int type, void *block, void *previous) {
    const ObjectHandleRow &row = kObjectHandleRows[type];
    if (block == previous) return;  // set again: nothing changes
    if (previous != NULL && row.on_unlink != NULL) row.on_unlink(L, easy, previous);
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
            Script().RaiseError(L, ReportError(L, mime->error_mode, kCategoryEasy,
                                               CURLE_BAD_FUNCTION_ARGUMENT));
        }
    }
}

CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option) {
    CURLcode code = curl_easy_setopt(easy->handle, option, (void *)NULL);
    if (code != CURLE_OK) return code;
    void *previous = KeptObject(L, easy, option);
    ForgetOptionValue(L, easy->keep_table, option);
    const ObjectHandleRow &row = kObjectHandleRows[type];
    if (previous != NULL && row.on_unlink != NULL) row.on_unlink(L, easy, previous);
    return CURLE_OK;
}

void UnlinkAllObjects(ScriptState *L, EasyObject *easy) {
    if (easy->keep_table == kNoRef) return;
    for (const ObjectOption &o : kObjectOptions) {
        const ObjectHandleRow &row = kObjectHandleRows[o.type];
        if (row.on_unlink == NULL) continue;
        void *kept = KeptObject(L, easy, o.option);
        if (kept != NULL) row.on_unlink(L, easy, kept);
    }
}

}  // namespace quib
