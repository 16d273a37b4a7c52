// Per-object tables of values that must outlive libcurl's use of them.
// Index 1: the list part (string lists as light userdata under integer
// references); index 2: the option part (values keyed by option number);
// every other key is a kept value mapped to 1.
#include "binding/binding.h"

namespace quib {

namespace {

constexpr int kListPart = 1;
constexpr int kOptionPart = 2;

// True for the two marks that name no table (-2, and one not made yet).
bool NoTable(int ref) { return ref == kNoRef || ref == kKeepTableUnmade; }

void PushKeepTable(ScriptState *L, int ref) { Script().lua_rawgeti(L, kRefTable, ref); }

// The same for storing: the table itself is made on first use (most
// objects never keep anything, and a table per object is most of what
// making and collecting a short-lived one costs); until then the
// reference holds a placeholder number.
void PushKeepTableForStore(ScriptState *L, int ref) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(L, kRefTable, ref);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE) return;
    s.lua_settop(L, -2);
    s.lua_newtable(L);
    s.lua_pushvalue(L, -1);
    s.lua_rawseti(L, kRefTable, ref);
}

// Pushes the sub-table at part of the KeepTable on top; creates it when
// asked.  Leaves the KeepTable below it.  Returns 0 when absent.
int PushPart(ScriptState *L, int part, int create) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(L, -1, part);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE) return 1;
    s.lua_settop(L, -2);
    if (!create) return 0;
    s.lua_newtable(L);
    if (part == kListPart) {
        // An empty free list that exists from the start: luaL_unref then
        // only overwrites fields and cannot raise after taking a list out.
        s.lua_pushnumber(L, 0);
        s.lua_rawseti(L, -2, 0);
    }
    s.lua_pushvalue(L, -1);
    s.lua_rawseti(L, -3, part);
    return 1;
}

}  // namespace

bool KeepTableHoldsAny(ScriptState *L, int ref) {
    if (NoTable(ref)) return false;
    PushKeepTable(L, ref);
    bool made = Script().lua_type(L, -1) == SCRIPT_TTABLE;
    Script().lua_settop(L, -2);
    return made;
}

int KeepTableNew(ScriptState *L) {
    const ScriptApi &s = Script();
    s.lua_pushnumber(L, 0);
    return s.luaL_ref(L, kRefTable);
}

int KeepTableOf(ScriptState *L, int32_t *holder) {
    if (*holder == kKeepTableUnmade) *holder = KeepTableNew(L);
    return *holder;
}

void KeepValue(ScriptState *L, int ref, int n) {
    const ScriptApi &s = Script();
    CheckValue(L, n);
    // Nil and numbers are never collected, so there is nothing to keep;
    // as keys they would fail (nil, NaN) or replace the parts at 1 and 2.
    int type = s.lua_type(L, n);
    if (type == SCRIPT_TNIL || type == SCRIPT_TNUMBER || NoTable(ref)) return;
    n = AbsIndex(L, n);
    PushKeepTableForStore(L, ref);
    s.lua_pushvalue(L, n);
    s.lua_pushnumber(L, 1);
    s.lua_rawset(L, -3);
    s.lua_settop(L, -2);
}

int KeepList(ScriptState *L, int ref, curl_slist *list) {
    const ScriptApi &s = Script();
    // A closed object keeps nothing: its libcurl handle is gone, and a
    // table stored under the mark would be shared by every closed object.
    if (NoTable(ref)) return kNoRef;
    PushKeepTableForStore(L, ref);
    PushPart(L, kListPart, 1);
    s.lua_pushlightuserdata(L, list);
    int list_ref = s.luaL_ref(L, -2);
    s.lua_settop(L, -3);
    return list_ref;
}

void FillKeptList(ScriptState *L, int ref, int list_ref, curl_slist *list) {
    const ScriptApi &s = Script();
    if (NoTable(ref)) return;
    PushKeepTable(L, ref);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE && PushPart(L, kListPart, 0)) {
        s.lua_pushlightuserdata(L, list);
        s.lua_rawseti(L, -2, list_ref);
        s.lua_settop(L, -2);
    }
    s.lua_settop(L, -2);
}

curl_slist *ReleaseList(ScriptState *L, int ref, int list_ref) {
    const ScriptApi &s = Script();
    curl_slist *list = NULL;
    if (NoTable(ref)) return NULL;
    PushKeepTable(L, ref);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE && PushPart(L, kListPart, 0)) {
        s.lua_rawgeti(L, -1, list_ref);
        list = (curl_slist *)s.lua_touserdata(L, -1);
        s.lua_settop(L, -2);
        s.luaL_unref(L, -1, list_ref);
        s.lua_settop(L, -2);
    }
    s.lua_settop(L, -2);
    return list;
}

void KeepOptionValue(ScriptState *L, int ref, int option, int index) {
    const ScriptApi &s = Script();
    if (NoTable(ref)) return;
    index = AbsIndex(L, index);
    PushKeepTableForStore(L, ref);
    PushPart(L, kOptionPart, 1);
    s.lua_pushvalue(L, index);
    s.lua_rawseti(L, -2, option);
    s.lua_settop(L, -3);
}

void ForgetOptionValue(ScriptState *L, int ref, int option) {
    const ScriptApi &s = Script();
    if (NoTable(ref)) return;
    PushKeepTable(L, ref);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE && PushPart(L, kOptionPart, 0)) {
        s.lua_pushnil(L);
        s.lua_rawseti(L, -2, option);
        s.lua_settop(L, -2);
    }
    s.lua_settop(L, -2);
}

void PushOptionValue(ScriptState *L, int ref, int option) {
    const ScriptApi &s = Script();
    if (NoTable(ref)) {
        s.lua_pushnil(L);
        return;
    }
    PushKeepTable(L, ref);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE && PushPart(L, kOptionPart, 0)) {
        s.lua_rawgeti(L, -1, option);
        s.lua_insert(L, -3);
        s.lua_settop(L, -3);
        return;
    }
    s.lua_settop(L, -2);
    s.lua_pushnil(L);
}

int KeepTableFree(ScriptState *L, int ref) {
    const ScriptApi &s = Script();
    if (NoTable(ref)) return kNoRef;
    PushKeepTable(L, ref);
    if (s.lua_type(L, -1) == SCRIPT_TTABLE && PushPart(L, kListPart, 0)) {
        s.lua_pushnil(L);
        while (s.lua_next(L, -2)) {
            curl_slist *list = (curl_slist *)s.lua_touserdata(L, -1);
            if (list != NULL && s.lua_type(L, -1) == SCRIPT_TLIGHTUSERDATA) {
                curl_slist_free_all(list);
                // Overwriting an existing field is allowed during the walk;
                // the entry must never point at the freed list again.
                s.lua_pushvalue(L, -2);
                s.lua_pushnumber(L, 0);
                s.lua_rawset(L, -5);
            }
            s.lua_settop(L, -2);
        }
        s.lua_settop(L, -2);
    }
    s.lua_settop(L, -2);
    s.luaL_unref(L, kRefTable, ref);
    return kNoRef;
}

void ReleaseHeldRef(ScriptState *L, int *ref) {
    Script().luaL_unref(L, kRefTable, *ref);
    *ref = kNoRef;
}

}  // namespace quib
