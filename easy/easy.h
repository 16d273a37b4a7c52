// The easy object: one libcurl transfer and everything the script side
// must keep alive while libcurl may use it.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "binding/binding.h"
#include "binding/call_guard.h"
#include "binding/callbacks.h"

namespace quib {

struct FormObject;
struct MultiObject;
struct MimeObject;

// lists entries: 0..8 as the list options' rows say; 9 keeps prequote.
constexpr int kListCount = 10;

constexpr uint8_t kEasyMarker = 234;
constexpr uint8_t kFormStreamMarker = 170;

struct EasyObject {
    uint8_t marker;
    CallbackSlot read;
    ReadBuffer read_buffer;
    FormObject *form;
    MultiObject *multi;
    MimeObject *mime;
    CURL *handle;
    int32_t keep_table;
    int32_t lists[kListCount];
    int32_t error_mode;
    CallbackSlot write, header, progress, seek, debug, match, chunk_bgn, chunk_end, resolver_start,
        trailer, prereq, ssh_hostkey, hstsread, hstswrite;
    // Depth of guarded libcurl calls on this handle (perform, pause, close,
    // reset, setopt, send, recv, upkeep; a multi object's calls count on
    // the multi).  While above 0 a callback may be running: close, reset
    // and perform fail with CURLE_RECURSIVE_API_CALL.
    int32_t entered;
    // Set when the object was collected while attached to a multi object:
    // it is gone for the script, and its callbacks run nothing while the
    // multi object takes its handle out.
    int32_t silenced;
    // Nonzero while a transfer of this handle is under way: from perform's
    // start to its end, and while the handle is in a multi object.  libcurl
    // may read the values set on the handle until it ends, so values
    // replaced meanwhile are kept until EasyTransferEnded.
    int32_t in_flight;
    // Neighbours in the list of easy objects attached to `multi`.
    EasyObject *multi_prev, *multi_next;
    // The form set with httppost had no part yet, so libcurl holds no form
    // item: the form's first item goes to libcurl when a transfer starts.
    int32_t form_given_empty;
    // The KeepTable of values retired during the transfer, or -2.
    int32_t retired;
    // Easy objects whose stream dependency names this one: a table of
    // their records as light userdata, or -2 (easy/easy_reset.cpp).
    int32_t dependents;
    // File lists libcurl builds from options and curl_easy_reset would
    // drop without freeing (kCookieFiles, kHstsFiles).
    uint32_t file_lists;
    // Nonzero once a transfer of this handle began: from then on it may
    // hold connections that closing it shuts down.
    int32_t transferred;
};

// Keys of the KeepTable's option part that no libcurl option has.
constexpr int kKeepPendingPost = -1;  // length of post data waiting for the transfer's end
constexpr int kKeepMulti = -2;        // the multi object the handle is attached to

constexpr uint32_t kCookieFiles = 1;
constexpr uint32_t kHstsFiles = 2;

EasyObject *CheckEasy(ScriptState *L, int n);
CallbackSlot *SlotOf(EasyObject *easy, int kind);

// Fails with the easy error for a libcurl code (returns the command result).
int32_t EasyError(ScriptState *L, EasyObject *easy, int32_t code);

int32_t EasySetopt(ScriptState *L);
int32_t EasyUnsetopt(ScriptState *L);
// The constructor's options table (argument 1) on the new object at 2:
// ApplyConstructorOptions with the easy catalogue.
int32_t ApplyEasyOptions(ScriptState *L, EasyObject *easy);
int32_t EasyGetinfo(ScriptState *L);

// ---- around libcurl calls that may run the handle's callbacks
// run() makes one libcurl call on the handle through the guard of
// binding/call_guard.h: its callbacks run on L (none at all when quiet)
// and the handle counts as entered meanwhile.
template <typename Run>
inline auto EasyCall(ScriptState *L, EasyObject *easy, CallMode mode, Run run) -> decltype(run()) {
    return GuardedCall(L, mode, &easy->entered, run);
}
// curl_easy_setopt through that guard: setting some options reports
// through the debug callback (a cookie added from the cookie list, an
// engine that fails to load).
template <typename T>
inline CURLcode EasySetoptCall(ScriptState *L, EasyObject *easy, CURLoption option, T value) {
    return EasyCall(L, easy, CallMode::kNormal,
                    [&] { return curl_easy_setopt(easy->handle, option, value); });
}

// True when a callback of the handle may be running: close, reset and
// perform are refused then.  Also while the multi object the handle is
// attached to is inside one of its calls.
bool EasyBusy(const EasyObject *easy);

// The multi object an attached easy object keeps alive, in its KeepTable
// (index: the multi object); dropped when the handle leaves it.
void KeepMultiOf(ScriptState *L, EasyObject *easy, int index);
void ForgetMultiOf(ScriptState *L, EasyObject *easy);
// The close that never raises and runs no script code: for collection and
// for objects whose collection had to wait (index: the easy object).
void CloseEasyQuietly(ScriptState *L, EasyObject *easy, int index);

// ---- reset (easy/easy_reset.cpp)
// A string option that makes libcurl keep a file list was set.
void NoteFileList(EasyObject *easy, CURLoption option, const char *value);
// curl_easy_reset, with what it would drop cleared through libcurl first
// (file lists, stream dependencies in both directions) and the handle's
// dependents attached to it again afterwards.  The script side is
// released and a new KeepTable made.
void ResetEasy(ScriptState *L, EasyObject *easy);
// Releases the KeepTable, the links and every reference (close, reset).
// The read buffer's offset is left as it is.
void ReleaseScriptSide(ScriptState *L, EasyObject *easy);
// Lets go of the dependents table (close).
void ForgetDependents(ScriptState *L, EasyObject *easy);

// ---- transfers that outlive one call
// A transfer of the handle starts (perform, or added to a multi object).
void EasyTransferBegins(EasyObject *easy);
// A transfer ends (perform returned, removed from its multi object, or the
// multi object closed): post data set meanwhile goes to libcurl, and the
// values replaced meanwhile are let go once no transfer is under way.
void EasyTransferEnded(ScriptState *L, EasyObject *easy);

// The library of this type (plugin/libraries.cpp): its quib command and method table, ended by {NULL, NULL}.
int32_t EasyCommand(ScriptState *L);
extern const CommandEntry kEasyMethods[];

}  // namespace quib
