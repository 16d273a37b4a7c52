// Script arrays (0-based, ending at the first nil) and libcurl string lists.
#include "binding/binding.h"

namespace quib {

int ArrayLength(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    int n = 0;
    for (;;) {
        s.lua_rawgeti(L, index, n);
        int is_nil = s.lua_type(L, -1) <= SCRIPT_TNIL;
        s.lua_settop(L, -2);
        if (is_nil) return n;
        n++;
    }
}

void ListToArray(ScriptState *L, const curl_slist *list) {
    const ScriptApi &s = Script();
    s.lua_newtable(L);
    int i = 0;
    for (; list != NULL; list = list->next) {
        s.lua_pushstring(L, list->data != NULL ? list->data : "");
        s.lua_rawseti(L, -2, i++);
    }
}

}  // namespace quib
