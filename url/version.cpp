// quib.Version and quib.VersionInfo: libcurl's version text and its
// version record as a script table.
#include <curl/curl.h>
#include <stddef.h>

#include "binding/binding.h"

namespace quib {

namespace {

// The record version asked for: CURLVERSION_ELEVENTH, libcurl 8.0's.
constexpr CURLversion kVersionRecord = (CURLversion)10;

enum class FieldKind { Text, Unsigned, Signed, Long, Features, Protocols };

// One row per key of the table, in the order the keys are set.  A field
// is read only when the record libcurl returns is at least min_age old.
struct VersionField {
    const char *name;
    int min_age;
    FieldKind kind;
    size_t offset;
};

#define QUIB_FIELD(name, age, kind, member) \
    { name, age, FieldKind::kind, offsetof(curl_version_info_data, member) }

const VersionField kVersionFields[] = {
    QUIB_FIELD("version", 0, Text, version),
    QUIB_FIELD("versionnum", 0, Unsigned, version_num),
    QUIB_FIELD("host", 0, Text, host),
    QUIB_FIELD("features", 0, Features, features),
    QUIB_FIELD("sslversion", 0, Text, ssl_version),
    QUIB_FIELD("sslversionnum", 0, Long, ssl_version_num),
    QUIB_FIELD("libzversion", 0, Text, libz_version),
    QUIB_FIELD("protocols", 0, Protocols, protocols),
    QUIB_FIELD("ares", 1, Text, ares),
    QUIB_FIELD("ares_num", 1, Signed, ares_num),
    QUIB_FIELD("libidn", 2, Text, libidn),
    QUIB_FIELD("iconv_ver_num", 3, Signed, iconv_ver_num),
    QUIB_FIELD("libssh_version", 3, Text, libssh_version),
    QUIB_FIELD("brotli_ver_num", 4, Unsigned, brotli_ver_num),
    QUIB_FIELD("brotli_version", 4, Text, brotli_version),
    QUIB_FIELD("nghttp2_ver_num", 5, Unsigned, nghttp2_ver_num),
    QUIB_FIELD("nghttp2_version", 5, Text, nghttp2_version),
    QUIB_FIELD("quic_version", 5, Text, quic_version),
    QUIB_FIELD("cainfo", 6, Text, cainfo),
    QUIB_FIELD("capath", 6, Text, capath),
    QUIB_FIELD("zstd_ver_num", 7, Unsigned, zstd_ver_num),
    QUIB_FIELD("zstd_version", 7, Text, zstd_version),
};

#undef QUIB_FIELD

struct FeatureBit {
    const char *name;
    int bit;
};

// The "features" table's entries in the order they are set.
const FeatureBit kFeatureBits[] = {
    {"ipv6", 0},       {"kerberos4", 1},    {"kerberos5", 18}, {"ssl", 2},    {"libz", 3},
    {"ntlm", 4},       {"gssnegotiate", 5}, {"gssapi", 17},    {"debug", 6},  {"asynchdns", 7},
    {"spnego", 8},     {"largefile", 9},    {"idn", 10},       {"sspi", 11},  {"conv", 12},
    {"curldebug", 13}, {"tlsauthsrp", 14},  {"ntlm_wb", 15},   {"http2", 16}, {"httpsproxy", 21},
    {"multi_ssl", 22}, {"brotli", 23},      {"altsvc", 24},    {"http3", 25}, {"zstd", 26},
    {"unicode", 27},   {"hsts", 28},
};

// Protocol names longer than this are not copied (libcurl's are short).
constexpr size_t kProtocolNameMax = 64;

template <typename T>
T FieldValue(const curl_version_info_data *info, const VersionField &field) {
    return *(const T *)((const char *)info + field.offset);
}

void PushFeatures(ScriptState *L, int features) {
    Script().lua_newtable(L);
    for (const FeatureBit &f : kFeatureBits) {
        PushBool(L, ((unsigned int)features >> f.bit) & 1u);
        SetField(L, -2, f.name);
    }
}

// Copies name lower-cased (A to Z only) into out; false when it does not fit.
bool LowerCaseCopy(const char *name, char *out, size_t size) {
    size_t i = 0;
    for (; name[i] != '\0'; i++) {
        if (i + 1 >= size) return false;
        char c = name[i];
        out[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    out[i] = '\0';
    return true;
}

void PushProtocols(ScriptState *L, const char *const *protocols) {
    Script().lua_newtable(L);
    if (protocols == NULL) return;
    char name[kProtocolNameMax];
    for (size_t i = 0; protocols[i] != NULL; i++) {
        if (!LowerCaseCopy(protocols[i], name, sizeof name)) continue;
        PushInt(L, 1);
        SetField(L, -2, name);
    }
}

// Pushes the field's value; false (nothing pushed) for a text libcurl
// does not give.
bool PushField(ScriptState *L, const curl_version_info_data *info, const VersionField &field) {
    switch (field.kind) {
        case FieldKind::Text: {
            const char *text = FieldValue<const char *>(info, field);
            if (text == NULL) return false;
            Script().lua_pushstring(L, text);
            return true;
        }
        case FieldKind::Unsigned:
            Script().lua_pushnumber(L, (double)FieldValue<unsigned int>(info, field));
            return true;
        case FieldKind::Signed: PushInt(L, (int32_t)FieldValue<int>(info, field)); return true;
        case FieldKind::Long: PushInt(L, (int32_t)FieldValue<long>(info, field)); return true;
        case FieldKind::Features: PushFeatures(L, FieldValue<int>(info, field)); return true;
        case FieldKind::Protocols:
            PushProtocols(L, FieldValue<const char *const *>(info, field));
            return true;
    }
    return false;
}

void PushVersionTable(ScriptState *L, const curl_version_info_data *info) {
    Script().lua_newtable(L);
    for (const VersionField &field : kVersionFields) {
        if ((int)info->age < field.min_age) continue;
        if (PushField(L, info, field)) SetField(L, -2, field.name);
    }
}

}  // namespace

int32_t VersionCommand(ScriptState *L) {
    if (int32_t err = RequireCheck()) return err;
    Script().lua_pushstring(L, curl_version());
    return 1;
}

int32_t VersionInfoCommand(ScriptState *L) {
    const ScriptApi &s = Script();
    if (int32_t err = RequireCheck()) return err;
    PushVersionTable(L, curl_version_info(kVersionRecord));
    if (s.lua_isstring(L, 1)) {
        s.lua_pushvalue(L, 1);
        s.lua_rawget(L, -2);
    }
    return 1;
}

}  // namespace quib
