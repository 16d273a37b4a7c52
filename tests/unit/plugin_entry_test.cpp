// The plugin's entry points as the host sees them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#include "standin/host.h"

namespace {

// Opens the plugin straight through the dynamic loader, without a Host, so a test can call an
// entry point with arguments of its own choosing. The handle is null if loading failed, which the
// caller checks before Get. Pointers from Get are valid only while this object lives.
struct PluginFile {
    void *handle = dlopen(QUIB_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ~PluginFile() {
        if (handle) dlclose(handle);
    }
    template <typename F>
    F Get(const char *name) {
        // F is taken on trust, since dlsym knows only names: it must match the exported function's
        // real signature. A missing name gives null.
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

TEST(PluginEntry, ExportsOnlyTheEntryPoints) {
    std::string command = std::string("nm -D --defined-only ") + QUIB_PLUGIN_PATH;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        char kind = 0;
        char name[400];
        // "address kind name"; skip version-definition lines.
        if (sscanf(line, "%*s %c %399s", &kind, name) == 2 && kind != 'A') exported.insert(name);
    }
    pclose(pipe);
    const std::set<std::string> expected = {
        "InitPlugin",        "ClosePlugin",    "RequirePlugin",  "GetBaseTable", "GetLibraryCount",
        "SetCurrentLibrary", "PushUpvalues",   "GetCommands",    "GetConstants", "InitLibrary",
        "FreeLibrary",       "GetExtensions",  "OpenConnection", "SendData",     "ReceiveData",
        "GetConnectionInfo", "CloseConnection"};
    EXPECT_EQ(exported, expected);
}

TEST(PluginEntry, InitPluginFillsInfoEvenForAnOldHost) {
    PluginFile plugin;
    ASSERT_NE(plugin.handle, nullptr) << dlerror();
    auto init = plugin.Get<InitPluginFn>("InitPlugin");
    PluginInfo info{};
    // This field goes both ways: the test passes in 7 as the host's version and reads back 8 after
    // the call.
    info.host_version = 7;
    EXPECT_EQ(init(&info, vorlaine::Api()), 1);
    // 0x60402 is 0x40000 + 0x20000 + 0x400 + 0x2; the 0x40000 bit is the one the library test asks
    // CapabilityEnabled about.
    EXPECT_EQ(info.capabilities, 0x60402u);
    EXPECT_EQ(info.version, 2u);
    EXPECT_EQ(info.revision, 0u);
    EXPECT_EQ(info.host_version, 8u);
    EXPECT_EQ(info.host_revision, 0u);
    EXPECT_STREQ(info.name, "qUIB");
    EXPECT_STREQ(info.module_name, "quib");
    EXPECT_STREQ(info.description, "The Multi-Protocol Data Transfer Plugin for Vorlaine");
    EXPECT_STREQ(info.date, "29.04.23");
    EXPECT_EQ(info.settings, nullptr);
    EXPECT_STREQ(info.help_file, "qUIB/index.html");
    EXPECT_NE(info.author, nullptr);
    EXPECT_NE(info.notice, nullptr);
    EXPECT_NE(info.url, nullptr);
    // Too old a host: nothing registered.
    EXPECT_EQ(vorlaine::RegisteredErrorCount(), 0);
    // Version 9 is above the 8 reported back, so here the null API table, not the version, is what
    // keeps errors from being registered.
    PluginInfo no_api{};
    no_api.host_version = 9;
    EXPECT_EQ(init(&no_api, nullptr), 1);
    EXPECT_EQ(vorlaine::RegisteredErrorCount(), 0);
}

TEST(PluginEntry, LibrariesCommandsConstantsAndExtensions) {
    vorlaine::Host host;
    ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
    const vorlaine::PluginEntries &e = host.Entries();
    EXPECT_EQ(vorlaine::RegisteredErrorCount(), 19);
    EXPECT_TRUE(vorlaine::CapabilityEnabled(0x40000));
    EXPECT_EQ(e.GetLibraryCount(), 8);
    const char *const names[] = {
        "quib", "form:", "easy:", "multi:", "share:", "mime:", "mimepart:", "url:"};
    const bool has_constants[] = {true, false, true, true, true, false, false, true};
    for (int i = 0; i < 8; i++) {
        e.SetCurrentLibrary(i);
        EXPECT_STREQ(e.GetBaseTable(), names[i]) << i;
        EXPECT_NE(e.GetCommands(), nullptr) << i;
        EXPECT_EQ(e.GetConstants() != nullptr, has_constants[i]) << i;
    }
    for (int i : {8, 9, 100, -1}) {
        e.SetCurrentLibrary(i);
        EXPECT_EQ(e.GetCommands(), nullptr) << i;
        EXPECT_EQ(e.GetConstants(), nullptr) << i;
    }
    const struct {
        uint32_t query;
        int32_t answer;
    } extensions[] = {{2, 11}, {0, 0}, {1, 0}, {3, 0}, {11, 0}, {0xFFFFFFFFu, 0}};
    for (const auto &x : extensions) EXPECT_EQ(e.GetExtensions(x.query), x.answer) << x.query;
    EXPECT_EQ(e.InitLibrary(), 0);
    e.FreeLibrary();
}

TEST(PluginEntry, NineteenMessagesInTheirOrder) {
    vorlaine::Host host;
    ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
    const char *const messages[] = {
        "Error initializing cURL!",
        "You need to require quib.vlx before you can use its functions!",
        "Easy object expected in argument %d!",
        "Array expected in argument %d!",
        "Data length too big in argument %d!",
        "HTTPPost object expected in argument %d!",
        "Write method not found in object in argument %d!",
        "Multi object expected in argument %d!",
        "Share object expected in argument %d!",
        "Method not found in object in argument %d!",
        "Error object expected in argument %d!",
        "Value expected in argument %d!",
        "%s",
        "Invalid object type!",
        "Invalid writer type!",
        "Stream size required!",
        "MIME object expected in argument %d!",
        "MIME part object expected in argument %d!",
        "URL object expected in argument %d!",
    };
    // The host hands out ids in registration order (the first plugin of the
    // process registers first).
    ASSERT_EQ(vorlaine::RegisteredErrorCount(), 19);
    // Position i is tied to id HOST_REGISTERED_FIRST + i, so a message inserted in the middle
    // shifts every later id. The bare "%s" sits at index 12.
    for (int32_t i = 0; i < 19; ++i) {
        const char *registered = vorlaine::ErrorTemplate(HOST_REGISTERED_FIRST + i);
        ASSERT_NE(registered, nullptr) << i;
        EXPECT_STREQ(registered, messages[i]) << i;
    }
}

// upvalues() -> the three upvalue tables every plugin command gets
int32_t Upvalues(ScriptState *L) {
    // Upvalue pseudo-indices do not move as values are pushed, so the loop reads upvalues 1 to 3
    // while the stack grows.
    const ScriptApi &s = *vorlaine::Api()->script;
    for (int i = 1; i <= 3; ++i) s.lua_pushvalue(L, SCRIPT_UPVALUEINDEX(i));
    return 3;
}

TEST(PluginEntry, TheThreeUpvalueTablesAndTheirRegistryEntries) {
    vorlaine::Host host;
    ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
    ASSERT_TRUE(host.OpenState()) << host.Error();
    host.DefineGlobalCommand("upvalues", Upvalues);
    EXPECT_TRUE(host.RunString(R"lua(
        local registry, uservalues, mime_easy = upvalues()
        assert(type(registry) == "table" and getmetatable(registry) == nil)
        assert(getmetatable(uservalues).__mode == "k")
        assert(getmetatable(mime_easy).__mode == "v")
        assert(registry ~= uservalues and uservalues ~= mime_easy and registry ~= mime_easy)
        -- Each is in the registry under a light userdata key.
        local found = {}
        for k, v in pairs(debug.getregistry()) do
            if type(k) == "userdata" and getmetatable(k) == nil then
                if v == registry then found.registry = true end
                if v == uservalues then found.uservalues = true end
                if v == mime_easy then found.mime_easy = true end
            end
        end
        assert(found.registry and found.uservalues and found.mime_easy)
    )lua"))
        << host.Error();
}

TEST(PluginEntry, CommandsNeedRequireAndRequireMayRepeat) {
    vorlaine::Host host;
    ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
    ASSERT_TRUE(host.OpenState()) << host.Error();
    // This has to run before the require below, which unlocks the commands for the rest of the
    // state. The failed call leaves the state usable for the next script.
    EXPECT_FALSE(host.RunString("return quib.Version()"));
    EXPECT_NE(host.Error().find("You need to require quib.vlx before you can use its functions!"),
              std::string::npos)
        << host.Error();
    EXPECT_TRUE(host.RunString("local q = require('quib'); assert(q == quib)")) << host.Error();
    // A second require, made directly through the entry point, must report 0 and leave the
    // commands working, as the next script shows.
    EXPECT_EQ(host.Entries().RequirePlugin(), 0);
    // The final true makes find a plain text search; without a match it returns nil and the assert
    // fails.
    EXPECT_TRUE(host.RunString("assert(quib.Version():find('libcurl', 1, true))")) << host.Error();
    host.Close();
}

}  // namespace
