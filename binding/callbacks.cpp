// Binding script functions and objects into callback slots.
#include "binding/callbacks.h"

#include "binding/bridge_call.h"

namespace quib {

namespace {

// Expands the same list as the CallbackKind enum, in the same order, so a kind's value is also its
// index here.
const char *const kMethodNames[kCallbackKindTotal] = {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) method,
#define QUIB_MULTI_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) method,
#include "binding/callback_kinds.def"
#undef QUIB_EASY_CALLBACK
#undef QUIB_MULTI_CALLBACK
};

}  // namespace

const char *CallbackMethodName(int kind) {
    return kind >= 0 && kind < kCallbackKindTotal ? kMethodNames[kind] : "";
}

// Zero-filling is no substitute: SlotBound compares with kNoRef, so a zeroed slot would pass for
// bound.
void InitSlot(CallbackSlot *slot) {
    slot->function_ref = kNoRef;
    slot->context_ref = kNoRef;
}

int BindCallback(ScriptState *L, CallbackSlot *slot, int index, const char *method_name) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    // Bridges run only for bound slots, so their trampoline is found when
    // the first callback is bound (once per script engine), not with every
    // new object.
    PrepareBridgeCallsFromType(L, kTypeEasy);
    ArgCheck(L, s.lua_type(L, index) > SCRIPT_TNIL, index, HOST_ERR_MISSING_ARG);
    ArgCheck(L, s.lua_type(L, index + 2) == SCRIPT_TNONE, index + 2, HOST_ERR_TOO_MANY_ARGS);
    // Follows both argument checks, so a missing or surplus argument leaves the old callback
    // bound, while the failures below leave the slot empty.
    ReleaseSlot(L, slot);
    if (s.lua_gettop(L) == index + 1) {
        // luaL_ref pops the top value, so the context goes first: with index 2 it sits at 3, the
        // function at 2. An explicit nil context gets a reference other than kNoRef and is still
        // passed.
        slot->context_ref = s.luaL_ref(L, kRefTable);
        slot->function_ref = s.luaL_ref(L, kRefTable);
        return 1;
    }
    int type = s.lua_type(L, index);
    if (type == SCRIPT_TFUNCTION) {
        s.lua_settop(L, index);
        slot->function_ref = s.luaL_ref(L, kRefTable);
        return 1;
    }
    if (type == SCRIPT_TUSERDATA || type == SCRIPT_TTABLE) {
        s.lua_settop(L, index);
        GetField(L, index, method_name);
        ArgCheck(L, s.lua_type(L, -1) == SCRIPT_TFUNCTION, 2, g_errors.method_missing);
        // The method lies above its object, so the function is taken first here and the object
        // left on top becomes the context.
        slot->function_ref = s.luaL_ref(L, kRefTable);
        slot->context_ref = s.luaL_ref(L, kRefTable);
        return 1;
    }
    s.RaiseError(L, g_errors.invalid_object_type);
    return 0;
}

int PushCallback(ScriptState *L, const CallbackSlot *slot) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(L, kRefTable, slot->function_ref);
    if (slot->context_ref == kNoRef) return 1;
    s.lua_rawgeti(L, kRefTable, slot->context_ref);
    // On 2, RunBridgeTrampoline moves the context behind the arguments.
    return 2;
}

void ReleaseSlot(ScriptState *L, CallbackSlot *slot) {
    ReleaseRef(L, &slot->context_ref);
    ReleaseRef(L, &slot->function_ref);
}

}  // namespace quib
