// The plugin's exported entry points.
#include <curl/curl.h>
#include <stddef.h>
#include <string.h>

#include "binding/binding.h"
#include "binding/bridge_call.h"
#include "binding/constants.h"
#include "cabundle/cabundle.h"
#include "plugin/libraries.h"

namespace quib {

namespace {

constexpr uint32_t kLowestHostVersion = 8;
constexpr uint32_t kCapabilities = 0x60402;  // bits 1, 10, 17 and 18
// This is bit 18, which is also among the bits announced in kCapabilities.
constexpr uint32_t kCapabilityToEnable = 0x40000;

// A message with the id it fills.
struct MessageRow {
    const char *text;
    // A pointer to member, so that one loop can fill differently named fields of g_errors.
    int32_t ErrorIds::*id;
};

// The messages that are not an object type's, in registration order.
constexpr MessageRow kOwnMessages[] = {
    {"Error initializing cURL!", &ErrorIds::init_failed},
    {"You need to require quib.vlx before you can use its functions!", &ErrorIds::not_required},
    {"Array expected in argument %d!", &ErrorIds::array_expected},
    {"Data length too big in argument %d!", &ErrorIds::data_too_big},
    {"Write method not found in object in argument %d!", &ErrorIds::write_method_missing},
    {"Method not found in object in argument %d!", &ErrorIds::method_missing},
    {"Error object expected in argument %d!", &ErrorIds::error_expected},
    {"Value expected in argument %d!", &ErrorIds::value_expected},
    {"%s", &ErrorIds::generic},
    {"Invalid object type!", &ErrorIds::invalid_object_type},
    {"Invalid writer type!", &ErrorIds::invalid_writer_type},
    {"Stream size required!", &ErrorIds::stream_size_required},
};

struct TypeMessage {
    MessageRow row;
    int position;
};

constexpr TypeMessage kTypeMessages[] = {
#define QUIB_OBJECT_TYPE(id, type_name, label, base_table, command_name, command, methods, \
                         expected_text, expected_id, message_position, category)           \
    {{expected_text, &ErrorIds::expected_id}, message_position},
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
};

constexpr size_t kOwnCount = sizeof kOwnMessages / sizeof kOwnMessages[0];
constexpr size_t kMessageCount = kOwnCount + sizeof kTypeMessages / sizeof kTypeMessages[0];

struct MessageTable {
    MessageRow rows[kMessageCount];
    bool complete;  // every position taken once
};

// All messages in registration order: each type's at its position, the
// others in theirs around them.
constexpr MessageTable OrderMessages() {
    MessageTable table = {};
    bool taken[kMessageCount] = {};
    table.complete = true;
    for (const TypeMessage &m : kTypeMessages) {
        if (m.position < 0 || (size_t)m.position >= kMessageCount || taken[m.position]) {
            table.complete = false;
            return table;
        }
        taken[m.position] = true;
        table.rows[m.position] = m.row;
    }
    size_t own = 0;
    for (size_t i = 0; i < kMessageCount; i++) {
        if (!taken[i]) table.rows[i] = kOwnMessages[own++];
    }
    return table;
}

constexpr MessageTable kMessages = OrderMessages();
static_assert(kMessages.complete, "each object type's message takes a free position of its own");

void FillPluginInfo(PluginInfo *info) {
    info->capabilities = kCapabilities;
    info->version = 2;
    info->revision = 0;
    info->host_version = kLowestHostVersion;
    info->host_revision = 0;
    info->name = "qUIB";
    info->module_name = "quib";
    info->author = "The qUIB developers";
    info->description = "The Multi-Protocol Data Transfer Plugin for Vorlaine";
    info->notice =
        "Copyright (c) 2023 The qUIB developers. libcurl is Copyright (c) Daniel Stenberg.";
    info->url = "https://quib.invalid/";
    info->date = "29.04.23";
    info->settings = NULL;
    info->help_file = "qUIB/index.html";
}

void RegisterMessages() {
    for (const MessageRow &row : kMessages.rows) {
        g_errors.*(row.id) = System().RegisterError(row.text);
    }
}

// Stores t (on top) in the registry under key, keeping t on the stack.
void StoreInRegistry(ScriptState *L, const char *key) {
    const ScriptApi &s = Script();
    // The key is the address of the text, not its characters, so storing and fetching must use the
    // same key object; an equal string elsewhere would not find the entry.
    s.lua_pushlightuserdata(L, (void *)key);
    // With the key pushed, t sits at -2. The rawset pops the key and this copy, which leaves the
    // original t on top.
    s.lua_pushvalue(L, -2);
    s.lua_rawset(L, SCRIPT_REGISTRYINDEX);
}

void PushFromRegistry(ScriptState *L, const char *key) {
    const ScriptApi &s = Script();
    s.lua_pushlightuserdata(L, (void *)key);
    // Replaces the key on the stack with the stored value, or with nil when nothing was stored
    // under it.
    s.lua_rawget(L, SCRIPT_REGISTRYINDEX);
}

}  // namespace
}  // namespace quib

using namespace quib;

// Fills info even when it then turns the host down, so a host older than version 8 can still read
// what the plugin is and needs. In that case g_host stays unset and no messages are registered.
// The result is 1 on each path, so it doesn't tell these cases apart.
QUIB_EXPORT int32_t InitPlugin(PluginInfo *info, const HostApi *api) {
    if (info == NULL) return 1;
    uint32_t host_version = info->host_version;
    FillPluginInfo(info);
    if (api == NULL || host_version < kLowestHostVersion) return 1;
    g_info = info;
    // Must be set before RegisterMessages, since System() reaches the host's functions through it.
    g_host = api;
    RegisterMessages();
    System().EnableCapability(info, kCapabilityToEnable, 1, NULL);
    return 1;
}

QUIB_EXPORT void ClosePlugin(void) {
    // The flag is set only after curl_global_init succeeded, so cleanup is skipped when libcurl
    // was never started. Clearing it keeps a second call from cleaning up again.
    if (g_required) {
        curl_global_cleanup();
        g_required = 0;
    }
    if (g_host != NULL) DeleteCaBundleFile();
}

QUIB_EXPORT int32_t RequirePlugin(void) {
    // The failure result is a message id that InitPlugin registered, so InitPlugin has to run
    // first. On failure g_required is left as it was, and commands that check it keep refusing.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return g_errors.init_failed;
    g_required = 1;
    return 0;
}

QUIB_EXPORT int32_t GetLibraryCount(void) { return kLibraryCount; }

// Selects the library that GetBaseTable, GetCommands, GetConstants and PushUpvalues work on, so
// the host must call this before it asks for any of them.
QUIB_EXPORT void SetCurrentLibrary(int32_t index) { g_current_library = index; }

QUIB_EXPORT const char *GetBaseTable(void) { return BaseTableName(g_current_library); }

QUIB_EXPORT const CommandEntry *GetCommands(void) { return CommandsForLibrary(g_current_library); }

QUIB_EXPORT const ConstantRow *GetConstants(void) { return ConstantsForLibrary(g_current_library); }

// Leaves three tables on the stack in the same order on both paths, and the result is their count.
// Library 0 must come first: it creates the tables, and the others fetch those same ones from the
// registry. Had it not run, they would get nil; running it again would replace the tables for
// later libraries only.
QUIB_EXPORT int32_t PushUpvalues(ScriptState *L) {
    if (g_current_library == 0) {
        Script().lua_newtable(L);
        KeepEngineFunctions(L, -1);
        ReserveTypeSlots(L, -1);
        StoreInRegistry(L, kRegistryKey);
        // Weak keys let an entry go once its key object is collected, so this table alone doesn't
        // keep objects alive. The next table is weak in its values instead.
        NewWeakTable(L, "k");
        StoreInRegistry(L, kUservaluesKey);
        NewWeakTable(L, "v");
        StoreInRegistry(L, kMimeEasyKey);
    } else {
        PushFromRegistry(L, kRegistryKey);
        PushFromRegistry(L, kUservaluesKey);
        PushFromRegistry(L, kMimeEasyKey);
    }
    return 3;
}

QUIB_EXPORT int32_t InitLibrary(void) { return 0; }

QUIB_EXPORT void FreeLibrary(void) {}

QUIB_EXPORT int32_t GetExtensions(uint32_t query) { return query == 2 ? 11 : 0; }
