// Declarations shared by the stand-in host's own source files.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <lua.h>
}

#include "host/host_api.h"

namespace vorlaine {

extern const ScriptApi kScriptApi;
extern const SystemApi kSystemApi;
extern const FileApi kFileApi;
extern const TextApi kTextApi;

// ---- engine layer (script_api.cpp)
// Lua 5.0 pseudo-indices of the plugin to Lua 5.1's: the plugin numbers
// the registry -10000, the globals -10001 and upvalue i -10001 - i; Lua 5.1
// has an environment index in between, so globals and upvalues move down
// by one.  Inline: every engine call translates its indices.
inline int TranslateIndex(int idx) {
    static_assert(SCRIPT_REGISTRYINDEX == LUA_REGISTRYINDEX, "the registry keeps its number");
    return idx >= SCRIPT_REGISTRYINDEX ? idx : idx - 1;  // upvalue i: lua_upvalueindex(i)
}
// With the upvalues on top of the stack (kCommandUpvalues values), pops
// them and pushes the command closure for the function.
constexpr int kCommandUpvalues = 3;
void PushCommandClosure(lua_State *L, CommandFunction function);

// ---- errors (errors.cpp)
int32_t RegisterErrorMessage(const char *message);
void SetPendingErrorText(const char *text);
void SetPendingErrorArgument(int32_t argument);
// With the error value of a failed lua_pcall on top: remembers a copy
// under a fresh pcall code and returns the code (the value stays).
int32_t RememberPcallError(lua_State *L);
// Makes the table of remembered pcall errors (when the state opens), so
// that remembering one never allocates.
void PreparePcallErrors(lua_State *L);
// True when the value at idx is the one remembered under code (a nil
// error value is remembered as a stand-in and never matches).  Allocates
// nothing.
bool IsRememberedPcallError(lua_State *L, int32_t code, int idx);
// Pushes the error-object metatable, creating it on first use.
void PushErrorMetatable(lua_State *L);

// ---- callback frames (callback_frames.cpp)
// Keeps the message handler of the plugin's protected calls (when the
// state opens).
void PrepareCallbackFrames(lua_State *L);
// Pushes that handler and returns its stack index, or pushes nothing and
// returns 0 when that would need more stack than a C function is given.
// Allocates nothing.
int PushFramesHandler(lua_State *L);
// After a protected call with the handler failed: its value is remembered
// under code.
void NoteFailedCall(int32_t code);

// ---- accounting (accounting.cpp)
void *AccountedAlloc(size_t size, const char *tag);  // counts the call
void AccountedFree(void *block);
char *AccountedTextAlloc(size_t size);  // ConvertText results
void AccountedTextFree(char *text);
void TrackFile(uintptr_t handle, const char *name);
bool UntrackFile(uintptr_t handle);  // false (and a fault) when unknown
bool IsTrackedFile(uintptr_t handle);
void NoteFault(const char *what, const void *address);

// ---- the engine's allocator (engine_alloc.cpp)
void *EngineAlloc(void *ud, void *block, size_t old_size, size_t new_size);
// While on, allocations neither fail by injection nor count towards it
// (the host's own bookkeeping allocations, which scripts do not cause).
void ExemptFromFaults(bool on);

// ---- the collector's pace (collector_pace.cpp)
// Makes the collector wait for a minimum of allocation between cycles.
void StartCollectorPace(lua_State *L);

// ---- service state (system_api.cpp)
void SetInCallbackMark(int value);
void RecordCapability(uint32_t capability, int on);

// ---- text (text_api.cpp)
// Text encodings ConvertText knows.
constexpr int32_t kEncodingLatin1 = 0;  // the host's 8-bit text
constexpr int32_t kEncodingUtf8 = 1;
bool IsValidUtf8(const unsigned char *text, size_t length);
// A new accounted text (AccountedTextFree), or null for an unknown
// encoding, a null text or no memory.
char *ConvertEncoding(const char *text, int32_t from, int32_t to);

}  // namespace vorlaine
