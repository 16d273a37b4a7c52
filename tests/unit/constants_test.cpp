// The script constants tables: their sizes and order, the values that are
// easy to get wrong, and every row against the values the installed curl
// headers give (tests/fixtures/curl_header_values.py asks the C compiler).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// The tables are plain data with no dependency on the plugin: build them
// into this test directly.
#include "binding/constants.cpp"

namespace {

using quib::ConstantsForLibrary;

// More rows than any table has: a table whose end row went missing fails
// instead of running off into memory.
constexpr size_t kRowLimit = 1000;

// Copies the rows up to the end row, whose name is null. A library without a table gives an empty
// vector, so the size checks in the tests report it. The copies still point at the table's own
// name strings.
std::vector<ConstantRow> RowsOf(int32_t library) {
    std::vector<ConstantRow> rows;
    const ConstantRow *table = ConstantsForLibrary(library);
    if (table == nullptr) return rows;
    for (size_t i = 0; i < kRowLimit && table[i].name != nullptr; ++i) rows.push_back(table[i]);
    return rows;
}

// Linear search by name that returns a pointer into the table itself. A missing table and a
// missing name both give nullptr, so callers must check before they read the row.
const ConstantRow *FindRow(int32_t library, const std::string &name) {
    const ConstantRow *table = ConstantsForLibrary(library);
    for (size_t i = 0; table != nullptr && i < kRowLimit && table[i].name != nullptr; ++i) {
        if (name == table[i].name) return &table[i];
    }
    return nullptr;
}

// The library numbers that have a table. The uniqueness and header tests loop over this list, so a
// library left out of it escapes both of them.
const int32_t kLibrariesWithConstants[] = {0, 2, 3, 4, 7};

// Every digit of a number, for failure messages about large values.
std::string Exact(double number) {
    // Seventeen significant digits are enough to tell any two doubles apart. 4294967279 prints in
    // full, where six digits would give 4.29497e+09.
    char text[64];
    snprintf(text, sizeof text, "%.17g", number);
    return text;
}

// The expected outline of one table. The row count leaves out the end row, which makes it the
// index of the end row too.
struct TableShape {
    int32_t library;
    size_t rows;
    const char *first;
    double first_number;
    const char *last;
    double last_number;
};

// The counts add up to 702, the same sum that the header comparison spells out below. A row added
// to a table has to be counted in both places.
const TableShape kShapes[] = {
    {0, 271, "CURLAUTH_NONE", 0, "CURL_FORMADD_DISABLED", 7},
    {2, 391, "CURLOPT_VERBOSE", 41, "CURLFILETYPE_UNKNOWN", 8},
    {3, 12, "CURLMOPT_PIPELINING", 3, "CURLMOPT_SOCKETFUNCTION", 20001},
    {4, 6, "CURLSHOPT_SHARE", 1, "CURL_LOCK_DATA_CONNECT", 5},
    {7, 22, "CURLUPART_FRAGMENT", 9, "CURLU_NO_AUTHORITY", 1024},
};

TEST(Constants, EachTableHasItsRowsFirstAndLastAndAnAllZeroEnd) {
    for (const TableShape &shape : kShapes) {
        SCOPED_TRACE("library " + std::to_string(shape.library));
        std::vector<ConstantRow> rows = RowsOf(shape.library);
        // This has to stop the test on a mismatch: front() and back() need at least one row, and
        // the index used below is the end row only when the count is right.
        ASSERT_EQ(rows.size(), shape.rows);
        EXPECT_STREQ(rows.front().name, shape.first);
        EXPECT_EQ(rows.front().number, shape.first_number);
        EXPECT_STREQ(rows.back().name, shape.last);
        EXPECT_EQ(rows.back().number, shape.last_number);

        // Reads the table directly because RowsOf drops the end row. For library 3 the rows are 0
        // to 11 and this is index 12.
        const ConstantRow &end = ConstantsForLibrary(shape.library)[shape.rows];
        EXPECT_EQ(end.name, nullptr);
        EXPECT_EQ(end.text, nullptr);
        EXPECT_EQ(end.number, 0.0);
    }
}

// One set collects the names of all the tables, so a name that appears in library 0 and again in
// library 2 fails as well. The header comparison depends on this, since it looks values up by name
// alone.
TEST(Constants, EveryRowIsANumberWithANameOfItsOwn) {
    std::set<std::string> all_names;
    for (int32_t library : kLibrariesWithConstants) {
        for (const ConstantRow &row : RowsOf(library)) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.text, nullptr);
            EXPECT_GT(strlen(row.name), 0u);
            EXPECT_TRUE(all_names.insert(row.name).second) << "name used twice";
        }
    }
}

// Covers the numbers between and just above the libraries that have tables, plus a negative and a
// large one, which the lookup must answer with nullptr.
TEST(Constants, LibrariesWithoutConstantsGetNone) {
    for (int32_t library : {1, 5, 6, 8, 9, -1, 1000}) {
        EXPECT_EQ(ConstantsForLibrary(library), nullptr) << "library " << library;
    }
}

// Rows whose numbers are bit masks, negative, aliases of other rows, or
// ordered differently from their neighbours.
struct KnownValue {
    int32_t library;
    const char *name;
    // A double holds whole numbers exactly up to 2^53, so the 32-bit masks compare without
    // rounding and keep their unsigned value.
    double number;
};

// Some values follow from bits. CURLAUTH_ANY is all 32 bits except bit 4, so 4294967295 - 16 =
// 4294967279, and CURLAUTH_ANYSAFE also clears bit 0. The CURL_SSLVERSION_MAX_ rows hold a version
// number shifted left by 16, for example 4 * 65536 = 262144 for TLSv1_0.
const KnownValue kKnownValues[] = {
    {0, "CURLSSH_AUTH_ANY", -1},
    {0, "CURLSSH_AUTH_DEFAULT", -1},
    {0, "CURLPROTO_ALL", -1},
    {0, "CURLM_CALL_MULTI_PERFORM", -1},
    {2, "CURL_SOCKET_TIMEOUT", -1},
    {0, "CURLAUTH_ONLY", 2147483648.0},
    {0, "CURLAUTH_ANY", 4294967279.0},
    {0, "CURLAUTH_ANYSAFE", 4294967278.0},
    {0, "CURLAUTH_GSSNEGOTIATE", 4},
    {0, "CURLAUTH_NEGOTIATE", 4},
    {0, "CURLAUTH_GSSAPI", 4},
    {0, "CURLPAUSE_CONT", 0},
    {0, "CURLPAUSE_RECV_CONT", 0},
    {0, "CURLPAUSE_SEND_CONT", 0},
    {0, "CURLPAUSE_ALL", 5},
    {2, "CURL_READFUNC_PAUSE", 268435457},
    {2, "CURL_WRITEFUNC_PAUSE", 268435457},
    {2, "CURL_HTTP_VERSION_2_0", 3},
    {2, "CURL_HTTP_VERSION_2", 3},
    {2, "CURL_HTTP_VERSION_3", 30},
    {2, "CURL_SSLVERSION_MAX_DEFAULT", 65536},
    {2, "CURL_SSLVERSION_MAX_TLSv1_0", 262144},
    {2, "CURL_SSLVERSION_MAX_TLSv1_1", 327680},
    {2, "CURL_SSLVERSION_MAX_TLSv1_2", 393216},
    {2, "CURL_SSLVERSION_MAX_TLSv1_3", 458752},
    {0, "CURLE_PEER_FAILED_VERIFICATION", 60},
    {0, "CURLE_SSL_CACERT", 60},
    {0, "CURLE_WEIRD_SERVER_REPLY", 8},
    {0, "CURLE_FTP_WEIRD_SERVER_REPLY", 8},
    {0, "CURLE_OBSOLETE20", 20},
    {0, "CURLE_OBSOLETE24", 24},
    {0, "CURLE_OBSOLETE29", 29},
    {0, "CURLE_OBSOLETE32", 32},
    {0, "CURLE_OBSOLETE40", 40},
    {0, "CURLE_OBSOLETE44", 44},
    {0, "CURLE_OBSOLETE46", 46},
    {0, "CURLE_OBSOLETE50", 50},
    {0, "CURLE_OBSOLETE57", 57},
    {0, "CURLE_CONV_FAILED", 75},
    {0, "CURLE_CONV_REQD", 76},
    {0, "CURLE_HTTP2", 16},
    {2, "CURLOPT_MAIL_RCPT_ALLLOWFAILS", 290},
    {2, "CURLINFO_TEXT", 0},
    {2, "CURLINFO_HEADER_IN", 1},
    {2, "CURLINFO_HEADER_OUT", 2},
    {2, "CURLINFO_DATA_IN", 3},
    {2, "CURLINFO_DATA_OUT", 4},
    {2, "CURLINFO_SSL_DATA_OUT", 6},
    {2, "CURLINFO_SSL_DATA_IN", 5},
};

TEST(Constants, ValuesThatNeedCare) {
    for (const KnownValue &known : kKnownValues) {
        const ConstantRow *row = FindRow(known.library, known.name);
        // Stops here when the name is missing, because the next line reads through the pointer.
        ASSERT_NE(row, nullptr) << known.name << " missing from library " << known.library;
        EXPECT_EQ(row->number, known.number) << known.name << " is " << Exact(row->number);
    }
}

TEST(Constants, DebugKindsCloseTheInfoGroupInLibcurlsOrder) {
    // Scripts see the seven debug kinds after the information items, with
    // SSL_DATA_OUT before SSL_DATA_IN.
    std::vector<ConstantRow> rows = RowsOf(2);
    // The eighth name is not a debug kind. It is the row that must follow the group, which shows
    // that nothing else was added at its end.
    const char *kinds[] = {"CURLINFO_TEXT",        "CURLINFO_HEADER_IN",
                           "CURLINFO_HEADER_OUT",  "CURLINFO_DATA_IN",
                           "CURLINFO_DATA_OUT",    "CURLINFO_SSL_DATA_OUT",
                           "CURLINFO_SSL_DATA_IN", "CURLFILETYPE_DEVICE_BLOCK"};
    size_t start = 0;
    while (start < rows.size() && strcmp(rows[start].name, kinds[0]) != 0) ++start;
    // When the first kind is not found, start equals the row count and this stops the test before
    // any indexing. Otherwise it keeps start + 7, the last index read below, inside the vector.
    ASSERT_LT(start + 8, rows.size());
    EXPECT_STREQ(rows[start - 1].name, "CURLINFO_CAPATH");
    for (size_t i = 0; i < 8; ++i) EXPECT_STREQ(rows[start + i].name, kinds[i]);
}

// The names libcurl's headers may lack (they are compatibility aliases that
// CURL_NO_OLDIES removes), with the numbers libcurl published for them.
const std::map<std::string, double> kPublishedWithoutHeader = {
    {"CURLE_CONV_FAILED", 75},
    {"CURLE_CONV_REQD", 76},
};

// Runs the header-value script over `names`; fills name -> printed value.
bool HeaderValues(const std::vector<std::string> &names,
                  std::map<std::string, std::string> *values) {
    // A writable array, since mkstemp replaces the six X characters in place with the name it
    // picked.
    char names_file[] = "/tmp/quib_constant_names_XXXXXX";
    int fd = mkstemp(names_file);
    if (fd < 0) return false;
    FILE *out = fdopen(fd, "w");
    for (const std::string &name : names) fprintf(out, "%s\n", name.c_str());
    // fclose writes out the buffered names and also closes fd, which the stream took over. It must
    // come before the script starts, or the script could read a short list.
    fclose(out);

    // QUIB_SOURCE_DIR is a string literal joined in at compile time. The single quotes keep a path
    // with spaces together as one shell word.
    std::string command = "/usr/bin/python3 '" QUIB_SOURCE_DIR
                          "/tests/fixtures/curl_header_values.py' '" +
                          std::string(names_file) + "'";
    FILE *in = popen(command.c_str(), "r");
    if (in == nullptr) {
        unlink(names_file);
        return false;
    }
    char line[512];
    while (fgets(line, sizeof line, in) != nullptr) {
        // The widths in the format, 255 and 63, leave one byte in each buffer for the terminating
        // zero. A line with fewer than two words is skipped.
        char name[256], value[64];
        if (sscanf(line, "%255s %63s", name, value) == 2) (*values)[name] = value;
    }
    // pclose waits for the script and returns its exit status. A script that fails after printing
    // some lines therefore still makes the function return false, even though the map is partly
    // filled.
    int status = pclose(in);
    unlink(names_file);
    return status == 0;
}

TEST(Constants, EveryRowHasTheValueTheCurlHeadersGive) {
    std::vector<std::string> names;
    for (int32_t library : kLibrariesWithConstants) {
        for (const ConstantRow &row : RowsOf(library)) names.push_back(row.name);
    }
    ASSERT_EQ(names.size(), 271u + 391u + 12u + 6u + 22u);

    std::map<std::string, std::string> values;
    ASSERT_TRUE(HeaderValues(names, &values)) << "curl_header_values.py failed";
    // The map has one entry per name, so equal sizes rule out both an unanswered name and a
    // repeated one.
    ASSERT_EQ(values.size(), names.size());

    for (int32_t library : kLibrariesWithConstants) {
        for (const ConstantRow &row : RowsOf(library)) {
            SCOPED_TRACE(row.name);
            auto found = values.find(row.name);
            ASSERT_NE(found, values.end());
            // A name the headers lack passes only if it is listed in kPublishedWithoutHeader, and
            // it is then compared with the number there. Any other absent name fails.
            if (found->second == "absent") {
                auto published = kPublishedWithoutHeader.find(row.name);
                ASSERT_NE(published, kPublishedWithoutHeader.end()) << "no curl header declares it";
                EXPECT_EQ(row.number, published->second);
                continue;
            }
            char *end = nullptr;
            long long header_value = strtoll(found->second.c_str(), &end, 10);
            // strtoll stops at the first character that is not part of the number, so anything
            // left over means the script printed something other than a plain decimal.
            ASSERT_EQ(*end, '\0') << "unreadable value " << found->second;
            EXPECT_EQ(row.number, static_cast<double>(header_value))
                << "table " << Exact(row.number) << ", header " << header_value;
        }
    }
}

TEST(Constants, HeaderValueScriptTellsUndeclaredNames) {
    // The comparison above relies on the script telling absent names apart.
    std::map<std::string, std::string> values;
    ASSERT_TRUE(HeaderValues({"CURLOPT_URL", "CURLOPT_NO_SUCH_OPTION", "CURLAUTH_ANY"}, &values));
    // The expected value is the constant as this test was compiled with it, so the script and the
    // test build must agree on the headers.
    EXPECT_EQ(values["CURLOPT_URL"], std::to_string(CURLOPT_URL));
    EXPECT_EQ(values["CURLOPT_NO_SUCH_OPTION"], "absent");
    // The script must print the mask as unsigned; read as a signed 32-bit number the same bits
    // would be -17.
    EXPECT_EQ(values["CURLAUTH_ANY"], "4294967279");
}

}  // namespace
