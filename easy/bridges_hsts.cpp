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
void CopyResultText(const BridgeCall *call, int i, char *buffer, size_t size) {
    const ScriptApi &s = Script();
    if (BridgeResults(call) < i || buffer == NULL || size == 0) return;
    int at = BridgeResult(call, i);
    int type = s.lua_type(call->state, at);
    if (type != SCRIPT_TSTRING && type != SCRIPT_TNUMBER) return;
    size_t length = 0;
    const char *text = ToLString(call->state, at, &length);
    if (text == NULL) return;
    if (length > size - 1) length = size - 1;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

void FillEntry(const BridgeCall *call, curl_hstsentry *entry) {
    CopyResultText(call, 2, entry->name, entry->namelen);
    if (BridgeResults(call) >= 3) entry->includeSubDomains = BridgeResultInt(call, 3) & 1;
    CopyResultText(call, 4, entry->expire, kExpireSize);
}

void PushEntry(ScriptState *S, const curl_hstsentry *entry) {
    const ScriptApi &s = Script();
    s.lua_newtable(S);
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

void PushIndex(ScriptState *S, const curl_index *index) {
    const ScriptApi &s = Script();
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
    if (!CallBridge(&call, 0)) return CURLSTS_FAIL;
    int32_t status = PlainStatus(&call);
    if (entry != NULL) FillEntry(&call, entry);
    EndBridgeCall(&call);
    return (CURLSTScode)status;
}

CURLSTScode HstsWriteBridge(CURL *handle, curl_hstsentry *entry, curl_index *index,
                            void *userdata) {
    (void)handle;
    BridgeCall call;
    if (!BeginEasyCall(&call, (EasyObject *)userdata, kCbHstsWrite)) return CURLSTS_FAIL;
    if (entry != NULL) {
        PushEntry(call.state, entry);
    } else {
        Script().lua_newtable(call.state);
    }
    PushIndex(call.state, index);
    if (!CallBridge(&call, 2)) return CURLSTS_FAIL;
    int32_t status = PlainStatus(&call);
    EndBridgeCall(&call);
    return (CURLSTScode)status;
}

}  // namespace quib
