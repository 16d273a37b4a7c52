// Shared by the stand-in host's own tests: a host with an open state and
// helpers to define C commands and run Lua snippets.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "standin/host.h"

namespace standin_test {

inline const ScriptApi &Script() { return *vorlaine::Api()->script; }
inline const SystemApi &System() { return *vorlaine::Api()->system; }

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.OpenState()) << host_.Error();
        L_ = host_.State();
    }

    // A global Lua function made of a CommandFunction, as plugin
    // commands are made.
    void Define(const char *name, CommandFunction function) {
        host_.DefineGlobalCommand(name, function);
    }

    // Runs a snippet that checks itself with assert().
    void Run(const std::string &code) { EXPECT_TRUE(host_.RunString(code)) << host_.Error(); }

    vorlaine::Host host_;
    lua_State *L_ = nullptr;
};

}  // namespace standin_test
