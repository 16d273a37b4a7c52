// The read rule: a kept string first, then the script reader's answer.
#include "binding/read_rule.h"

#include <curl/curl.h>
#include <string.h>

#include "binding/bridge_call.h"
#include "binding/call_guard.h"

namespace quib {

namespace {

// Serves the rest of a string kept from an earlier read, without calling
// the script.
size_t ServeKept(ScriptState *S, ReadBuffer *kept, char *buffer, size_t wanted) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(S, kRefTable, kept->ref);
    size_t length = s.lua_strlen(S, -1);
    const char *text = s.lua_tostring(S, -1);
    size_t remaining = (text != NULL && length > kept->offset) ? length - kept->offset : 0;
    size_t copied = remaining < wanted ? remaining : wanted;
    if (copied > 0) memcpy(buffer, text + kept->offset, copied);
    s.lua_settop(S, -2);
    if (wanted < remaining) {
        kept->offset += (uint32_t)wanted;
    } else {
        ReleaseRef(S, &kept->ref);
    }
    return copied;
}

// What the read rule keeps of a call: the string that does not fit.
struct ReadKeep {
    ReadBuffer *kept;
    size_t wanted;
};

// A string longer than libcurl's buffer is kept by reference (inside the
// protected call: taking a reference may raise).
void KeepLongRead(ScriptState *S, int results, void *data) {
    const ScriptApi &s = Script();
    ReadKeep *keep = (ReadKeep *)data;
    if (results < 1 || s.lua_type(S, 1) != SCRIPT_TSTRING || s.lua_strlen(S, 1) <= keep->wanted) {
        return;
    }
    s.lua_pushvalue(S, 1);
    keep->kept->ref = s.luaL_ref(S, kRefTable);
    keep->kept->offset = (uint32_t)keep->wanted;
}

// Read rule, steps 4 to 8, on the results of a call that returned.
size_t ReadRule(BridgeCall *call, ReadBuffer *kept, char *buffer, size_t wanted) {
    const ScriptApi &s = Script();
    ScriptState *S = call->state;
    int results = BridgeResults(call);
    if (results == 0) return 0;
    int first = BridgeResult(call, 1);
    int type = s.lua_type(S, first);
    size_t answer = CURL_READFUNC_ABORT;
    if (type == SCRIPT_TSTRING) {
        // A string is data, even one that looks like a number.
        size_t length = s.lua_strlen(S, first);
        const char *text = s.lua_tostring(S, first);
        answer = length;
        // A longer string was kept for the next calls (KeepLongRead).
        if (length > wanted) answer = kept->ref != kNoRef ? wanted : CURL_READFUNC_ABORT;
        if (answer != CURL_READFUNC_ABORT && answer > 0) memcpy(buffer, text, answer);
    } else if (type == SCRIPT_TNIL) {
        if (results > 1) return CURL_READFUNC_ABORT;  // the values wait for perform
        answer = 0;
    } else if (type == SCRIPT_TNUMBER &&
               ToUint32(s.lua_tonumber(S, first)) == (uint32_t)CURL_READFUNC_PAUSE) {
        answer = CURL_READFUNC_PAUSE;
    }
    EndBridgeCall(call);
    return answer;
}

}  // namespace

size_t ServeRead(const CallbackSlot *slot, ReadBuffer *kept, char *buffer, size_t wanted) {
    ScriptState *S = CallbackState();
    if (S == NULL) return CURL_READFUNC_ABORT;
    if (kept->ref != kNoRef) return ServeKept(S, kept, buffer, wanted);
    BridgeCall call;
    BeginBridgeCall(&call, slot);
    BridgeNumber(&call, (double)wanted);
    ReadKeep keep = {kept, wanted};
    BridgeOnResults(&call, KeepLongRead, &keep);
    if (!CallBridge(&call)) return CURL_READFUNC_ABORT;
    return ReadRule(&call, kept, buffer, wanted);
}

}  // namespace quib
