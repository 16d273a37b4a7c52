// The calling protocol every bridge follows: push the slot's callback,
// the kind's arguments, move the context last, call protected, and tag
// a failure on the stack for perform to find.
#pragma once

#include "easy/callbacks.h"

namespace quib {

// Stack height and callback count of one bridge call in progress.
struct BridgeCall {
    ScriptState *state;
    int base;     // stack height T before the call
    int pushed;   // 1, or 2 with a context
};

// Starts a call on the easy object's state; false when there is no state
// to run on (libcurl called back outside a script-made call).
bool BeginBridgeCall(BridgeCall *call, EasyObject *easy, const CallbackSlot *slot);
// Calls with nargs kind arguments pushed; all results.  Returns the status.
int32_t RunBridgeCall(BridgeCall *call, int nargs);
// Puts the error tag at T + 1 (the error value or message follows it).
void TagBridgeError(BridgeCall *call);
// Number of results above T.
int BridgeResults(const BridgeCall *call);
void EndBridgeCall(BridgeCall *call);

}  // namespace quib
