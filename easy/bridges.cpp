// The data bridges: write, header and read.
#include "easy/bridges.h"

#include "binding/read_rule.h"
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
    BridgeBytes(&call, data, full);
    if (!CallBridge(&call)) return 0;
    return CountRule(&call, full);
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
