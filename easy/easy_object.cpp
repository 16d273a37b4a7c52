// quib.Easy and the general methods of the easy object.
#include <string.h>

#include "binding/object_kit.h"
#include "binding/safe_texts.h"
#include "cabundle/cabundle.h"
#include "easy/bridges.h"
#include "easy/easy.h"
#include "easy/easy_rows.h"
#include "easy/object_handles.h"
#include "form/form.h"
#include "mime/mime.h"
#include "multi/multi.h"

namespace quib {

namespace {

constexpr int32_t kEasyErrorMode = 2;

CallbackSlot EasyObject::*const kSlots[kEasyCallbackCount] = {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    &EasyObject::slot,
#include "binding/callback_kinds.def"
#undef QUIB_EASY_CALLBACK
};

void InitScriptSide(EasyObject *easy) {
    easy->read_buffer.ref = kNoRef;
    easy->keep_table = kNoRef;
    easy->dependents = kNoRef;
    easy->retired = kNoRef;
    for (int i = 0; i < kListCount; i++) easy->lists[i] = kNoRef;
    for (int k = 0; k < kEasyCallbackCount; k++) InitSlot(SlotOf(easy, k));
}

// True when the object holds anything in script memory: a KeepTable,
// retired values, a kept read string or a callback.  Closed
// objects hold nothing, so that their collection costs next to nothing.
bool HoldsScriptSide(EasyObject *easy) {
    bool keeps = easy->keep_table != kNoRef && easy->keep_table != kKeepTableUnmade;
    if (keeps || easy->retired != kNoRef || easy->read_buffer.ref != kNoRef) return true;
    for (int k = 0; k < kEasyCallbackCount; k++) {
        const CallbackSlot *slot = SlotOf(easy, k);
        if (slot->function_ref != kNoRef || slot->context_ref != kNoRef) return true;
    }
    return false;
}

}  // namespace

void ReleaseScriptSide(ScriptState *L, EasyObject *easy) {
    if (!HoldsScriptSide(easy)) {
        easy->keep_table = kNoRef;
        easy->mime = NULL;
        easy->form = NULL;
        for (int i = 0; i < kListCount; i++) easy->lists[i] = kNoRef;
        return;
    }
    ReleaseRetired(L, easy);
    UnlinkAllObjects(L, easy);
    if (easy->keep_table != kNoRef) easy->keep_table = KeepTableFree(L, easy->keep_table);
    easy->mime = NULL;
    easy->form = NULL;
    static const int kReleaseOrder[] = {kCbWrite, kCbRead,     kCbProgress, kCbSeek,  kCbDebug,
                                        kCbMatch, kCbChunkBgn, kCbChunkEnd, kCbHeader};
    for (int kind : kReleaseOrder) ReleaseSlot(L, SlotOf(easy, kind));
    ReleaseRef(L, &easy->read_buffer.ref);
    for (int kind = kCbResolverStart; kind < kEasyCallbackCount; kind++) {
        ReleaseSlot(L, SlotOf(easy, kind));
    }
    for (int i = 0; i < kListCount; i++) easy->lists[i] = kNoRef;
}

namespace {

// True when a callback failed during the transfer: its error tag sits
// right above the object.
bool CallbackFailed(ScriptState *L) { return Script().lua_gettop(L) > 1 && IsErrorTag(L, 2); }

// perform's outcome after a failed transfer (code != 0) or a failed
// callback.
int32_t PerformFailure(ScriptState *L, EasyObject *easy, CURLcode code) {
    const ScriptApi &s = Script();
    int top = s.lua_gettop(L);
    if (CallbackFailed(L)) return CallbackFailureResult(L, 2);
    if ((code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) && top > 1) {
        return top - 1;
    }
    return EasyError(L, easy, code);
}

// The close core of close and __gc.  The callbacks libcurl makes while
// cleaning up (HSTS entries, debug text) run on callback_state, or find no
// state and run no script code when it is null; then nothing raises
// either.  index: the easy object on the stack.
int32_t CloseEasy(ScriptState *L, EasyObject *easy, ScriptState *callback_state, int index) {
    // libcurl must not free a handle from inside its own callbacks.
    if (EasyBusy(easy)) {
        if (callback_state == NULL) return 0;
        return EasyError(L, easy, CURLE_RECURSIVE_API_CALL);
    }
    // Handles in a multi object leave it first; a failure to leave is
    // ignored (curl_easy_cleanup takes the handle out anyway).
    if (easy->multi != NULL) {
        if (callback_state != NULL) {
            RemoveEasy(L, easy->multi, easy);
        } else {
            RemoveEasyQuietly(L, easy->multi, easy);
        }
    }
    if (easy->handle != NULL) {
        // With signals allowed, libcurl ignores SIGPIPE around the cleanup
        // (three sigaction calls, most of a short-lived handle's cost) in
        // case closing its connections writes to a dead peer.  A handle
        // that never began a transfer has no connection to close.
        if (!easy->transferred) curl_easy_setopt(easy->handle, CURLOPT_NOSIGNAL, 1L);
        CallMode mode = callback_state != NULL ? CallMode::kNormal : CallMode::kQuiet;
        EasyCall(callback_state, easy, mode, [&] {
            curl_easy_cleanup(easy->handle);
            return 0;
        });
        easy->handle = NULL;
        // libcurl is done with everything: no transfer is in flight now.
        easy->in_flight = 0;
    }
    if (easy->multi != NULL) ForgetEasy(L, easy->multi, easy);
    ReleaseScriptSide(L, easy);
    ForgetDependents(L, easy);
    ForgetUservalue(L, index);
    return 0;
}

int32_t EasyClose(ScriptState *L) { return CloseEasy(L, CheckEasy(L, 1), L, 1); }

// Finalizers run no script code: at collection (and while the engine
// closes) the clean-up's callbacks find no state.  An attached handle
// leaves its multi object at that object's next call (DeferEasyClose);
// the object waits until then.
int32_t EasyCollect(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    if (easy->multi != NULL && MultiOpen(easy->multi)) {
        DeferEasyClose(L, easy->multi, 1);
        return 0;
    }
    return CloseEasy(L, easy, NULL, 1);
}

int32_t EasyToString(ScriptState *L) { return PushObjectText(L, kLabelEasy, CheckEasy(L, 1)); }

int32_t EasyReset(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    if (easy->handle == NULL) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    // Inside its callbacks, or while a transfer is in flight (a multi object
    // runs it), libcurl must not reset the handle (curl_easy_reset under a
    // running transfer crashes libcurl).
    if (EasyBusy(easy) || easy->in_flight) return EasyError(L, easy, CURLE_RECURSIVE_API_CALL);
    ResetEasy(L, easy);
    Script().lua_settop(L, 1);
    return 1;
}

int32_t EasyPerform(ScriptState *L) {
    const ScriptApi &s = Script();
    EasyObject *easy = CheckEasy(L, 1);
    s.lua_settop(L, 1);
    if (easy->handle == NULL) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    // A callback of this handle performing it again would also drop the
    // running transfer's read buffer.
    if (EasyBusy(easy)) return EasyError(L, easy, CURLE_RECURSIVE_API_CALL);
    EasyTransferBegins(easy);
    RenewChunkData(easy);
    CURLcode code =
        EasyCall(L, easy, CallMode::kNormal, [&] { return curl_easy_perform(easy->handle); });
    EasyTransferEnded(L, easy);
    ReleaseRef(L, &easy->read_buffer.ref);
    // libcurl takes a failing fnmatch callback for "no match" and ignores
    // the chunk_end answer, so a transfer can succeed after a callback
    // failed; the failure still ends perform.
    if (code == CURLE_OK && !CallbackFailed(L)) {
        s.lua_settop(L, 1);
        return 1;
    }
    return PerformFailure(L, easy, code);
}

int32_t EasyPause(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    int32_t mask = CheckInt(L, 2);
    if (easy->handle == NULL) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    CURLcode code =
        EasyCall(L, easy, CallMode::kNormal, [&] { return curl_easy_pause(easy->handle, mask); });
    if (code != CURLE_OK) return EasyError(L, easy, code);
    Script().lua_settop(L, 1);
    return 1;
}

// escape and unescape: libcurl's buffer is copied into script memory by
// FetchResult, so no raise can strike while it is held.
struct CodingFetch {
    const EasyObject *easy;
    const char *text;
    int length;
    int decode;
};

int FetchCoded(void *context, char *out, size_t capacity, size_t *size, int *absent) {
    const CodingFetch *f = (const CodingFetch *)context;
    *absent = 0;
    int out_length = 0;
    char *coded = f->decode ? curl_easy_unescape(f->easy->handle, f->text, f->length, &out_length)
                            : curl_easy_escape(f->easy->handle, f->text, f->length);
    if (coded == NULL) return CURLE_OUT_OF_MEMORY;
    *size = f->decode ? (size_t)out_length : strlen(coded);
    if (*size < capacity) memcpy(out, coded, *size);
    curl_free(coded);
    return CURLE_OK;
}

int32_t EscapeOrUnescape(ScriptState *L, int decode) {
    EasyObject *easy = CheckEasy(L, 1);
    size_t length = 0;
    const char *text = Script().luaL_checklstring(L, 2, &length);
    if (length > (size_t)INT32_MAX) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    CodingFetch fetch = {easy, text, (int)length, decode};
    int code = PushFetchedText(L, FetchCoded, &fetch);
    if (code != CURLE_OK) return EasyError(L, easy, (CURLcode)code);
    return 1;
}

int32_t EasyEscape(ScriptState *L) { return EscapeOrUnescape(L, 0); }

int32_t EasyUnescape(ScriptState *L) { return EscapeOrUnescape(L, 1); }

int32_t EasySend(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    size_t length = 0;
    const char *data = Script().luaL_checklstring(L, 2, &length);
    if (easy->handle == NULL) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    size_t sent = 0;
    // A failing send is reported through the debug callback as well.
    CURLcode code = EasyCall(L, easy, CallMode::kNormal,
                             [&] { return curl_easy_send(easy->handle, data, length, &sent); });
    if (code == CURLE_AGAIN) {
        Script().lua_pushnumber(L, 4294967295.0);
        return 1;
    }
    if (code != CURLE_OK) return EasyError(L, easy, code);
    Script().lua_pushnumber(L, (double)sent);
    return 1;
}

// Receives into a host block.  The script string is made from a userdata
// obtained before the block, so that nothing that may raise runs while
// the block is held.
int32_t EasyRecv(ScriptState *L) {
    const ScriptApi &s = Script();
    EasyObject *easy = CheckEasy(L, 1);
    uint32_t count = ToUint32(s.luaL_checknumber(L, 2));
    if (count == 0) {
        s.lua_pushlstring(L, "", 0);
        s.lua_pushnumber(L, 0);
        return 2;
    }
    if (easy->handle == NULL) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    char *copy = (char *)s.lua_newuserdata(L, count);
    char *buffer = (char *)System().AllocMem(count, 0, "packetinfo");
    if (buffer == NULL) return HOST_ERR_NO_MEMORY;
    size_t received = 0;
    CURLcode code = EasyCall(L, easy, CallMode::kNormal, [&] {
        return curl_easy_recv(easy->handle, buffer, count, &received);
    });
    if (code == CURLE_OK) memcpy(copy, buffer, received);
    System().FreeMem(buffer);
    if (code == CURLE_AGAIN) {
        s.lua_pushlstring(L, "", 0);
        s.lua_pushnumber(L, -1);
        return 2;
    }
    if (code != CURLE_OK) return EasyError(L, easy, code);
    s.lua_pushlstring(L, copy, received);
    s.lua_pushnumber(L, (double)received);
    return 2;
}

int32_t EasyMime(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    Script().lua_settop(L, 1);
    return NewMimeForEasy(L, easy);
}

int32_t EasyUpkeep(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    if (easy->handle == NULL) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    // Upkeep may call back (connection checks).
    CURLcode code =
        EasyCall(L, easy, CallMode::kNormal, [&] { return curl_easy_upkeep(easy->handle); });
    if (code != CURLE_OK) return EasyError(L, easy, code);
    Script().lua_settop(L, 1);
    return 1;
}

}  // namespace

CallbackSlot *SlotOf(EasyObject *easy, int kind) { return &(easy->*kSlots[kind]); }

EasyObject *CheckEasy(ScriptState *L, int n) { return (EasyObject *)CheckObject(L, n, kTypeEasy); }

int32_t EasyError(ScriptState *L, EasyObject *easy, int32_t code) {
    return ReportError(L, easy->error_mode, kCategoryOfEasy, code);
}

bool EasyBusy(const EasyObject *easy) { return easy->entered > 0 || MultiInCall(easy->multi); }

void KeepMultiOf(ScriptState *L, EasyObject *easy, int index) {
    if (easy->keep_table != kNoRef)
        KeepOptionValue(L, KeepTableOf(L, &easy->keep_table), kKeepMulti, index);
}

void ForgetMultiOf(ScriptState *L, EasyObject *easy) {
    if (easy->keep_table != kNoRef) ForgetOptionValue(L, easy->keep_table, kKeepMulti);
}

void CloseEasyQuietly(ScriptState *L, EasyObject *easy, int index) {
    CloseEasy(L, easy, NULL, index);
}

int32_t EasyCommand(ScriptState *L) {
    const ScriptApi &s = Script();
    if (int32_t err = RequireCheck()) return err;
    s.lua_settop(L, 1);
    EasyObject *easy = (EasyObject *)NewObject(L, sizeof(EasyObject), kTypeEasy);
    easy->marker = kEasyMarker;
    easy->error_mode = kEasyErrorMode;
    InitScriptSide(easy);
    easy->handle = NewEasyHandle();
    if (easy->handle == NULL)
        return ReportError(L, kEasyErrorMode, kCategoryEasy, CURLE_FAILED_INIT);
    // Made when the object first keeps a value: most handles never do.
    easy->keep_table = kKeepTableUnmade;
    if (int32_t failed = ApplyEasyOptions(L, easy)) return failed;
    return 1;
}

// Method table: the option and information methods from their
// catalogues, in catalogue order, then the general methods.
const CommandEntry kEasyMethods[] = {
#define QUIB_OPTION(name, option, kind, aux, unset_number, unset_text) \
    {"setopt_" #name, RowMethod<SetOptionByRow, kOptRow_##name>},
#include "easy/options.def"
#undef QUIB_OPTION
#define QUIB_OPTION(name, option, kind, aux, unset_number, unset_text) \
    {"unsetopt_" #name, RowMethod<UnsetOptionByRow, kOptRow_##name>},
#include "easy/options.def"
#undef QUIB_OPTION
#define QUIB_INFO(name, info, kind) {"getinfo_" #name, RowMethod<GetInfoByRow, kInfoRow_##name>},
#include "easy/infos.def"
#undef QUIB_INFO
    {"pause", EasyPause},       {"reset", EasyReset},         {"setopt", EasySetopt},
    {"getinfo", EasyGetinfo},   {"unsetopt", EasyUnsetopt},   {"escape", EasyEscape},
    {"unescape", EasyUnescape}, {"perform", EasyPerform},     {"upkeep", EasyUpkeep},
    {"send", EasySend},         {"recv", EasyRecv},           {"close", EasyClose},
    {"setdata", ObjectSetdata}, {"getdata", ObjectGetdata},   {"mime", EasyMime},
    {"__gc", EasyCollect},      {"__tostring", EasyToString}, {NULL, NULL},
};

}  // namespace quib
