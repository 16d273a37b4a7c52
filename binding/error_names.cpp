// The names error reporting gives libcurl codes, by category.
#include <stdio.h>

#include "binding/binding.h"

namespace quib {

namespace {

const char *const kFormNames[] = {
    "OK",         "MEMORY",        "OPTION_TWICE", "NULL", "UNKNOWN_OPTION",
    "INCOMPLETE", "ILLEGAL_ARRAY", "DISABLED"};

const char *const kUrlNames[] = {"OK",
                                 "BAD_HANDLE",
                                 "BAD_PARTPOINTER",
                                 "MALFORMED_INPUT",
                                 "BAD_PORT_NUMBER",
                                 "UNSUPPORTED_SCHEME",
                                 "URLDECODE",
                                 "OUT_OF_MEMORY",
                                 "USER_NOT_ALLOWED",
                                 "UNKNOWN_PART",
                                 "NO_SCHEME",
                                 "NO_USER",
                                 "NO_PASSWORD",
                                 "NO_OPTIONS",
                                 "NO_HOST",
                                 "NO_PORT",
                                 "NO_QUERY",
                                 "NO_FRAGMENT"};

// N comes from the array itself, so the bound follows the table's length: URL code 17 gives
// "NO_FRAGMENT", 18 gives "UNKNOWN".
template <size_t N>
const char *NameFrom(const char *const (&names)[N], int32_t code) {
    if (code < 0 || (size_t)code >= N) return "UNKNOWN";
    return names[code];
}

const char *EasyCodeName(int32_t code) { return curl_easy_strerror((CURLcode)code); }
const char *MultiCodeName(int32_t code) { return curl_multi_strerror((CURLMcode)code); }
const char *ShareCodeName(int32_t code) { return curl_share_strerror((CURLSHcode)code); }
const char *FormCodeName(int32_t code) { return NameFrom(kFormNames, code); }
const char *UrlCodeName(int32_t code) { return NameFrom(kUrlNames, code); }

}  // namespace

const char *ErrorName(int32_t category, int32_t code) {
    switch (category) {
#define QUIB_ERROR_CATEGORY(id, value, title, first, last, prefix, name_of) \
    case kCategory##id:                                                     \
        return name_of(code);
#include "binding/error_categories.def"
#undef QUIB_ERROR_CATEGORY
        default: return "<UNSUPPORTED ERROR TYPE>";
    }
}

// Text longer than size - 1 characters is cut short by snprintf.
void FormatErrorText(char *out, size_t size, int32_t category, int32_t code) {
    const char *name = ErrorName(category, code);
    snprintf(out, size, "%s! (%d)", name != NULL ? name : "", (int)code);
}

}  // namespace quib
