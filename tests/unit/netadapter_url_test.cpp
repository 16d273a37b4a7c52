// The adapter's URL conversion on its own, for the texts that no server
// can show as they stand (a space libcurl itself refuses, the quirks of
// reading an escape as strtol does) and for the conversion failures.
// sources: netadapter/url_conversion.cpp

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "netadapter/url_conversion.h"

namespace {

struct Case {
    const char *text;
    bool already_escaped;
    const char *expected;  // null: the conversion fails
};

const Case kCases[] = {
    {"a b%c", false, "a%20b%25c"},
    {"\xe9", false, "%e9"},
    {"z{~\x7f\x01", false, "z%7b%7e%7f%01"},
    {"", false, ""},
    {"a%41b", true, "aAb"},
    {"a%2Fb", true, "a/b"},
    {"a%20b", true, "a%20b"},
    {"a%25b", true, "a%25b"},
    {"a%7e", true, "a%7e"},
    {"a%4", true, "a%4"},
    {"a%4G", true, "a%4G"},
    {"a b", true, "a b"},
    {"a\xe9+", true, "a\xe9+"},
    // Up to two characters are read as strtol reads them: a sign, or a
    // blank before one digit, is part of the escape.
    {"a%+41", true, "a%+41"},
    {"a%-1", true, "a%-1"},
    {"a%0x41", true, "a%0x41"},
    {"a%zz", true, nullptr},
    {"a%", true, nullptr},
    {"%", true, nullptr},
    {"ok%41%", true, nullptr},
    {"a%-", true, nullptr},
};

TEST(NetAdapterUrl, ConversionTable) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.text) + (c.already_escaped ? " (escaped)" : ""));
        size_t length = strlen(c.text);
        size_t size = quib::ConvertedUrlSize(length);
        ASSERT_EQ(size, 3 * length + 1);
        std::string out(size + 8, '#');
        bool ok = quib::ConvertUrl(c.text, length, c.already_escaped, &out[0]);
        if (!c.expected) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_STREQ(out.c_str(), c.expected);
        EXPECT_EQ(out.find('#'), strlen(c.expected) + 1) << "written beyond the text";
    }
}

TEST(NetAdapterUrl, EveryReservedByteIsEscaped) {
    // Exactly the controls and space, everything above 'z', and twelve
    // punctuation characters are written as escapes.
    const std::string punctuation = "\"<>%\\^[]`+$,";
    for (int c = 1; c < 256; ++c) {
        bool reserved =
            c <= 32 || c > 122 || punctuation.find(static_cast<char>(c)) != std::string::npos;
        char text[2] = {static_cast<char>(c), 0};
        char out[4];
        ASSERT_TRUE(quib::ConvertUrl(text, 1, false, out));
        char expected[4];
        if (reserved)
            snprintf(expected, sizeof expected, "%%%02x", c);
        else
            snprintf(expected, sizeof expected, "%c", c);
        EXPECT_STREQ(out, expected) << "byte " << c;
    }
}

TEST(NetAdapterUrl, SizeThatWouldOverflowIsRefused) {
    EXPECT_EQ(quib::ConvertedUrlSize(SIZE_MAX / 3), 0u);
    EXPECT_EQ(quib::ConvertedUrlSize(0), 1u);
}

}  // namespace
