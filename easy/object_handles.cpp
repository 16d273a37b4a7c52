// Objects given to the easy object's object options.
#include "easy/object_handles.h"

#include "url/url.h"

namespace quib {

namespace {

void *EasyHandleOf(void *block) { return ((EasyObject *)block)->handle; }
void *UrlHandleOf(void *block) { return UrlHandleForEasy((UrlObject *)block); }

void LinkForm(void *user, void *block) { ((EasyObject *)user)->form = (FormObject *)block; }
void UnlinkForm(void *user, void *) { ((EasyObject *)user)->form = NULL; }
void LinkMime(void *user, void *block) { ((EasyObject *)user)->mime = (MimeObject *)block; }
void UnlinkMime(void *user, void *) { ((EasyObject *)user)->mime = NULL; }
void LinkUrl(void *, void *block) { UrlAddUser((UrlObject *)block); }
void UnlinkUrl(void *, void *block) { UrlRemoveUser((UrlObject *)block); }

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

// Form, share and MIME objects hand their handles here once those object
// types exist; no such object can be made yet.
const ObjectHandleRow kObjectHandleRows[kObjectTypeCount] = {
    {kTypeForm, NULL, LinkForm, UnlinkForm},
    {kTypeShare, NULL, NULL, NULL},
    {kTypeMime, NULL, LinkMime, UnlinkMime},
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
    (void)L;
    const ObjectHandleRow &row = kObjectHandleRows[type];
    if (previous != NULL && row.on_unlink != NULL) row.on_unlink(easy, previous);
    if (block != NULL && row.on_link != NULL) row.on_link(easy, block);
}

CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option) {
    CURLcode code = curl_easy_setopt(easy->handle, option, (void *)NULL);
    if (code != CURLE_OK) return code;
    void *previous = KeptObject(L, easy, option);
    ForgetOptionValue(L, easy->keep_table, option);
    const ObjectHandleRow &row = kObjectHandleRows[type];
    if (previous != NULL && row.on_unlink != NULL) row.on_unlink(easy, previous);
    return CURLE_OK;
}

void UnlinkAllObjects(ScriptState *L, EasyObject *easy) {
    if (!KeepTableHoldsAny(L, easy->keep_table)) return;
    for (const ObjectOption &o : kObjectOptions) {
        const ObjectHandleRow &row = kObjectHandleRows[o.type];
        if (row.on_unlink == NULL) continue;
        void *kept = KeptObject(L, easy, o.option);
        if (kept != NULL) row.on_unlink(easy, kept);
    }
}

}  // namespace quib
