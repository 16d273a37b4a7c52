// Bridges of FTP wildcard transfers: name matching and the start and end
// of each file's chunk.
#include "easy/bridges.h"

namespace quib {

namespace {

constexpr StatusRule kMatchRule = {CURL_FNMATCHFUNC_NOMATCH, CURL_FNMATCHFUNC_FAIL, NULL};
constexpr StatusRule kChunkBgnRule = {CURL_CHUNK_BGN_FUNC_OK, CURL_CHUNK_BGN_FUNC_FAIL, NULL};
constexpr StatusRule kChunkEndRule = {CURL_CHUNK_END_FUNC_OK, CURL_CHUNK_END_FUNC_FAIL, NULL};

void SetNumberField(ScriptState *S, const char *key, double value) {
    const ScriptApi &s = Script();
    s.lua_pushstring(S, key);
    s.lua_pushnumber(S, value);
    s.lua_rawset(S, -3);
}

// Sets t[key] = text on the table on top; nothing when libcurl has no text.
void SetTextField(ScriptState *S, const char *key, const char *text) {
    const ScriptApi &s = Script();
    if (text == NULL) return;
    s.lua_pushstring(S, key);
    s.lua_pushstring(S, text);
    s.lua_rawset(S, -3);
}

// The texts libcurl parsed from the listing line, each only when present.
// libcurl's listing parser does not clear the link target between lines:
// every entry after a symbolic link carries a target pointer into its own,
// shorter buffer at the link's offset.  Only a link has a target, so only
// a link's is read.
void PushFileStrings(ScriptState *S, const curl_fileinfo *info) {
    Script().lua_newtable(S);
    SetTextField(S, "time", info->strings.time);
    SetTextField(S, "perm", info->strings.perm);
    SetTextField(S, "user", info->strings.user);
    SetTextField(S, "group", info->strings.group);
    if (info->filetype == CURLFILETYPE_SYMLINK) SetTextField(S, "target", info->strings.target);
}

// A new table describing the file whose chunk begins (an empty one when
// libcurl gives no file information).
void PushFileInfo(ScriptState *S, const void *data) {
    const ScriptApi &s = Script();
    const curl_fileinfo *info = (const curl_fileinfo *)data;
    s.lua_newtable(S);
    if (info == NULL) return;
    SetTextField(S, "filename", info->filename);
    SetNumberField(S, "filetype", (double)(int32_t)info->filetype);
    SetNumberField(S, "time", (double)info->time);
    SetNumberField(S, "perm", (double)(uint32_t)info->perm);
    SetNumberField(S, "uid", (double)(int32_t)info->uid);
    SetNumberField(S, "gid", (double)(int32_t)info->gid);
    SetNumberField(S, "size", (double)info->size);
    SetNumberField(S, "hardlinks", (double)info->hardlinks);
    SetNumberField(S, "flags", (double)(uint32_t)info->flags);
    s.lua_pushstring(S, "strings");
    PushFileStrings(S, info);
    s.lua_rawset(S, -3);
}

}  // namespace

int FnmatchBridge(void *userdata, const char *pattern, const char *string) {
    BridgeCall call;
    if (!BeginEasyCall(&call, (EasyObject *)userdata, kCbMatch)) return CURL_FNMATCHFUNC_FAIL;
    BridgeText(&call, pattern);
    BridgeText(&call, string);
    if (!CallBridge(&call)) return CURL_FNMATCHFUNC_FAIL;
    return (int)ApplyStatusRule(&call, kMatchRule);
}

long ChunkBgnBridge(const void *transfer_info, void *userdata, int remains) {
    BridgeCall call;
    if (!BeginEasyCall(&call, (EasyObject *)userdata, kCbChunkBgn)) return CURL_CHUNK_BGN_FUNC_FAIL;
    BridgePush(&call, PushFileInfo, transfer_info);
    BridgeNumber(&call, remains);
    if (!CallBridge(&call)) return CURL_CHUNK_BGN_FUNC_FAIL;
    return ApplyStatusRule(&call, kChunkBgnRule);
}

long ChunkEndBridge(void *userdata) {
    BridgeCall call;
    if (!BeginEasyCall(&call, (EasyObject *)userdata, kCbChunkEnd)) return CURL_CHUNK_END_FUNC_FAIL;
    if (!CallBridge(&call)) return CURL_CHUNK_END_FUNC_FAIL;
    return ApplyStatusRule(&call, kChunkEndRule);
}

// libcurl clears CURLOPT_CHUNK_DATA together with the rest of its wildcard
// state when a wildcard transfer ends, so the next transfer of the handle
// would call the chunk bridges without the object.  Set before each one.
void RenewChunkData(EasyObject *easy) {
    if (easy->handle != NULL) curl_easy_setopt(easy->handle, CURLOPT_CHUNK_DATA, (void *)easy);
}

}  // namespace quib
