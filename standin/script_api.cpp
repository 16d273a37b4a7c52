// The engine layer: the plugin's Lua 5.0 style ScriptApi over Lua 5.1.
//
// - Pseudo-indices: the plugin numbers the registry -10000, the globals
//   -10001 and upvalue i -10001 - i; Lua 5.1 has an environment index in
//   between, so globals and upvalues move down by one.
// - Truth values: the plugin has no boolean type, so a Lua boolean reads
//   as the number 1 or 0 everywhere (type, number, string, checks).
// - Misuse that would crash Lua 5.1 (a raw access on a non-table, an
//   index below the stack) raises a script error instead.
//
// Every function here may raise through the engine's longjmp: plain C
// style, no objects with destructors.
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

static_assert(sizeof(luaL_Buffer) <= sizeof(ScriptBuffer),
              "ScriptBuffer too small for luaL_Buffer");
static_assert(alignof(luaL_Buffer) <= alignof(ScriptBuffer), "ScriptBuffer alignment too weak");

namespace {

const char *const kTruthTexts[2] = {"0", "1"};

bool IsPseudo(int idx) { return idx <= SCRIPT_REGISTRYINDEX; }

[[noreturn]] __attribute__((cold)) void BadIndex(lua_State *L, int idx) {
    luaL_error(L, "invalid stack index %d (stack holds %d values)", idx, lua_gettop(L));
    abort();
}

// A readable index, translated.  Positive indices above the top read as
// absent, as in Lua; relative ones must point into the stack.
inline int At(lua_State *L, int idx) {
    if (idx > 0) return idx;
    if (IsPseudo(idx)) return TranslateIndex(idx);
    if (idx == 0 || -idx > lua_gettop(L)) BadIndex(L, idx);
    return idx;
}

// The same for a stack whose height the caller has read already.
inline int AtWithin(lua_State *L, int idx, int top) {
    if (idx > 0) return idx;
    if (IsPseudo(idx)) return TranslateIndex(idx);
    if (idx == 0 || -idx > top) BadIndex(L, idx);
    return idx;
}

// A real stack position (no pseudo-index), as lua_insert/lua_remove need.
inline int Slot(lua_State *L, int idx) {
    int top = lua_gettop(L);
    int absolute = idx > 0 ? idx : (IsPseudo(idx) ? 0 : top + idx + 1);
    if (absolute < 1 || absolute > top) BadIndex(L, idx);
    return absolute;
}

[[noreturn]] __attribute__((cold)) void NotATable(lua_State *L, int idx, int at,
                                                  const char *operation) {
    luaL_error(L, "%s: table expected at index %d, got %s", operation, idx, luaL_typename(L, at));
    abort();
}

inline int TableAt(lua_State *L, int idx, const char *operation) {
    int at = At(L, idx);
    if (!lua_istable(L, at)) NotATable(L, idx, at, operation);
    return at;
}

// Every C function starts with LUA_MINSTACK free slots above its
// arguments (and lua_checkstack only ever raises that mark), so a stack
// that holds fewer values than that has the room without asking.
[[noreturn]] void StackOverflow(lua_State *L, int slots) {
    luaL_error(L, "stack overflow (%d more values)", slots);
    abort();
}

inline void RoomAbove(lua_State *L, int top, int slots) {
    if (top + slots <= LUA_MINSTACK) return;
    if (!lua_checkstack(L, slots)) StackOverflow(L, slots);
}

inline void Room(lua_State *L, int slots) { RoomAbove(L, lua_gettop(L), slots); }

bool IsTruth(lua_State *L, int at) { return lua_type(L, at) == LUA_TBOOLEAN; }

int PresentedType(lua_State *L, int at) {
    int type = lua_type(L, at);
    return type == LUA_TBOOLEAN ? LUA_TNUMBER : type;
}

// The engine's own argument errors: plain Lua errors naming the argument
// (numbered as the plugin numbers it, the object of a method being 1).
[[noreturn]] void ArgTypeError(lua_State *L, int narg, const char *expected) {
    const char *name = "?";
    lua_Debug ar;
    if (lua_getstack(L, 0, &ar) && lua_getinfo(L, "n", &ar) && ar.name != NULL) name = ar.name;
    luaL_error(L, "bad argument #%d to '%s' (%s expected, got %s)", narg, name, expected,
               luaL_typename(L, TranslateIndex(narg)));
    abort();
}

luaL_Buffer *Engine(ScriptBuffer *B) { return reinterpret_cast<luaL_Buffer *>(B->storage); }

// ---- stack

int Gettop(ScriptState *S) { return lua_gettop(AsLua(S)); }

void Settop(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int top = lua_gettop(L);
    if (idx >= 0) {
        if (idx > top) RoomAbove(L, top, idx - top);
    } else if (IsPseudo(idx) || -idx > top + 1) {
        BadIndex(L, idx);
    }
    lua_settop(L, idx);
}

void Pushvalue(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    Room(L, 1);
    lua_pushvalue(L, at);
}

void Remove(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    lua_remove(L, Slot(L, idx));
}

void Insert(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    lua_insert(L, Slot(L, idx));
}

// ---- reading values

int Type(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    return PresentedType(L, At(L, idx));
}

int Isnumber(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    return IsTruth(L, at) ? 1 : lua_isnumber(L, at);
}

int Isstring(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    return IsTruth(L, at) ? 1 : lua_isstring(L, at);
}

int Isuserdata(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    return lua_isuserdata(L, At(L, idx));
}

int Rawequal(ScriptState *S, int idx1, int idx2) {
    lua_State *L = AsLua(S);
    int top = lua_gettop(L);
    return lua_rawequal(L, AtWithin(L, idx1, top), AtWithin(L, idx2, top));
}

// Lua reads 0 for a boolean: only a 0 needs a look at the type.
double Tonumber(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    lua_Number value = lua_tonumber(L, at);
    if (value != 0) return value;
    if (lua_type(L, at) == LUA_TBOOLEAN) return lua_toboolean(L, at) ? 1.0 : 0.0;
    return value;
}

const char *Tostring(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    if (IsTruth(L, at)) return kTruthTexts[lua_toboolean(L, at) ? 1 : 0];
    return lua_tolstring(L, at, NULL);
}

size_t Strlen(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    int type = lua_type(L, at);
    if (type == LUA_TBOOLEAN) return 1;
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return 0;
    return lua_objlen(L, at);
}

void *Touserdata(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    return lua_touserdata(L, At(L, idx));
}

// ---- pushing values

void Pushnil(ScriptState *S) {
    lua_State *L = AsLua(S);
    Room(L, 1);
    lua_pushnil(L);
}

void Pushnumber(ScriptState *S, double n) {
    lua_State *L = AsLua(S);
    Room(L, 1);
    lua_pushnumber(L, n);
}

void Pushlstring(ScriptState *S, const char *s, size_t len) {
    lua_State *L = AsLua(S);
    Room(L, 1);
    if (s == NULL) {
        lua_pushliteral(L, "");
    } else {
        lua_pushlstring(L, s, len);
    }
}

void Pushstring(ScriptState *S, const char *s) {
    lua_State *L = AsLua(S);
    Room(L, 1);
    lua_pushstring(L, s);  // null pushes nil, as in Lua
}

void Pushlightuserdata(ScriptState *S, void *p) {
    lua_State *L = AsLua(S);
    Room(L, 1);
    lua_pushlightuserdata(L, p);
}

void Newtable(ScriptState *S) {
    lua_State *L = AsLua(S);
    Room(L, 1);
    lua_newtable(L);
}

void *Newuserdata(ScriptState *S, size_t size) {
    lua_State *L = AsLua(S);
    Room(L, 1);
    void *block = lua_newuserdata(L, size);
    memset(block, 0, size);
    return block;
}

// ---- tables

void Gettable(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    lua_gettable(L, At(L, idx));
}

void Settable(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    if (lua_gettop(L) < 2) BadIndex(L, -2);
    lua_settable(L, At(L, idx));
}

void Rawget(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    lua_rawget(L, TableAt(L, idx, "lua_rawget"));
}

void Rawset(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    if (lua_gettop(L) < 2) BadIndex(L, -2);
    lua_rawset(L, TableAt(L, idx, "lua_rawset"));
}

void Rawgeti(ScriptState *S, int idx, int n) {
    lua_State *L = AsLua(S);
    int at = TableAt(L, idx, "lua_rawgeti");
    Room(L, 1);
    lua_rawgeti(L, at, n);
}

void Rawseti(ScriptState *S, int idx, int n) {
    lua_State *L = AsLua(S);
    if (lua_gettop(L) < 1) BadIndex(L, -1);
    lua_rawseti(L, TableAt(L, idx, "lua_rawseti"), n);
}

int Getmetatable(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    Room(L, 1);
    return lua_getmetatable(L, at);
}

int Setmetatable(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = At(L, idx);
    if (lua_gettop(L) < 1 || !(lua_istable(L, -1) || lua_isnil(L, -1))) {
        luaL_error(L, "lua_setmetatable: table or nil expected on top of the stack");
    }
    return lua_setmetatable(L, at);
}

int Next(ScriptState *S, int idx) {
    lua_State *L = AsLua(S);
    int at = TableAt(L, idx, "lua_next");
    Room(L, 1);
    return lua_next(L, at);
}

void Concat(ScriptState *S, int n) {
    lua_State *L = AsLua(S);
    int top = lua_gettop(L);
    if (n < 0 || n > top) luaL_error(L, "lua_concat: %d values asked, %d on the stack", n, top);
    for (int i = top - n + 1; i <= top; ++i) {
        if (IsTruth(L, i)) {
            lua_pushstring(L, kTruthTexts[lua_toboolean(L, i) ? 1 : 0]);
            lua_replace(L, i);
        }
    }
    Room(L, 1);
    lua_concat(L, n);
}

// ---- calls

void CheckCallArguments(lua_State *L, int nargs) {
    if (nargs < 0 || nargs + 1 > lua_gettop(L)) {
        luaL_error(L, "call with %d arguments but only %d values on the stack", nargs,
                   lua_gettop(L));
    }
}

void Call(ScriptState *S, int nargs, int nresults) {
    lua_State *L = AsLua(S);
    CheckCallArguments(L, nargs);
    lua_call(L, nargs, nresults);
}

// Without a handler of the plugin's own, the call runs with the one that
// writes a failing callback's frames down (callback_frames.cpp); it sits
// below the function while the call runs and leaves with it.
int32_t Pcall(ScriptState *S, int nargs, int nresults, int errfunc) {
    lua_State *L = AsLua(S);
    CheckCallArguments(L, nargs);
    if (errfunc != 0) {
        if (lua_pcall(L, nargs, nresults, At(L, errfunc)) == 0) return 0;
        return RememberPcallError(L);
    }
    int handler = PushFramesHandler(L);
    if (handler != 0) lua_insert(L, handler - nargs - 1);
    int base = handler != 0 ? handler - nargs - 1 : 0;
    int status = lua_pcall(L, nargs, nresults, base);
    if (handler != 0) lua_remove(L, base);
    if (status == 0) return 0;
    int32_t code = RememberPcallError(L);
    if (handler != 0) NoteFailedCall(code);
    return code;
}

void RaiseError(ScriptState *S, int32_t code) { RaiseHostError(AsLua(S), code); }

// ---- argument checks

const char *Checklstring(ScriptState *S, int narg, size_t *len) {
    lua_State *L = AsLua(S);
    int at = TranslateIndex(narg);
    int type = lua_type(L, at);
    if (type == LUA_TBOOLEAN) {
        if (len != NULL) *len = 1;
        return kTruthTexts[lua_toboolean(L, at) ? 1 : 0];
    }
    // A string, or a number (converted in place, as in Lua).
    if (type != LUA_TSTRING && type != LUA_TNUMBER) ArgTypeError(L, narg, "string");
    return lua_tolstring(L, at, len);
}

double Checknumber(ScriptState *S, int narg) {
    lua_State *L = AsLua(S);
    int at = TranslateIndex(narg);
    int type = lua_type(L, at);
    if (type == LUA_TNUMBER) return lua_tonumber(L, at);
    if (type == LUA_TBOOLEAN) return lua_toboolean(L, at) ? 1.0 : 0.0;
    if (!lua_isnumber(L, at)) ArgTypeError(L, narg, "number");
    return lua_tonumber(L, at);
}

double Optnumber(ScriptState *S, int narg, double def) {
    lua_State *L = AsLua(S);
    if (lua_isnoneornil(L, TranslateIndex(narg))) return def;
    return Checknumber(S, narg);
}

void Checktype(ScriptState *S, int narg, int type) {
    lua_State *L = AsLua(S);
    if (PresentedType(L, TranslateIndex(narg)) != type)
        ArgTypeError(L, narg, lua_typename(L, type));
}

// ---- references

int Ref(ScriptState *S, int t) {
    lua_State *L = AsLua(S);
    int at = TableAt(L, t, "luaL_ref");
    if (lua_gettop(L) < 1) BadIndex(L, -1);
    return luaL_ref(L, at);
}

void Unref(ScriptState *S, int t, int ref) {
    lua_State *L = AsLua(S);
    luaL_unref(L, TableAt(L, t, "luaL_unref"), ref);
}

// ---- string buffers

void Buffinit(ScriptState *S, ScriptBuffer *B) { luaL_buffinit(AsLua(S), Engine(B)); }

void Addlstring(ScriptBuffer *B, const char *s, size_t len) {
    if (s == NULL || len == 0) return;
    luaL_addlstring(Engine(B), s, len);
}

void Pushresult(ScriptBuffer *B) { luaL_pushresult(Engine(B)); }

// ---- commands

int CommandTrampoline(lua_State *L) {
    CommandFunction function;
    void *address = lua_touserdata(L, lua_upvalueindex(kCommandUpvalues + 1));
    memcpy(&function, &address, sizeof function);
    int32_t result = function(AsScript(L));
    if (result >= 0 && result <= HOST_RESULT_COUNT_MAX) {
        if (result > lua_gettop(L)) {
            luaL_error(L, "a command returned %d results with %d values on the stack", (int)result,
                       lua_gettop(L));
        }
        return (int)result;
    }
    RaiseHostError(L, result);
}

}  // namespace

// The function's address rides along as a light userdata: a full userdata
// per command would be one more object for every collection cycle to
// visit, and a script's heap holds hundreds of commands.
static_assert(sizeof(CommandFunction) == sizeof(void *), "a command's address fits a pointer");

void PushCommandClosure(lua_State *L, CommandFunction function) {
    Room(L, 2);
    void *address;
    memcpy(&address, &function, sizeof address);
    lua_pushlightuserdata(L, address);
    lua_pushcclosure(L, CommandTrampoline, kCommandUpvalues + 1);
}

const ScriptApi kScriptApi = {
    Gettop,
    Settop,
    Pushvalue,
    Remove,
    Insert,
    Type,
    Isnumber,
    Isstring,
    Isuserdata,
    Rawequal,
    Tonumber,
    Tostring,
    Strlen,
    Touserdata,
    Pushnil,
    Pushnumber,
    Pushlstring,
    Pushstring,
    Pushlightuserdata,
    Newtable,
    Newuserdata,
    Gettable,
    Settable,
    Rawget,
    Rawset,
    Rawgeti,
    Rawseti,
    Getmetatable,
    Setmetatable,
    Next,
    Concat,
    Call,
    Pcall,
    RaiseError,
    Checklstring,
    Checknumber,
    Optnumber,
    Checktype,
    Ref,
    Unref,
    Buffinit,
    Addlstring,
    Pushresult,
};

}  // namespace vorlaine
