// quib.Version: libcurl's one-line version text.
#include <curl/curl.h>

#include "binding/binding.h"
#include "plugin/libraries.h"

namespace quib {

int32_t VersionCommand(ScriptState *L) {
    if (int32_t err = RequireCheck()) return err;
    Script().lua_pushstring(L, curl_version());
    return 1;
}

}  // namespace quib
