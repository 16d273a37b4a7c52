// Binding script functions and objects as libcurl callbacks.
#include "easy/callbacks.h"

#include "form/form.h"

#include <stdio.h>

#include "easy/bridges.h"

namespace quib {

const CallbackOptionInfo kCallbackOptions[kEasyCallbackCount] = {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    {function_option, data_option, method, (BridgeFunction)bridge},
#include "binding/callback_kinds.def"
#undef QUIB_EASY_CALLBACK
};

CURLcode BindEasyCallback(ScriptState *L, EasyObject *easy, int kind, int index) {
    const CallbackOptionInfo &info = kCallbackOptions[kind];
    CallbackSlot *slot = SlotOf(easy, kind);
    BindCallback(L, slot, index, info.method_name);
    CURLcode code = curl_easy_setopt(easy->handle, info.function_option, info.bridge);
    if (code != CURLE_OK) {
        ReleaseSlot(L, slot);
        return code;
    }
    curl_easy_setopt(easy->handle, info.data_option, (void *)easy);
    if (kind == kCbProgress) {
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFOFUNCTION, XferinfoBridge);
        curl_easy_setopt(easy->handle, CURLOPT_XFERINFODATA, (void *)easy);
    }
    return CURLE_OK;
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
