// Objects given to the easy object's object options.
#include "easy/object_handles.h"

#include "easy/easy_rows.h"
#include "share/share.h"
#include "url/url.h"

namespace quib {

namespace {

void *EasyHandleOf(void *block) { return ((EasyObject *)block)->handle; }
void *UrlHandleOf(void *block) { return UrlHandleForEasy((UrlObject *)block); }

void LinkForm(ScriptState *, void *user, void *block) {
    ((EasyObject *)user)->form = (FormObject *)block;
}
void UnlinkForm(ScriptState *, void *user, void *) { ((EasyObject *)user)->form = NULL; }
void LinkMime(ScriptState *, void *user, void *block) {
    ((EasyObject *)user)->mime = (MimeObject *)block;
}
void UnlinkMime(ScriptState *, void *user, void *) { ((EasyObject *)user)->mime = NULL; }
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
#define QUIB_OBJECT_ROW_Object(option, aux) {option, aux},
#define QUIB_OBJECT_ROW_Number(option, aux)
#define QUIB_OBJECT_ROW_Int64(option, aux)
#define QUIB_OBJECT_ROW_String(option, aux)
#define QUIB_OBJECT_ROW_List(option, aux)
#define QUIB_OBJECT_ROW_Blob(option, aux)
#define QUIB_OBJECT_ROW_PostFields(option, aux)
#define QUIB_OBJECT_ROW_Callback(option, aux)

const ObjectOption kObjectOptions[kObjectOptionCount] = {
#define QUIB_OPTION(name, option, kind, aux, unset_number, unset_text) \
    QUIB_OBJECT_ROW_##kind(option, aux)
#include "easy/options.def"
#undef QUIB_OPTION
};
#undef QUIB_OBJECT_ROW_Object

// Form and MIME objects hand their handles here once those object types
// exist; no such object can be made yet.
const ObjectHandleRow kObjectHandleRows[kObjectTypeCount] = {
    {kTypeForm, NULL, LinkForm, UnlinkForm, NULL},
    {kTypeShare, ShareHandleOf, ShareLinked, NULL, ShareReleased},
    {kTypeMime, NULL, LinkMime, UnlinkMime, NULL},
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

CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option) {
    CURLcode code = curl_easy_setopt(easy->handle, option, (void *)NULL);
    if (code != CURLE_OK) return code;
    void *previous = KeptObject(L, easy, option);
    // During a transfer the object stays, held, until its end.
    bool release = !RetireObject(L, easy, option);
    ForgetOptionValue(L, easy->keep_table, option);
    LetGoOfObject(L, easy, type, previous, release);
    return CURLE_OK;
}

void UnlinkAllObjects(ScriptState *L, EasyObject *easy) {
    if (!KeepTableHoldsAny(L, easy->keep_table)) return;
    for (const ObjectOption &o : kObjectOptions) {
        LetGoOfObject(L, easy, o.type, KeptObject(L, easy, o.option), true);
    }
}

void DetachAllObjects(ScriptState *L, EasyObject *easy) {
    if (easy->keep_table == kNoRef || easy->handle == NULL) return;
    for (const ObjectOption &o : kObjectOptions) {
        if (KeptObject(L, easy, o.option) != NULL) {
            curl_easy_setopt(easy->handle, o.option, (void *)NULL);
        }
    }
}

void SetDependencies(ScriptState *L, EasyObject *dependent, EasyObject *used, CURL *handle) {
    if (dependent->handle == NULL || dependent->keep_table == kNoRef) return;
    for (const ObjectOption &o : kObjectOptions) {
        if (o.type == ObjEasy && KeptObject(L, dependent, o.option) == (void *)used) {
            curl_easy_setopt(dependent->handle, o.option, (void *)handle);
        }
    }
}

}  // namespace quib
