// The easy options: one generic routine per kind turns the rows of
// easy/options.def into setopt_/unsetopt_ methods.
#include <string.h>

#include "binding/row_index.h"
#include "binding/safe_texts.h"
#include "easy/callbacks.h"
#include "easy/easy.h"
#include "easy/easy_rows.h"
#include "easy/object_handles.h"
#include "easy/option_rows.h"

namespace quib {

namespace {

static_assert(kOptionRowTotal == kOptionRowCount, "one row per option");

int32_t ReturnObject(ScriptState *L) {
    Script().lua_settop(L, 1);
    return 1;
}

int32_t Finish(ScriptState *L, EasyObject *easy, CURLcode code) {
    if (code != CURLE_OK) return EasyError(L, easy, code);
    return ReturnObject(L);
}

template <typename T>
CURLcode Setopt(ScriptState *L, EasyObject *easy, CURLoption option, T value) {
    return EasySetoptCall(L, easy, option, value);
}

// libcurl 7.88 throws its HSTS cache away when HSTS is switched off but
// keeps the list of HSTS files, and the next transfer then loads those
// files into the missing cache and crashes.  Switching HSTS off therefore
// forgets the files as well; switching it on again starts with no file.
CURLcode SetNumberOption(ScriptState *L, EasyObject *easy, CURLoption option, long value) {
    if (option == CURLOPT_HSTS_CTRL && (value & CURLHSTS_ENABLE) == 0) {
        Setopt(L, easy, CURLOPT_HSTS, (char *)NULL);
        NoteFileList(easy, CURLOPT_HSTS, NULL);
    }
    return Setopt(L, easy, option, value);
}

// The setters of each kind read the value at argument 2 and leave the
// stack as they found it; their callers report a refusing code.
CURLcode SetNumber(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    long value = CheckInt(L, 2);
    return SetNumberOption(L, easy, o.option, value);
}

CURLcode SetInt64(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    curl_off_t value = CheckInt64(L, 2);
    return Setopt(L, easy, o.option, value);
}

// libcurl 7.88 also keeps the alt-svc file name in its cache and saves the
// cache to that file at close even after CURLOPT_ALTSVC went back to null.
// Naming the empty file first makes that save go nowhere.
CURLcode SetStringOption(ScriptState *L, EasyObject *easy, CURLoption option, const char *value) {
    if (option == CURLOPT_ALTSVC && value == NULL) Setopt(L, easy, CURLOPT_ALTSVC, "");
    CURLcode code = Setopt(L, easy, option, value);
    if (code == CURLE_OK) NoteFileList(easy, option, value);
    return code;
}

CURLcode SetString(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    const char *value = NULL;
    if (Script().lua_type(L, 2) != SCRIPT_TNIL) {
        size_t length = 0;
        value = Script().luaL_checklstring(L, 2, &length);
        // libcurl would cut the text at its first zero byte.
        if (memchr(value, '\0', length) != NULL) Script().RaiseError(L, RefuseZeroBytes(L, 2));
    }
    return SetStringOption(L, easy, o.option, value);
}

// What may raise (the retired entry) comes before the list leaves its
// own entry; taking it out (ReleaseList) cannot raise.
void FreeKeptList(ScriptState *L, EasyObject *easy, int index) {
    if (easy->lists[index] == kNoRef) return;
    int slot = ReserveRetiredList(L, easy);
    curl_slist *list = ReleaseList(L, easy->keep_table, easy->lists[index]);
    easy->lists[index] = kNoRef;
    if (!FillRetiredList(L, easy, slot, list)) curl_slist_free_all(list);
}

// Takes a reserved list entry out of the KeepTable and frees its list;
// the list is out of the table before anything that may raise.
void DropReservedList(ScriptState *L, EasyObject *easy, int reserved, curl_slist *list) {
    FillKeptList(L, easy->keep_table, reserved, NULL);
    curl_slist_free_all(list);
    ReleaseList(L, easy->keep_table, reserved);
}

// The list's KeepTable entry is reserved before the list is built, so
// that from the moment it exists the KeepTable owns it.
CURLcode SetList(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    ArgCheck(L, Script().lua_type(L, 2) == SCRIPT_TTABLE, 2, g_errors.array_expected);
    int reserved = KeepList(L, KeepTableOf(L, &easy->keep_table), NULL);
    curl_slist *list = NULL;
    int32_t built = BuildList(L, 2, 2, &list);
    if (built != 0 || list == NULL) {
        DropReservedList(L, easy, reserved, list);
        if (built > 0) Script().RaiseError(L, built);  // an element with a zero byte
        ArgCheck(L, 0, 2, g_errors.array_expected);
    }
    FillKeptList(L, easy->keep_table, reserved, list);
    FreeKeptList(L, easy, o.aux);
    CURLcode code = Setopt(L, easy, o.option, list);
    if (code != CURLE_OK) {
        // The handle may still point at the list freed above: make sure it
        // points at nothing.
        Setopt(L, easy, o.option, (curl_slist *)NULL);
        DropReservedList(L, easy, reserved, list);
        return code;
    }
    easy->lists[o.aux] = reserved;
    return CURLE_OK;
}

CURLcode SetBlob(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    curl_blob blob;
    size_t length = 0;
    blob.data = (void *)Script().luaL_checklstring(L, 2, &length);
    blob.len = length;
    blob.flags = CURL_BLOB_COPY;
    return Setopt(L, easy, o.option, &blob);
}

// libcurl takes the post data's size when a transfer starts but reads the
// data through the pointer it holds when it sends the request, so post
// data changed during a transfer (from a progress callback while
// connecting, say, or between two steps of a multi object) would be read
// with the old size.  Such a change
// is handed to libcurl once the transfer is over: the new data waits in
// the KeepTable as usual and its length (-1: unset) under
// kKeepPendingPost.
void SetPendingPost(ScriptState *L, EasyObject *easy, double length) {
    Script().lua_pushnumber(L, length);
    KeepOptionValue(L, KeepTableOf(L, &easy->keep_table), kKeepPendingPost, -1);
    Script().lua_settop(L, -2);
}

// The value at index gets its place under option in the keep table
// before libcurl is handed it (stored, then the previous value put back,
// a null light userdata where there was none, so that the place stays),
// so that storing it afterwards allocates nothing and cannot raise: a
// raise there would leave libcurl with a value nothing keeps.  Returns
// whether a value was kept there: should libcurl refuse the new one, the
// caller forgets a place that held nothing.
bool ReserveKeptOption(ScriptState *L, EasyObject *easy, int option, int index) {
    const ScriptApi &s = Script();
    index = AbsIndex(L, index);
    PushOptionValue(L, easy->keep_table, option);
    bool had_value = s.lua_type(L, -1) != SCRIPT_TNIL;
    if (!had_value) {
        s.lua_settop(L, -2);
        s.lua_pushlightuserdata(L, NULL);
    }
    KeepOptionValue(L, KeepTableOf(L, &easy->keep_table), option, index);
    KeepOptionValue(L, KeepTableOf(L, &easy->keep_table), option, -1);
    s.lua_settop(L, -2);
    return had_value;
}

// Makes the place of the pending length (a null light userdata: nothing
// pending yet), so that recording the length after the data changed
// allocates nothing: a raise there would leave libcurl reading the old
// data, whose release then waits only for the transfer's end.
void ReservePendingPost(ScriptState *L, EasyObject *easy) {
    Script().lua_pushlightuserdata(L, NULL);
    ReserveKeptOption(L, easy, kKeepPendingPost, -1);
    Script().lua_settop(L, -2);
}

// An optional length at argument 3 (the method's, never an options
// table's: there argument 3 is no number).
CURLcode SetPostFields(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    size_t length = 0;
    const char *data = Script().luaL_checklstring(L, 2, &length);
    if (IsNumber(L, 3)) {
        uint32_t wanted = ToUint32(Script().lua_tonumber(L, 3));
        ArgCheck(L, wanted <= length, 3, g_errors.data_too_big);
        length = wanted;
    }
    if (easy->in_flight) {
        RetireOptionValue(L, easy, o.option);
        ReservePendingPost(L, easy);
        KeepOptionValue(L, KeepTableOf(L, &easy->keep_table), o.option, 2);
        SetPendingPost(L, easy, (double)length);
        return CURLE_OK;
    }
    bool had_data = ReserveKeptOption(L, easy, o.option, 2);
    CURLcode code = Setopt(L, easy, o.option, data);
    if (code != CURLE_OK) {
        if (!had_data) ForgetOptionValue(L, easy->keep_table, o.option);
        return code;
    }
    KeepOptionValue(L, easy->keep_table, o.option, 2);
    return Setopt(L, easy, CURLOPT_POSTFIELDSIZE, (long)length);
}

// libcurl reads a form's stream records and a MIME body's parts until the
// transfer ends, through the body it took when the transfer started: the
// body a transfer sends is not swapped under it.
bool BodyFixed(const EasyObject *easy, const OptionRowInfo &o) {
    return easy->in_flight > 0 && (o.aux == ObjForm || o.aux == ObjMime);
}

CURLcode SetObject(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    if (BodyFixed(easy, o)) return CURLE_BAD_FUNCTION_ARGUMENT;
    void *handle = NULL;
    void *block = CheckObjectHandle(L, 2, kObjectHandleRows[o.aux], &handle);
    CheckSettable(L, 2, o.aux, block);
    void *previous = KeptObject(L, easy, o.option);
    ReserveKeptOption(L, easy, o.option, 2);
    // During a transfer the object let go of stays, held, until its end;
    // it is retired before libcurl lets go of it, as retiring may raise.
    RetiredObject retired = {false, -1};
    if (previous != NULL) retired = RetireObject(L, easy, o.option);
    CURLcode code = Setopt(L, easy, o.option, handle);
    if (code != CURLE_OK) {
        CancelRetiredObject(L, easy, retired);
        if (previous == NULL) ForgetOptionValue(L, easy->keep_table, o.option);
        return code;
    }
    bool release = previous == NULL || !retired.in_flight;
    KeepOptionValue(L, KeepTableOf(L, &easy->keep_table), o.option, 2);
    LinkObject(L, easy, o.aux, block, previous, release);
    return CURLE_OK;
}

int32_t UnsetCallback(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    return Finish(L, easy, UnsetEasyCallback(L, easy, o.aux));
}

int32_t UnsetList(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    CURLcode code = Setopt(L, easy, o.option, (curl_slist *)NULL);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    FreeKeptList(L, easy, o.aux);
    return ReturnObject(L);
}

int32_t UnsetPostFields(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    if (easy->in_flight) {
        // The data stays kept until the pending unset is recorded.
        RetireOptionValue(L, easy, o.option);
        SetPendingPost(L, easy, -1);
        ForgetOptionValue(L, easy->keep_table, o.option);
        return ReturnObject(L);
    }
    CURLcode code = Setopt(L, easy, o.option, (char *)NULL);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    Setopt(L, easy, CURLOPT_POSTFIELDSIZE, -1L);
    ForgetOptionValue(L, easy->keep_table, o.option);
    return ReturnObject(L);
}

int32_t UnsetObject(ScriptState *L, EasyObject *easy, const OptionRowInfo &o) {
    if (BodyFixed(easy, o)) return EasyError(L, easy, CURLE_BAD_FUNCTION_ARGUMENT);
    CURLcode code = UnlinkObject(L, easy, o.aux, o.option);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    return ReturnObject(L);
}

// Option numbers: CURLOPTTYPE_LONG to CURLOPTTYPE_BLOB plus the option's
// own number; names as after "setopt_".
constexpr auto kOptionFinder =
    MakeRowFinder<CURLOPTTYPE_OBJECTPOINT, CURLOPTTYPE_BLOB / CURLOPTTYPE_OBJECTPOINT + 1, 512>(
        kOptionRows);
static_assert(FinderFindsEveryRow(kOptionFinder, kOptionRows),
              "every option number and name leads to its row");
static_assert(kOptionFinder.numbers.Find(CURLOPT_LASTENTRY) < 0 &&
                  kOptionFinder.names.Find(kOptionRows, "URL", 3) < 0 &&
                  kOptionFinder.names.Find(kOptionRows, "ur", 2) < 0,
              "names match in full and in their case");

}  // namespace

void ApplyPendingOptions(ScriptState *L, EasyObject *easy) {
    const ScriptApi &s = Script();
    if (easy->keep_table == kNoRef || easy->handle == NULL) return;
    PushOptionValue(L, easy->keep_table, kKeepPendingPost);
    bool pending = s.lua_type(L, -1) == SCRIPT_TNUMBER;
    double length = pending ? s.lua_tonumber(L, -1) : 0;
    s.lua_settop(L, -2);
    if (!pending) return;
    ForgetOptionValue(L, easy->keep_table, kKeepPendingPost);
    if (length < 0) {
        Setopt(L, easy, CURLOPT_POSTFIELDS, (char *)NULL);
        Setopt(L, easy, CURLOPT_POSTFIELDSIZE, -1L);
        return;
    }
    // The data stays in the KeepTable, so its bytes outlive the pop.
    PushOptionValue(L, easy->keep_table, CURLOPT_POSTFIELDS);
    const char *data = s.lua_tostring(L, -1);
    s.lua_settop(L, -2);
    Setopt(L, easy, CURLOPT_POSTFIELDS, data);
    Setopt(L, easy, CURLOPT_POSTFIELDSIZE, (long)length);
}

namespace {

// The value at argument 2.  A callback's context may follow it, but not
// in an options table (in_table), whose callbacks bind from a copy.
CURLcode SetValueOf(ScriptState *L, EasyObject *easy, const OptionRowInfo &o, bool in_table) {
    switch (o.kind) {
        case OptKind::Number: return SetNumber(L, easy, o);
        case OptKind::Int64: return SetInt64(L, easy, o);
        case OptKind::String: return SetString(L, easy, o);
        case OptKind::List: return SetList(L, easy, o);
        case OptKind::Blob: return SetBlob(L, easy, o);
        case OptKind::PostFields: return SetPostFields(L, easy, o);
        case OptKind::Object: return SetObject(L, easy, o);
        case OptKind::Callback:
            return BindEasyCallback(L, easy, o.aux, in_table ? CopyOnTop(L, 2) : 2);
    }
    return CURLE_UNKNOWN_OPTION;
}

// An options table's value (OptionCatalogue::set_value): at argument 2
// through its kind's setter, elsewhere only a value of the plain type.
int32_t SetTableValue(ScriptState *L, void *block, int row, int index) {
    EasyObject *easy = (EasyObject *)block;
    const OptionRowInfo &o = kOptionRows[row];
    if (index == 2) return SetValueOf(L, easy, o, true);
    const ScriptApi &s = Script();
    switch (o.kind) {
        case OptKind::Number:
            if (s.lua_type(L, index) != SCRIPT_TNUMBER) return -1;
            return SetNumberOption(L, easy, o.option, ClampToInt32(s.lua_tonumber(L, index)));
        case OptKind::Int64:
            if (s.lua_type(L, index) != SCRIPT_TNUMBER) return -1;
            return Setopt(L, easy, o.option, (curl_off_t)ClampToInt64(s.lua_tonumber(L, index)));
        case OptKind::String: {
            if (s.lua_type(L, index) != SCRIPT_TSTRING) return -1;
            size_t length = 0;
            const char *value = s.luaL_checklstring(L, index, &length);
            if (memchr(value, '\0', length) != NULL) return -1;  // SetString refuses it
            return SetStringOption(L, easy, o.option, value);
        }
        case OptKind::Callback:
            if (s.lua_type(L, index) != SCRIPT_TFUNCTION) return -1;
            return BindEasyCallback(L, easy, o.aux, CopyOnTop(L, index));
        default: return -1;
    }
}

int32_t UnsetOptionOn(ScriptState *L, void *block, int row) {
    EasyObject *easy = (EasyObject *)block;
    const OptionRowInfo &o = kOptionRows[row];
    CURLcode code = CURLE_OK;
    switch (o.kind) {
        case OptKind::Number: code = SetNumberOption(L, easy, o.option, o.unset_number); break;
        case OptKind::Int64: code = Setopt(L, easy, o.option, (curl_off_t)o.unset_number); break;
        case OptKind::String:
            code = SetStringOption(L, easy, o.option, o.unset_text);
            if (code == CURLE_OK) ForgetOptionValue(L, easy->keep_table, o.option);
            break;
        case OptKind::Blob: code = Setopt(L, easy, o.option, (curl_blob *)NULL); break;
        case OptKind::List: return UnsetList(L, easy, o);
        case OptKind::PostFields: return UnsetPostFields(L, easy, o);
        case OptKind::Object: return UnsetObject(L, easy, o);
        case OptKind::Callback: return UnsetCallback(L, easy, o);
    }
    return Finish(L, easy, code);
}

int32_t SetOptionOn(ScriptState *L, void *block, int row) {
    EasyObject *easy = (EasyObject *)block;
    return Finish(L, easy, SetValueOf(L, easy, kOptionRows[row], false));
}

}  // namespace

int32_t SetOptionByRow(ScriptState *L, int row) { return SetOptionOn(L, CheckEasy(L, 1), row); }

int32_t UnsetOptionByRow(ScriptState *L, int row) { return UnsetOptionOn(L, CheckEasy(L, 1), row); }

namespace {

constexpr OptionCatalogue kEasyOptionCatalogue = {
    FindRowIn<kOptionFinder>,
    FindNameIn<kOptionFinder, kOptionRows>,
    SetOptionOn,
    UnsetOptionOn,
    SetTableValue,
    kCategoryEasy,
    CURLE_UNKNOWN_OPTION,
};

}  // namespace

int32_t EasySetopt(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    return SetoptEntryInline(L, kEasyOptionCatalogue, easy->error_mode, easy);
}

int32_t ApplyEasyOptions(ScriptState *L, EasyObject *easy) {
    return ApplyConstructorOptions(L, kEasyOptionCatalogue, easy->error_mode, easy);
}

int32_t EasyUnsetopt(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    return UnsetoptEntryInline(L, kEasyOptionCatalogue, easy->error_mode, easy);
}

}  // namespace quib
