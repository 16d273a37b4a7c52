// The constants tables, built at compile time from binding/constants.def.
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION  // the tables name deprecated constants too
#endif

#include "binding/constants.h"

#include <curl/curl.h>

// libcurl keeps these two error names only as aliases of retired codes, and
// only while CURL_NO_OLDIES is not defined; their published numbers stay.
#ifndef CURLE_CONV_FAILED
#define CURLE_CONV_FAILED 75
#endif
#ifndef CURLE_CONV_REQD
#define CURLE_CONV_REQD 76
#endif

namespace quib {
namespace {

#define QUIB_CONSTANTS_BEGIN(index) constexpr ConstantRow kConstants##index[] = {
#define QUIB_CONSTANTS_END(index) \
    { NULL, NULL, 0.0 }           \
    }                             \
    ;
#define CURL_CONSTANT(name) {#name, NULL, (double)name},
#define FIXED_CONSTANT(name, value) {#name, NULL, value},
#include "binding/constants.def"
#undef QUIB_CONSTANTS_BEGIN
#undef QUIB_CONSTANTS_END
#undef CURL_CONSTANT
#undef FIXED_CONSTANT

}  // namespace

const ConstantRow *ConstantsForLibrary(int32_t index) {
    switch (index) {
        case 0: return kConstants0;
        case 2: return kConstants2;
        case 3: return kConstants3;
        case 4: return kConstants4;
        case 7: return kConstants7;
        default: return NULL;
    }
}

}  // namespace quib
