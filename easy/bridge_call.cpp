#include "easy/bridge_call.h"

namespace quib {

bool BeginBridgeCall(BridgeCall *call, ScriptState *state, const CallbackSlot *slot) {
    call->state = state;
    if (state == NULL) return false;
    call->base = Script().lua_gettop(state);
    call->pushed = PushCallback(state, slot);
    return true;
}

bool BeginEasyCall(BridgeCall *call, EasyObject *easy, int kind) {
    if (easy == NULL) return false;
    return BeginBridgeCall(call, easy->state, SlotOf(easy, kind));
}

namespace {

// True when an earlier callback's failure waits, tagged, below T.
bool FailurePending(ScriptState *S, int base) {
    const ScriptApi &s = Script();
    for (int i = 1; i <= base; i++) {
        if (s.lua_type(S, i) == SCRIPT_TLIGHTUSERDATA && s.lua_touserdata(S, i) == LCURL_ERROR_TAG) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool CallBridge(BridgeCall *call, int nargs) {
    const ScriptApi &s = Script();
    ScriptState *S = call->state;
    if (call->pushed == 2) {
        int context = s.lua_gettop(S) - nargs;
        s.lua_pushvalue(S, context);
        s.lua_remove(S, context);
    }
    int32_t earlier_status = LastCallbackStatus;
    int32_t status = ProtectedCall(S, nargs + call->pushed - 1, SCRIPT_MULTRET, 0);
    // libcurl may call back again after a callback failed (progress at the
    // end of a transfer, debug output while closing): the first failure is
    // the one perform reports, so its status stays.
    if (FailurePending(S, call->base)) LastCallbackStatus = earlier_status;
    if (status == 0) return true;
    TagBridgeError(call);
    return false;
}

void TagBridgeError(BridgeCall *call) {
    const ScriptApi &s = Script();
    s.lua_pushlightuserdata(call->state, LCURL_ERROR_TAG);
    s.lua_insert(call->state, call->base + 1);
}

int BridgeResults(const BridgeCall *call) {
    return Script().lua_gettop(call->state) - call->base;
}

int BridgeResult(const BridgeCall *call, int i) { return call->base + i; }

void EndBridgeCall(BridgeCall *call) { Script().lua_settop(call->state, call->base); }

int32_t BridgeResultInt(const BridgeCall *call, int i) {
    if (BridgeResults(call) < i) return 0;
    return ToInt(call->state, BridgeResult(call, i));
}

long ApplyStatusRule(BridgeCall *call, const StatusRule &rule) {
    const ScriptApi &s = Script();
    ScriptState *S = call->state;
    int results = BridgeResults(call);
    if (results == 0) return rule.no_result;
    int first = BridgeResult(call, 1);
    if (results >= 2 && s.lua_type(S, first) == SCRIPT_TNIL &&
        s.lua_type(S, first + 1) > SCRIPT_TNIL) {
        // nil and a message: the message waits behind the tag for perform.
        s.lua_settop(S, first + 1);
        s.lua_remove(S, first);
        TagBridgeError(call);
        return rule.on_error;
    }
    int32_t value = ToInt(S, first);
    EndBridgeCall(call);
    return rule.map != NULL ? rule.map(value) : (long)value;
}

int32_t PlainStatus(const BridgeCall *call) { return BridgeResultInt(call, 1); }

}  // namespace quib
