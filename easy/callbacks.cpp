// Binding script functions and objects as libcurl callbacks.
#include "easy/callbacks.h"

#include "form/form.h"

#include <stdio.h>

namespace quib {

int BindCallback(ScriptState *L, CallbackSlot *slot, int index, const char *method_name) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    ArgCheck(L, s.lua_type(L, index) > SCRIPT_TNIL, index, HOST_ERR_MISSING_ARG);
    ArgCheck(L, s.lua_type(L, index + 2) == SCRIPT_TNONE, index + 2, HOST_ERR_TOO_MANY_ARGS);
    ReleaseRef(L, &slot->context_ref);
    ReleaseRef(L, &slot->function_ref);
    if (s.lua_gettop(L) == index + 1) {
        slot->context_ref = s.luaL_ref(L, kRefTable);
        slot->function_ref = s.luaL_ref(L, kRefTable);
        return 1;
    }
    int type = s.lua_type(L, index);
    if (type == SCRIPT_TFUNCTION) {
        s.lua_settop(L, index);
        slot->function_ref = s.luaL_ref(L, kRefTable);
        return 1;
    }
    if (type == SCRIPT_TUSERDATA || type == SCRIPT_TTABLE) {
        s.lua_settop(L, index);
        GetField(L, index, method_name);
        ArgCheck(L, s.lua_type(L, -1) == SCRIPT_TFUNCTION, 2, g_errors.method_missing);
        slot->function_ref = s.luaL_ref(L, kRefTable);
        slot->context_ref = s.luaL_ref(L, kRefTable);
        return 1;
    }
    s.RaiseError(L, g_errors.invalid_object_type);
    return 0;
}

int PushCallback(ScriptState *L, const CallbackSlot *slot) {
    const ScriptApi &s = Script();
    s.lua_rawgeti(L, kRefTable, slot->function_ref);
    if (slot->context_ref == kNoRef) return 1;
    s.lua_rawgeti(L, kRefTable, slot->context_ref);
    return 2;
}

int32_t SetEasyCallback(ScriptState *L, EasyObject *easy, CallbackSlot *slot,
                        CURLoption function_option, CURLoption data_option,
                        const char *method_name, BridgeFunction bridge) {
    BindCallback(L, slot, 2, method_name);
    CURLcode code = curl_easy_setopt(easy->handle, function_option, bridge);
    if (code != CURLE_OK) {
        ReleaseSlot(L, slot);
        return EasyError(L, easy, code);
    }
    curl_easy_setopt(easy->handle, data_option, (void *)easy);
    Script().lua_settop(L, 1);
    return 1;
}

int32_t SetCallbackOption(ScriptState *L, int kind) {
    EasyObject *easy = CheckEasy(L, 1);
    const CallbackOptionInfo &info = kCallbackOptions[kind];
    int32_t result = SetEasyCallback(L, easy, SlotOf(easy, kind), info.function_option,
                                     info.data_option, info.method_name, info.bridge);
    if (kind == kCbProgress && result == 1) {
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFOFUNCTION, kXferinfoBridge);
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFODATA, (void *)easy);
    }
    return result;
}

namespace {

// The data option's value once a callback is unset.  Without a function
// libcurl writes received data with fwrite to the write data and reads
// uploads with fread from the read data, so those two go back to libcurl's
// own defaults instead of null, which fwrite and fread would be handed.
void *UnsetDataOf(int kind) {
    if (kind == kCbWrite) return (void *)stdout;
    if (kind == kCbRead) return (void *)stdin;
    return NULL;
}

}  // namespace

CURLcode UnsetEasyCallback(ScriptState *L, EasyObject *easy, int kind) {
    const CallbackOptionInfo &info = kCallbackOptions[kind];
    CURLcode code = curl_easy_setopt(easy->handle, info.function_option, (void *)NULL);
    if (code != CURLE_OK) return code;
    // The two chunk callbacks share one data option.
    bool shared_in_use = (kind == kCbChunkBgn && easy->chunk_end.function_ref != kNoRef) ||
                         (kind == kCbChunkEnd && easy->chunk_bgn.function_ref != kNoRef);
    if (!shared_in_use) curl_easy_setopt(easy->handle, info.data_option, UnsetDataOf(kind));
    if (kind == kCbProgress) {
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFOFUNCTION, (void *)NULL);
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFODATA, (void *)NULL);
    }
    ReleaseSlot(L, SlotOf(easy, kind));
    // A form's stream parts still need a read function.
    if (kind == kCbRead && easy->form != NULL) {
        curl_easy_setopt(easy->handle, CURLOPT_READFUNCTION, (curl_read_callback)FormStreamRead);
    }
    return CURLE_OK;
}

}  // namespace quib
