// The plugin's process-wide state: the host's tables, the registered
// error ids, the certificate file name, the type names and registry keys.
#include "binding/plugin_state.h"

namespace quib {

const HostApi *g_host = NULL;
PluginInfo *g_info = NULL;
int32_t g_current_library = 0;
int g_required = 0;
ErrorIds g_errors;
char g_ca_bundle_file[1024];

const char kTypeForm[] = "quib.vlx.form";
const char kTypeEasy[] = "quib.vlx.easy";
const char kTypeMulti[] = "quib.vlx.multi";
const char kTypeShare[] = "quib.vlx.share";
const char kTypeMime[] = "quib.vlx.mime";
const char kTypeMimePart[] = "quib.vlx.mimepart";
const char kTypeUrl[] = "quib.vlx.url";

const char kRegistryKey[] = "QUIB Registry";
const char kUservaluesKey[] = "QUIB Uservalues";
const char kMimeEasyKey[] = "QUIB Mime easy";

}  // namespace quib
