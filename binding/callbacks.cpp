// Binding script functions and objects into callback slots.
#include "binding/callbacks.h"

#include "binding/bridge_call.h"

namespace quib {

namespace {

const char *const kMethodNames[kCallbackKindTotal] = {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) method,
#define QUIB_MULTI_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    method,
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

namespace {

// Stores the value on top (popping it) under *ref: in place when *ref
// holds a value, which allocates nothing and so cannot raise; otherwise
// under a new reference, which may.  nil is never stored in place (a nil
// under a held key would let luaL_ref hand that key out again): it gets
// luaL_ref's reference for nil, which takes no place either.
void StoreRef(ScriptState *L, int32_t *ref) {
    const ScriptApi &s = Script();
    int is_nil = s.lua_type(L, -1) == SCRIPT_TNIL;
    if (*ref > 0 && !is_nil) {
        s.lua_rawseti(L, kRefTable, *ref);
        return;
    }
    if (is_nil) ReleaseRef(L, ref);
    *ref = s.luaL_ref(L, kRefTable);
}

// Fills the slot from the function and the context on top of the stack
// (the context on top; with has_context 0 only the function).  A new
// reference is taken before anything held is replaced, so a raise while
// taking it leaves the slot as it was, and the context goes in first, so
// a new function is never called with the old context.
void FillSlot(ScriptState *L, CallbackSlot *slot, int has_context) {
    if (has_context) StoreRef(L, &slot->context_ref);
    StoreRef(L, &slot->function_ref);
    if (!has_context) ReleaseRef(L, &slot->context_ref);
}

}  // namespace

int BindCallback(ScriptState *L, CallbackSlot *slot, int index, const char *method_name) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    // Bridges run only for bound slots, so their trampoline is found when
    // the first callback is bound (once per script engine), not with every
    // new object.
    PrepareBridgeCallsFromType(L, kTypeEasy);
    ArgCheck(L, s.lua_type(L, index) > SCRIPT_TNIL, index, HOST_ERR_MISSING_ARG);
    ArgCheck(L, s.lua_type(L, index + 2) == SCRIPT_TNONE, index + 2, HOST_ERR_TOO_MANY_ARGS);
    // The new callback is checked whole before the slot changes: libcurl
    // keeps calling the bridge, which must still find the old callback
    // when the new one is refused.
    if (s.lua_gettop(L) == index + 1) {
        FillSlot(L, slot, 1);
        return 1;
    }
    int type = s.lua_type(L, index);
    if (type == SCRIPT_TFUNCTION) {
        s.lua_settop(L, index);
        FillSlot(L, slot, 0);
        return 1;
    }
    if (type == SCRIPT_TUSERDATA || type == SCRIPT_TTABLE) {
        s.lua_settop(L, index);
        GetField(L, index, method_name);
        ArgCheck(L, s.lua_type(L, -1) == SCRIPT_TFUNCTION, 2, g_errors.method_missing);
        s.lua_insert(L, -2);  // the method below, the object on top as context
        FillSlot(L, slot, 1);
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
