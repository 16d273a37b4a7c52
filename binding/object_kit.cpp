// User values, object texts, the in-use record and object-handle rows.
#include "binding/object_kit.h"

#include <stdio.h>

#include "binding/bridge_call.h"

namespace quib {

namespace {

// Set once any user value has been stored, in any script state.  Until
// then no object can have an entry, and closing or collecting one skips
// the lookup (most scripts never call setdata; churned handles then pay
// nothing for it).
bool g_uservalue_stored = false;

}  // namespace

int32_t ObjectSetdata(ScriptState *L) {
    const ScriptApi &s = Script();
    s.lua_settop(L, 2);
    // nil and NaN cannot be table keys: nothing can be stored for them, and
    // getdata answers nil for them anyway.
    int type = s.lua_type(L, 1);
    if (type == SCRIPT_TNIL ||
        (type == SCRIPT_TNUMBER && s.lua_tonumber(L, 1) != s.lua_tonumber(L, 1))) {
        s.lua_settop(L, 1);
        return 1;
    }
    g_uservalue_stored = true;
    s.lua_pushvalue(L, 1);
    s.lua_pushvalue(L, 2);
    s.lua_rawset(L, kUservalues);
    s.lua_settop(L, 1);
    return 1;
}

int32_t ObjectGetdata(ScriptState *L) {
    if (IsTrampolineCall(L)) return RunBridgeTrampoline(L);
    const ScriptApi &s = Script();
    s.lua_settop(L, 1);
    s.lua_rawget(L, kUservalues);
    return 1;
}

void ForgetUservalue(ScriptState *L, int index) {
    if (!g_uservalue_stored) return;
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    // Only an existing entry is cleared: storing nil under a new key could
    // grow the table, and close routines must not allocate.
    s.lua_pushvalue(L, index);
    s.lua_rawget(L, kUservalues);
    bool present = s.lua_type(L, -1) != SCRIPT_TNIL;
    s.lua_settop(L, -2);
    if (!present) return;
    s.lua_pushvalue(L, index);
    s.lua_pushnil(L);
    s.lua_rawset(L, kUservalues);
}

int32_t PushObjectText(ScriptState *L, const char *label, const void *block, const char *suffix) {
    char text[256];
    snprintf(text, sizeof text, "quib %s (%p)%s", label, block, suffix);
    Script().lua_pushstring(L, text);
    return 1;
}

void InUseAdd(InUseRecord *record) { record->users++; }

bool InUseRemove(InUseRecord *record) {
    if (record->users > 0) record->users--;
    return record->users == 0 && record->freed;
}

bool InUseFree(InUseRecord *record) {
    record->freed = 1;
    return record->users == 0;
}

void *CheckObjectHandle(ScriptState *L, int n, const ObjectHandleRow &row, void **handle) {
    void *block = CheckObject(L, n, row.type_name);
    *handle = row.handle_of != NULL ? row.handle_of(block) : NULL;
    return block;
}

}  // namespace quib
