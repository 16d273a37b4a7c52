// The method tables of the form, MIME and MIME part libraries, which the
// host reads in this order, and the Form command's place in the quib table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/host.h"

namespace {

std::vector<std::string> CommandsOf(vorlaine::Host &host, int library) {
    host.Entries().SetCurrentLibrary(library);
    std::vector<std::string> names;
    for (const CommandEntry *c = host.Entries().GetCommands(); c->name; c++)
        names.push_back(c->name);
    return names;
}

TEST(FormMimeTables, MethodsInTheHostsOrder) {
    vorlaine::Host host;
    ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
    EXPECT_EQ(CommandsOf(host, 0).at(0), "Form");
    EXPECT_EQ(CommandsOf(host, 1),
              (std::vector<std::string>{"addcontent", "addbuffer", "addfile", "addstream",
                                        "addfiles", "get", "free", "__gc", "__tostring"}));
    EXPECT_EQ(CommandsOf(host, 5),
              (std::vector<std::string>{"addpart", "easy", "free", "__gc", "__tostring"}));
    EXPECT_EQ(
        CommandsOf(host, 6),
        (std::vector<std::string>{"subparts", "data", "filedata", "headers", "name", "filename",
                                  "type", "encoder", "free", "__gc", "__tostring"}));
    // __gc is free in all three.
    for (int library : {1, 5, 6}) {
        host.Entries().SetCurrentLibrary(library);
        CommandFunction free_fn = nullptr, gc_fn = nullptr;
        for (const CommandEntry *c = host.Entries().GetCommands(); c->name; c++) {
            if (std::string(c->name) == "free") free_fn = c->function;
            if (std::string(c->name) == "__gc") gc_fn = c->function;
        }
        EXPECT_TRUE(free_fn != nullptr && free_fn == gc_fn) << library;
    }
}

}  // namespace
