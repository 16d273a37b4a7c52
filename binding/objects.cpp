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
// in "QUIB Registry" under a key of its own below -100: luaL_ref hands out
// positive numbers only, and -1 and -2 stand for "no reference".
int CachedTypeKey(const char *type_name) {
    static const char *const kTypes[] = {kTypeForm, kTypeEasy,     kTypeMulti, kTypeShare,
                                         kTypeMime, kTypeMimePart, kTypeUrl};
    for (int i = 0; i < (int)(sizeof kTypes / sizeof kTypes[0]); i++) {
        if (kTypes[i] == type_name) return -101 - i;
    }
    return 0;  // a name other than the plugin's own: looked up each time
}

// Pushes the type's metatable (nil when the host has none for the name).
void PushTypeMetatable(ScriptState *L, const char *type_name) {
    const ScriptApi &s = Script();
    int key = CachedTypeKey(type_name);
    if (key != 0) {
        s.lua_rawgeti(L, kRefTable, key);
        if (s.lua_type(L, -1) == SCRIPT_TTABLE) return;
        s.lua_settop(L, -2);
    }
    GetTypeMetatable(L, type_name);
    if (key != 0 && s.lua_type(L, -1) == SCRIPT_TTABLE) {
        s.lua_pushvalue(L, -1);
        s.lua_rawseti(L, kRefTable, key);
    }
}

}  // namespace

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
        // The cached metatable first; nil there (not cached yet) compares
        // unequal and the full lookup decides.
        int key = CachedTypeKey(type_name);
        if (key != 0) {
            s.lua_rawgeti(L, kRefTable, key);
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
