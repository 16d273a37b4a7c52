// Binding script callbacks to easy objects: the callback options of the
// easy object, from the callback-kind catalogue.
#pragma once

#include "binding/callbacks.h"
#include "easy/easy.h"

namespace quib {

typedef void (*BridgeFunction)(void);

// One row per easy callback kind (CallbackKind order).
struct CallbackOptionInfo {
    CURLoption function_option;
    CURLoption data_option;
    const char *method_name;   // looked up on objects given as callbacks
    BridgeFunction bridge;
};

extern const CallbackOptionInfo kCallbackOptions[kEasyCallbackCount];

// Binds arguments 2 (and 3) into slot and hands libcurl the bridge and the
// object.  Returns 1 (the easy object left as the only value).
int32_t SetEasyCallback(ScriptState *L, EasyObject *easy, CallbackSlot *slot,
                        CURLoption function_option, CURLoption data_option,
                        const char *method_name, BridgeFunction bridge);
// Clears the function and data options of a callback kind and its slot.
CURLcode UnsetEasyCallback(ScriptState *L, EasyObject *easy, int kind);

}  // namespace quib
