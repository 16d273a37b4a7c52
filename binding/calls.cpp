// Calls into script code: protected callback calls, methods of objects
// and the application of option tables.
#include "binding/binding.h"
#include "binding/call_guard.h"

namespace quib {

const char QUIB_ERROR_TAG_TEXT[] = "QUIB_ERROR_TAG";
int32_t LastCallbackStatus = 0;
ScriptState *g_callback_state = NULL;

namespace {

void MarkInCallback(int on) {
    const HostTag tags[] = {{HOST_ATTR_IN_CALLBACK, (uintptr_t)on}, {HOST_TAG_END, 0}};
    System().SetHostAttributes(tags);
}

}  // namespace

void NewWeakTable(ScriptState *L, const char *mode) {
    const ScriptApi &s = Script();
    s.lua_newtable(L);
    s.lua_newtable(L);
    s.lua_pushstring(L, "__mode");
    s.lua_pushstring(L, mode);
    s.lua_rawset(L, -3);
    s.lua_setmetatable(L, -2);
}

int32_t ProtectedCall(ScriptState *L, int nargs, int nresults, int errfunc) {
    MarkInCallback(1);
    int32_t status = Script().lua_pcall(L, nargs, nresults, errfunc);
    LastCallbackStatus = status;
    MarkInCallback(0);
    return status;
}

int32_t CallMethod(ScriptState *L, const char *name, int nargs, int nresults, int errfunc) {
    const ScriptApi &s = Script();
    int object = s.lua_gettop(L) - nargs;
    GetField(L, object, name);
    s.lua_insert(L, object);
    return s.lua_pcall(L, nargs + 1, nresults, errfunc);
}

void CallClose(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    int top = s.lua_gettop(L);
    s.lua_pushvalue(L, index);
    CallMethod(L, "close", 0, 0, 0);
    s.lua_settop(L, top);
}

int32_t ApplyOptions(ScriptState *L, int opts, int obj, int close, int32_t mode,
                     int32_t category, int32_t code) {
    return ApplyOptionsWithCache(L, opts, obj, close, mode, category, code, 0);
}

namespace {

// Pushes the setter of a string key (on top, above its value) that the
// cache holds; false, with nothing pushed, when it holds none.
bool PushCachedSetter(ScriptState *L, int cache) {
    const ScriptApi &s = Script();
    s.lua_pushvalue(L, -2);
    s.lua_rawget(L, cache);
    if (s.lua_type(L, -1) == SCRIPT_TFUNCTION) return true;
    s.lua_settop(L, -2);
    return false;
}

}  // namespace

int32_t ApplyOptionsWithCache(ScriptState *L, int opts, int obj, int close, int32_t mode,
                              int32_t category, int32_t code, int cache) {
    const ScriptApi &s = Script();
    int top = s.lua_gettop(L);
    opts = AbsIndex(L, opts);
    obj = AbsIndex(L, obj);
    if (cache != 0) cache = AbsIndex(L, cache);
    s.lua_pushnil(L);
    while (s.lua_next(L, opts)) {
        // Stack: key, value.
        int nargs;
        int key_type = s.lua_type(L, -2);
        bool cached = false;
        if (key_type == SCRIPT_TNUMBER) {
            s.lua_pushvalue(L, -2);               // key value key
            s.lua_insert(L, -2);                  // key key value
            s.lua_pushstring(L, "setopt");        // key key value name
            nargs = 2;
        } else if (key_type == SCRIPT_TSTRING) {
            nargs = 1;
            cached = cache != 0 && PushCachedSetter(L, cache);  // key value function
            if (!cached) {
                s.lua_pushstring(L, "setopt_");
                s.lua_pushvalue(L, -3);
                s.lua_concat(L, 2);               // key value name
            }
        } else {
            s.lua_settop(L, -2);
            continue;
        }
        if (!cached) {
            s.lua_gettable(L, obj);               // ... args function
            if (s.lua_type(L, -1) <= SCRIPT_TNIL) {
                if (close) CallClose(L, obj);
                s.lua_settop(L, top);
                return ReportError(L, mode, category, code);
            }
            if (cache != 0 && nargs == 1 && s.lua_type(L, -1) == SCRIPT_TFUNCTION) {
                s.lua_pushvalue(L, -3);           // key value function key
                s.lua_pushvalue(L, -2);
                s.lua_rawset(L, cache);
            }
        }
        s.lua_insert(L, -1 - nargs);              // key function args
        s.lua_pushvalue(L, obj);
        s.lua_insert(L, -1 - nargs);              // key function obj args
        MarkInCallback(1);
        int32_t status = s.lua_pcall(L, nargs + 1, 2, 0);
        MarkInCallback(0);
        if (status != 0) {
            if (close) CallClose(L, obj);
            return status;
        }
        if (s.lua_type(L, -2) <= SCRIPT_TNIL) {
            if (close) CallClose(L, obj);
            s.lua_settop(L, top);
            return 2;
        }
        s.lua_settop(L, -3);                      // key
    }
    return 0;
}

}  // namespace quib
