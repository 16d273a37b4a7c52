// Objects given to the easy object's object options.
#include "easy/object_handles.h"

#include "url/url.h"

namespace quib {

namespace {

const char *const kTypeOf[] = {kTypeForm, kTypeShare, kTypeMime, kTypeUrl, kTypeEasy};

}  // namespace

void *CheckObjectHandle(ScriptState *L, int n, int type) {
    void *block = CheckObject(L, n, kTypeOf[type]);
    switch (type) {
        case ObjEasy: return ((EasyObject *)block)->handle;
        case ObjUrl: return UrlHandleForEasy((UrlObject *)block);
        default:
            // Form, share and MIME objects hand their handles here once
            // those object types exist; no such object can be made yet.
            return NULL;
    }
}

void *KeptObject(ScriptState *L, EasyObject *easy, int option) {
    const ScriptApi &s = Script();
    PushOptionValue(L, easy->keep_table, option);
    void *block = s.lua_type(L, -1) == SCRIPT_TUSERDATA ? s.lua_touserdata(L, -1) : NULL;
    s.lua_settop(L, -2);
    return block;
}

void LinkObject(EasyObject *easy, int type, void *block, void *previous) {
    switch (type) {
        case ObjForm: easy->form = (FormObject *)block; break;
        case ObjMime: easy->mime = (MimeObject *)block; break;
        case ObjUrl:
            // Count the new user first: the same object may be set twice.
            if (block != NULL) UrlAddUser((UrlObject *)block);
            if (previous != NULL) UrlRemoveUser((UrlObject *)previous);
            break;
        default: break;
    }
}

CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option) {
    CURLcode code = curl_easy_setopt(easy->handle, option, (void *)NULL);
    if (code != CURLE_OK) return code;
    void *previous = KeptObject(L, easy, option);
    ForgetOptionValue(L, easy->keep_table, option);
    switch (type) {
        case ObjForm: easy->form = NULL; break;
        case ObjMime: easy->mime = NULL; break;
        case ObjUrl:
            if (previous != NULL) UrlRemoveUser((UrlObject *)previous);
            break;
        default: break;
    }
    return CURLE_OK;
}

void UnlinkAllObjects(ScriptState *L, EasyObject *easy) {
    if (easy->keep_table == kNoRef) return;
    void *url = KeptObject(L, easy, CURLOPT_CURLU);
    if (url != NULL) UrlRemoveUser((UrlObject *)url);
    easy->form = NULL;
    easy->mime = NULL;
}

}  // namespace quib
