#include "easy/bridge_call.h"

namespace quib {

bool BeginBridgeCall(BridgeCall *call, EasyObject *easy, const CallbackSlot *slot) {
    call->state = easy->state;
    if (call->state == NULL) return false;
    call->base = Script().lua_gettop(call->state);
    call->pushed = PushCallback(call->state, slot);
    return true;
}

int32_t RunBridgeCall(BridgeCall *call, int nargs) {
    const ScriptApi &s = Script();
    ScriptState *S = call->state;
    if (call->pushed == 2) {
        int context = s.lua_gettop(S) - nargs;
        s.lua_pushvalue(S, context);
        s.lua_remove(S, context);
    }
    return ProtectedCall(S, nargs + call->pushed - 1, SCRIPT_MULTRET, 0);
}

void TagBridgeError(BridgeCall *call) {
    const ScriptApi &s = Script();
    s.lua_pushlightuserdata(call->state, LCURL_ERROR_TAG);
    s.lua_insert(call->state, call->base + 1);
}

int BridgeResults(const BridgeCall *call) {
    return Script().lua_gettop(call->state) - call->base;
}

void EndBridgeCall(BridgeCall *call) { Script().lua_settop(call->state, call->base); }

}  // namespace quib
