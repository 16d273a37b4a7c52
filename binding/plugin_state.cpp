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

#define QUIB_OBJECT_TYPE(id, type_name, ...) const char kType##id[] = type_name;
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
#define QUIB_OBJECT_TYPE(id, type_name, label, ...) const char kLabel##id[] = label;
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE

const char kRegistryKey[] = "QUIB Registry";
const char kUservaluesKey[] = "QUIB Uservalues";
const char kMimeEasyKey[] = "QUIB Mime easy";

}  // namespace quib
