// quib.Share and the share object's methods.
#include "share/share.h"

#include "binding/option_entry.h"

namespace quib {

namespace {

constexpr int32_t kShareErrorMode = 2;

ShareObject *CheckShare(ScriptState *L, int n) {
    return (ShareObject *)CheckObject(L, n, kTypeShare);
}

int32_t ShareError(ScriptState *L, ShareObject *share, int32_t code) {
    return ReportError(L, share->error_mode, kCategoryShare, code);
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

enum ShareRow : int { kShareRowShare, kShareRowUnshare, kShareRowCount };

enum ConnectionCache : int32_t { kConnectionsNone, kConnectionsShared, kConnectionsUnshared };

const CURLSHoption kShareOptions[kShareRowCount] = {CURLSHOPT_SHARE, CURLSHOPT_UNSHARE};

int32_t SetShareOptionByRow(ScriptState *L, int row) {
    ShareObject *share = CheckShare(L, 1);
    Script().luaL_checktype(L, 2, SCRIPT_TNUMBER);
    long data = CheckInt(L, 2);
    // A shared HSTS cache is freed by libcurl as soon as one of its easy
    // handles turns HSTS off (CURLOPT_HSTS_CTRL 0), and the share then
    // frees it again: libcurl crashes.  Sharing it is refused.
    if (kShareOptions[row] == CURLSHOPT_SHARE && data == CURL_LOCK_DATA_HSTS) {
        return ShareError(L, share, CURLSHE_BAD_OPTION);
    }
    bool connections = data == CURL_LOCK_DATA_CONNECT && LiveHandle(share) != NULL;
    if (connections && kShareOptions[row] == CURLSHOPT_SHARE) {
        // Shared already: nothing changes.  Shared once and unshared: the
        // cache is there but libcurl would replace it, so it is refused.
        if (share->connection_cache == kConnectionsShared) {
            Script().lua_settop(L, 1);
            return 1;
        }
        if (share->connection_cache == kConnectionsUnshared) {
            return ShareError(L, share, CURLSHE_BAD_OPTION);
        }
    }
    CURLSHcode code = curl_share_setopt(LiveHandle(share), kShareOptions[row], data);
    if (code != CURLSHE_OK) return ShareError(L, share, code);
    if (connections) {
        if (kShareOptions[row] == CURLSHOPT_SHARE) {
            share->connection_cache = kConnectionsShared;
        } else if (share->connection_cache == kConnectionsShared) {
            share->connection_cache = kConnectionsUnshared;
        }
    }
    Script().lua_settop(L, 1);
    return 1;
}

int FindShareRow(int32_t option) {
    for (int row = 0; row < kShareRowCount; row++) {
        if ((int32_t)kShareOptions[row] == option) return row;
    }
    return -1;
}

const OptionCatalogue kShareCatalogue = {
    FindShareRow, SetShareOptionByRow, NULL, kCategoryShare, CURLSHE_BAD_OPTION,
};

int32_t ShareSetopt(ScriptState *L) {
    ShareObject *share = CheckShare(L, 1);
    return SetoptEntry(L, kShareCatalogue, share->error_mode);
}

// close and __gc: never raises, runs no script code.
int32_t ShareClose(ScriptState *L) {
    ShareObject *share = CheckShare(L, 1);
    if (InUseFree(&share->in_use)) ReleaseHandle(share);
    return 0;
}

int32_t ShareToString(ScriptState *L) { return PushObjectText(L, "Share", CheckShare(L, 1)); }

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
    if (s.lua_type(L, 1) == SCRIPT_TTABLE) {
        int32_t result = ApplyOptions(L, 1, 2, 1, kShareErrorMode, kCategoryShare, CURLSHE_BAD_OPTION);
        if (result != 0) return result;
    }
    s.lua_settop(L, 2);
    return 1;
}

const CommandEntry kShareMethods[] = {
    {"setopt", ShareSetopt},
    {"setopt_share", RowMethod<SetShareOptionByRow, kShareRowShare>},
    {"setopt_unshare", RowMethod<SetShareOptionByRow, kShareRowUnshare>},
    {"close", ShareClose},
    {"__tostring", ShareToString},
    {"__gc", ShareClose},
    {NULL, NULL},
};

}  // namespace quib
