// The data bridges: write, header and read.
#include "easy/bridges.h"

#include <string.h>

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

// What the read bridge reads through: the record behind libcurl's data
// pointer, told apart by its first byte.
struct ReadSource {
    ScriptState *state;
    CallbackSlot *slot;
    ReadBuffer *kept;
};

bool ReadSourceOf(void *record, ReadSource *source) {
    if (record == NULL) return false;
    // Form stream records (marker 170) carry their own slot and buffer and
    // are served by the form object type; no such record reaches this
    // bridge through an easy object's read option.
    if (*(const uint8_t *)record == kFormStreamMarker) return false;
    EasyObject *easy = (EasyObject *)record;
    source->state = easy->state;
    source->slot = &easy->read;
    source->kept = &easy->read_buffer;
    return true;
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

size_t WriteBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    return DataBridge(data, size, nmemb, (EasyObject *)userdata, kCbWrite);
}

size_t HeaderBridge(char *data, size_t size, size_t nmemb, void *userdata) {
    return DataBridge(data, size, nmemb, (EasyObject *)userdata, kCbHeader);
}

size_t ReadBridge(char *buffer, size_t size, size_t nitems, void *userdata) {
    ReadSource source;
    if (!ReadSourceOf(userdata, &source) || source.state == NULL) return CURL_READFUNC_ABORT;
    size_t wanted = size * nitems;
    if (source.kept->ref != kNoRef) return ServeKept(source.state, source.kept, buffer, wanted);
    BridgeCall call;
    BeginBridgeCall(&call, source.state, source.slot);
    BridgeNumber(&call, (double)wanted);
    ReadKeep keep = {source.kept, wanted};
    BridgeOnResults(&call, KeepLongRead, &keep);
    if (!CallBridge(&call)) return CURL_READFUNC_ABORT;
    return ReadRule(&call, source.kept, buffer, wanted);
}

bool BeginEasyCall(BridgeCall *call, EasyObject *easy, int kind) {
    if (easy == NULL) return false;
    return BeginBridgeCall(call, easy->state, SlotOf(easy, kind));
}

}  // namespace quib
