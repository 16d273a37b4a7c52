// Bridges of the HSTS cache: loading entries from the script and handing
// the cache's entries to it.
#include "easy/bridges.h"

#include <string.h>

namespace quib {

namespace {

constexpr size_t kExpireSize = sizeof(((curl_hstsentry *)0)->expire);

// Copies the text of result i into a buffer of size bytes: at most size - 1
// bytes, always ended by a zero byte, the bytes as they are.  A result
// without a text form leaves the buffer as libcurl prepared it.
void CopyResultText(ScriptState *S, int results, int i, char *buffer, size_t size) {
    const ScriptApi &s = Script();
    if (results < i || buffer == NULL || size == 0) return;
    int type = s.lua_type(S, i);
    if (type != SCRIPT_TSTRING && type != SCRIPT_TNUMBER) return;
    size_t length = 0;
    const char *text = ToLString(S, i, &length);
    if (text == NULL) return;
    if (length > size - 1) length = size - 1;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Fills libcurl's entry from the results (inside the protected call: a
// number result becomes text).
void FillEntry(ScriptState *S, int results, void *data) {
    curl_hstsentry *entry = (curl_hstsentry *)data;
    if (entry == NULL) return;
    CopyResultText(S, results, 2, entry->name, entry->namelen);
    if (results >= 3) entry->includeSubDomains = ToInt(S, 3) & 1;
    CopyResultText(S, results, 4, entry->expire, kExpireSize);
}

void PushEntry(ScriptState *S, const void *data) {
    const ScriptApi &s = Script();
    const curl_hstsentry *entry = (const curl_hstsentry *)data;
    s.lua_newtable(S);
    if (entry == NULL) return;
    s.lua_pushstring(S, "name");
    s.lua_pushlstring(S, entry->name != NULL ? entry->name : "",
                      entry->name != NULL ? entry->namelen : 0);
    s.lua_rawset(S, -3);
    s.lua_pushstring(S, "includesubdomains");
    PushBool(S, entry->includeSubDomains);
    s.lua_rawset(S, -3);
    s.lua_pushstring(S, "expire");
    s.lua_pushlstring(S, entry->expire, strnlen(entry->expire, kExpireSize));
    s.lua_rawset(S, -3);
}

void PushIndex(ScriptState *S, const void *data) {
    const ScriptApi &s = Script();
    const curl_index *index = (const curl_index *)data;
    s.lua_newtable(S);
    s.lua_pushstring(S, "index");
    s.lua_pushnumber(S, index != NULL ? (double)index->index : 0);
    s.lua_rawset(S, -3);
    s.lua_pushstring(S, "total");
    s.lua_pushnumber(S, index != NULL ? (double)index->total : 0);
    s.lua_rawset(S, -3);
}

}  // namespace

CURLSTScode HstsReadBridge(CURL *handle, curl_hstsentry *entry, void *userdata) {
    (void)handle;
    BridgeCall call;
    if (!BeginEasyCall(&call, (EasyObject *)userdata, kCbHstsRead)) return CURLSTS_FAIL;
    BridgeOnResults(&call, FillEntry, entry);
    if (!CallBridge(&call)) return CURLSTS_FAIL;
    int32_t status = PlainStatus(&call);
    EndBridgeCall(&call);
    return (CURLSTScode)status;
}

CURLSTScode HstsWriteBridge(CURL *handle, curl_hstsentry *entry, curl_index *index,
                            void *userdata) {
    (void)handle;
    BridgeCall call;
    if (!BeginEasyCall(&call, (EasyObject *)userdata, kCbHstsWrite)) return CURLSTS_FAIL;
    BridgePush(&call, PushEntry, entry);
    BridgePush(&call, PushIndex, index);
    if (!CallBridge(&call)) return CURLSTS_FAIL;
    int32_t status = PlainStatus(&call);
    EndBridgeCall(&call);
    return (CURLSTScode)status;
}

}  // namespace quib
