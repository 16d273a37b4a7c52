// libcurl codes as "%s! (%d)" texts of the generic error.
#include "binding/binding.h"

namespace quib {

int32_t ReportError(ScriptState *L, int32_t mode, int32_t category, int32_t code) {
    (void)L;
    (void)mode;  // the error is raised whatever the mode
    char text[1024];
    FormatErrorText(text, sizeof text, category, code);
    System().SetErrorText(text);
    return g_errors.generic;
}

}  // namespace quib
