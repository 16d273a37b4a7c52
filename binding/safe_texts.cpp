// See safe_texts.h.
#include "binding/safe_texts.h"

#include <stdio.h>
#include <string.h>

#include "binding/binding.h"

namespace quib {

namespace {

// A result that keeps changing under a script's finalizers is given up
// after this many fetches.
constexpr int kFetchAttempts = 8;

}  // namespace

// The first fetch, with a null buffer, only measures; up to kFetchAttempts more then copy into a
// userdata allocated between fetches. Each round leaves the stack as it found it unless it
// succeeds.
int FetchResult(ScriptState *L, ResultFetch fetch, void *context, const char **data, size_t *size) {
    const ScriptApi &s = Script();
    size_t wanted = 0;
    int absent = 0;
    int code = fetch(context, NULL, 0, &wanted, &absent);
    for (int attempt = 0; code == 0 && attempt < kFetchAttempts; attempt++) {
        if (absent) {
            s.lua_pushnil(L);  // keeps "one value pushed" for the caller
            *data = NULL;
            *size = 0;
            return 0;
        }
        // May raise or run finalizers: nothing of libcurl's is held here.
        char *copy = (char *)s.lua_newuserdata(L, wanted + 1);
        // The buffer has one byte more than was measured, so a result of exactly wanted bytes
        // still leaves room for the terminator.
        size_t got = 0;
        code = fetch(context, copy, wanted + 1, &got, &absent);
        if (code == 0 && !absent && got <= wanted) {
            copy[got] = '\0';
            *data = copy;
            *size = got;
            return 0;
        }
        // Drops the userdata that proved too small, so a retry or a failure leaves nothing extra
        // on the stack.
        s.lua_settop(L, -2);
        // If 10 bytes were measured and the fetch now reports 14, the next round allocates 15.
        wanted = got;
    }
    // A code of 0 here means the attempts ran out while the size kept changing.
    return code != 0 ? code : CURLE_OUT_OF_MEMORY;
}

int PushFetchedText(ScriptState *L, ResultFetch fetch, void *context) {
    const ScriptApi &s = Script();
    const char *data = NULL;
    size_t size = 0;
    int code = FetchResult(L, fetch, context, &data, &size);
    if (code != 0) return code;
    if (data == NULL) return 0;  // the nil FetchResult pushed
    // data points into the userdata, which therefore stays on the stack until the string is made.
    s.lua_pushlstring(L, data, size);
    s.lua_remove(L, -2);
    return 0;
}

// The elements "ab" and "c" take 3 + 2 = 5 bytes. Counting goes on past capacity, so the caller
// learns the size to allocate, and after the first element that does not fit nothing more is
// written.
size_t SerialiseList(const curl_slist *list, char *out, size_t capacity) {
    size_t size = 0;
    for (; list != NULL; list = list->next) {
        const char *text = list->data != NULL ? list->data : "";
        size_t length = strlen(text) + 1;
        if (out != NULL && size + length <= capacity) memcpy(out + size, text, length);
        size += length;
    }
    return size;
}

void PushSerialisedList(ScriptState *L, const char *data, size_t size) {
    const ScriptApi &s = Script();
    s.lua_newtable(L);
    int i = 0;
    // Each step passes the text and its zero byte, so an empty element still advances by one; size
    // 0 leaves the table empty.
    for (size_t at = 0; at < size; i++) {
        size_t length = strlen(data + at);
        s.lua_pushlstring(L, data + at, length);
        s.lua_rawseti(L, -2, i);
        at += length + 1;
    }
}

int32_t RefuseText(const char *text, size_t length, int rules, TextPlace place) {
    const char *fault = NULL;
    if ((rules & kRefuseZeroBytes) && memchr(text, '\0', length) != NULL) {
        fault = "zero byte";
    } else if ((rules & kRefuseLineBreaks) &&
               (memchr(text, '\r', length) != NULL || memchr(text, '\n', length) != NULL)) {
        fault = "line break";
    }
    if (fault == NULL) return 0;
    char element[32] = "", field[80] = "", message[192];
    if (place.element >= 0) snprintf(element, sizeof element, "element %d of ", place.element);
    if (place.field != NULL) snprintf(field, sizeof field, "field %s of ", place.field);
    snprintf(message, sizeof message, "Text with a %s in %s%sargument %d!", fault, element, field,
             place.argument);
    System().SetErrorText(message);
    return g_errors.generic;
}

int32_t RefuseTextAt(ScriptState *L, int index, int rules, TextPlace place) {
    const ScriptApi &s = Script();
    if (s.lua_type(L, index) != SCRIPT_TSTRING) return 0;
    return RefuseText(s.lua_tostring(L, index), s.lua_strlen(L, index), rules, place);
}

int32_t RefuseListTexts(ScriptState *L, int index, int rules, TextPlace place) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    if (s.lua_type(L, index) != SCRIPT_TTABLE) return 0;
    int count = ArrayLength(L, index);
    for (int i = 0; i < count; i++) {
        s.lua_rawgeti(L, index, i);
        place.element = i;
        int32_t refused = RefuseTextAt(L, -1, rules, place);
        s.lua_settop(L, -2);
        if (refused != 0) return refused;
    }
    return 0;
}

int32_t RefuseZeroBytes(ScriptState *L, int n) {
    return RefuseTextAt(L, n, kRefuseZeroBytes, {n, -1, NULL});
}

void CheckTextArgument(ScriptState *L, int n, int rules) {
    int32_t refused = RefuseTextAt(L, n, rules, {n, -1, NULL});
    if (refused != 0) Script().RaiseError(L, refused);
}

namespace {

// The element's text as the engine would give it, without converting the
// element in place (which allocates and so may raise).
const char *ElementText(ScriptState *L, char *number, size_t number_size, size_t *length) {
    const ScriptApi &s = Script();
    switch (s.lua_type(L, -1)) {
        case SCRIPT_TSTRING: *length = s.lua_strlen(L, -1); return s.lua_tostring(L, -1);
        case SCRIPT_TNUMBER:
            *length = (size_t)snprintf(number, number_size, "%.14g", s.lua_tonumber(L, -1));
            return number;
        default: return NULL;
    }
}

int32_t BuildListWith(ScriptState *L, int index, int n, int rules, curl_slist **out) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    *out = NULL;
    if (s.lua_type(L, index) != SCRIPT_TTABLE) return 0;
    int count = ArrayLength(L, index);
    curl_slist *list = NULL;
    for (int i = 0; i < count; i++) {
        s.lua_rawgeti(L, index, i);
        char number[64];
        size_t length = 0;
        const char *text = ElementText(L, number, sizeof number, &length);
        int32_t result = 0;
        if (text != NULL) result = RefuseText(text, length, rules, {n, i, NULL});
        if (text != NULL && result == 0) {
            curl_slist *grown = curl_slist_append(list, text);
            if (grown == NULL)
                result = -1;
            else
                list = grown;
        }
        s.lua_settop(L, -2);
        if (result != 0) {
            curl_slist_free_all(list);
            return result;
        }
    }
    *out = list;
    return 0;
}

}  // namespace

int32_t BuildList(ScriptState *L, int index, int n, curl_slist **out) {
    return BuildListWith(L, index, n, kRefuseZeroBytes, out);
}

int32_t BuildHeaderList(ScriptState *L, int index, int n, curl_slist **out) {
    return BuildListWith(L, index, n, kHeaderText, out);
}

}  // namespace quib
