// The table of the callback options, and the data bridges: write,
// header and read.
#include "easy/bridges.h"

#include <string.h>

#include "form/form.h"

namespace quib {

namespace {

// Count rule (write, header).
size_t CountRule(BridgeCall *call, size_t full) {
    const ScriptApi &s = Script();
    ScriptState *S = call->state;
    int results = BridgeResults(call);
    if (results == 0) return full;
    int first = BridgeResult(call, 1);
    if (s.lua_type(S, first) == SCRIPT_TNIL) {
        // nil and more values: they stay for perform to return.
        if (results == 1) EndBridgeCall(call);
        return 0;
    }
    // A number (a truth value, a numeric text included) is the count.  Any
    // other value counts as 0 when the engine's number conversion makes 0
    // of it (a table, a function, a text that is no number all do) and as
    // the whole block otherwise.
    double number = s.lua_tonumber(S, first);
    size_t answer = s.lua_isnumber(S, first) ? ToUint32(number) : (number == 0 ? 0 : full);
    EndBridgeCall(call);
    return answer;
}

size_t DataBridge(char *data, size_t size, size_t nmemb, EasyObject *easy, int kind) {
    size_t full = size * nmemb;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kind)) return 0;
    Script().lua_pushlstring(call.state, data, full);
    if (!CallBridge(&call, 1)) return 0;
    return CountRule(&call, full);
}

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
        if (length > wanted) {
            s.lua_pushvalue(S, first);
            kept->ref = s.luaL_ref(S, kRefTable);
            kept->offset = (uint32_t)wanted;
            answer = wanted;
        }
        if (answer > 0) memcpy(buffer, text, answer);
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

size_t WriteBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    return DataBridge(data, size, nmemb, (EasyObject *)userdata, kCbWrite);
}

size_t HeaderBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    return DataBridge(data, size, nmemb, (EasyObject *)userdata, kCbHeader);
}

size_t ServeRead(ScriptState *S, CallbackSlot *slot, ReadBuffer *kept, char *buffer,
                 size_t wanted) {
    if (S == NULL) return CURL_READFUNC_ABORT;
    if (kept->ref != kNoRef) return ServeKept(S, kept, buffer, wanted);
    BridgeCall call;
    BeginBridgeCall(&call, S, slot);
    Script().lua_pushnumber(call.state, (double)wanted);
    if (!CallBridge(&call, 1)) return CURL_READFUNC_ABORT;
    return ReadRule(&call, kept, buffer, wanted);
}

// The record behind libcurl's data pointer is told apart by its first
// byte: form stream records are served by their form.
size_t ReadBridge(char *buffer, size_t size, size_t nitems, void *userdata) {
    if (userdata == NULL) return CURL_READFUNC_ABORT;
    if (*(const uint8_t *)userdata == kFormStreamMarker) {
        return FormStreamRead(buffer, size, nitems, userdata);
    }
    EasyObject *easy = (EasyObject *)userdata;
    return ServeRead(easy->state, &easy->read, &easy->read_buffer, buffer, size * nitems);
}

const BridgeFunction kXferinfoBridge = (BridgeFunction)XferinfoBridge;

const CallbackOptionInfo kCallbackOptions[kCallbackKindCount] = {
    {CURLOPT_WRITEFUNCTION, CURLOPT_WRITEDATA, "write", (BridgeFunction)WriteBridge},
    {CURLOPT_READFUNCTION, CURLOPT_READDATA, "read", (BridgeFunction)ReadBridge},
    {CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA, "header", (BridgeFunction)HeaderBridge},
    {CURLOPT_PROGRESSFUNCTION, CURLOPT_PROGRESSDATA, "progress", (BridgeFunction)ProgressBridge},
    {CURLOPT_SEEKFUNCTION, CURLOPT_SEEKDATA, "seek", (BridgeFunction)SeekBridge},
    {CURLOPT_DEBUGFUNCTION, CURLOPT_DEBUGDATA, "debug", (BridgeFunction)DebugBridge},
    {CURLOPT_FNMATCH_FUNCTION, CURLOPT_FNMATCH_DATA, "match", (BridgeFunction)FnmatchBridge},
    {CURLOPT_CHUNK_BGN_FUNCTION, CURLOPT_CHUNK_DATA, "chunk_bgn", (BridgeFunction)ChunkBgnBridge},
    {CURLOPT_CHUNK_END_FUNCTION, CURLOPT_CHUNK_DATA, "chunk_end", (BridgeFunction)ChunkEndBridge},
    {CURLOPT_RESOLVER_START_FUNCTION, CURLOPT_RESOLVER_START_DATA, "resolver_start",
     (BridgeFunction)ResolverStartBridge},
    {CURLOPT_TRAILERFUNCTION, CURLOPT_TRAILERDATA, "trailer", (BridgeFunction)TrailerBridge},
    {CURLOPT_PREREQFUNCTION, CURLOPT_PREREQDATA, "prereq", (BridgeFunction)PrereqBridge},
    {CURLOPT_SSH_HOSTKEYFUNCTION, CURLOPT_SSH_HOSTKEYDATA, "ssh_hostkey",
     (BridgeFunction)SshHostkeyBridge},
    {CURLOPT_HSTSREADFUNCTION, CURLOPT_HSTSREADDATA, "hstsread", (BridgeFunction)HstsReadBridge},
    {CURLOPT_HSTSWRITEFUNCTION, CURLOPT_HSTSWRITEDATA, "hstswrite",
     (BridgeFunction)HstsWriteBridge},
};

}  // namespace quib
