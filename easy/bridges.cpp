// The bridges libcurl calls, one per callback kind, and the table of the
// callback options.
#include <string.h>

#include "easy/bridge_call.h"

namespace quib {

namespace {

// Count rule (write, header).
size_t CountRule(BridgeCall *call, size_t full) {
    const ScriptApi &s = Script();
    ScriptState *S = call->state;
    int results = BridgeResults(call);
    if (results == 0) return full;
    int first = call->base + 1;
    if (s.lua_type(S, first) == SCRIPT_TNIL) {
        // nil and more values: they stay for perform to return.
        if (results == 1) EndBridgeCall(call);
        return 0;
    }
    size_t answer;
    if (s.lua_isnumber(S, first)) {
        answer = ToUint32(s.lua_tonumber(S, first));
    } else {
        answer = s.lua_tonumber(S, first) == 0 ? 0 : full;
    }
    EndBridgeCall(call);
    return answer;
}

size_t DataBridge(char *data, size_t size, size_t nmemb, EasyObject *easy, CallbackSlot *slot) {
    size_t full = size * nmemb;
    BridgeCall call;
    if (!BeginBridgeCall(&call, easy, slot)) return 0;
    Script().lua_pushlstring(call.state, data, full);
    if (RunBridgeCall(&call, 1) != 0) {
        TagBridgeError(&call);
        return 0;
    }
    return CountRule(&call, full);
}

size_t WriteBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    EasyObject *easy = (EasyObject *)userdata;
    return DataBridge(data, size, nmemb, easy, &easy->write);
}

size_t HeaderBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    EasyObject *easy = (EasyObject *)userdata;
    return DataBridge(data, size, nmemb, easy, &easy->header);
}

}  // namespace

const BridgeFunction kXferinfoBridge = NULL;

const CallbackOptionInfo kCallbackOptions[kCallbackKindCount] = {
    {CURLOPT_WRITEFUNCTION, CURLOPT_WRITEDATA, "write", (BridgeFunction)WriteBridge},
    {CURLOPT_READFUNCTION, CURLOPT_READDATA, "read", NULL},
    {CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA, "header", (BridgeFunction)HeaderBridge},
    {CURLOPT_PROGRESSFUNCTION, CURLOPT_PROGRESSDATA, "progress", NULL},
    {CURLOPT_SEEKFUNCTION, CURLOPT_SEEKDATA, "seek", NULL},
    {CURLOPT_DEBUGFUNCTION, CURLOPT_DEBUGDATA, "debug", NULL},
    {CURLOPT_FNMATCH_FUNCTION, CURLOPT_FNMATCH_DATA, "match", NULL},
    {CURLOPT_CHUNK_BGN_FUNCTION, CURLOPT_CHUNK_DATA, "chunk_bgn", NULL},
    {CURLOPT_CHUNK_END_FUNCTION, CURLOPT_CHUNK_DATA, "chunk_end", NULL},
    {CURLOPT_RESOLVER_START_FUNCTION, CURLOPT_RESOLVER_START_DATA, "resolver_start", NULL},
    {CURLOPT_TRAILERFUNCTION, CURLOPT_TRAILERDATA, "trailer", NULL},
    {CURLOPT_PREREQFUNCTION, CURLOPT_PREREQDATA, "prereq", NULL},
    {CURLOPT_SSH_HOSTKEYFUNCTION, CURLOPT_SSH_HOSTKEYDATA, "ssh_hostkey", NULL},
    {CURLOPT_HSTSREADFUNCTION, CURLOPT_HSTSREADDATA, "hstsread", NULL},
    {CURLOPT_HSTSWRITEFUNCTION, CURLOPT_HSTSWRITEDATA, "hstswrite", NULL},
};

}  // namespace quib
