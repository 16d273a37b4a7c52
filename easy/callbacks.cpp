// Binding script functions and objects as libcurl callbacks.
#include "easy/callbacks.h"

#include "form/form.h"

#include <stdio.h>

#include "easy/bridges.h"

namespace quib {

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

const CallbackOptionInfo kCallbackOptions[kEasyCallbackCount] = {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    {function_option, data_option, method, (BridgeFunction)bridge},
#include "binding/callback_kinds.def"
#undef QUIB_EASY_CALLBACK
};

int32_t SetCallbackOption(ScriptState *L, int kind) {
    return SetCallbackOn(L, CheckEasy(L, 1), kind);
}

int32_t SetCallbackOn(ScriptState *L, EasyObject *easy, int kind) {
    const CallbackOptionInfo &info = kCallbackOptions[kind];
    int32_t result = SetEasyCallback(L, easy, SlotOf(easy, kind), info.function_option,
                                     info.data_option, info.method_name, info.bridge);
    if (kind == kCbProgress && result == 1) {
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFOFUNCTION, XferinfoBridge);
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
    bool shared_in_use = (kind == kCbChunkBgn && SlotBound(&easy->chunk_end)) ||
                         (kind == kCbChunkEnd && SlotBound(&easy->chunk_bgn));
    if (!shared_in_use) curl_easy_setopt(easy->handle, info.data_option, UnsetDataOf(kind));
    if (kind == kCbProgress) {
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFOFUNCTION, (void *)NULL);
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFODATA, (void *)NULL);
    }
    ReleaseSlot(L, SlotOf(easy, kind));
    // A form's stream parts still need their read function.
    if (kind == kCbRead && easy->form != NULL) UseFormStreamRead(easy->handle);
    return CURLE_OK;
}

}  // namespace quib
