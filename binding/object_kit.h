// Pieces every object type's record and method table use: the user value
// (setdata/getdata), the "quib <Type> (%p)" text, and the "in use by
// another object" record.
#pragma once

#include <stdint.h>

#include "binding/binding.h"

namespace quib {

// ---- user values ("QUIB Uservalues", weak keys)
// setdata(value) and getdata(): method-table rows of every type with user
// values point at these.  Both accept any value as argument 1.  getdata
// doubles as the bridge trampoline (binding/bridge_call.h).
int32_t ObjectSetdata(ScriptState *L);
int32_t ObjectGetdata(ScriptState *L);
// Removes the user value of the object at index (close, free).
void ForgetUservalue(ScriptState *L, int index);

// ---- __tostring
// Pushes "quib <label> (%p)<suffix>" with the record's address (the label
// from binding/object_types.def); returns 1.
int32_t PushObjectText(ScriptState *L, const char *label, const void *block,
                       const char *suffix = "");

// ---- in use by another object
// An object whose libcurl handle another object's libcurl handle may point
// at (a URL object set with curlu, a form with httppost, a MIME body with
// mimepost).  While users remain, freeing only marks the object freed: its
// methods then behave as on a freed object, and the last user to let go
// releases the handle.
struct InUseRecord {
    int32_t users;
    int32_t freed;
};
// A user object took the handle.
void InUseAdd(InUseRecord *record);
// A user let go; true when the handle must be released now (the object was
// freed and this was its last user).
bool InUseRemove(InUseRecord *record);
// The object is freed (free, __gc); true when the handle must be released
// now (nobody uses it).  Freeing twice is harmless.
bool InUseFree(InUseRecord *record);
inline bool InUseFreed(const InUseRecord *record) { return record->freed != 0; }

// ---- objects given to another object's options
// One row per object type that can be set on another object (easy's
// httppost, mimepost, curlu, share, stream_depends; a multi's easy
// handles): how to find its libcurl handle and what linking means for it.
struct ObjectHandleRow {
    const char *type_name;
    // The handle to give libcurl; null when the object has none (freed).
    void *(*handle_of)(void *block);
    // The user object (user: its record) took, or let go of, block's handle;
    // on_unlink clears links at once, on_release drops what keeps block's
    // handle alive for the user (its InUseRecord), which waits for the end
    // of a transfer in flight.  Any may be null; none may raise.
    void (*on_link)(ScriptState *L, void *user, void *block);
    void (*on_unlink)(ScriptState *L, void *user, void *block);
    void (*on_release)(ScriptState *L, void *user, void *block);
};
// Checks argument n as an object of the row's type (host error 1140
// otherwise) and returns its block; *handle gets its libcurl handle.
void *CheckObjectHandle(ScriptState *L, int n, const ObjectHandleRow &row, void **handle);

}  // namespace quib
