// The easy method table against the constants: every option constant has
// its setopt_/unsetopt_ pair, every information constant but the debug
// kinds its getinfo_ method, in the table's fixed layout.
#include <ctype.h>
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "easy/option_rows.h"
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
    std::map<std::string, double> numbers;  // every row of the table by name

    void SetUp() override {
        ASSERT_TRUE(host.LoadPlugin(QUIB_PLUGIN_PATH)) << host.Error();
        host.Entries().SetCurrentLibrary(2);
        for (const CommandEntry *c = host.Entries().GetCommands(); c->name; c++) {
            methods.push_back(c->name);
        }
        for (const ConstantRow *r = host.Entries().GetConstants(); r->name; r++) {
            std::string name = r->name;
            numbers[name] = r->number;
            if (name.rfind("CURLOPT_", 0) == 0) option_names.push_back(Lower(name.substr(8)));
            if (name.rfind("CURLINFO_", 0) == 0) info_names.push_back(Lower(name.substr(9)));
        }
    }
};

TEST_F(EasyLibrary, LayoutIsSetUnsetInfoThenGeneralMethods) {
    ASSERT_EQ(methods.size(), 607u);
    for (size_t i = 0; i < 263; i++) {
        ASSERT_EQ(methods[i].rfind("setopt_", 0), 0u) << methods[i];
        EXPECT_EQ("un" + methods[i], methods[263 + i]) << i;
    }
    for (size_t i = 526; i < 526 + 64; i++) EXPECT_EQ(methods[i].rfind("getinfo_", 0), 0u) << i;
    const std::vector<std::string> general(methods.begin() + 590, methods.end());
    const std::vector<std::string> expected = {
        "pause",    "reset",   "setopt", "getinfo", "unsetopt",  "escape",
        "unescape", "perform", "upkeep", "send",    "recv",      "close",
        "setdata",  "getdata", "mime",   "__gc",    "__tostring"};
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
    EXPECT_EQ(info_names.size(), 64u + debug_kinds.size());
    // ... and no query without its constant.
    const std::set<std::string> constants(info_names.begin(), info_names.end());
    for (const std::string &method : methods) {
        if (method.rfind("getinfo_", 0) != 0) continue;
        EXPECT_TRUE(constants.count(method.substr(8))) << method;
    }
}

std::string Upper(std::string text) {
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

// The option catalogue as the plugin is built from it.
using quib::kOptionRows;
using quib::OptionRowInfo;
using quib::OptKind;

// The C type libcurl reads for each kind, as its option metadata names it.
bool KindMatches(OptKind kind, curl_easytype type) {
    switch (kind) {
        case OptKind::Number: return type == CURLOT_LONG || type == CURLOT_VALUES;
        case OptKind::Int64: return type == CURLOT_OFF_T;
        case OptKind::String: return type == CURLOT_STRING;
        case OptKind::List: return type == CURLOT_SLIST;
        case OptKind::Blob: return type == CURLOT_BLOB;
        case OptKind::PostFields:
        case OptKind::Object: return type == CURLOT_OBJECT;
        case OptKind::Callback: return type == CURLOT_FUNCTION;
    }
    return false;
}

// Each row: the method of its name in the table's order, libcurl's
// constant of that name (so setopt by number reaches the row), the C type
// libcurl reads for the option, and unset values only where the kind has
// them.
TEST_F(EasyLibrary, OptionCatalogueMatchesLibcurl) {
    const size_t rows = sizeof kOptionRows / sizeof kOptionRows[0];
    ASSERT_EQ(rows, 263u);
    ASSERT_GE(methods.size(), 2 * rows);
    std::set<long> seen_numbers;
    std::set<int> list_entries, callback_slots;
    for (size_t i = 0; i < rows; i++) {
        const OptionRowInfo &row = kOptionRows[i];
        EXPECT_EQ(methods[i], std::string("setopt_") + row.name) << i;
        std::string constant = "CURLOPT_" + Upper(row.name);
        if (constant == "CURLOPT_MAIL_RCPT_ALLOWFAILS") constant = "CURLOPT_MAIL_RCPT_ALLLOWFAILS";
        EXPECT_EQ(row.option_name, constant) << row.name;
        ASSERT_TRUE(numbers.count(constant)) << constant;
        EXPECT_EQ(numbers[constant], (double)row.option) << constant;
        EXPECT_TRUE(seen_numbers.insert((long)row.option).second) << row.name;

        const curl_easyoption *meta = curl_easy_option_by_id(row.option);
        ASSERT_NE(meta, nullptr) << row.name;
        EXPECT_TRUE(KindMatches(row.kind, meta->type))
            << row.name << ": libcurl reads type " << meta->type << ", row kind " << (int)row.kind;

        if (row.kind != OptKind::Number && row.kind != OptKind::Int64) {
            EXPECT_EQ(row.unset_number, 0) << row.name;
        }
        if (row.kind != OptKind::String) {
            EXPECT_EQ(row.unset_text, nullptr) << row.name;
        }
        if (row.kind == OptKind::List) {
            EXPECT_TRUE(list_entries.insert(row.aux).second) << row.name;
        }
        if (row.kind == OptKind::Callback) {
            EXPECT_TRUE(callback_slots.insert(row.aux).second) << row.name;
        }
        if (row.kind == OptKind::Object) {
            EXPECT_TRUE(row.aux >= quib::ObjForm && row.aux <= quib::ObjEasy) << row.name;
        }
    }
    EXPECT_EQ(list_entries, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(callback_slots.size(), 15u);
    EXPECT_EQ(*callback_slots.rbegin(), 14);
}

// The information catalogue as the plugin is built from it.
struct CatalogueRow {
    const char *name;
    const char *item;
    long number;
};
const CatalogueRow kCatalogue[] = {
#define QUIB_INFO(name, info, kind) {#name, #info, (long)info},
#include "easy/infos.def"
#undef QUIB_INFO
};

// Each row pairs a method with the libcurl item of the same name, in the
// method table's order, and the item's number is libcurl's value for it,
// the same number the script constant of that name carries.
TEST_F(EasyLibrary, InformationCatalogueUsesLibcurlNumbers) {
    const size_t rows = sizeof kCatalogue / sizeof kCatalogue[0];
    ASSERT_EQ(rows, 64u);
    ASSERT_GE(methods.size(), 526u + rows);
    for (size_t i = 0; i < rows; i++) {
        const CatalogueRow &row = kCatalogue[i];
        const std::string constant = "CURLINFO_" + Upper(row.name);
        EXPECT_EQ(row.item, constant) << "row " << i;
        EXPECT_EQ(methods[526 + i], std::string("getinfo_") + row.name) << "row " << i;
        ASSERT_TRUE(numbers.count(constant)) << constant;
        EXPECT_EQ(numbers[constant], (double)row.number) << constant;
    }
    // A few numbers as libcurl publishes them: type bits plus the item index.
    const std::map<std::string, long> published = {
        {"response_code", 0x200000 + 2},   {"total_time", 0x300000 + 3},
        {"effective_url", 0x100000 + 1},   {"ssl_engines", 0x400000 + 27},
        {"cookielist", 0x400000 + 28},     {"certinfo", 0x400000 + 34},
        {"size_download_t", 0x600000 + 8}, {"retry_after", 0x600000 + 57},
        {"capath", 0x100000 + 62},         {"proxy_error", 0x200000 + 59},
    };
    for (const auto &p : published) {
        bool found = false;
        for (const CatalogueRow &row : kCatalogue) {
            if (p.first != row.name) continue;
            found = true;
            EXPECT_EQ(row.number, p.second) << row.name;
        }
        EXPECT_TRUE(found) << p.first;
    }
}

}  // namespace
