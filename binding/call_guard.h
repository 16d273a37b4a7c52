// The one way into libcurl for calls that may run script callbacks.
//
// A callback runs only on the script state that is running the libcurl
// call driving its transfer.  libcurl calls nest strictly on the host's one
// thread (a coroutine resumed from a callback runs further in on the same
// C stack), so the libcurl code that calls a bridge always belongs to the
// innermost guarded call: the state that made that call is the one the
// callback runs on.  The guard makes it the callback state for the call's
// duration and gives back, when the call returns, the state of the call
// still running further out (none once the outermost call has returned).
// No object records a state: an object whose transfer is driven by another
// state later (a coroutine that has since ended, a multi object first used
// from elsewhere) cannot lend a stale one to a callback.
//
// Modes: kNormal runs callbacks on the calling state; kQuiet runs no script
// code at all (finalizers, objects collected while attached): every bridge
// then finds no state and answers without calling the script.
//
// The guard also counts the call on the object whose callbacks it may run
// (an easy object's entered count, a multi object's call depth): close,
// reset and perform read that count to refuse recursive calls.  Nothing in
// it raises, and libcurl does not either, so it needs no unwinding.
#pragma once

#include <stdint.h>

#include "host/host_api.h"

namespace quib {

enum class CallMode { kNormal, kQuiet };

// The state of the innermost guarded libcurl call, or null (no call is
// running, or it is quiet).  Plain data: the plugin runs on the host's
// thread only.
extern ScriptState *g_callback_state;

inline ScriptState *CallbackState() { return g_callback_state; }

struct LibcurlCall {
    ScriptState *outer;  // the callback state of the call further out
    int32_t *depth;      // the object's count of calls under way
};

inline LibcurlCall EnterLibcurl(ScriptState *L, CallMode mode, int32_t *depth) {
    LibcurlCall call = {g_callback_state, depth};
    g_callback_state = mode == CallMode::kNormal ? L : NULL;
    (*depth)++;
    return call;
}

inline void LeaveLibcurl(const LibcurlCall &call) {
    (*call.depth)--;
    g_callback_state = call.outer;
}

// Runs run() (the libcurl call, which returns its code) inside the guard.
template <typename Run>
inline auto GuardedCall(ScriptState *L, CallMode mode, int32_t *depth, Run run) -> decltype(run()) {
    LibcurlCall call = EnterLibcurl(L, mode, depth);
    auto code = run();
    LeaveLibcurl(call);
    return code;
}

// The same for a call whose object keeps no count of calls under way.
template <typename Run>
inline auto GuardedCall(ScriptState *L, CallMode mode, Run run) -> decltype(run()) {
    int32_t depth = 0;
    return GuardedCall(L, mode, &depth, run);
}

}  // namespace quib
