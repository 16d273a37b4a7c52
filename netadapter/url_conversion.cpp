#include "netadapter/url_conversion.h"

#include <stdint.h>
#include <stdlib.h>

namespace quib {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr bool IsReservedPunctuation(int c) {
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '%':
        case '\\':
        case '^':
        case '[':
        case ']':
        case '`':
        case '+':
        case '$':
        case ',': return true;
        default: return false;
    }
}

char *WriteEscape(char *out, unsigned char byte) {
    *out++ = '%';
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 0x0f];
    return out;
}

// Parses at most the two characters after a percent sign as strtol does
// with base 16 (a sign or leading blank may come before a single digit).
// Returns the number of characters consumed, 0 when there is no digit.
size_t ParseEscape(const char *from, size_t available, long *value) {
    char digits[3] = {0, 0, 0};
    size_t n = available < 2 ? available : 2;
    for (size_t i = 0; i < n; ++i) digits[i] = from[i];
    char *end = digits;
    *value = strtol(digits, &end, 16);
    return (size_t)(end - digits);
}

void Escape(const char *text, size_t length, char *out) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = (unsigned char)text[i];
        if (IsUrlReserved(byte))
            out = WriteEscape(out, byte);
        else
            *out++ = (char)byte;
    }
    *out = '\0';
}

bool Normalise(const char *text, size_t length, char *out) {
    size_t i = 0;
    while (i < length) {
        if (text[i] != '%') {
            *out++ = text[i++];
            continue;
        }
        long value;
        size_t consumed = ParseEscape(text + i + 1, length - i - 1, &value);
        if (consumed == 0) return false;
        if (IsUrlReserved((int)value)) {
            for (size_t k = 0; k <= consumed; ++k) *out++ = text[i + k];
        } else {
            *out++ = (char)value;
        }
        i += consumed + 1;
    }
    *out = '\0';
    return true;
}

}  // namespace

bool IsUrlReserved(int c) { return c <= 32 || c > 122 || IsReservedPunctuation(c); }

size_t ConvertedUrlSize(size_t length) {
    // A byte grows to three at most. Even an empty text needs 1, which leaves 0 free to mean
    // overflow.
    if (length > (SIZE_MAX - 1) / 3) return 0;
    return 3 * length + 1;
}

bool ConvertUrl(const char *text, size_t length, bool already_escaped, char *out) {
    if (already_escaped) return Normalise(text, length, out);
    Escape(text, length, out);
    return true;
}

}  // namespace quib
