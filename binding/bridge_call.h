// The calling protocol every callback bridge follows.
//
// A bridge runs inside a libcurl call, where nothing may raise: every push
// (the callback, its arguments) allocates and may raise (a GC step can run
// a finalizer that raises; the engine can run out of memory).  So a bridge
// only describes its arguments in a BridgeCall; CallBridge then calls the
// bridge trampoline in protected mode, and the trampoline pushes the
// callback and the arguments and calls the script.  A raise anywhere in
// there is an ordinary callback failure: the error tag and the error value
// are left above the stack height T for perform to report.
//
// Use:
//     BridgeCall call;
//     if (!BeginBridgeCall(&call, &object->slot)) return kOnError;
//     BridgeBytes(&call, data, length);          // the kind's arguments
//     if (!CallBridge(&call)) return kOnError;   // raised: tag and error left
//     ... read results with BridgeResults/BridgeResult ..., EndBridgeCall(&call);
#pragma once

#include <stddef.h>

#include "binding/callbacks.h"

namespace quib {

// Pushes one argument value (a table, say); runs inside the trampoline, so
// it may raise.
typedef void (*BridgePusher)(ScriptState *L, const void *data);

struct BridgeArg {
    enum Type : int { kNumber, kBytes, kPusher } type;
    double number;
    const char *bytes;  // kBytes: length bytes; null pushes the empty string
    size_t length;
    BridgePusher push;  // kPusher
    const void *data;
};

constexpr int kMaxBridgeArgs = 4;

// Reads the callback's results (at stack positions 1 to results) while
// still inside the protected call, for work on them that may raise (taking
// a reference, converting numbers to text); leaves the stack as it is.
typedef void (*BridgeAfter)(ScriptState *L, int results, void *data);

// One bridge call in progress.
struct BridgeCall {
    ScriptState *state;
    int base;  // stack height T before the call
    const CallbackSlot *slot;
    int nargs;
    BridgeArg args[kMaxBridgeArgs];
    BridgeAfter after;  // null: none
    void *after_data;
};

// Starts a call of slot's callback on the state of the guarded libcurl
// call that is running (binding/call_guard.h); false when there is none
// (libcurl called back outside a guarded call, or inside a quiet one).
bool BeginBridgeCall(BridgeCall *call, const CallbackSlot *slot);
// The kind's arguments, in the order the script receives them (the
// context, if any, follows them).
void BridgeNumber(BridgeCall *call, double value);
void BridgeBytes(BridgeCall *call, const char *bytes, size_t length);
void BridgeText(BridgeCall *call, const char *text);  // null: the empty string
void BridgePush(BridgeCall *call, BridgePusher push, const void *data);
// Runs after on the results inside the protected call.
void BridgeOnResults(BridgeCall *call, BridgeAfter after, void *data);
// Calls the callback in protected mode.  True when it returned (its results
// above T); false when it raised: the error tag and the error value then
// sit above T.  When an earlier failure already waits on the stack, a new
// one is dropped instead (the first failure is the one reported), so the
// stack stays bounded however often libcurl calls a failing callback.
bool CallBridge(BridgeCall *call);
// Puts the error tag at T + 1 (the error value or message follows it), or
// drops the values above T when an earlier failure already waits.
void TagBridgeError(BridgeCall *call);
// Number of results above T, and the stack position of result i (1-based).
int BridgeResults(const BridgeCall *call);
int BridgeResult(const BridgeCall *call, int i);
void EndBridgeCall(BridgeCall *call);

// Result i as a 32-bit integer (truncated toward zero); 0 when absent.
int32_t BridgeResultInt(const BridgeCall *call, int i);

// Status rule: how a kind maps its script result to libcurl's answer.
struct StatusRule {
    long no_result;              // the callback returned nothing
    long on_error;               // it raised, or returned nil and a message
    long (*map)(int32_t value);  // null: the integer as it is
};
long ApplyStatusRule(BridgeCall *call, const StatusRule &rule);

// Plain status rule: the first result as a 32-bit integer, 0 without
// results.  The stack is left as it is; the caller ends the call.
int32_t PlainStatus(const BridgeCall *call);

// ---- after the libcurl call
// True when position index holds the error tag.
bool IsErrorTag(ScriptState *L, int index);
// The command result for a callback failure tagged at tag_index: a raised
// error is raised again as its own value (the status of the protected call
// that caught it may be forgotten by then: the host keeps the values of a
// limited number of recent failed calls); a failure reported as nil and a
// message becomes the generic error with that message.
int32_t CallbackFailureResult(ScriptState *L, int tag_index);

// ---- the trampoline
// The command that serves as trampoline recognises its calls by this key
// in argument 1 and then runs RunBridgeTrampoline.  Scripts cannot make
// this light userdata.
bool IsTrampolineCall(ScriptState *L);
int32_t RunBridgeTrampoline(ScriptState *L);
// Finds the trampoline on a freshly made object (index) of a type whose
// methods include the shared getdata, and keeps it in "QUIB Registry";
// done once, by the first such object.  Every type with callbacks calls it
// in its constructor.
void PrepareBridgeCalls(ScriptState *L, int object);
// The same for a type without such a method (a form, say), through the
// method table of a type that has it (type_name: the easy object's).
void PrepareBridgeCallsFromType(ScriptState *L, const char *type_name);
// Keeps the engine's own error function, with which CallbackFailureResult
// raises a value again, and seeds luaL_ref's free-list head (key 0) so that
// releasing a reference never adds a key (bridges release references).
// Called once while the upvalue tables are made, before any script runs;
// registry is the "QUIB Registry" table's index.
void KeepEngineFunctions(ScriptState *L, int registry);

}  // namespace quib
