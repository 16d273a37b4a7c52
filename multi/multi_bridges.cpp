// The multi object's timer and socket bridges.  A failing callback is
// never libcurl's -1: this libcurl marks the whole multi handle dead on
// it and later calls on the handle crash inside libcurl (a transfer
// without a connection is finished through a null pointer, and messages
// are queued twice).  The bridge answers 0 and marks the multi object
// instead; the call that ran the callback then fails with code 11.  The
// callback's error goes with the stack.
#include "binding/bridge_call.h"
#include "multi/multi.h"
#include "multi/multi_options.h"

namespace quib {

namespace {

struct SocketOwner {
    const MultiObject *multi;
    CURL *easy;
};

// The easy object of the handle, or nil when the index has none (an easy
// object being collected has left it already).
void PushSocketOwner(ScriptState *L, const void *data) {
    const ScriptApi &s = Script();
    const SocketOwner *owner = (const SocketOwner *)data;
    if (owner->multi->easy_table == kNoRef) {
        s.lua_pushnil(L);
        return;
    }
    s.lua_rawgeti(L, kRefTable, owner->multi->easy_table);
    s.lua_pushlightuserdata(L, owner->easy);
    s.lua_rawget(L, -2);
    s.lua_remove(L, -2);
}

}  // namespace

int TimerBridge(CURLM *, long timeout_ms, void *userp) {
    MultiObject *multi = (MultiObject *)userp;
    BridgeCall call;
    if (!BeginBridgeCall(&call, &multi->timer)) return 0;
    BridgeNumber(&call, (double)timeout_ms);
    if (!CallBridge(&call)) {
        EndBridgeCall(&call);
        multi->callback_failed = 1;
        return 0;
    }
    int value = 0;
    if (BridgeResults(&call) > 0) {
        int first = BridgeResult(&call, 1);
        value = Script().lua_type(call.state, first) == SCRIPT_TNIL ? -1 : ToInt(call.state, first);
    }
    EndBridgeCall(&call);
    if (value != -1) return value;
    multi->callback_failed = 1;
    return 0;
}

int SocketBridge(CURL *easy, curl_socket_t socket, int what, void *userp, void *) {
    MultiObject *multi = (MultiObject *)userp;
    BridgeCall call;
    if (!BeginBridgeCall(&call, &multi->socket)) return 0;
    SocketOwner owner = {multi, easy};
    BridgePush(&call, PushSocketOwner, &owner);
    BridgeNumber(&call, (double)(int64_t)socket);
    BridgeNumber(&call, (double)what);
    if (!CallBridge(&call)) multi->callback_failed = 1;
    EndBridgeCall(&call);
    return 0;
}

}  // namespace quib
