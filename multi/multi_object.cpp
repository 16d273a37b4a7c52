// quib.Multi and the multi object's methods.
#include <curl/curl.h>

#include "binding/bridge_call.h"
#include "binding/callbacks.h"
#include "binding/object_kit.h"
#include "binding/option_entry.h"
#include "multi/multi.h"
#include "multi/multi_options.h"

namespace quib {

namespace {

constexpr int32_t kMultiErrorMode = 2;

// ---- the index of attached easy objects

void PushEasyTable(ScriptState *L, const MultiObject *multi) {
    Script().lua_rawgeti(L, kRefTable, multi->easy_table);
}

// easy_table[handle] = the value at index (nil when index is 0).
void SetEasyEntry(ScriptState *L, MultiObject *multi, CURL *handle, int index) {
    const ScriptApi &s = Script();
    if (multi->easy_table == kNoRef) return;
    if (index != 0) index = AbsIndex(L, index);
    PushEasyTable(L, multi);
    s.lua_pushlightuserdata(L, handle);
    if (index != 0) {
        s.lua_pushvalue(L, index);
    } else {
        s.lua_pushnil(L);
    }
    s.lua_rawset(L, -3);
    s.lua_settop(L, -2);
}

// The table of easy objects collected while attached holds an entry for
// every attached easy object from the moment it is added (false), so that
// a finalizer filling it in (with the easy object) changes an existing key
// and allocates nothing: a finalizer must not raise.
enum DeferredEntry { kDeferredNone, kDeferredReserved, kDeferredObject };

// deferred[easy] = nil, false or the easy object at index.
void SetDeferredEntry(ScriptState *L, MultiObject *multi, EasyObject *easy, DeferredEntry entry,
                      int index = 0) {
    const ScriptApi &s = Script();
    if (multi->deferred == kNoRef) return;
    if (index != 0) index = AbsIndex(L, index);
    s.lua_rawgeti(L, kRefTable, multi->deferred);
    s.lua_pushlightuserdata(L, easy);
    switch (entry) {
        case kDeferredNone: s.lua_pushnil(L); break;
        case kDeferredReserved: PushBool(L, 0); break;
        case kDeferredObject: s.lua_pushvalue(L, index); break;
    }
    s.lua_rawset(L, -3);
    s.lua_settop(L, -2);
}

// The link from an attached easy object to its multi object: the field
// and the strong reference that keeps the multi object alive while it
// drives the transfer.  The reference first: taking it may raise.
void LinkEasy(ScriptState *L, EasyObject *easy, MultiObject *multi, int multi_index) {
    KeepMultiOf(L, easy, multi_index);
    SetDeferredEntry(L, multi, easy, kDeferredReserved);
    easy->multi = multi;
    easy->multi_prev = NULL;
    easy->multi_next = multi->easies;
    if (multi->easies != NULL) multi->easies->multi_prev = easy;
    multi->easies = easy;
    EasyTransferBegins(easy);
}

void UnlinkEasy(ScriptState *L, EasyObject *easy) {
    MultiObject *multi = easy->multi;
    if (easy->multi_prev != NULL) easy->multi_prev->multi_next = easy->multi_next;
    if (easy->multi_next != NULL) easy->multi_next->multi_prev = easy->multi_prev;
    if (multi != NULL && multi->easies == easy) multi->easies = easy->multi_next;
    easy->multi_prev = easy->multi_next = NULL;
    easy->multi = NULL;
    if (multi != NULL) SetDeferredEntry(L, multi, easy, kDeferredNone);
    ForgetMultiOf(L, easy);
    EasyTransferEnded(L, easy);
}

// ---- calling libcurl through the guard

// run() makes one libcurl call on the multi handle; the multi's callbacks
// and those of its transfers run on L, or run nothing when quiet.
template <typename Run>
auto MultiCall(ScriptState *L, MultiObject *multi, CallMode mode, Run run) -> decltype(run()) {
    return GuardedCall(L, mode, &multi->in_call, run);
}

// Easy objects collected while attached wait here for the multi's next
// call: then they leave the handle the ordinary way (the socket callback
// hears of their sockets, with nil for the easy object that is gone), and
// are closed without running any more script code.
// Walks the deferred table (at index table) on from the key at the top of
// the stack: takes the next collected easy object out of it and leaves key
// and object on the stack, or returns null (the key popped) at the end.
// One walk serves a whole round, however many objects are attached.
EasyObject *NextDeferred(ScriptState *L, MultiObject *multi, int table) {
    const ScriptApi &s = Script();
    while (s.lua_next(L, table)) {
        if (s.lua_type(L, -1) == SCRIPT_TUSERDATA) {
            // Clearing a field during the walk is allowed; a new key is not.
            s.lua_pushvalue(L, -2);
            s.lua_pushnil(L);
            s.lua_rawset(L, table);
            multi->deferred_count--;
            return (EasyObject *)s.lua_touserdata(L, -1);
        }
        s.lua_settop(L, -2);
    }
    return NULL;
}

// Closes the easy objects collected while attached.  Each leaves the
// handle the ordinary way first (its socket calls run on the multi's
// state), unless quiet: the handle is gone or the multi is being
// collected, and no libcurl call of the multi runs.
void CloseDeferred(ScriptState *L, MultiObject *multi, bool quiet) {
    const ScriptApi &s = Script();
    if (multi->deferred_count == 0) return;
    int top = s.lua_gettop(L);
    s.lua_rawgeti(L, kRefTable, multi->deferred);
    int table = s.lua_gettop(L);
    s.lua_pushnil(L);
    while (multi->deferred_count > 0 && (quiet || multi->in_call == 0)) {
        EasyObject *easy = NextDeferred(L, multi, table);
        if (easy == NULL) break;
        if (!quiet && easy->multi == multi && multi->handle != NULL) {
            // The object is silenced (gone for the script): its own
            // callbacks (the progress call of the transfer's end) run
            // nothing, while the socket callback hears its sockets go.
            CURLMcode code = MultiCall(L, multi, CallMode::kNormal, [&] {
                return curl_multi_remove_handle(multi->handle, easy->handle);
            });
            if (code == CURLM_OK) ForgetEasy(L, multi, easy);
        }
        CloseEasyQuietly(L, easy, s.lua_gettop(L));
        s.lua_settop(L, table + 1);
    }
    s.lua_settop(L, top);
}

void CloseDeferredOutsideCalls(ScriptState *L, MultiObject *multi) {
    if (multi->deferred_count > 0 && multi->in_call == 0) CloseDeferred(L, multi, false);
}

// The code of a libcurl call that ran the multi's callbacks: a callback
// that failed makes it CURLM_ABORTED_BY_CALLBACK.
CURLMcode CallbackOutcome(MultiObject *multi, CURLMcode code) {
    bool failed = multi->callback_failed != 0;
    multi->callback_failed = 0;
    return code == CURLM_OK && failed ? CURLM_ABORTED_BY_CALLBACK : code;
}

// A method's libcurl call (run() returns its code): the easy objects
// collected while attached leave before it and after it, and a failed
// timer or socket callback makes the call fail.
template <typename Run>
CURLMcode MethodCall(ScriptState *L, MultiObject *multi, Run run) {
    CloseDeferredOutsideCalls(L, multi);
    multi->callback_failed = 0;
    CURLMcode code =
        MultiCall(L, multi, CallMode::kNormal, [&] { return CallbackOutcome(multi, run()); });
    CloseDeferredOutsideCalls(L, multi);
    return code;
}

// Why a method that runs the multi's callbacks cannot run now, or
// CURLM_OK: a closed multi object has released its index (answered the
// way libcurl answers for a missing handle), and inside one of its own
// calls the handle is libcurl's.
CURLMcode RefusedCall(const MultiObject *multi) {
    if (!MultiOpen(multi)) return CURLM_BAD_HANDLE;
    return multi->in_call ? CURLM_RECURSIVE_API_CALL : CURLM_OK;
}

// ---- methods

int32_t MultiAddhandle(ScriptState *L) {
    const ScriptApi &s = Script();
    MultiObject *multi = CheckMulti(L, 1);
    EasyObject *easy = CheckEasy(L, 2);
    s.lua_settop(L, 2);
    if (CURLMcode refused = RefusedCall(multi)) return MultiError(L, multi, refused);
    if (easy->multi != NULL) return MultiError(L, multi, CURLM_ADDED_ALREADY);
    if (easy->handle == NULL) return MultiError(L, multi, CURLM_BAD_EASY_HANDLE);
    SetEasyEntry(L, multi, easy->handle, 2);
    LinkEasy(L, easy, multi, 1);
    CURLMcode code = MethodCall(L, multi, [&] {
        CURLMcode added =
            CallbackOutcome(multi, curl_multi_add_handle(multi->handle, easy->handle));
        // libcurl keeps a handle it has added even when a callback then
        // made the call fail; take it out again so that both sides agree.
        if (added != CURLM_OK) curl_multi_remove_handle(multi->handle, easy->handle);
        return added;
    });
    if (code != CURLM_OK) {
        ForgetEasy(L, multi, easy);
        return MultiError(L, multi, code);
    }
    s.lua_settop(L, 1);
    return 1;
}

int32_t MultiRemovehandle(ScriptState *L) {
    MultiObject *multi = CheckMulti(L, 1);
    EasyObject *easy = CheckEasy(L, 2);
    CURLMcode code = RemoveEasy(L, multi, easy);
    if (code != CURLM_OK) return MultiError(L, multi, code);
    Script().lua_settop(L, 1);
    return 1;
}

int32_t MultiPerform(ScriptState *L) {
    const ScriptApi &s = Script();
    MultiObject *multi = CheckMulti(L, 1);
    s.lua_settop(L, 1);
    if (CURLMcode refused = RefusedCall(multi)) return MultiError(L, multi, refused);
    int running = 0;
    CURLMcode code;
    code = MethodCall(L, multi, [&] {
        CURLMcode step;
        do {
            step = curl_multi_perform(multi->handle, &running);
        } while (step == CURLM_CALL_MULTI_PERFORM);
        return step;
    });
    // Failures of the transfers' own callbacks show in their results.
    s.lua_settop(L, 1);
    if (code != CURLM_OK) return MultiError(L, multi, code);
    PushInt(L, running);
    return 1;
}

int32_t MultiInforead(ScriptState *L) {
    const ScriptApi &s = Script();
    MultiObject *multi = CheckMulti(L, 1);
    s.lua_settop(L, 1);
    int left = 0;
    CURLMsg *msg = multi->handle != NULL ? curl_multi_info_read(multi->handle, &left) : NULL;
    if (msg == NULL) {
        PushInt(L, 0);
        PushInt(L, 0);
        PushInt(L, 0);
        return 3;
    }
    // The message lives in libcurl's queue only until the next multi call:
    // take everything before pushing anything.
    int32_t kind = (int32_t)msg->msg;
    int32_t result = (int32_t)msg->data.result;
    CURL *handle = msg->easy_handle;
    PushInt(L, kind);
    PushInt(L, result);
    PushInt(L, left);
    PushEasyTable(L, multi);
    s.lua_pushlightuserdata(L, handle);
    s.lua_rawget(L, -2);
    s.lua_remove(L, -2);
    return 4;
}

int32_t MultiWait(ScriptState *L) {
    MultiObject *multi = CheckMulti(L, 1);
    Script().luaL_checknumber(L, 2);
    int32_t timeout = CheckInt(L, 2);
    if (!MultiOpen(multi)) return MultiError(L, multi, CURLM_BAD_HANDLE);
    int ready = 0;
    CURLMcode code = curl_multi_wait(multi->handle, NULL, 0, timeout, &ready);
    if (code != CURLM_OK) return MultiError(L, multi, code);
    PushInt(L, ready);
    return 1;
}

int32_t MultiTimeout(ScriptState *L) {
    MultiObject *multi = CheckMulti(L, 1);
    long ms = -1;
    CURLMcode code = curl_multi_timeout(multi->handle, &ms);
    if (code != CURLM_OK) return MultiError(L, multi, code);
    Script().lua_pushnumber(L, (double)ms);
    return 1;
}

// socketaction([socket [, events]]): a socket as a number or as a light
// userdata holding it; -1 (the default) acts on libcurl's time-out.
int32_t MultiSocketaction(ScriptState *L) {
    const ScriptApi &s = Script();
    MultiObject *multi = CheckMulti(L, 1);
    int64_t socket = s.lua_type(L, 2) == SCRIPT_TLIGHTUSERDATA
                         ? (int64_t)(intptr_t)s.lua_touserdata(L, 2)
                         : OptInt64(L, 2, CURL_SOCKET_TIMEOUT);
    int32_t fd = (int32_t)socket;
    int64_t events = fd == CURL_SOCKET_TIMEOUT ? OptInt64(L, 3, 0) : CheckInt64(L, 3);
    s.lua_settop(L, 1);
    if (CURLMcode refused = RefusedCall(multi)) return MultiError(L, multi, refused);
    int running = 0;
    CURLMcode code = MethodCall(L, multi, [&] {
        return curl_multi_socket_action(multi->handle, (curl_socket_t)fd, (int)(int32_t)events,
                                        &running);
    });
    s.lua_settop(L, 1);
    if (code != CURLM_OK) return MultiError(L, multi, code);
    PushInt(L, running);
    return 1;
}

// Releases everything; quiet (collection) runs no script code.
void CloseMultiCore(ScriptState *L, MultiObject *multi, int quiet) {
    CloseDeferred(L, multi, quiet != 0);
    if (multi->handle != NULL) {
        // libcurl tells the socket callback about sockets it closes here,
        // and ends the transfers still attached (their progress callbacks
        // run).  Those calls run on the closing state, or not at all when
        // collected: a finalizer runs no script code, and script code run
        // while the engine closes makes objects nothing ever collects.
        // They may not close anything of this multi.
        MultiCall(L, multi, quiet ? CallMode::kQuiet : CallMode::kNormal,
                  [&] { return curl_multi_cleanup(multi->handle); });
        multi->handle = NULL;
        // A collection run by those callbacks defers the attached easy
        // objects it finds; the handle is gone, so they close now.
        CloseDeferred(L, multi, true);
    }
    while (multi->easies != NULL) UnlinkEasy(L, multi->easies);
    ReleaseRef(L, &multi->easy_table);
    ReleaseRef(L, &multi->deferred);
    multi->deferred_count = 0;
    ReleaseSlot(L, &multi->timer);
    ReleaseSlot(L, &multi->socket);
}

int32_t MultiClose(ScriptState *L) {
    MultiObject *multi = CheckMulti(L, 1);
    // From inside one of its own calls the handle is libcurl's to keep.
    if (multi->in_call) return MultiError(L, multi, CURLM_RECURSIVE_API_CALL);
    CloseMultiCore(L, multi, 0);
    ForgetUservalue(L, 1);
    return 0;
}

// Collection: the handle's own calls hold the object on their stack, so
// none is running here; no script code runs.
int32_t MultiCollect(ScriptState *L) {
    MultiObject *multi = CheckMulti(L, 1);
    if (multi->in_call == 0) CloseMultiCore(L, multi, 1);
    ForgetUservalue(L, 1);
    return 0;
}

int32_t MultiToString(ScriptState *L) { return PushObjectText(L, kLabelMulti, CheckMulti(L, 1)); }

}  // namespace

MultiObject *CheckMulti(ScriptState *L, int n) {
    return (MultiObject *)CheckObject(L, n, kTypeMulti);
}

int32_t MultiError(ScriptState *L, MultiObject *multi, int32_t code) {
    return ReportError(L, multi->error_mode, kCategoryOfMulti, code);
}

CURLMcode RemoveEasy(ScriptState *L, MultiObject *multi, EasyObject *easy) {
    if (multi == NULL || easy->multi != multi) return CURLM_OK;
    if (multi->handle == NULL) {
        UnlinkEasy(L, easy);
        return CURLM_OK;
    }
    if (multi->in_call) return CURLM_RECURSIVE_API_CALL;
    CURLMcode code =
        MethodCall(L, multi, [&] { return curl_multi_remove_handle(multi->handle, easy->handle); });
    if (code == CURLM_OK) ForgetEasy(L, multi, easy);
    return code;
}

CURLMcode RemoveEasyQuietly(ScriptState *L, MultiObject *multi, EasyObject *easy) {
    if (multi == NULL || easy->multi != multi) return CURLM_OK;
    if (multi->handle == NULL) {
        UnlinkEasy(L, easy);
        return CURLM_OK;
    }
    // The multi's own callbacks (the socket callback told that the
    // handle's sockets go) and the transfer's (its progress callback, as
    // libcurl ends it) find no state and run nothing.
    CURLMcode code = MultiCall(L, multi, CallMode::kQuiet, [&] {
        return curl_multi_remove_handle(multi->handle, easy->handle);
    });
    if (code == CURLM_OK) ForgetEasy(L, multi, easy);
    return code;
}

void ForgetEasy(ScriptState *L, MultiObject *multi, EasyObject *easy) {
    if (easy->multi != multi) return;
    if (easy->handle != NULL) SetEasyEntry(L, multi, easy->handle, 0);
    UnlinkEasy(L, easy);
}

void DeferEasyClose(ScriptState *L, MultiObject *multi, int index) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    EasyObject *easy = (EasyObject *)s.lua_touserdata(L, index);
    SetDeferredEntry(L, multi, easy, kDeferredObject, index);
    multi->deferred_count++;
    easy->silenced = 1;
    // The multi object now holds the easy object: the easy object no
    // longer holds it, or neither could ever be collected.
    ForgetMultiOf(L, easy);
}

int32_t MultiCommand(ScriptState *L) {
    const ScriptApi &s = Script();
    if (int32_t err = RequireCheck()) return err;
    s.lua_settop(L, 1);
    MultiObject *multi = (MultiObject *)NewObject(L, sizeof(MultiObject), kTypeMulti);
    multi->error_mode = kMultiErrorMode;
    multi->easy_table = kNoRef;
    multi->deferred = kNoRef;
    InitSlot(&multi->timer);
    InitSlot(&multi->socket);
    multi->handle = curl_multi_init();
    if (multi->handle == NULL) return MultiError(L, multi, CURLM_INTERNAL_ERROR);
    NewWeakTable(L, "v");
    multi->easy_table = s.luaL_ref(L, kRefTable);
    s.lua_newtable(L);
    multi->deferred = s.luaL_ref(L, kRefTable);
    PrepareBridgeCalls(L, 2);
    if (int32_t failed = ApplyMultiOptions(L, multi)) return failed;
    s.lua_settop(L, 2);
    return 1;
}

const CommandEntry kMultiMethods[] = {
    {"addhandle", MultiAddhandle}, {"removehandle", MultiRemovehandle},
    {"perform", MultiPerform},     {"inforead", MultiInforead},
    {"setopt", MultiSetopt},       {"wait", MultiWait},
    {"timeout", MultiTimeout},     {"socketaction", MultiSocketaction},
#define QUIB_MULTI_OPTION(name, option, kind, aux) \
    {"setopt_" #name, RowMethod<SetMultiOptionByRow, kMultiRow_##name>},
#include "multi/options.def"
#undef QUIB_MULTI_OPTION
    {"setdata", ObjectSetdata},    {"getdata", ObjectGetdata},
    {"close", MultiClose},         {"__tostring", MultiToString},
    {"__gc", MultiCollect},        {NULL, NULL},
};

}  // namespace quib
