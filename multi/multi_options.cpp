// The multi object's options: numbers, text arrays and the two callbacks,
// one generic setter per kind driven by multi/options.def.
#include <stdlib.h>

#include "binding/callbacks.h"
#include "binding/option_entry.h"
#include "binding/safe_texts.h"
#include "multi/multi.h"
#include "multi/multi_options.h"

namespace quib {

namespace {

enum class MultiOptKind { Number, TextArray, Timer, Socket };

struct MultiOptionInfo {
    CURLMoption option;
    MultiOptKind kind;
};

const MultiOptionInfo kMultiOptions[kMultiOptionRowCount] = {
#define QUIB_MULTI_OPTION(name, option, kind) {option, MultiOptKind::kind},
#include "multi/options.def"
#undef QUIB_MULTI_OPTION
};

int32_t Finish(ScriptState *L, MultiObject *multi, CURLMcode code) {
    if (code != CURLM_OK) return MultiError(L, multi, code);
    Script().lua_settop(L, 1);
    return 1;
}

int32_t SetNumber(ScriptState *L, MultiObject *multi, CURLMoption option) {
    Script().luaL_checktype(L, 2, SCRIPT_TNUMBER);
    long value = CheckInt(L, 2);
    return Finish(L, multi, curl_multi_setopt(multi->handle, option, value));
}

// libcurl copies the texts during the call.  Numbers become texts first,
// kept in a scratch table on the stack while libcurl reads them; the
// pointer array is made only after everything that can raise.  A text
// with a zero byte is refused before libcurl sees any (it would read it
// cut at that byte).
int32_t SetTextArray(ScriptState *L, MultiObject *multi, CURLMoption option) {
    const ScriptApi &s = Script();
    s.luaL_checktype(L, 2, SCRIPT_TTABLE);
    int32_t refused = RefuseListTexts(L, 2, kRefuseZeroBytes, {2, -1, NULL});
    if (refused != 0) s.RaiseError(L, refused);
    int n = ArrayLength(L, 2);
    if (n == 0) return Finish(L, multi, curl_multi_setopt(multi->handle, option, (char **)NULL));
    s.lua_settop(L, 2);
    s.lua_newtable(L);  // 3: the texts
    for (int i = 0; i < n; i++) {
        s.lua_rawgeti(L, 2, i);
        if (ToStringOrNull(L, -1) != NULL) {
            s.lua_rawseti(L, 3, i);
        } else {
            s.lua_settop(L, 3);
        }
    }
    const char **texts = (const char **)malloc(sizeof(char *) * ((size_t)n + 1));
    if (texts == NULL) return MultiError(L, multi, CURLM_OUT_OF_MEMORY);
    for (int i = 0; i < n; i++) {
        s.lua_rawgeti(L, 3, i);
        texts[i] = s.lua_type(L, -1) == SCRIPT_TSTRING ? s.lua_tostring(L, -1) : NULL;
        s.lua_settop(L, 3);
    }
    texts[n] = NULL;
    CURLMcode code = curl_multi_setopt(multi->handle, option, texts);
    free(texts);
    return Finish(L, multi, code);
}

// The callbacks bind also on a closed object; libcurl's answers are not
// looked at.
int32_t SetCallback(ScriptState *L, MultiObject *multi, int kind) {
    CallbackSlot *slot = kind == kCbTimer ? &multi->timer : &multi->socket;
    BindCallback(L, slot, 2, CallbackMethodName(kind));
    if (kind == kCbTimer) {
        curl_multi_setopt(multi->handle, CURLMOPT_TIMERFUNCTION, TimerBridge);
        curl_multi_setopt(multi->handle, CURLMOPT_TIMERDATA, (void *)multi);
    } else {
        curl_multi_setopt(multi->handle, CURLMOPT_SOCKETFUNCTION, SocketBridge);
        curl_multi_setopt(multi->handle, CURLMOPT_SOCKETDATA, (void *)multi);
    }
    Script().lua_settop(L, 1);
    return 1;
}

int FindMultiRow(int32_t option) {
    for (int row = 0; row < kMultiOptionRowCount; row++) {
        if ((int32_t)kMultiOptions[row].option == option) return row;
    }
    return -1;
}

const OptionCatalogue kMultiCatalogue = {
    FindMultiRow, SetMultiOptionByRow, NULL, kCategoryMulti, CURLM_UNKNOWN_OPTION,
};

}  // namespace

int32_t SetMultiOptionByRow(ScriptState *L, int row) {
    MultiObject *multi = CheckMulti(L, 1);
    const MultiOptionInfo &o = kMultiOptions[row];
    switch (o.kind) {
        case MultiOptKind::Number: return SetNumber(L, multi, o.option);
        case MultiOptKind::TextArray: return SetTextArray(L, multi, o.option);
        case MultiOptKind::Timer: return SetCallback(L, multi, kCbTimer);
        case MultiOptKind::Socket: return SetCallback(L, multi, kCbSocket);
    }
    return 0;
}

int32_t MultiSetopt(ScriptState *L) {
    MultiObject *multi = CheckMulti(L, 1);
    return SetoptEntry(L, kMultiCatalogue, multi->error_mode);
}

}  // namespace quib
