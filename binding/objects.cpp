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
// the checks also under one of the table's first keys, which Lua reads
// from the table's array part without hashing.  Those first keys are
// reserved, holding kFreeTypeSlot, when the table is made.
const char kFreeTypeSlotText[] = "free type slot";
void *const kFreeTypeSlot = (void *)kFreeTypeSlotText;

const char *const kCachedTypes[] = {kTypeForm, kTypeEasy,     kTypeMulti, kTypeShare,
                                    kTypeMime, kTypeMimePart, kTypeUrl};
constexpr int kCachedTypeCount = (int)(sizeof kCachedTypes / sizeof kCachedTypes[0]);

// The type's place in kCachedTypes; -1 for a name other than the plugin's
// own, which is looked up each time.
int CachedTypeIndex(const char *type_name) {
    for (int i = 0; i < kCachedTypeCount; i++) {
        if (kCachedTypes[i] == type_name) return i;
    }
    return -1;
}

int CachedTypeKey(int index) { return -101 - index; }
int TypeSlot(int index) { return 1 + index; }

// Copies the metatable on top into the type's first key, if that key is
// still reserved for it (a table made elsewhere, without the reserved
// keys, is left as it is).
void FillTypeSlot(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(L, kRefTable, TypeSlot(index));
    bool reserved = s.lua_type(L, -1) == SCRIPT_TLIGHTUSERDATA && s.lua_touserdata(L, -1) == kFreeTypeSlot;
    s.lua_settop(L, -2);
    if (!reserved) return;
    s.lua_pushvalue(L, -1);
    s.lua_rawseti(L, kRefTable, TypeSlot(index));
}

// Pushes the type's metatable (nil when the host has none for the name).
void PushTypeMetatable(ScriptState *L, const char *type_name) {
    const ScriptApi &s = Script();
    int index = CachedTypeIndex(type_name);
    if (index >= 0) {
        s.lua_rawgeti(L, kRefTable, CachedTypeKey(index));
        if (s.lua_type(L, -1) == SCRIPT_TTABLE) return;
        s.lua_settop(L, -2);
    }
    GetTypeMetatable(L, type_name);
    if (index >= 0 && s.lua_type(L, -1) == SCRIPT_TTABLE) {
        s.lua_pushvalue(L, -1);
        s.lua_rawseti(L, kRefTable, CachedTypeKey(index));
        FillTypeSlot(L, index);
    }
}

}  // namespace

void ReserveTypeSlots(ScriptState *L, int registry) {
    const ScriptApi &s = Script();
    registry = AbsIndex(L, registry);
    for (int i = 0; i < kCachedTypeCount; i++) {
        s.lua_pushlightuserdata(L, kFreeTypeSlot);
        s.lua_rawseti(L, registry, TypeSlot(i));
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

void *CheckObject(ScriptState *L, int n, const char *type_name) {
    const ScriptApi &s = Script();
    void *block = s.lua_touserdata(L, n);
    if (block != NULL && s.lua_type(L, n) == SCRIPT_TUSERDATA && s.lua_getmetatable(L, n)) {
        // The type's first key first; anything else there (the slot not
        // filled yet) compares unequal and the full lookup decides.
        int index = CachedTypeIndex(type_name);
        if (index >= 0) {
            s.lua_rawgeti(L, kRefTable, TypeSlot(index));
            int same = s.lua_rawequal(L, -1, -2);
            s.lua_settop(L, same ? -3 : -2);
            if (same) return block;
        }
        PushTypeMetatable(L, type_name);
        int same = s.lua_rawequal(L, -1, -2);
        s.lua_settop(L, -3);
        if (same) return block;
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
