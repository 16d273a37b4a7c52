// The calling protocol every bridge follows: push the slot's callback,
// the kind's arguments, move the context last, call protected, and tag
// a failure on the stack for perform to find.  The result rules that
// several kinds share live here too.
#pragma once

#include "easy/callbacks.h"

namespace quib {

// Stack height and callback count of one bridge call in progress.
struct BridgeCall {
    ScriptState *state;
    int base;     // stack height T before the call
    int pushed;   // 1, or 2 with a context
};

// Starts a call on state and pushes the slot's callback; false, with
// nothing pushed, when there is no state to run on (libcurl called back
// outside a call that recorded one).
bool BeginBridgeCall(BridgeCall *call, ScriptState *state, const CallbackSlot *slot);
// The same for the callback of a kind (CallbackKind) of an easy object;
// a null object has no state either.
bool BeginEasyCall(BridgeCall *call, EasyObject *easy, int kind);
// Calls the callback with the nargs kind arguments pushed above it,
// moving the context behind them.  True when it returned (its results
// above T); false when it raised: the error tag and the error value
// then sit above T, the stack is left so.
bool CallBridge(BridgeCall *call, int nargs);
// Puts the error tag at T + 1 (the error value or message follows it).
void TagBridgeError(BridgeCall *call);
// Number of results above T, and the stack position of result i (1-based).
int BridgeResults(const BridgeCall *call);
int BridgeResult(const BridgeCall *call, int i);
void EndBridgeCall(BridgeCall *call);

// Result i as a 32-bit integer (truncated toward zero); 0 when absent.
int32_t BridgeResultInt(const BridgeCall *call, int i);

// Status rule (seek, match, chunk_bgn, chunk_end): how a kind maps its
// script result to libcurl's answer.
struct StatusRule {
    long no_result;              // the callback returned nothing
    long on_error;               // it raised, or returned nil and a message
    long (*map)(int32_t value);  // null: the integer as it is
};
long ApplyStatusRule(BridgeCall *call, const StatusRule &rule);

// Read rule: serves libcurl's buffer from the kept string or from the
// slot's script reader run on S (CURL_READFUNC_ABORT without a state).
size_t ServeRead(ScriptState *S, CallbackSlot *slot, ReadBuffer *kept, char *buffer,
                 size_t wanted);

// Plain status rule: the first result as a 32-bit integer, 0 without
// results.  The stack is left as it is for kinds that read further
// results; the caller ends the call.
int32_t PlainStatus(const BridgeCall *call);

}  // namespace quib
