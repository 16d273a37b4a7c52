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

curl_slist *ArrayToList(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    if (s.lua_type(L, index) != SCRIPT_TTABLE) return NULL;
    int count = ArrayLength(L, index);
    curl_slist *list = NULL;
    for (int i = 0; i < count; i++) {
        s.lua_rawgeti(L, index, i);
        // Elements with no string form (tables, functions) are skipped so
        // that libcurl never sees a missing string.
        const char *text = ToStringOrNull(L, -1);
        if (text != NULL) {
            curl_slist *grown = curl_slist_append(list, text);
            if (grown == NULL) {
                // Out of memory: a list missing some elements would be
                // sent as if it were whole, so there is no list at all.
                curl_slist_free_all(list);
                s.lua_settop(L, -2);
                return NULL;
            }
            list = grown;
        }
        s.lua_settop(L, -2);
    }
    return list;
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
