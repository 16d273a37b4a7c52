// Information queries: one generic routine per kind turns the rows of
// easy/infos.def into getinfo_ methods.
#include <string.h>

#include "binding/row_index.h"
#include "binding/safe_texts.h"
#include "easy/easy.h"
#include "easy/easy_rows.h"

namespace quib {

namespace {

enum class InfoKind { Long, Double, OffT, String, List, Certs };

struct InfoRowInfo {
    CURLINFO info;
    InfoKind kind;
};

constexpr InfoRowInfo kInfos[] = {
#define QUIB_INFO(name, info, kind) {info, InfoKind::kind},
#include "easy/infos.def"
#undef QUIB_INFO
};
static_assert(sizeof kInfos / sizeof kInfos[0] == kInfoRowCount, "one row per item");

// libcurl writes through the pointer it is given according to the type bits
// of the item's number: a row whose kind disagrees with them would have
// libcurl store a value of another size than the variable we pass.
constexpr bool KindMatchesType(CURLINFO info, InfoKind kind) {
    const int type = (int)info & CURLINFO_TYPEMASK;
    switch (kind) {
        case InfoKind::Long: return type == CURLINFO_LONG;
        case InfoKind::Double: return type == CURLINFO_DOUBLE;
        case InfoKind::OffT: return type == CURLINFO_OFF_T;
        case InfoKind::String: return type == CURLINFO_STRING;
        case InfoKind::List: return type == CURLINFO_SLIST && info != CURLINFO_CERTINFO;
        case InfoKind::Certs: return info == CURLINFO_CERTINFO;
    }
    return false;
}

constexpr bool AllKindsMatch() {
    for (const InfoRowInfo &row : kInfos) {
        if (!KindMatchesType(row.info, row.kind)) return false;
    }
    return true;
}
static_assert(AllKindsMatch(), "every row's kind is the type libcurl gives the item");

constexpr bool NumbersDistinct() {
    for (int a = 0; a < kInfoRowCount; a++) {
        for (int b = a + 1; b < kInfoRowCount; b++) {
            if (kInfos[a].info == kInfos[b].info) return false;
        }
    }
    return true;
}
static_assert(NumbersDistinct(), "getinfo finds each item by its number");

int32_t GetLong(ScriptState *L, EasyObject *easy, CURLINFO info) {
    long value = 0;
    CURLcode code = curl_easy_getinfo(easy->handle, info, &value);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    PushInt(L, (int32_t)value);
    return 1;
}

int32_t GetDouble(ScriptState *L, EasyObject *easy, CURLINFO info) {
    double value = 0;
    CURLcode code = curl_easy_getinfo(easy->handle, info, &value);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    Script().lua_pushnumber(L, value);
    return 1;
}

int32_t GetOffT(ScriptState *L, EasyObject *easy, CURLINFO info) {
    curl_off_t value = 0;
    CURLcode code = curl_easy_getinfo(easy->handle, info, &value);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    PushInt64(L, (int64_t)value);
    return 1;
}

int32_t GetString(ScriptState *L, EasyObject *easy, CURLINFO info) {
    const char *value = NULL;
    CURLcode code = curl_easy_getinfo(easy->handle, info, &value);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    if (value == NULL) {
        Script().lua_pushnil(L);
    } else {
        Script().lua_pushstring(L, value);
    }
    return 1;
}

// The caller owns the list libcurl gives: it is copied into a table and
// freed.  Nothing between fetching and freeing can fail but the engine's
// own allocation of the table and its strings.
// A list libcurl hands over (the caller frees it), copied out by
// FetchResult so that the pushes that follow hold nothing of libcurl's.
struct ListFetch {
    const EasyObject *easy;
    CURLINFO info;
};

int FetchList(void *context, char *out, size_t capacity, size_t *size, int *absent) {
    const ListFetch *f = (const ListFetch *)context;
    *absent = 0;
    if (f->easy->handle == NULL) return CURLE_BAD_FUNCTION_ARGUMENT;
    curl_slist *list = NULL;
    CURLcode code = curl_easy_getinfo(f->easy->handle, f->info, &list);
    *size = code == CURLE_OK ? SerialiseList(list, out, capacity) : 0;
    curl_slist_free_all(list);
    return code;
}

int32_t GetList(ScriptState *L, EasyObject *easy, CURLINFO info) {
    ListFetch fetch = {easy, info};
    const char *data = NULL;
    size_t size = 0;
    int code = FetchResult(L, FetchList, &fetch, &data, &size);
    if (code != CURLE_OK) return EasyError(L, easy, (CURLcode)code);
    PushSerialisedList(L, data, size);
    return 1;
}

// One certificate, decoded: "key:value" strings keyed by the text before
// the first colon; strings without a colon are skipped.
void PushDecodedCertificate(ScriptState *L, const curl_slist *fields) {
    const ScriptApi &s = Script();
    s.lua_newtable(L);
    for (; fields != NULL; fields = fields->next) {
        const char *text = fields->data;
        const char *colon = text != NULL ? strchr(text, ':') : NULL;
        if (colon == NULL) continue;
        s.lua_pushlstring(L, text, (size_t)(colon - text));
        s.lua_pushstring(L, colon + 1);
        s.lua_rawset(L, -3);
    }
}

int32_t GetCertificates(ScriptState *L, EasyObject *easy, CURLINFO info) {
    const ScriptApi &s = Script();
    int decode = IsNumber(L, 2) && ClampToInt64(s.lua_tonumber(L, 2)) != 0;
    curl_certinfo *certs = NULL;
    CURLcode code = curl_easy_getinfo(easy->handle, info, &certs);
    if (code != CURLE_OK) return EasyError(L, easy, code);
    s.lua_newtable(L);
    int count = certs != NULL ? certs->num_of_certs : 0;
    for (int i = 0; i < count; i++) {
        if (decode) {
            PushDecodedCertificate(L, certs->certinfo[i]);
        } else {
            ListToArray(L, certs->certinfo[i]);
        }
        s.lua_rawseti(L, -2, i);
    }
    return 1;
}

// Item numbers: the type (CURLINFO_STRING to CURLINFO_OFF_T) plus the
// item's own number.
constexpr auto kInfoIndex =
    MakeRowIndex<CURLINFO_STRING, (CURLINFO_OFF_T >> 20) + 1, 128>(kInfos, &InfoRowInfo::info);

constexpr bool IndexFindsEveryItem() {
    for (int row = 0; row < kInfoRowCount; row++) {
        if (kInfoIndex.Find((int32_t)kInfos[row].info) != row) return false;
    }
    return kInfoIndex.Find(0) < 0 && kInfoIndex.Find(CURLINFO_LASTONE) < 0;
}
static_assert(IndexFindsEveryItem(), "every item number leads to its row");

int FindInfoRow(int32_t info) { return kInfoIndex.Find(info); }

int32_t GetInfoOn(ScriptState *L, EasyObject *easy, int row) {
    const InfoRowInfo &i = kInfos[row];
    switch (i.kind) {
        case InfoKind::Long: return GetLong(L, easy, i.info);
        case InfoKind::Double: return GetDouble(L, easy, i.info);
        case InfoKind::OffT: return GetOffT(L, easy, i.info);
        case InfoKind::String: return GetString(L, easy, i.info);
        case InfoKind::List: return GetList(L, easy, i.info);
        case InfoKind::Certs: return GetCertificates(L, easy, i.info);
    }
    return 0;
}

}  // namespace

int32_t GetInfoByRow(ScriptState *L, int row) { return GetInfoOn(L, CheckEasy(L, 1), row); }

// Only the certificates read an argument after the object (the decode
// flag): for them the number is taken out of the arguments; the other
// items push their result over whatever lies below.
int32_t EasyGetinfo(ScriptState *L) {
    EasyObject *easy = CheckEasy(L, 1);
    int32_t info = ClampToInt32(Script().luaL_checknumber(L, 2));
    int row = FindInfoRow(info);
    if (row < 0) return EasyError(L, easy, CURLE_UNKNOWN_OPTION);
    if (kInfos[row].kind == InfoKind::Certs) Script().lua_remove(L, 2);
    return GetInfoOn(L, easy, row);
}

}  // namespace quib
