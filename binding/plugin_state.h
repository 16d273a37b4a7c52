// Process-wide state of the plugin: set by the entry points, read by
// every subsystem.  Plain data; the plugin runs on the host's thread only.
#pragma once

#include <stdint.h>

#include "host/host_api.h"

#define QUIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace quib {

struct ErrorIds {
    int32_t init_failed;   // "Error initializing cURL!"
    int32_t not_required;  // "You need to require quib.vlx ..."
    int32_t array_expected;
    int32_t data_too_big;
    int32_t write_method_missing;
    int32_t method_missing;
    int32_t error_expected;
    int32_t value_expected;
    int32_t generic;  // "%s": text set just before
    int32_t invalid_object_type;
    int32_t invalid_writer_type;
    int32_t stream_size_required;
    // One "<type> object expected" message per object type.
#define QUIB_OBJECT_TYPE(id, type_name, label, base_table, command_name, command, methods, \
                         expected_text, expected_id, message_position, category)           \
    int32_t expected_id;
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
};

extern const HostApi *g_host;
extern PluginInfo *g_info;
extern int32_t g_current_library;
extern int g_required;
extern ErrorIds g_errors;
extern char g_ca_bundle_file[1024];

// Shorthands for the host's service tables.
inline const ScriptApi &Script() { return *g_host->script; }
inline const SystemApi &System() { return *g_host->system; }
inline const FileApi &Files() { return *g_host->file; }

// Object type names, as the host keys the metatables: kTypeEasy, ...
#define QUIB_OBJECT_TYPE(id, type_name, ...) extern const char kType##id[];
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
// Their labels, as __tostring shows them: kLabelEasy, ...
#define QUIB_OBJECT_TYPE(id, type_name, label, ...) extern const char kLabel##id[];
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE

// Registry keys of the three upvalue tables (their addresses are the keys).
extern const char kRegistryKey[];
extern const char kUservaluesKey[];
extern const char kMimeEasyKey[];

}  // namespace quib
