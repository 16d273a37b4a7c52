// quib.Share and the share object's methods.
#include "share/share.h"

#include "binding/option_entry.h"
#include "binding/row_index.h"

namespace quib {

namespace {

constexpr int32_t kShareErrorMode = 2;

ShareObject *CheckShare(ScriptState *L, int n) {
    return (ShareObject *)CheckObject(L, n, kTypeShare);
}

int32_t ShareError(ScriptState *L, ShareObject *share, int32_t code) {
    return ReportError(L, share->error_mode, kCategoryOfShare, code);
}

// The handle the script may still use: none once closed, even while easy
// objects keep it.
CURLSH *LiveHandle(const ShareObject *share) {
    return InUseFreed(&share->in_use) ? NULL : share->handle;
}

void ReleaseHandle(ShareObject *share) {
    if (share->handle == NULL) return;
    curl_share_cleanup(share->handle);
    share->handle = NULL;
}

enum ShareRow : int {
#define QUIB_SHARE_OPTION(name, option) kShareRow_##name,
#include "share/options.def"
#undef QUIB_SHARE_OPTION
    kShareRowCount
};

struct ShareOptionInfo {
    const char *name;         // the method's suffix after setopt_
    const char *option_name;  // libcurl's name of the option, as the row writes it
    CURLSHoption option;
};

constexpr ShareOptionInfo kShareOptions[] = {
#define QUIB_SHARE_OPTION(name, option) {#name, #option, option},
#include "share/options.def"
#undef QUIB_SHARE_OPTION
};
static_assert(sizeof kShareOptions / sizeof kShareOptions[0] == kShareRowCount,
              "one row per option");
static_assert(EveryRowNamedAfterItsOption(kShareOptions, "CURLSHOPT_"),
              "each row's name is its option's after CURLSHOPT_, in lower case");

// Option numbers: libcurl's small numbers below CURLSHOPT_LAST.
constexpr auto kShareFinder = MakeRowFinder<CURLSHOPT_LAST, 1, CURLSHOPT_LAST>(kShareOptions);
static_assert(FinderFindsEveryRow(kShareFinder, kShareOptions),
              "every option number and name leads to its row");

enum ConnectionCache : int32_t { kConnectionsNone, kConnectionsShared, kConnectionsUnshared };

// libcurl's code, or the share's own refusal.
CURLSHcode SetShareData(ShareObject *share, CURLSHoption option, long data) {
    // A shared HSTS cache is freed by libcurl as soon as one of its easy
    // handles turns HSTS off (CURLOPT_HSTS_CTRL 0), and the share then
    // frees it again: libcurl crashes.  Sharing it is refused.
    if (option == CURLSHOPT_SHARE && data == CURL_LOCK_DATA_HSTS) return CURLSHE_BAD_OPTION;
    bool connections = data == CURL_LOCK_DATA_CONNECT && LiveHandle(share) != NULL;
    if (connections && option == CURLSHOPT_SHARE) {
        // Shared already: nothing changes.  Shared once and unshared: the
        // cache is there but libcurl would replace it, so it is refused.
        if (share->connection_cache == kConnectionsShared) return CURLSHE_OK;
        if (share->connection_cache == kConnectionsUnshared) return CURLSHE_BAD_OPTION;
    }
    CURLSHcode code = curl_share_setopt(LiveHandle(share), option, data);
    if (code != CURLSHE_OK) return code;
    if (connections) {
        if (option == CURLSHOPT_SHARE) {
            share->connection_cache = kConnectionsShared;
        } else if (share->connection_cache == kConnectionsShared) {
            share->connection_cache = kConnectionsUnshared;
        }
    }
    return CURLSHE_OK;
}

// The value at argument 2, the stack left as it was.
CURLSHcode SetShareValue(ScriptState *L, ShareObject *share, CURLSHoption option) {
    Script().luaL_checktype(L, 2, SCRIPT_TNUMBER);
    return SetShareData(share, option, CheckInt(L, 2));
}

int32_t SetShareOptionOn(ScriptState *L, void *block, int row) {
    ShareObject *share = (ShareObject *)block;
    CURLSHcode code = SetShareValue(L, share, kShareOptions[row].option);
    if (code != CURLSHE_OK) return ShareError(L, share, code);
    Script().lua_settop(L, 1);
    return 1;
}

// An options table's value (OptionCatalogue::set_value): at argument 2
// through the checks, elsewhere only a number.
int32_t SetTableValue(ScriptState *L, void *block, int row, int index) {
    ShareObject *share = (ShareObject *)block;
    CURLSHoption option = kShareOptions[row].option;
    if (index == 2) return SetShareValue(L, share, option);
    const ScriptApi &s = Script();
    if (s.lua_type(L, index) != SCRIPT_TNUMBER) return -1;
    return SetShareData(share, option, ClampToInt32(s.lua_tonumber(L, index)));
}

int32_t SetShareOptionByRow(ScriptState *L, int row) {
    return SetShareOptionOn(L, CheckShare(L, 1), row);
}

constexpr OptionCatalogue kShareCatalogue = {
    FindRowIn<kShareFinder>, FindNameIn<kShareFinder, kShareOptions>,
    SetShareOptionOn,        NULL,
    SetTableValue,           kCategoryShare,
    CURLSHE_BAD_OPTION,
};

int32_t ShareSetopt(ScriptState *L) {
    ShareObject *share = CheckShare(L, 1);
    return SetoptEntry(L, kShareCatalogue, share->error_mode, share);
}

// close and __gc: never raises, runs no script code.
int32_t ShareClose(ScriptState *L) {
    ShareObject *share = CheckShare(L, 1);
    if (InUseFree(&share->in_use)) ReleaseHandle(share);
    return 0;
}

int32_t ShareToString(ScriptState *L) { return PushObjectText(L, kLabelShare, CheckShare(L, 1)); }

}  // namespace

void *ShareHandleOf(void *block) { return LiveHandle((ShareObject *)block); }

void ShareLinked(ScriptState *, void *, void *block) { InUseAdd(&((ShareObject *)block)->in_use); }

// The easy handle has let go of the share handle already.
void ShareReleased(ScriptState *, void *, void *block) {
    ShareObject *share = (ShareObject *)block;
    if (InUseRemove(&share->in_use)) ReleaseHandle(share);
}

int32_t ShareCommand(ScriptState *L) {
    const ScriptApi &s = Script();
    if (int32_t err = RequireCheck()) return err;
    s.lua_settop(L, 1);
    ShareObject *share = (ShareObject *)NewObject(L, sizeof(ShareObject), kTypeShare);
    share->error_mode = kShareErrorMode;
    share->handle = curl_share_init();
    if (share->handle == NULL) return ShareError(L, share, CURLSHE_NOMEM);
    if (int32_t failed = ApplyConstructorOptions(L, kShareCatalogue, share->error_mode, share))
        return failed;
    s.lua_settop(L, 2);
    return 1;
}

const CommandEntry kShareMethods[] = {
    {"setopt", ShareSetopt},
#define QUIB_SHARE_OPTION(name, option) \
    {"setopt_" #name, RowMethod<SetShareOptionByRow, kShareRow_##name>},
#include "share/options.def"
#undef QUIB_SHARE_OPTION
    {"close", ShareClose},   {"__tostring", ShareToString}, {"__gc", ShareClose}, {NULL, NULL},
};

}  // namespace quib
