// The bridge-call protocol and its trampoline.
#include <string.h>

#include "binding/bridge_call.h"

#include "binding/call_guard.h"

namespace quib {

namespace {

// Fixed keys of "QUIB Registry" for the trampoline and the engine's error
// function.  luaL_ref hands out positive keys only, so these never clash.
constexpr int kTrampolineSlot = -20;
constexpr int kRaiseSlot = -21;

const char kTrampolineKey[] = "quib bridge trampoline";

// True when an earlier callback's failure waits, tagged, at or below base.
bool FailurePending(ScriptState *S, int base) {
    for (int i = 1; i <= base; i++) {
        if (IsErrorTag(S, i)) return true;
    }
    return false;
}

BridgeArg *NextArg(BridgeCall *call) {
    // The bridges pass at most kMaxBridgeArgs; a further one is dropped.
    if (call->nargs >= kMaxBridgeArgs) return NULL;
    BridgeArg *arg = &call->args[call->nargs++];
    arg->number = 0;
    arg->bytes = NULL;
    arg->length = 0;
    arg->push = NULL;
    arg->data = NULL;
    return arg;
}

void PushArg(ScriptState *L, const BridgeArg &arg) {
    const ScriptApi &s = Script();
    switch (arg.type) {
        case BridgeArg::kNumber: s.lua_pushnumber(L, arg.number); break;
        case BridgeArg::kBytes:
            s.lua_pushlstring(L, arg.bytes != NULL ? arg.bytes : "",
                              arg.bytes != NULL ? arg.length : 0);
            break;
        case BridgeArg::kPusher: arg.push(L, arg.data); break;
    }
}

}  // namespace

bool BeginBridgeCall(BridgeCall *call, const CallbackSlot *slot) {
    ScriptState *state = CallbackState();
    call->state = state;
    call->slot = slot;
    call->nargs = 0;
    call->after = NULL;
    call->after_data = NULL;
    if (state == NULL) return false;
    call->base = Script().lua_gettop(state);
    return true;
}

void BridgeNumber(BridgeCall *call, double value) {
    BridgeArg *arg = NextArg(call);
    if (arg == NULL) return;
    arg->type = BridgeArg::kNumber;
    arg->number = value;
}

void BridgeBytes(BridgeCall *call, const char *bytes, size_t length) {
    BridgeArg *arg = NextArg(call);
    if (arg == NULL) return;
    arg->type = BridgeArg::kBytes;
    arg->bytes = bytes;
    arg->length = length;
}

void BridgeText(BridgeCall *call, const char *text) {
    BridgeBytes(call, text, text != NULL ? strlen(text) : 0);
}

void BridgePush(BridgeCall *call, BridgePusher push, const void *data) {
    BridgeArg *arg = NextArg(call);
    if (arg == NULL) return;
    arg->type = BridgeArg::kPusher;
    arg->push = push;
    arg->data = data;
}

void BridgeOnResults(BridgeCall *call, BridgeAfter after, void *data) {
    call->after = after;
    call->after_data = data;
}

bool CallBridge(BridgeCall *call) {
    const ScriptApi &s = Script();
    ScriptState *S = call->state;
    // Only raw reads and light userdata here: nothing that allocates.
    s.lua_rawgeti(S, kRefTable, kTrampolineSlot);
    s.lua_pushlightuserdata(S, (void *)kTrampolineKey);
    s.lua_pushlightuserdata(S, (void *)call);
    int32_t earlier_status = LastCallbackStatus;
    int32_t status = ProtectedCall(S, 2, SCRIPT_MULTRET, 0);
    // libcurl may call back again after a callback failed (progress at the
    // end of a transfer, debug output while closing): the first failure is
    // the one perform reports, so its status stays.  (Two successes in a
    // row, the common case, leave 0 either way.)
    if (status == 0 && earlier_status == 0) return true;
    bool pending = FailurePending(S, call->base);
    if (pending) LastCallbackStatus = earlier_status;
    if (status == 0) return true;
    TagBridgeError(call);
    return false;
}

void TagBridgeError(BridgeCall *call) {
    const ScriptApi &s = Script();
    if (FailurePending(call->state, call->base)) {
        s.lua_settop(call->state, call->base);
        return;
    }
    s.lua_pushlightuserdata(call->state, QUIB_ERROR_TAG);
    s.lua_insert(call->state, call->base + 1);
}

int BridgeResults(const BridgeCall *call) { return Script().lua_gettop(call->state) - call->base; }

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

bool IsErrorTag(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    return s.lua_type(L, index) == SCRIPT_TLIGHTUSERDATA &&
           s.lua_touserdata(L, index) == QUIB_ERROR_TAG;
}

int32_t CallbackFailureResult(ScriptState *L, int tag_index) {
    const ScriptApi &s = Script();
    tag_index = AbsIndex(L, tag_index);
    bool has_value = s.lua_gettop(L) > tag_index;
    if (LastCallbackStatus != 0) {
        s.lua_rawgeti(L, kRefTable, kRaiseSlot);
        if (!has_value || s.lua_type(L, -1) != SCRIPT_TFUNCTION) {
            s.lua_settop(L, -2);
            return LastCallbackStatus;
        }
        s.lua_pushvalue(L, tag_index + 1);
        s.lua_pushnumber(L, 0);  // level 0: the value as it is, no position
        int32_t status = s.lua_pcall(L, 2, 0, 0);
        return status != 0 ? status : LastCallbackStatus;
    }
    const char *text = has_value ? s.lua_tostring(L, tag_index + 1) : NULL;
    System().SetErrorText(text != NULL ? text : "Callback failed!");
    return g_errors.generic;
}

bool IsTrampolineCall(ScriptState *L) {
    const ScriptApi &s = Script();
    // No type test needed: no full userdata's block is the key's address,
    // and any other value has no address at all (null).
    return s.lua_gettop(L) == 2 && s.lua_touserdata(L, 1) == (void *)kTrampolineKey;
}

int32_t RunBridgeTrampoline(ScriptState *L) {
    const ScriptApi &s = Script();
    const BridgeCall *call = (const BridgeCall *)s.lua_touserdata(L, 2);
    s.lua_settop(L, 0);
    int pushed = PushCallback(L, call->slot);
    for (int i = 0; i < call->nargs; i++) PushArg(L, call->args[i]);
    if (pushed == 2) {
        // The context goes last, behind the kind's arguments.
        int context = s.lua_gettop(L) - call->nargs;
        s.lua_pushvalue(L, context);
        s.lua_remove(L, context);
    }
    s.lua_call(L, call->nargs + pushed - 1, SCRIPT_MULTRET);
    if (call->after != NULL) call->after(L, s.lua_gettop(L), call->after_data);
    // A result count above the host's range would read as an error code.
    int results = s.lua_gettop(L);
    if (results > HOST_RESULT_COUNT_MAX) {
        s.lua_settop(L, HOST_RESULT_COUNT_MAX);
        results = HOST_RESULT_COUNT_MAX;
    }
    return results;
}

void PrepareBridgeCallsFromType(ScriptState *L, const char *type_name) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(L, kRefTable, kTrampolineSlot);
    bool known = s.lua_type(L, -1) == SCRIPT_TFUNCTION;
    s.lua_settop(L, -2);
    if (known) return;
    int top = s.lua_gettop(L);
    // The type's methods sit in its metatable or in the table that is the
    // metatable's __index.
    GetTypeMetatable(L, type_name);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE) {
        GetField(L, -1, "getdata");
        if (s.lua_type(L, -1) != SCRIPT_TFUNCTION) {
            s.lua_settop(L, -2);
            GetField(L, -1, "__index");
            if (s.lua_type(L, -1) == SCRIPT_TTABLE) GetField(L, -1, "getdata");
        }
        if (s.lua_type(L, -1) == SCRIPT_TFUNCTION) s.lua_rawseti(L, kRefTable, kTrampolineSlot);
    }
    s.lua_settop(L, top);
}

void PrepareBridgeCalls(ScriptState *L, int object) {
    const ScriptApi &s = Script();
    object = AbsIndex(L, object);
    s.lua_rawgeti(L, kRefTable, kTrampolineSlot);
    bool known = s.lua_type(L, -1) == SCRIPT_TFUNCTION;
    s.lua_settop(L, -2);
    if (known) return;
    GetField(L, object, "getdata");
    if (s.lua_type(L, -1) == SCRIPT_TFUNCTION) {
        s.lua_rawseti(L, kRefTable, kTrampolineSlot);
    } else {
        s.lua_settop(L, -2);
    }
}

void KeepEngineFunctions(ScriptState *L, int registry) {
    const ScriptApi &s = Script();
    registry = AbsIndex(L, registry);
    s.lua_pushnumber(L, 0);  // an empty free list, as luaL_ref reads it
    s.lua_rawseti(L, registry, 0);
    s.lua_pushstring(L, "error");
    s.lua_rawget(L, SCRIPT_GLOBALSINDEX);
    if (s.lua_type(L, -1) == SCRIPT_TFUNCTION) {
        s.lua_rawseti(L, registry, kRaiseSlot);
    } else {
        s.lua_settop(L, -2);
    }
}

}  // namespace quib
