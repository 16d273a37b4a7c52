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
    if (!CallBridge(&call)) return on_error;
    int32_t status = PlainStatus(&call);
    EndBridgeCall(&call);
    return status;
}

long SeekAnswer(int32_t value) { return value != 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK; }

constexpr StatusRule kSeekRule = {CURL_SEEKFUNC_OK, CURL_SEEKFUNC_FAIL, SeekAnswer};
constexpr StatusRule kSshHostkeyRule = {CURLKHMATCH_MISMATCH, CURLKHMATCH_MISMATCH, NULL};

void SeekOrigin(BridgeCall *call, int origin) {
    static const char *const kOrigins[] = {"set", "cur", "end"};
    if (origin >= 0 && origin <= 2) {
        BridgeText(call, kOrigins[origin]);
    } else {
        BridgeNumber(call, origin);
    }
}

// The trailer list libcurl passed, and whether it could take every line.
struct TrailerLines {
    curl_slist **list;
    bool complete;
};

// Appends the texts of the table in the second result to libcurl's list
// (inside the protected call: reading them may convert numbers to text).
// Elements without a text form are skipped.
void AppendTrailers(ScriptState *S, int results, void *data) {
    const ScriptApi &s = Script();
    TrailerLines *lines = (TrailerLines *)data;
    if (results < 2 || s.lua_type(S, 2) != SCRIPT_TTABLE) return;
    int count = ArrayLength(S, 2);
    for (int i = 0; i < count; i++) {
        s.lua_rawgeti(S, 2, i);
        const char *text = ToStringOrNull(S, -1);
        if (text != NULL) {
            curl_slist *grown = curl_slist_append(*lines->list, text);
            if (grown == NULL) {
                s.lua_settop(S, -2);
                lines->complete = false;
                return;
            }
            *lines->list = grown;
        }
        s.lua_settop(S, -2);
    }
}

}  // namespace

int XferinfoBridge(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow) {
    EasyObject *easy = (EasyObject *)clientp;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbProgress)) return 1;
    BridgeNumber(&call, (double)dltotal);
    BridgeNumber(&call, (double)dlnow);
    BridgeNumber(&call, (double)ultotal);
    BridgeNumber(&call, (double)ulnow);
    if (!CallBridge(&call)) return 1;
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
    BridgeNumber(&call, (double)offset);
    SeekOrigin(&call, origin);
    if (!CallBridge(&call)) return CURL_SEEKFUNC_FAIL;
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
    BridgeNumber(&call, (int32_t)type);
    BridgeBytes(&call, data, size);
    CallBridge(&call);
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
    EasyObject *easy = (EasyObject *)userdata;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbTrailer)) return CURL_TRAILERFUNC_ABORT;
    TrailerLines lines = {list, true};
    BridgeOnResults(&call, AppendTrailers, &lines);
    if (!CallBridge(&call)) return CURL_TRAILERFUNC_ABORT;
    int32_t status = PlainStatus(&call);
    if (!lines.complete) status = CURL_TRAILERFUNC_ABORT;
    EndBridgeCall(&call);
    return status;
}

int PrereqBridge(void *clientp, char *primary_ip, char *local_ip, int primary_port,
                 int local_port) {
    EasyObject *easy = (EasyObject *)clientp;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbPrereq)) return CURL_PREREQFUNC_ABORT;
    BridgeText(&call, primary_ip);
    BridgeText(&call, local_ip);
    BridgeNumber(&call, primary_port);
    BridgeNumber(&call, local_port);
    if (!CallBridge(&call)) return CURL_PREREQFUNC_ABORT;
    int32_t status = PlainStatus(&call);
    EndBridgeCall(&call);
    return status;
}

int SshHostkeyBridge(void *clientp, int keytype, const char *key, size_t keylen) {
    EasyObject *easy = (EasyObject *)clientp;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kCbSshHostkey)) return CURLKHMATCH_MISMATCH;
    BridgeNumber(&call, keytype);
    BridgeBytes(&call, key, keylen);
    if (!CallBridge(&call)) return CURLKHMATCH_MISMATCH;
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
