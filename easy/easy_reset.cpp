// reset: curl_easy_reset returns the handle to libcurl's defaults but
// drops some of what options built without freeing or unlinking it (the
// cookie and HSTS file lists, the nodes of stream dependencies).  Those are
// cleared through libcurl itself first.
#include "easy/easy.h"
#include "easy/easy_rows.h"
#include "easy/object_handles.h"

namespace quib {

namespace {

void PushDependents(ScriptState *L, EasyObject *easy) {
    Script().lua_rawgeti(L, kRefTable, easy->dependents);
}

// Hands handle to every dependent's stream dependency on easy.
void SetDependentsTo(ScriptState *L, EasyObject *easy, CURL *handle) {
    const ScriptApi &s = Script();
    if (easy->dependents == kNoRef) return;
    PushDependents(L, easy);
    int table = s.lua_gettop(L);
    s.lua_pushnil(L);
    while (s.lua_next(L, table)) {
        s.lua_settop(L, -2);
        EasyObject *dependent = (EasyObject *)s.lua_touserdata(L, -1);
        if (dependent != NULL) SetDependencies(L, dependent, easy, handle);
    }
    s.lua_settop(L, table - 1);
}

// The cookie file list goes with CURLOPT_COOKIEFILE null, which also
// empties the cookie store; reset keeps the cookies, so they are read out
// first and put back.
void ClearCookieFiles(EasyObject *easy) {
    curl_slist *cookies = NULL;
    curl_easy_getinfo(easy->handle, CURLINFO_COOKIELIST, &cookies);
    curl_easy_setopt(easy->handle, CURLOPT_COOKIEFILE, (char *)NULL);
    for (curl_slist *item = cookies; item != NULL; item = item->next) {
        curl_easy_setopt(easy->handle, CURLOPT_COOKIELIST, item->data);
    }
    curl_slist_free_all(cookies);
}

void ClearFileLists(EasyObject *easy) {
    if (easy->file_lists & kCookieFiles) ClearCookieFiles(easy);
    if (easy->file_lists & kHstsFiles) curl_easy_setopt(easy->handle, CURLOPT_HSTS, (char *)NULL);
    easy->file_lists = 0;
}

}  // namespace

void NoteFileList(EasyObject *easy, CURLoption option, const char *value) {
    uint32_t bit = option == CURLOPT_COOKIEFILE ? kCookieFiles
                   : option == CURLOPT_HSTS     ? kHstsFiles
                                                : 0;
    if (value != NULL) {
        easy->file_lists |= bit;
    } else {
        easy->file_lists &= ~bit;
    }
}

void AddDependent(ScriptState *L, EasyObject *used, EasyObject *dependent) {
    const ScriptApi &s = Script();
    if (used->dependents == kNoRef) {
        s.lua_newtable(L);
        used->dependents = s.luaL_ref(L, kRefTable);
    }
    PushDependents(L, used);
    s.lua_pushlightuserdata(L, dependent);
    s.lua_pushnumber(L, 1);
    s.lua_rawset(L, -3);
    s.lua_settop(L, -2);
}

void RemoveDependent(ScriptState *L, EasyObject *used, EasyObject *dependent) {
    const ScriptApi &s = Script();
    if (used->dependents == kNoRef) return;
    PushDependents(L, used);
    s.lua_pushlightuserdata(L, dependent);
    s.lua_pushnil(L);
    s.lua_rawset(L, -3);
    s.lua_settop(L, -2);
}

void ForgetDependents(ScriptState *L, EasyObject *easy) { ReleaseRef(L, &easy->dependents); }

void ResetEasy(ScriptState *L, EasyObject *easy) {
    // Setting options may report through the debug callback.
    EasyCall(L, easy, CallMode::kNormal, [&] {
        DetachAllObjects(L, easy);
        SetDependentsTo(L, easy, NULL);
        ClearFileLists(easy);
        curl_easy_reset(easy->handle);
        return 0;
    });
    ReleaseScriptSide(L, easy);
    easy->keep_table = KeepTableNew(L);
    SetDependentsTo(L, easy, easy->handle);
}

}  // namespace quib
