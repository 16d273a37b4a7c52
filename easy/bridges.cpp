// The data bridges: write, header and read.
#include "easy/bridges.h"

#include "binding/read_rule.h"
#include "form/form.h"

namespace quib {

namespace {

// The engine's true reads as the number 1 everywhere; only an identity
// test with a real 1 tells the two apart.  Runs inside the protected call
// (it pushes).
void NoteTrue(ScriptState *L, int results, void *data) {
    const ScriptApi &s = Script();
    bool *is_true = (bool *)data;
    if (results < 1 || s.lua_type(L, 1) != SCRIPT_TNUMBER || s.lua_tonumber(L, 1) != 1) return;
    s.lua_pushnumber(L, 1);
    *is_true = !s.lua_rawequal(L, 1, -1);
    s.lua_settop(L, -2);
}

// Count rule (write, header).
size_t CountRule(BridgeCall *call, size_t full, bool first_is_true) {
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
    // A number or a numeric text is the count (false reads as 0).  Any
    // other value says "taken": true, a text that is no number, a table, a
    // userdata (io's f:write returns its file), a function.
    size_t answer = full;
    if (s.lua_isnumber(S, first) && !first_is_true) answer = ToUint32(s.lua_tonumber(S, first));
    EndBridgeCall(call);
    return answer;
}

size_t DataBridge(char *data, size_t size, size_t nmemb, EasyObject *easy, int kind) {
    size_t full = size * nmemb;
    BridgeCall call;
    if (!BeginEasyCall(&call, easy, kind)) return 0;
    BridgeBytes(&call, data, full);
    bool first_is_true = false;
    BridgeOnResults(&call, NoteTrue, &first_is_true);
    if (!CallBridge(&call)) return 0;
    return CountRule(&call, full, first_is_true);
}

}  // namespace

size_t WriteBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    return DataBridge(data, size, nmemb, (EasyObject *)userdata, kCbWrite);
}

size_t HeaderBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    return DataBridge(data, size, nmemb, (EasyObject *)userdata, kCbHeader);
}

// The record behind libcurl's data pointer is told apart by its first
// byte: form stream records (the read function a form's easy object gets
// serves them) belong to their form.
size_t ReadBridge(char *buffer, size_t size, size_t nitems, void *userdata) {
    if (userdata == NULL) return CURL_READFUNC_ABORT;
    if (*(const uint8_t *)userdata == kFormStreamMarker) {
        return FormStreamRead(buffer, size, nitems, userdata);
    }
    EasyObject *easy = (EasyObject *)userdata;
    // An object collected while attached is gone for the script.
    if (easy->silenced) return CURL_READFUNC_ABORT;
    return ServeRead(&easy->read, &easy->read_buffer, buffer, size * nitems);
}

bool BeginEasyCall(BridgeCall *call, EasyObject *easy, int kind) {
    if (easy == NULL || easy->silenced) return false;
    return BeginBridgeCall(call, SlotOf(easy, kind));
}

}  // namespace quib
