// The easy method table against the constants: every option constant has
// its setopt_/unsetopt_ pair, every information constant but the debug
// kinds its getinfo_ method, in the table's fixed layout.
#include <ctype.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "standin/host.h"

namespace {

std::string Lower(std::string text) {
    for (char &c : text) c = (char)tolower((unsigned char)c);
    return text;
}

struct EasyLibrary : ::testing::Test {
    vorlaine::Host host;
    std::vector<std::string> methods;
    std::vector<std::string> option_names;  // CURLOPT_ rows, lower case, no prefix
    std::vector<std::string> info_names;    // CURLINFO_ rows

    void SetUp() override {
        ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
        host.Entries().SetCurrentLibrary(2);
        for (const CommandEntry *c = host.Entries().GetCommands(); c->name; c++) {
            methods.push_back(c->name);
        }
        for (const ConstantRow *r = host.Entries().GetConstants(); r->name; r++) {
            std::string name = r->name;
            if (name.rfind("CURLOPT_", 0) == 0) option_names.push_back(Lower(name.substr(8)));
            if (name.rfind("CURLINFO_", 0) == 0) info_names.push_back(Lower(name.substr(9)));
        }
    }
};

TEST_F(EasyLibrary, LayoutIsSetUnsetInfoThenGeneralMethods) {
    ASSERT_GE(methods.size(), 263u * 2 + 64);
    for (size_t i = 0; i < 263; i++) {
        ASSERT_EQ(methods[i].rfind("setopt_", 0), 0u) << methods[i];
        EXPECT_EQ("un" + methods[i], methods[263 + i]) << i;
    }
    for (size_t i = 526; i < 526 + 64; i++) EXPECT_EQ(methods[i].rfind("getinfo_", 0), 0u) << i;
    const std::vector<std::string> general(methods.begin() + 590, methods.end());
    // mime joins after getdata with the MIME object type.
    const std::vector<std::string> expected = {
        "pause", "reset",   "setopt", "getinfo", "unsetopt", "escape", "unescape", "perform",
        "upkeep", "send",   "recv",   "close",   "setdata",  "getdata", "__gc",    "__tostring"};
    EXPECT_EQ(general, expected);
    EXPECT_EQ(std::set<std::string>(methods.begin(), methods.end()).size(), methods.size());
}

TEST_F(EasyLibrary, EveryOptionConstantHasBothMethods) {
    ASSERT_EQ(option_names.size(), 263u);
    std::set<std::string> names(methods.begin(), methods.end());
    for (std::string option : option_names) {
        if (option == "mail_rcpt_alllowfails") option = "mail_rcpt_allowfails";
        EXPECT_TRUE(names.count("setopt_" + option)) << option;
        EXPECT_TRUE(names.count("unsetopt_" + option)) << option;
    }
}

TEST_F(EasyLibrary, EveryInformationConstantButTheDebugKindsHasAQuery) {
    const std::set<std::string> debug_kinds = {"text",     "header_in",    "header_out", "data_in",
                                               "data_out", "ssl_data_out", "ssl_data_in"};
    std::set<std::string> names(methods.begin(), methods.end());
    size_t queries = 0;
    for (const std::string &info : info_names) {
        if (debug_kinds.count(info)) {
            EXPECT_FALSE(names.count("getinfo_" + info)) << info;
            continue;
        }
        EXPECT_TRUE(names.count("getinfo_" + info)) << info;
        queries++;
    }
    EXPECT_EQ(queries, 64u);
}

}  // namespace
