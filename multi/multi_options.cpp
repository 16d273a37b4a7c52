// The multi object's options: numbers, text arrays and the callbacks, one
// generic setter per kind driven by multi/options.def.
#include <stdlib.h>

#include "binding/callbacks.h"
#include "binding/option_entry.h"
#include "binding/row_index.h"
#include "binding/safe_texts.h"
#include "multi/multi.h"
#include "multi/multi_options.h"

namespace quib {

namespace {

enum class MultiOptKind { Number, TextArray, Callback };

struct MultiOptionInfo {
    const char *name;         // the method's suffix after setopt_
    const char *option_name;  // libcurl's name of the option, as the row writes it
    CURLMoption option;
    MultiOptKind kind;
    int aux;  // the callback kind (Callback)
};

constexpr MultiOptionInfo kMultiOptions[] = {
#define QUIB_MULTI_OPTION(name, option, kind, aux) \
    {#name, #option, option, MultiOptKind::kind, aux},
#include "multi/options.def"
#undef QUIB_MULTI_OPTION
};
static_assert(sizeof kMultiOptions / sizeof kMultiOptions[0] == kMultiOptionRowCount,
              "one row per option");
static_assert(EveryRowNamedAfterItsOption(kMultiOptions, "CURLMOPT_"),
              "each row's name is its option's after CURLMOPT_, in lower case");

// Option numbers: CURLOPTTYPE_LONG to CURLOPTTYPE_OFF_T plus the option's
// own number (below 32).
constexpr auto kMultiFinder = MakeRowFinder<CURLOPTTYPE_OBJECTPOINT, 4, 32>(kMultiOptions);
static_assert(FinderFindsEveryRow(kMultiFinder, kMultiOptions),
              "every option number and name leads to its row");

typedef void (*MultiBridge)(void);

// The multi callback kinds, from the callback-kind catalogue.
struct MultiCallbackInfo {
    CURLMoption function_option;
    CURLMoption data_option;
    MultiBridge bridge;
    CallbackSlot MultiObject::*slot;
};

const MultiCallbackInfo kMultiCallbacks[kCallbackKindTotal - kFirstMultiCallback] = {
#define QUIB_MULTI_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    {function_option, data_option, (MultiBridge)bridge, &MultiObject::slot},
#include "binding/callback_kinds.def"
#undef QUIB_MULTI_CALLBACK
};

int32_t Finish(ScriptState *L, MultiObject *multi, CURLMcode code) {
    if (code != CURLM_OK) return MultiError(L, multi, code);
    Script().lua_settop(L, 1);
    return 1;
}

// The setters read the value at argument 2 and leave the stack as they
// found it; their callers report a refusing code.
CURLMcode SetNumber(ScriptState *L, MultiObject *multi, CURLMoption option) {
    Script().luaL_checktype(L, 2, SCRIPT_TNUMBER);
    long value = CheckInt(L, 2);
    return curl_multi_setopt(multi->handle, option, value);
}

// libcurl copies the texts during the call.  Numbers become texts first,
// kept in a scratch table on top of the stack while libcurl reads them;
// the pointer array is made only after everything that can raise.  A
// text with a zero byte is refused before libcurl sees any (it would read
// it cut at that byte).
CURLMcode SetTextArray(ScriptState *L, MultiObject *multi, CURLMoption option) {
    const ScriptApi &s = Script();
    s.luaL_checktype(L, 2, SCRIPT_TTABLE);
    int32_t refused = RefuseListTexts(L, 2, kRefuseZeroBytes, {2, -1, NULL});
    if (refused != 0) s.RaiseError(L, refused);
    int n = ArrayLength(L, 2);
    if (n == 0) return curl_multi_setopt(multi->handle, option, (char **)NULL);
    int top = s.lua_gettop(L);
    int texts_at = top + 1;
    s.lua_newtable(L);
    for (int i = 0; i < n; i++) {
        s.lua_rawgeti(L, 2, i);
        if (ToStringOrNull(L, -1) != NULL) {
            s.lua_rawseti(L, texts_at, i);
        } else {
            s.lua_settop(L, texts_at);
        }
    }
    const char **texts = (const char **)malloc(sizeof(char *) * ((size_t)n + 1));
    if (texts == NULL) {
        s.lua_settop(L, top);
        return CURLM_OUT_OF_MEMORY;
    }
    for (int i = 0; i < n; i++) {
        s.lua_rawgeti(L, texts_at, i);
        texts[i] = s.lua_type(L, -1) == SCRIPT_TSTRING ? s.lua_tostring(L, -1) : NULL;
        s.lua_settop(L, texts_at);
    }
    texts[n] = NULL;
    CURLMcode code = curl_multi_setopt(multi->handle, option, texts);
    free(texts);
    s.lua_settop(L, top);
    return code;
}

// The callback at index (and a context after it, when the call gives
// one).  The callbacks bind also on a closed object; libcurl's answers
// are not looked at.
CURLMcode BindMultiCallback(ScriptState *L, MultiObject *multi, int kind, int index) {
    const MultiCallbackInfo &info = kMultiCallbacks[kind - kFirstMultiCallback];
    BindCallback(L, &(multi->*info.slot), index, CallbackMethodName(kind));
    curl_multi_setopt(multi->handle, info.function_option, info.bridge);
    curl_multi_setopt(multi->handle, info.data_option, (void *)multi);
    return CURLM_OK;
}

// The value at argument 2.  A callback's context may follow it, but not
// in an options table (in_table), whose callbacks bind from a copy.
CURLMcode SetValueOf(ScriptState *L, MultiObject *multi, const MultiOptionInfo &o, bool in_table) {
    if (o.kind == MultiOptKind::Number) return SetNumber(L, multi, o.option);
    if (o.kind == MultiOptKind::TextArray) return SetTextArray(L, multi, o.option);
    return BindMultiCallback(L, multi, o.aux, in_table ? CopyOnTop(L, 2) : 2);
}

// An options table's value (OptionCatalogue::set_value): at argument 2
// through its kind's setter, elsewhere only a number or a function.
int32_t SetTableValue(ScriptState *L, void *block, int row, int index) {
    MultiObject *multi = (MultiObject *)block;
    const MultiOptionInfo &o = kMultiOptions[row];
    if (index == 2) return SetValueOf(L, multi, o, true);
    const ScriptApi &s = Script();
    int type = s.lua_type(L, index);
    if (o.kind == MultiOptKind::Number && type == SCRIPT_TNUMBER) {
        return curl_multi_setopt(multi->handle, o.option,
                                 (long)ClampToInt32(s.lua_tonumber(L, index)));
    }
    if (o.kind == MultiOptKind::Callback && type == SCRIPT_TFUNCTION) {
        return BindMultiCallback(L, multi, o.aux, CopyOnTop(L, index));
    }
    return -1;
}

// The row's method for a multi object already checked.
int32_t SetMultiOptionOn(ScriptState *L, void *block, int row) {
    MultiObject *multi = (MultiObject *)block;
    return Finish(L, multi, SetValueOf(L, multi, kMultiOptions[row], false));
}

constexpr OptionCatalogue kMultiCatalogue = {
    FindRowIn<kMultiFinder>, FindNameIn<kMultiFinder, kMultiOptions>,
    SetMultiOptionOn,        NULL,
    SetTableValue,           kCategoryMulti,
    CURLM_UNKNOWN_OPTION,
};

}  // namespace

int32_t SetMultiOptionByRow(ScriptState *L, int row) {
    return SetMultiOptionOn(L, CheckMulti(L, 1), row);
}

int32_t MultiSetopt(ScriptState *L) {
    MultiObject *multi = CheckMulti(L, 1);
    return SetoptEntry(L, kMultiCatalogue, multi->error_mode, multi);
}

int32_t ApplyMultiOptions(ScriptState *L, MultiObject *multi) {
    return ApplyConstructorOptions(L, kMultiCatalogue, multi->error_mode, multi);
}

}  // namespace quib
