// Binding script callbacks to easy objects, and the bridges libcurl calls.
#pragma once

#include "easy/easy.h"

namespace quib {

typedef void (*BridgeFunction)(void);

// One row per callback kind (CallbackKind order).
struct CallbackOptionInfo {
    CURLoption function_option;
    CURLoption data_option;
    const char *method_name;   // looked up on objects given as callbacks
    BridgeFunction bridge;
};

extern const CallbackOptionInfo kCallbackOptions[kCallbackKindCount];

// Binds the values from stack position index on into slot (raises on a
// wrong callback).  Returns 1.
int BindCallback(ScriptState *L, CallbackSlot *slot, int index, const char *method_name);
// Pushes the slot's function and, when set, its context; returns 1 or 2.
int PushCallback(ScriptState *L, const CallbackSlot *slot);
int32_t SetEasyCallback(ScriptState *L, EasyObject *easy, CallbackSlot *slot,
                        CURLoption function_option, CURLoption data_option,
                        const char *method_name, BridgeFunction bridge);
// Clears the function and data options of a callback kind and its slot.
CURLcode UnsetEasyCallback(ScriptState *L, EasyObject *easy, int kind);

// The progress kind also drives the xferinfo callback.
extern const BridgeFunction kXferinfoBridge;

}  // namespace quib
