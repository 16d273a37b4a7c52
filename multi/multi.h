// The multi object: many easy transfers on one libcurl multi handle.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "easy/easy.h"

namespace quib {

struct MultiObject {
    CURLM *handle;  // null after close
    int32_t error_mode;
    // Weak-valued table: light userdata of each attached easy handle -> its
    // easy object.  The easy objects hold the multi object, not the reverse.
    int32_t easy_table;
    // The attached easy objects again, as a list through their records, for
    // the walks that need no script state (detaching them all at close).
    EasyObject *easies;
    CallbackSlot timer;
    CallbackSlot socket;
    // Depth of libcurl calls on this handle that may call back into
    // scripts; while above zero the handle may not be closed, and attached
    // easy objects may not be closed, reset or performed.
    int32_t in_call;
    // Easy objects collected while attached: kept here (a table of them)
    // until the multi's next call, when they leave the handle.
    int32_t deferred;
    int32_t deferred_count;
    // Set by a timer or socket callback that failed during the current
    // libcurl call; the call then fails with CURLM_ABORTED_BY_CALLBACK.
    int32_t callback_failed;
};

MultiObject *CheckMulti(ScriptState *L, int n);

// The removal step shared by removehandle and the easy object's close:
// a libcurl multi code, 0 when the easy object was not attached here.
CURLMcode RemoveEasy(ScriptState *L, MultiObject *multi, EasyObject *easy);

// The same from a finalizer: no script code runs (the multi's callbacks
// are skipped) and nothing raises.
CURLMcode RemoveEasyQuietly(ScriptState *L, MultiObject *multi, EasyObject *easy);

// Drops an easy object from the multi object's records without asking
// libcurl (its handle is gone or has left already).
void ForgetEasy(ScriptState *L, MultiObject *multi, EasyObject *easy);

// True while one of the multi's libcurl calls runs (callbacks included).
inline bool MultiInCall(const MultiObject *multi) { return multi != NULL && multi->in_call > 0; }
inline bool MultiOpen(const MultiObject *multi) { return multi->handle != NULL; }
// Fails the call with the multi error for code.
int32_t MultiError(ScriptState *L, MultiObject *multi, int32_t code);

// An attached easy object being collected: a finalizer may run no script
// code, but leaving the handle calls the socket callback (and inside one
// of the multi's calls the handle cannot leave at all).  The multi object
// keeps the object (at index) until its next call, which takes it out.
void DeferEasyClose(ScriptState *L, MultiObject *multi, int index);

// The library of this type (plugin/libraries.cpp): its quib command and method table, ended by {NULL, NULL}.
int32_t MultiCommand(ScriptState *L);
extern const CommandEntry kMultiMethods[];

}  // namespace quib
