// Callback slots: the references that hold a script callback, binding
// script values into them, and the catalogue of callback kinds
// (binding/callback_kinds.def).  Every object type with callbacks keeps
// one CallbackSlot per kind in its record.
#pragma once

#include <stdint.h>

#include "binding/binding.h"

namespace quib {

// Two references into "QUIB Registry": the value called and an optional
// context passed last.  -2, -2 when empty.
struct CallbackSlot {
    int32_t function_ref;
    int32_t context_ref;
};

// A read callback's string that did not fit into libcurl's buffer, and
// how many of its bytes were already delivered.
struct ReadBuffer {
    int32_t ref;
    uint32_t offset;
};

// Callback kinds: easy kinds first (in easy method-table order), then the
// multi kinds.
enum CallbackKind : int {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) kind,
#define QUIB_MULTI_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) kind,
#include "binding/callback_kinds.def"
#undef QUIB_EASY_CALLBACK
#undef QUIB_MULTI_CALLBACK
    kCallbackKindTotal
};

enum EasyCallbackCount : int {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    kEasyCount_##kind,
#include "binding/callback_kinds.def"
#undef QUIB_EASY_CALLBACK
    kEasyCallbackCount
};
constexpr int kFirstMultiCallback = kEasyCallbackCount;

// The method name looked up on an object given as a callback of the kind.
const char *CallbackMethodName(int kind);

// -2, -2.
void InitSlot(CallbackSlot *slot);
// Binds the values from stack position index on into slot: one function;
// a value and a context; or an object whose method (method_name) is
// called with the object as context.  Raises on a wrong callback, with
// the slot left as it was (the old callback stays bound).  Returns 1.
int BindCallback(ScriptState *L, CallbackSlot *slot, int index, const char *method_name);
// Pushes the slot's function and, when set, its context; returns 1 or 2.
// Never allocates (raw reads of the reference table).
int PushCallback(ScriptState *L, const CallbackSlot *slot);
// Releases both references; the slot becomes -2, -2.
void ReleaseSlot(ScriptState *L, CallbackSlot *slot);
// True when the slot holds a callback.
inline bool SlotBound(const CallbackSlot *slot) { return slot->function_ref != kNoRef; }

}  // namespace quib
