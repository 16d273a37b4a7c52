// Bridges for the events of a transfer: progress, seeking, debug output,
// name resolution, trailers, the pre-request check and SSH host keys.
#include "easy/bridges.h"

namespace quib {

namespace {

// Stop rule (progress).
int StopRule(BridgeCall *call) {
    const ScriptApi &s = Script();
    int results = BridgeResults(call);
    if (results == 0) return 0;
    if (s.lua_type(call->state, BridgeResult(call, 1)) == SCRIPT_TNIL) {
        // nil and more values: they stay for perform to return.
        if (results == 1) EndBridgeCall(call);
        return 1;
    }
    int32_t value = BridgeResultInt(call, 1);
    EndBridgeCall(call);
    return value;
}

// A kind under the plain status rule whose script gets no arguments.
int PlainStatusCall(EasyObject *easy, int kind, int on_error) {
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kind)) return on_error;
    if (!CallBridge(&call, 0)) return on_error;
    int32_t status = PlainStatus(&call);
    EndBridgeCall(&call);
    return status;
}

long SeekAnswer(int32_t value) { return value != 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK; }

constexpr StatusRule kSeekRule = {CURL_SEEKFUNC_OK, CURL_SEEKFUNC_FAIL, SeekAnswer};
constexpr StatusRule kSshHostkeyRule = {CURLKHMATCH_MISMATCH, CURLKHMATCH_MISMATCH, NULL};

void PushSeekOrigin(ScriptState *S, int origin) {
    static const char *const kOrigins[] = {"set", "cur", "end"};
    if (origin >= 0 && origin <= 2) {
        Script().lua_pushstring(S, kOrigins[origin]);
    } else {
        PushInt(S, origin);
    }
}

// Appends the trailer table's texts to libcurl's list.  Elements without
// a text form are skipped.  False when the list could not grow.
bool AppendTrailers(ScriptState *S, int table, curl_slist **list) {
    const ScriptApi &s = Script();
    int count = ArrayLength(S, table);
    for (int i = 0; i < count; i++) {
        s.lua_rawgeti(S, table, i);
        const char *text = ToStringOrNull(S, -1);
        if (text != NULL) {
            curl_slist *grown = curl_slist_append(*list, text);
            if (grown == NULL) {
                s.lua_settop(S, -2);
                return false;
            }
            *list = grown;
        }
        s.lua_settop(S, -2);
    }
    return true;
}

}  // namespace

int XferinfoBridge(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow) {
    EasyObject *easy = (EasyObject *)clientp;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbProgress)) return 1;
    PushInt64(call.state, dltotal);
    PushInt64(call.state, dlnow);
    PushInt64(call.state, ultotal);
    PushInt64(call.state, ulnow);
    if (!CallBridge(&call, 4)) return 1;
    return StopRule(&call);
}

int ProgressBridge(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow) {
    return XferinfoBridge(clientp, ClampToInt64(dltotal), ClampToInt64(dlnow),
                          ClampToInt64(ultotal), ClampToInt64(ulnow));
}

int SeekBridge(void *userdata, curl_off_t offset, int origin) {
    EasyObject *easy = (EasyObject *)userdata;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbSeek)) return CURL_SEEKFUNC_FAIL;
    PushInt64(call.state, offset);
    PushSeekOrigin(call.state, origin);
    if (!CallBridge(&call, 2)) return CURL_SEEKFUNC_FAIL;
    return (int)ApplyStatusRule(&call, kSeekRule);
}

// Debug output never changes the transfer: results and errors are
// dropped, and the status of the callback that may have failed before
// stays the one perform reports.
int DebugBridge(CURL *handle, curl_infotype type, char *data, size_t size, void *userdata) {
    (void)handle;
    EasyObject *easy = (EasyObject *)userdata;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbDebug)) return 0;
    int32_t earlier_status = LastCallbackStatus;
    PushInt(call.state, (int32_t)type);
    Script().lua_pushlstring(call.state, data, size);
    CallBridge(&call, 2);
    EndBridgeCall(&call);
    LastCallbackStatus = earlier_status;
    return 0;
}

int ResolverStartBridge(void *resolver_state, void *reserved, void *userdata) {
    (void)resolver_state;
    (void)reserved;
    EasyObject *easy = (EasyObject *)userdata;
    return PlainStatusCall(easy, kCbResolverStart, -1);
}

int TrailerBridge(curl_slist **list, void *userdata) {
    const ScriptApi &s = Script();
    EasyObject *easy = (EasyObject *)userdata;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbTrailer)) return CURL_TRAILERFUNC_ABORT;
    if (!CallBridge(&call, 0)) return CURL_TRAILERFUNC_ABORT;
    int32_t status = PlainStatus(&call);
    int lines = BridgeResult(&call, 2);
    if (BridgeResults(&call) >= 2 && s.lua_type(call.state, lines) == SCRIPT_TTABLE &&
        !AppendTrailers(call.state, lines, list)) {
        status = CURL_TRAILERFUNC_ABORT;
    }
    EndBridgeCall(&call);
    return status;
}

int PrereqBridge(void *clientp, char *primary_ip, char *local_ip, int primary_port,
                 int local_port) {
    const ScriptApi &s = Script();
    EasyObject *easy = (EasyObject *)clientp;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbPrereq)) return CURL_PREREQFUNC_ABORT;
    s.lua_pushstring(call.state, primary_ip != NULL ? primary_ip : "");
    s.lua_pushstring(call.state, local_ip != NULL ? local_ip : "");
    PushInt(call.state, primary_port);
    PushInt(call.state, local_port);
    if (!CallBridge(&call, 4)) return CURL_PREREQFUNC_ABORT;
    int32_t status = PlainStatus(&call);
    EndBridgeCall(&call);
    return status;
}

int SshHostkeyBridge(void *clientp, int keytype, const char *key, size_t keylen) {
    EasyObject *easy = (EasyObject *)clientp;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbSshHostkey)) return CURLKHMATCH_MISMATCH;
    PushInt(call.state, keytype);
    Script().lua_pushlstring(call.state, key != NULL ? key : "", key != NULL ? keylen : 0);
    if (!CallBridge(&call, 2)) return CURLKHMATCH_MISMATCH;
    // A host key is accepted only when the script says so: no answer, or
    // nil, refuses it; nil and a message also reaches perform as its error.
    ScriptState *S = call.state;
    int results = BridgeResults(&call);
    bool message = results >= 2 && Script().lua_type(S, BridgeResult(&call, 2)) != SCRIPT_TNIL;
    if (results > 0 && Script().lua_type(S, BridgeResult(&call, 1)) == SCRIPT_TNIL && !message) {
        EndBridgeCall(&call);
        return CURLKHMATCH_MISMATCH;
    }
    return (int)ApplyStatusRule(&call, kSshHostkeyRule);
}

}  // namespace quib
