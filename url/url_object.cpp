// quib.URL and the URL object's methods.
//
// Every function here may raise through the engine (longjmp): they are
// plain C-style and hold nothing with a destructor.
#include <string.h>

#include "binding/safe_texts.h"
#include "url/url.h"

namespace quib {

namespace {

constexpr int32_t kUrlErrorMode = 2;

// The parts of a URL in method-table order: method suffix, libcurl part,
// and the libcurl code that means "this part is not present" (CURLUE_OK
// for parts libcurl always has an answer for).
#define QUIB_URL_PARTS(X)                               \
    X(fragment, CURLUPART_FRAGMENT, CURLUE_NO_FRAGMENT) \
    X(host, CURLUPART_HOST, CURLUE_NO_HOST)             \
    X(options, CURLUPART_OPTIONS, CURLUE_NO_OPTIONS)    \
    X(password, CURLUPART_PASSWORD, CURLUE_NO_PASSWORD) \
    X(path, CURLUPART_PATH, CURLUE_OK)                  \
    X(port, CURLUPART_PORT, CURLUE_NO_PORT)             \
    X(query, CURLUPART_QUERY, CURLUE_NO_QUERY)          \
    X(scheme, CURLUPART_SCHEME, CURLUE_NO_SCHEME)       \
    X(url, CURLUPART_URL, CURLUE_OK)                    \
    X(user, CURLUPART_USER, CURLUE_NO_USER)             \
    X(zoneid, CURLUPART_ZONEID, CURLUE_NO_ZONEID)

struct UrlPart {
    CURLUPart part;
    CURLUcode missing;
};

enum UrlPartRow : int {
#define QUIB_URL_ROW(name, part, missing) kUrlRow_##name,
    QUIB_URL_PARTS(QUIB_URL_ROW)
#undef QUIB_URL_ROW
        kUrlPartCount
};

constexpr UrlPart kUrlParts[kUrlPartCount] = {
#define QUIB_URL_ROW(name, part, missing) {part, missing},
    QUIB_URL_PARTS(QUIB_URL_ROW)
#undef QUIB_URL_ROW
};

UrlObject *CheckUrl(ScriptState *L, int n) { return (UrlObject *)CheckObject(L, n, kTypeUrl); }

int32_t UrlError(ScriptState *L, const UrlObject *url, int32_t code) {
    return ReportError(L, url->error_mode, kCategoryOfUrl, code);
}

// The handle the object's own methods may work on: null once the script
// freed the object, even while an easy object still holds the handle.
CURLU *LiveHandle(const UrlObject *url) { return InUseFreed(&url->in_use) ? NULL : url->handle; }

void ReleaseHandle(UrlObject *url) {
    if (url->handle == NULL) return;
    curl_url_cleanup(url->handle);
    url->handle = NULL;
}

// Flags arguments are read as 64-bit numbers and passed on as their low
// 32 bits.
unsigned int FlagsArgument(ScriptState *L, int n) {
    return (unsigned int)((uint64_t)OptInt64(L, n, 0) & 0xFFFFFFFFu);
}

UrlObject *PushUrlObject(ScriptState *L, CURLU *handle, int32_t error_mode) {
    UrlObject *url = (UrlObject *)NewObject(L, sizeof(UrlObject), kTypeUrl);
    url->handle = handle;
    url->error_mode = error_mode;
    return url;
}

// libcurl 7.88.1 crashes when asked to URL-encode an empty host or an
// empty appended query; the empty text encodes to the empty text anyway.
unsigned int SafeSetFlags(const char *text, unsigned int flags) {
    if (text != NULL && text[0] == '\0') flags &= ~(unsigned int)CURLU_URLENCODE;
    return flags;
}

int32_t SetPart(ScriptState *L, const UrlPart &part) {
    const ScriptApi &s = Script();
    UrlObject *url = CheckUrl(L, 1);
    int type = s.lua_type(L, 2);
    ArgCheck(L, type == SCRIPT_TSTRING || type == SCRIPT_TNIL, 2, HOST_ERR_STRING_OR_NIL);
    if (int32_t refused = RefuseZeroBytes(L, 2)) return refused;
    const char *text = ToStringOrNull(L, 2);
    unsigned int flags = SafeSetFlags(text, FlagsArgument(L, 3));
    CURLU *handle = LiveHandle(url);
    if (handle == NULL) return UrlError(L, url, CURLUE_BAD_HANDLE);
    CURLUcode code = curl_url_set(handle, part.part, text, flags);
    if (code != CURLUE_OK) return UrlError(L, url, code);
    s.lua_settop(L, 1);
    return 1;
}

// What a get asks libcurl for.  The handle is looked up at every fetch:
// a finalizer run while script memory is made may free the object.
struct PartFetch {
    const UrlObject *url;
    CURLUPart part;
    unsigned int flags;
    CURLUcode missing;     // the code that means "not present" (CURLUE_OK: none)
    int missing_is_empty;  // an absent text reads as the empty text
};

int FetchPart(void *context, char *out, size_t capacity, size_t *size, int *absent) {
    const PartFetch *f = (const PartFetch *)context;
    CURLU *handle = LiveHandle(f->url);
    if (handle == NULL) return CURLUE_BAD_HANDLE;
    char *text = NULL;
    CURLUcode code = curl_url_get(handle, f->part, &text, f->flags);
    *absent = 0;
    *size = 0;
    if (code == CURLUE_OK && text != NULL) {
        *size = strlen(text);
        if (*size < capacity) memcpy(out, text, *size + 1);
    } else if (code == CURLUE_OK || (f->missing != CURLUE_OK && code == f->missing)) {
        *absent = !f->missing_is_empty;
        code = CURLUE_OK;
    }
    curl_free(text);
    return code;
}

int32_t GetPart(ScriptState *L, const UrlPart &part) {
    UrlObject *url = CheckUrl(L, 1);
    unsigned int flags = FlagsArgument(L, 2);
    if (LiveHandle(url) == NULL) return UrlError(L, url, CURLUE_BAD_HANDLE);
    PartFetch fetch = {url, part.part, flags, part.missing, 0};
    int code = PushFetchedText(L, FetchPart, &fetch);
    if (code != 0) return UrlError(L, url, code);
    return 1;
}

// One set and one get method per part.
#define QUIB_URL_ROW(name, part, missing)                                                   \
    int32_t UrlSet_##name(ScriptState *L) { return SetPart(L, kUrlParts[kUrlRow_##name]); } \
    int32_t UrlGet_##name(ScriptState *L) { return GetPart(L, kUrlParts[kUrlRow_##name]); }
QUIB_URL_PARTS(QUIB_URL_ROW)
#undef QUIB_URL_ROW

int32_t UrlDup(ScriptState *L) {
    UrlObject *url = CheckUrl(L, 1);
    CURLU *handle = LiveHandle(url);
    if (handle == NULL) return UrlError(L, url, CURLUE_BAD_HANDLE);
    UrlObject *copy = PushUrlObject(L, NULL, url->error_mode);
    copy->handle = curl_url_dup(handle);
    if (copy->handle == NULL) return UrlError(L, url, CURLUE_OUT_OF_MEMORY);
    return 1;
}

// free and __gc.  While easy objects use the handle it stays with libcurl
// and the last of them releases it (UrlRemoveUser); the script sees a
// freed object at once either way.
int32_t UrlFree(ScriptState *L) {
    UrlObject *url = CheckUrl(L, 1);
    if (InUseFree(&url->in_use)) ReleaseHandle(url);
    return 0;
}

int32_t UrlToString(ScriptState *L) {
    UrlObject *url = CheckUrl(L, 1);
    if (LiveHandle(url) == NULL) return UrlError(L, url, CURLUE_BAD_HANDLE);
    PartFetch fetch = {url, CURLUPART_URL, 0, CURLUE_OK, 1};
    int code = PushFetchedText(L, FetchPart, &fetch);
    if (code != 0) return UrlError(L, url, code);
    return 1;
}

}  // namespace

CURLU *UrlHandleForEasy(UrlObject *url) { return LiveHandle(url); }

void UrlAddUser(UrlObject *url) { InUseAdd(&url->in_use); }

void UrlRemoveUser(UrlObject *url) {
    if (InUseRemove(&url->in_use)) ReleaseHandle(url);
}

int32_t UrlCommand(ScriptState *L) {
    const ScriptApi &s = Script();
    if (int32_t err = RequireCheck()) return err;
    int argc = s.lua_gettop(L);
    // The object exists before the handle, so that a failing push cannot
    // lose a handle; collection releases whatever it ends up holding.
    UrlObject *url = PushUrlObject(L, NULL, kUrlErrorMode);
    url->handle = curl_url();
    if (url->handle == NULL) return UrlError(L, url, CURLUE_OUT_OF_MEMORY);
    if (argc >= 1) {
        const char *text = s.luaL_checklstring(L, 1, NULL);
        if (int32_t refused = RefuseZeroBytes(L, 1)) return refused;
        unsigned int flags = argc >= 2 ? FlagsArgument(L, 2) : 0;
        CURLUcode code = curl_url_set(url->handle, CURLUPART_URL, text, flags);
        if (code != CURLUE_OK) return UrlError(L, url, code);
    }
    return 1;
}

const CommandEntry kUrlMethods[] = {
#define QUIB_URL_ROW(name, part, missing) {"set" #name, UrlSet_##name},
    QUIB_URL_PARTS(QUIB_URL_ROW)
#undef QUIB_URL_ROW
#define QUIB_URL_ROW(name, part, missing) {"get" #name, UrlGet_##name},
        QUIB_URL_PARTS(QUIB_URL_ROW)
#undef QUIB_URL_ROW
            {"dup", UrlDup},
    {"free", UrlFree},
    {"__gc", UrlFree},
    {"__tostring", UrlToString},
    {NULL, NULL},
};

}  // namespace quib
