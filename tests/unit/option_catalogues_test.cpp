// The multi and share option catalogues against the plugin's method tables
// and constants: each row's method sits in the table's order, its name is
// libcurl's option name after the prefix in lower case, and the row's
// number is the constant of that name.  libcurl publishes no metadata for
// these options (the easy catalogue is checked against its own), so the
// constant the host gives scripts is the reference: a row written with
// another option's name (two numbers swapped) fails here.
#include <ctype.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

#include "standin/host.h"

namespace {

struct Row {
    const char *name;
    const char *option_name;
    long option;
};

const Row kMultiRows[] = {
#define QUIB_MULTI_OPTION(name, option, kind, aux) {#name, #option, (long)option},
#include "multi/options.def"
#undef QUIB_MULTI_OPTION
};

const Row kShareRows[] = {
#define QUIB_SHARE_OPTION(name, option) {#name, #option, (long)option},
#include "share/options.def"
#undef QUIB_SHARE_OPTION
};

struct Catalogue {
    const char *type;
    int32_t library;
    const char *prefix;   // of libcurl's option names
    size_t first_method;  // index of the first setopt_ row method
    const Row *rows;
    size_t count;
};

const Catalogue kCatalogues[] = {
    {"multi", 3, "CURLMOPT_", 8, kMultiRows, sizeof kMultiRows / sizeof kMultiRows[0]},
    {"share", 4, "CURLSHOPT_", 1, kShareRows, sizeof kShareRows / sizeof kShareRows[0]},
};

std::string Upper(std::string text) {
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

TEST(OptionCatalogues, EveryRowIsItsMethodItsOptionNameAndTheConstantsNumber) {
    vorlaine::Host host;
    ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
    for (const Catalogue &catalogue : kCatalogues) {
        SCOPED_TRACE(catalogue.type);
        host.Entries().SetCurrentLibrary(catalogue.library);
        std::vector<std::string> methods;
        for (const CommandEntry *c = host.Entries().GetCommands(); c->name; c++)
            methods.push_back(c->name);
        std::map<std::string, double> constants;
        for (const ConstantRow *r = host.Entries().GetConstants(); r->name; r++)
            constants[r->name] = r->number;

        size_t row_methods = 0;
        for (const std::string &method : methods) row_methods += method.rfind("setopt_", 0) == 0;
        EXPECT_EQ(row_methods, catalogue.count) << "a setopt_ method per row, no other";
        ASSERT_GE(methods.size(), catalogue.first_method + catalogue.count);
        for (size_t i = 0; i < catalogue.count; i++) {
            const Row &row = catalogue.rows[i];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(methods[catalogue.first_method + i], std::string("setopt_") + row.name);
            const std::string constant = catalogue.prefix + Upper(row.name);
            EXPECT_EQ(row.option_name, constant);
            ASSERT_TRUE(constants.count(constant)) << constant;
            EXPECT_EQ(constants[constant], (double)row.option) << constant;
        }
    }
}

}  // namespace
