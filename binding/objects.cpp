// Typed objects, argument checks and field access.
#include <string.h>

#include "binding/binding.h"

namespace quib {

int AbsIndex(ScriptState *L, int index) {
    if (index > 0 || index <= SCRIPT_REGISTRYINDEX) return index;
    return Script().lua_gettop(L) + index + 1;
}

void GetTypeMetatable(ScriptState *L, const char *type_name) {
    const ScriptApi &s = Script();
    s.lua_pushstring(L, type_name);
    s.lua_rawget(L, SCRIPT_REGISTRYINDEX);
}

namespace {

// Every object check compares metatables.  Finding the type's one by its
// name would hash the name on each call, so each type's metatable is kept
// in "QUIB Registry": under a key of its own below -100 (luaL_ref hands out
// positive numbers only, and -1 and -2 stand for "no reference"), and for
// the checks also under one of the table's first keys (TypeSlotOf), which
// Lua reads from the table's array part without hashing.  Those first keys
// are reserved, holding kFreeTypeSlot, when the table is made.
const char kFreeTypeSlotText[] = "free type slot";
void *const kFreeTypeSlot = (void *)kFreeTypeSlotText;

int CachedTypeKey(int slot) { return -100 - slot; }

// Copies the metatable on top into the type's first key, if that key is
// still reserved for it (a table made elsewhere, without the reserved
// keys, is left as it is).
void FillTypeSlot(ScriptState *L, int slot) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(L, kRefTable, slot);
    bool reserved =
        s.lua_type(L, -1) == SCRIPT_TLIGHTUSERDATA && s.lua_touserdata(L, -1) == kFreeTypeSlot;
    s.lua_settop(L, -2);
    if (!reserved) return;
    s.lua_pushvalue(L, -1);
    s.lua_rawseti(L, kRefTable, slot);
}

// Pushes the type's metatable (nil when the host has none for the name).
void PushTypeMetatable(ScriptState *L, const char *type_name) {
    const ScriptApi &s = Script();
    int slot = TypeSlotOf(type_name);
    if (slot > 0) {
        s.lua_rawgeti(L, kRefTable, CachedTypeKey(slot));
        if (s.lua_type(L, -1) == SCRIPT_TTABLE) return;
        s.lua_settop(L, -2);
    }
    GetTypeMetatable(L, type_name);
    if (slot > 0 && s.lua_type(L, -1) == SCRIPT_TTABLE) {
        s.lua_pushvalue(L, -1);
        s.lua_rawseti(L, kRefTable, CachedTypeKey(slot));
        FillTypeSlot(L, slot);
    }
}

// With the object's metatable on top: the full comparison, for a type
// without a first key or one not filled yet (and for a wrong object).
__attribute__((noinline)) bool SameTypeByName(ScriptState *L, const char *type_name) {
    const ScriptApi &s = Script();
    PushTypeMetatable(L, type_name);
    int same = s.lua_rawequal(L, -1, -2);
    s.lua_settop(L, -3);
    return same != 0;
}

}  // namespace

void ReserveTypeSlots(ScriptState *L, int registry) {
    const ScriptApi &s = Script();
    registry = AbsIndex(L, registry);
    for (int slot = 1; slot <= kTypeSlotCount; slot++) {
        s.lua_pushlightuserdata(L, kFreeTypeSlot);
        s.lua_rawseti(L, registry, slot);
    }
}

void SetTypeMetatable(ScriptState *L, const char *type_name) {
    PushTypeMetatable(L, type_name);
    Script().lua_setmetatable(L, -2);
}

void *NewObject(ScriptState *L, size_t size, const char *type_name) {
    void *block = Script().lua_newuserdata(L, size);
    memset(block, 0, size);
    SetTypeMetatable(L, type_name);
    return block;
}

void ArgCheck(ScriptState *L, int condition, int n, int32_t code) {
    if (condition) return;
    System().SetErrorArgument(n);
    Script().RaiseError(L, code);
}

void *CheckObjectInSlot(ScriptState *L, int n, const char *type_name, int slot) {
    const ScriptApi &s = Script();
    void *block = s.lua_touserdata(L, n);
    if (block != NULL && s.lua_type(L, n) == SCRIPT_TUSERDATA && s.lua_getmetatable(L, n)) {
        // The type's first key first; anything else there (the key not
        // filled yet) compares unequal and the full lookup decides.
        if (slot > 0) {
            s.lua_rawgeti(L, kRefTable, slot);
            int same = s.lua_rawequal(L, -1, -2);
            if (same) {
                s.lua_settop(L, -3);
                return block;
            }
            s.lua_settop(L, -2);
        }
        if (SameTypeByName(L, type_name)) return block;
    }
    ArgCheck(L, 0, n, HOST_ERR_WRONG_OBJECT);
    return NULL;
}

void CheckValue(ScriptState *L, int n) {
    ArgCheck(L, Script().lua_type(L, n) != SCRIPT_TNONE, n, g_errors.value_expected);
}

void GetField(ScriptState *L, int index, const char *name) {
    const ScriptApi &s = Script();
    if (index < 0 && index > SCRIPT_REGISTRYINDEX) index--;
    s.lua_pushstring(L, name);
    s.lua_gettable(L, index);
}

void SetField(ScriptState *L, int index, const char *name) {
    const ScriptApi &s = Script();
    if (index < 0 && index > SCRIPT_REGISTRYINDEX) index--;
    s.lua_pushstring(L, name);
    s.lua_insert(L, -2);
    s.lua_settable(L, index);
}

int32_t RequireCheck() { return g_required ? 0 : g_errors.not_required; }

}  // namespace quib
