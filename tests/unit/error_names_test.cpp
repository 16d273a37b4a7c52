// The "%s! (%d)" texts error reporting makes, by category.
// links: core
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "binding/binding.h"

namespace {

// Checks FormatErrorText as a caller sees it, through the bytes it leaves in a caller-owned
// buffer. Text wraps the call with 1024 bytes of room and copies the result to a string, so
// comparisons look at contents. One test walks a table of fixed names, one compares with libcurl's
// own wording, and the last calls the formatter directly because it needs a tiny buffer.
std::string Text(int32_t category, int32_t code) {
    char out[1024];
    quib::FormatErrorText(out, sizeof out, category, code);
    return out;
}

struct Case {
    int32_t category;
    int32_t code;
    const char *expected;
};

TEST(ErrorNames, FormAndUrlTablesAndUnknownCategory) {
    // Each named range is followed by codes just outside it: form names end at 7, so 8 and -1 both
    // read UNKNOWN, still with the code as passed. Categories 0 and 6 get the unsupported text
    // instead.
    const Case cases[] = {
        {quib::kCategoryForm, 0, "OK! (0)"},
        {quib::kCategoryForm, 1, "MEMORY! (1)"},
        {quib::kCategoryForm, 2, "OPTION_TWICE! (2)"},
        {quib::kCategoryForm, 3, "NULL! (3)"},
        {quib::kCategoryForm, 4, "UNKNOWN_OPTION! (4)"},
        {quib::kCategoryForm, 5, "INCOMPLETE! (5)"},
        {quib::kCategoryForm, 6, "ILLEGAL_ARRAY! (6)"},
        {quib::kCategoryForm, 7, "DISABLED! (7)"},
        {quib::kCategoryForm, 8, "UNKNOWN! (8)"},
        {quib::kCategoryForm, -1, "UNKNOWN! (-1)"},
        {quib::kCategoryUrl, 0, "OK! (0)"},
        {quib::kCategoryUrl, 1, "BAD_HANDLE! (1)"},
        {quib::kCategoryUrl, 2, "BAD_PARTPOINTER! (2)"},
        {quib::kCategoryUrl, 3, "MALFORMED_INPUT! (3)"},
        {quib::kCategoryUrl, 4, "BAD_PORT_NUMBER! (4)"},
        {quib::kCategoryUrl, 5, "UNSUPPORTED_SCHEME! (5)"},
        {quib::kCategoryUrl, 6, "URLDECODE! (6)"},
        {quib::kCategoryUrl, 7, "OUT_OF_MEMORY! (7)"},
        {quib::kCategoryUrl, 8, "USER_NOT_ALLOWED! (8)"},
        {quib::kCategoryUrl, 9, "UNKNOWN_PART! (9)"},
        {quib::kCategoryUrl, 10, "NO_SCHEME! (10)"},
        {quib::kCategoryUrl, 11, "NO_USER! (11)"},
        {quib::kCategoryUrl, 12, "NO_PASSWORD! (12)"},
        {quib::kCategoryUrl, 13, "NO_OPTIONS! (13)"},
        {quib::kCategoryUrl, 14, "NO_HOST! (14)"},
        {quib::kCategoryUrl, 15, "NO_PORT! (15)"},
        {quib::kCategoryUrl, 16, "NO_QUERY! (16)"},
        {quib::kCategoryUrl, 17, "NO_FRAGMENT! (17)"},
        {quib::kCategoryUrl, 18, "UNKNOWN! (18)"},
        {quib::kCategoryUrl, -3, "UNKNOWN! (-3)"},
        {0, 5, "<UNSUPPORTED ERROR TYPE>! (5)"},
        {6, -7, "<UNSUPPORTED ERROR TYPE>! (-7)"},
    };
    for (const Case &c : cases) {
        // The streamed pair, such as 2/18, tells which row failed.
        EXPECT_EQ(Text(c.category, c.code), c.expected) << c.category << "/" << c.code;
    }
}

TEST(ErrorNames, LibcurlCategoriesUseLibcurlTexts) {
    // The wording belongs to the linked libcurl, so only the suffix is spelled out here.
    EXPECT_EQ(Text(quib::kCategoryEasy, 6),
              std::string(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)) + "! (6)");
    // Code 6 again, so a mix-up of the easy and multi categories would show.
    EXPECT_EQ(Text(quib::kCategoryMulti, 6),
              std::string(curl_multi_strerror(CURLM_UNKNOWN_OPTION)) + "! (6)");
    EXPECT_EQ(Text(quib::kCategoryShare, 1),
              std::string(curl_share_strerror(CURLSHE_BAD_OPTION)) + "! (1)");
}

TEST(ErrorNames, LongTextIsCutToTheBuffer) {
    // The whole text, "NO_FRAGMENT! (17)", has 17 characters; 8 bytes hold the first 7 and the
    // terminating zero.
    char out[8];
    quib::FormatErrorText(out, sizeof out, quib::kCategoryUrl, 17);
    EXPECT_EQ(std::string(out), "NO_FRAG");
}

}  // namespace
