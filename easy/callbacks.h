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
    const char *method_name;  // looked up on objects given as callbacks
    BridgeFunction bridge;
};

extern const CallbackOptionInfo kCallbackOptions[kEasyCallbackCount];

// Binds the callback at index (with a context after it when the call
// gives one, BindCallback) into the kind's slot and hands libcurl the
// bridge and the object; libcurl's code, the slot emptied when it refuses.
CURLcode BindEasyCallback(ScriptState *L, EasyObject *easy, int kind, int index);
// Clears the function and data options of a callback kind and its slot.
CURLcode UnsetEasyCallback(ScriptState *L, EasyObject *easy, int kind);

}  // namespace quib
