// Calls into script code: protected callback calls, methods of objects
// and the protected call that applies a constructor's options table.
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

// Expects the object below its arguments. With nargs 2 and top 5 the object is at 3; the function
// is inserted there, moving the object to 4 as the first argument.
int32_t CallMethod(ScriptState *L, const char *name, int nargs, int nresults, int errfunc) {
    const ScriptApi &s = Script();
    int object = s.lua_gettop(L) - nargs;
    GetField(L, object, name);
    s.lua_insert(L, object);
    return s.lua_pcall(L, nargs + 1, nresults, errfunc);
}

// The status of close is dropped, and restoring the top discards any error value it left.
void CallClose(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    int top = s.lua_gettop(L);
    s.lua_pushvalue(L, index);
    CallMethod(L, "close", 0, 0, 0);
    s.lua_settop(L, top);
}

int32_t ProtectedSetterCall(ScriptState *L, int nargs) {
    MarkInCallback(1);
    int32_t status = Script().lua_pcall(L, nargs, 0, 0);
    MarkInCallback(0);
    return status;
}

}  // namespace quib
