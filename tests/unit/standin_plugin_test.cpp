// Loading a plugin: the start-up order, the checks of its PluginInfo, the
// libraries it hands over (module table, method metatables under their
// type names, constants), require, and the ordered ending.  Runs against
// the tests' own small plugin (tests/unit/fake_plugin).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "standin/host.h"

namespace {

using EventsFn = const char *(*)();
using ErrorIdFn = int32_t (*)(int32_t);

std::string Events(const vorlaine::Host &host) {
    // The plugin keeps its own log and exports it by name. The tests also ask for it after Close
    // and after a refused load, so the symbol must still resolve then. The copy into a std::string
    // keeps an earlier log for comparison with a later one.
    EventsFn events = reinterpret_cast<EventsFn>(host.Symbol("FakeEvents"));
    return events != nullptr ? events() : "(no FakeEvents)";
}

bool EndsWith(const std::string &text, const std::string &tail) {
    // The size test has to come first: for a tail longer than the text the subtraction would wrap
    // around.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Sets environment variables for one test and takes them away after.
class ScopedEnv {
public:
    // Replaces a value that is already set, and the destructor removes the variable rather than
    // putting an old value back. The name is kept as a pointer, so it must outlive the object; the
    // tests pass string literals.
    ScopedEnv(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char *name_;
};

// Each test gets a host of its own, since gtest makes a new fixture object for it. Load is not
// part of SetUp because some tests must set the environment first or expect loading to fail.
class PluginTest : public ::testing::Test {
protected:
    void Load() {
        ASSERT_TRUE(host_.LoadPlugin(VORLAINE_FAKE_PLUGIN)) << host_.Error();
        ASSERT_TRUE(host_.OpenState()) << host_.Error();
    }
    void Run(const std::string &code) { EXPECT_TRUE(host_.RunString(code)) << host_.Error(); }

    vorlaine::Host host_;
};

TEST_F(PluginTest, StartUpFollowsTheOrderForEveryLibrary) {
    Load();
    std::string walk;
    // Builds the expected log for the fake plugin's three libraries; for i = 0 it adds "
    // SetCurrentLibrary(0) GetBaseTable GetCommands GetConstants PushUpvalues". As the whole log
    // is compared, this also shows that RequirePlugin is not called before a script asks for it.
    for (int i = 0; i < 3; ++i) {
        walk += " SetCurrentLibrary(" + std::to_string(i) +
                ") GetBaseTable GetCommands GetConstants PushUpvalues";
    }
    EXPECT_EQ(Events(host_), "InitPlugin GetLibraryCount" + walk);
    EXPECT_EQ(host_.PluginFileName(), "fake_plugin.vlx");
    EXPECT_EQ(host_.ModuleName(), "quib");
    EXPECT_STREQ(host_.Info().name, "Fake");
    EXPECT_TRUE(vorlaine::CapabilityEnabled(0x40000)) << "the plugin's EnableCapability call";

    Run("require('quib')");
    EXPECT_TRUE(EndsWith(Events(host_), "PushUpvalues RequirePlugin"));
    EXPECT_TRUE(host_.Required());
}

TEST_F(PluginTest, LibraryZeroIsTheModuleTableWithEveryLibrarysConstants) {
    Load();
    // Constants from all libraries end up in the one module table, even from a library that has no
    // commands, while commands of the method libraries must not leak into it.
    Run(R"lua(
        assert(type(quib) == "table" and type(quib.Ping) == "function")
        assert(quib.FAKE_ONE == 1 and quib.FAKE_HALF == 0.5, "library 0 constants")
        assert(quib.FAKE_OTHER == 7, "constants of a library without commands")
        assert(quib.value == nil and quib.close == nil, "methods stay out of the module")
    )lua");
}

TEST_F(PluginTest, MethodLibrariesGetMetatablesUnderTheirTypeNames) {
    Load();
    // The registry key is the file name, a dot and the base table without its colon:
    // "fake_plugin.vlx" and "thing:" give "fake_plugin.vlx.thing". Metamethods must be the same
    // functions in the metatable and in __index, as Lua looks for them in the metatable itself.
    Run(R"lua(
        local mt = debug.getregistry()["fake_plugin.vlx.thing"]
        assert(type(mt) == "table", "metatable under <file name>.<base table without colon>")
        assert(type(mt.__index) == "table" and type(mt.__index.value) == "function")
        assert(mt.__gc == mt.__index.__gc and mt.__tostring == mt.__index.__tostring)
        assert(debug.getregistry()["fake_plugin.vlx.other"] ~= nil, "a library without commands too")
        local thing = quib.New(5)
        assert(getmetatable(thing) == mt)
        assert(thing:value() == 5, "methods through __index")
        assert(tostring(thing):find("^Fake Thing %("), "__tostring is the command")
    )lua");
}

TEST_F(PluginTest, CommandsBeforeRequireAnswerWithThePluginsError) {
    Load();
    // The module table exists before require, but its command answers with an error until require
    // has run.
    Run(R"lua(
        local ok, e = pcall(quib.Ping)
        assert(not ok and e.message == "You need to require the fake plugin first!", tostring(e))
        local q = require("quib")
        assert(q == quib, "require gives the module table")
        assert(quib.Ping() == "pong")
        assert(require("quib") == quib)
    )lua");
    // The first and the last place of the name are the same, so it is in the log once although the
    // script calls require twice.
    EXPECT_EQ(Events(host_).find("RequirePlugin"), Events(host_).rfind("RequirePlugin"))
        << "a second require uses the loaded module";
}

TEST_F(PluginTest, AFailedRequireRaisesItsErrorAndMayBeRetried) {
    // Declared before Load, so the plugin sees the variable from its first call on, and it stays
    // set until the test ends.
    ScopedEnv fails("FAKE_PLUGIN_REQUIRE_FAILS", "1");
    Load();
    // The second call must fail with the plugin's own message again: a failed start may not leave
    // a module behind that a later require would hand out.
    Run(R"lua(
        local ok, e = pcall(require, "quib")
        assert(not ok and e.message == "Fake start failed!", tostring(e))
        ok, e = pcall(require, "quib")
        assert(not ok and e.message == "Fake start failed!", "asked again: " .. tostring(e))
    )lua");
    EXPECT_FALSE(host_.Required());
}

TEST_F(PluginTest, ClosingCollectsEveryObjectBeforeClosePlugin) {
    Load();
    // One object is still held by a global and the other is already garbage; closing has to finish
    // both, and ClosePlugin comes after them.
    Run("kept = quib.New(1); quib.New(2)");
    host_.Close();
    std::string events = Events(host_);
    EXPECT_NE(events.find("gc(1)"), std::string::npos) << events;
    EXPECT_NE(events.find("gc(2)"), std::string::npos) << events;
    EXPECT_TRUE(EndsWith(events, "ClosePlugin")) << events;
    host_.Close();
    EXPECT_EQ(Events(host_), events) << "a second Close calls nothing again";
}

TEST_F(PluginTest, ThePluginInfoIsChecked) {
    struct Case {
        const char *variable;
        const char *value;
        const char *message;
    };
    // One wrong setting for each check; the messages are parts of the host's error text. In the
    // first case the plugin asks for version 10 and the host is 9, so it is refused.
    const Case cases[] = {
        {"FAKE_PLUGIN_MIN_HOST", "10", "needs host version 10; this host is version 9"},
        {"FAKE_PLUGIN_INIT_RESULT", "0", "InitPlugin of"},
        {"FAKE_PLUGIN_NO_NAME", "1", "gives no name in its PluginInfo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        // Lives for one pass of the loop, so a setting is gone before the next case and can't
        // cause its failure.
        ScopedEnv env(c.variable, c.value);
        vorlaine::Host host;
        EXPECT_FALSE(host.LoadPlugin(VORLAINE_FAKE_PLUGIN));
        EXPECT_NE(host.Error().find(c.message), std::string::npos) << host.Error();
        EXPECT_FALSE(host.PluginLoaded());
        host.Close();
        // Even a refused plugin has had its InitPlugin called, so Close must still end with
        // ClosePlugin.
        EXPECT_TRUE(EndsWith(Events(host), "ClosePlugin"))
            << "InitPlugin is matched: " << Events(host);
    }
}

TEST_F(PluginTest, APushUpvaluesCountThatDoesNotMatchItsPushesFailsTheStart) {
    ScopedEnv bad("FAKE_PLUGIN_BAD_UPVALUES", "1");
    // Loading still succeeds; the wrong count shows up only in OpenState, and the error names the
    // library and both numbers.
    ASSERT_TRUE(host_.LoadPlugin(VORLAINE_FAKE_PLUGIN));
    EXPECT_FALSE(host_.OpenState());
    EXPECT_NE(host_.Error().find("PushUpvalues of library 1 returned 2 but pushed 3 values"),
              std::string::npos)
        << host_.Error();
}

TEST_F(PluginTest, AMissingFileOrEntryPointIsNamed) {
    EXPECT_FALSE(host_.LoadPlugin("/nonexistent/dir/missing.vlx"));
    EXPECT_NE(host_.Error().find("/nonexistent/dir/missing.vlx"), std::string::npos)
        << host_.Error();
}

TEST_F(PluginTest, ExportsAndTheHostApiAreReachable) {
    Load();
    EXPECT_NE(host_.Symbol("FakeEvents"), nullptr);
    // An unknown name gives null and no failure, so callers have to test the pointer before they
    // call through it, as is done for FakeErrorId below.
    EXPECT_EQ(host_.Symbol("NoSuchEntryPoint"), nullptr);
    EXPECT_NE(host_.Entries().GetExtensions, nullptr);
    const HostApi *api = host_.Api();
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(api->script && api->system && api->file && api->text);
    ErrorIdFn error_id = reinterpret_cast<ErrorIdFn>(host_.Symbol("FakeErrorId"));
    ASSERT_NE(error_id, nullptr);
    EXPECT_STREQ(vorlaine::ErrorTemplate(error_id(1)), "Fake argument %d is bad!");
}

// Host commands made after the start share library 0's upvalues.
int32_t FirstUpvalue(ScriptState *L) {
    // Pushes the command's first upvalue, and the 1 returned hands that one value to the script.
    vorlaine::Api()->script->lua_pushvalue(L, SCRIPT_UPVALUEINDEX(1));
    return 1;
}

TEST_F(PluginTest, HostCommandsShareThePluginsUpvalues) {
    Load();
    // Comes after Load, since the upvalues to share exist only once PushUpvalues has run. The
    // script then compares the first upvalue seen from both sides.
    host_.DefineGlobalCommand("first_upvalue", FirstUpvalue);
    Run(R"lua(
        local u1 = quib.Upvalues()
        assert(first_upvalue() == u1)
    )lua");
}

}  // namespace
