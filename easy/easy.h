// The easy object: one libcurl transfer and everything the script side
// must keep alive while libcurl may use it.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "binding/binding.h"

namespace quib {

struct FormObject;
struct MultiObject;
struct MimeObject;

// Two references into "LCURL Registry": the value called and an optional
// context passed last.  -2, -2 when empty.
struct CallbackSlot {
    int32_t function_ref;
    int32_t context_ref;
};

// A read callback's string that did not fit into libcurl's buffer.
struct ReadBuffer {
    int32_t ref;
    uint32_t offset;
};

// Callback kinds, in the order of the callback options' rows.
enum CallbackKind : int {
    kCbWrite,
    kCbRead,
    kCbHeader,
    kCbProgress,
    kCbSeek,
    kCbDebug,
    kCbMatch,
    kCbChunkBgn,
    kCbChunkEnd,
    kCbResolverStart,
    kCbTrailer,
    kCbPrereq,
    kCbSshHostkey,
    kCbHstsRead,
    kCbHstsWrite,
    kCallbackKindCount
};

// lists entries: 0..8 as the list options' rows say; 9 keeps prequote.
constexpr int kListCount = 10;

constexpr uint8_t kEasyMarker = 234;
constexpr uint8_t kFormStreamMarker = 170;

struct EasyObject {
    uint8_t marker;
    ScriptState *state;
    CallbackSlot read;
    ReadBuffer read_buffer;
    FormObject *form;
    MultiObject *multi;
    MimeObject *mime;
    CURL *handle;
    int32_t keep_table;
    int32_t lists[kListCount];
    int32_t error_mode;
    CallbackSlot write, header, progress, seek, debug, match, chunk_bgn, chunk_end,
        resolver_start, trailer, prereq, ssh_hostkey, hstsread, hstswrite;
    // Nonzero while curl_easy_perform runs on this handle: its callbacks
    // may not close, reset or perform the handle (those fail with
    // CURLE_RECURSIVE_API_CALL), and values libcurl may still read are not
    // released until the transfer is over.
    int32_t running;
};

EasyObject *CheckEasy(ScriptState *L, int n);
CallbackSlot *SlotOf(EasyObject *easy, int kind);

// Fails with the easy error for a libcurl code (returns the command result).
int32_t EasyError(ScriptState *L, EasyObject *easy, int32_t code);

// Callback state: the script state callbacks of this handle run on.
// With take_multi set, a handle in a multi object hands the state to it.
void AssignEasyState(EasyObject *easy, ScriptState *L, int take_multi);

// Releases both references of a slot.
void ReleaseSlot(ScriptState *L, CallbackSlot *slot);

// Option methods, indexed by the row of easy/options.def.
extern const CommandFunction kSetOptionMethods[];
extern const CommandFunction kUnsetOptionMethods[];
int32_t EasySetopt(ScriptState *L);
int32_t EasyUnsetopt(ScriptState *L);

// Information methods, indexed by the row of easy/infos.def.
extern const CommandFunction kInfoMethods[];
int32_t EasyGetinfo(ScriptState *L);

// Callback set methods, indexed by CallbackKind.
int32_t SetCallbackOption(ScriptState *L, int kind);

}  // namespace quib
