// Text services: UTF-8 validation (TextApi.CheckText) and the encoding
// conversion behind SystemApi.ConvertText.  The host's 8-bit text is
// Latin-1, so any byte string converts to valid UTF-8.
#include <string.h>

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at text (stores its code point),
// or 0 when the bytes there are not one: overlong forms, surrogates and
// values above U+10FFFF are refused.
size_t DecodeUtf8(const unsigned char *text, size_t length, uint32_t *code_point) {
    unsigned char lead = text[0];
    size_t size;
    uint32_t value;
    uint32_t lowest;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        size = 2, value = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3, value = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4, value = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (size > length) return 0;
    for (size_t i = 1; i < size; ++i) {
        if (!IsContinuation(text[i])) return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return size;
}

char *Latin1ToUtf8(const unsigned char *text, size_t length) {
    char *out = AccountedTextAlloc(2 * length + 1);
    if (out == NULL) return NULL;
    char *p = out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = text[i];
        if (byte < 0x80) {
            *p++ = (char)byte;
        } else {
            *p++ = (char)(0xC0 | (byte >> 6));
            *p++ = (char)(0x80 | (byte & 0x3F));
        }
    }
    *p = '\0';
    return out;
}

// Characters without a Latin-1 form, and stray bytes, become '?'.
char *Utf8ToLatin1(const unsigned char *text, size_t length) {
    char *out = AccountedTextAlloc(length + 1);
    if (out == NULL) return NULL;
    char *p = out;
    size_t i = 0;
    while (i < length) {
        uint32_t code_point = 0;
        size_t size = DecodeUtf8(text + i, length - i, &code_point);
        if (size == 0) {
            *p++ = '?';
            ++i;
            continue;
        }
        *p++ = code_point <= 0xFF ? (char)code_point : '?';
        i += size;
    }
    *p = '\0';
    return out;
}

// Well-formed sequences stay; every other byte is read as Latin-1, so the
// result is valid UTF-8 whatever the input.
char *RepairUtf8(const unsigned char *text, size_t length) {
    char *out = AccountedTextAlloc(2 * length + 1);
    if (out == NULL) return NULL;
    char *p = out;
    size_t i = 0;
    while (i < length) {
        uint32_t code_point = 0;
        size_t size = DecodeUtf8(text + i, length - i, &code_point);
        if (size != 0) {
            memcpy(p, text + i, size);
            p += size;
            i += size;
            continue;
        }
        *p++ = (char)(0xC0 | (text[i] >> 6));
        *p++ = (char)(0x80 | (text[i] & 0x3F));
        ++i;
    }
    *p = '\0';
    return out;
}

char *Copy(const char *text, size_t length) {
    char *out = AccountedTextAlloc(length + 1);
    if (out != NULL) memcpy(out, text, length + 1);
    return out;
}

int32_t CheckText(const char *text) {
    if (text == NULL) return 0;
    return IsValidUtf8(reinterpret_cast<const unsigned char *>(text), strlen(text)) ? 1 : 0;
}

}  // namespace

bool IsValidUtf8(const unsigned char *text, size_t length) {
    size_t i = 0;
    while (i < length) {
        uint32_t code_point;
        size_t size = DecodeUtf8(text + i, length - i, &code_point);
        if (size == 0) return false;
        i += size;
    }
    return true;
}

char *ConvertEncoding(const char *text, int32_t from, int32_t to) {
    if (text == NULL) return NULL;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t length = strlen(text);
    bool known_from = from == kEncodingLatin1 || from == kEncodingUtf8;
    bool known_to = to == kEncodingLatin1 || to == kEncodingUtf8;
    if (!known_from || !known_to) return NULL;
    if (from == kEncodingUtf8 && to == kEncodingUtf8) return RepairUtf8(bytes, length);
    if (from == to) return Copy(text, length);
    if (from == kEncodingLatin1) return Latin1ToUtf8(bytes, length);
    return Utf8ToLatin1(bytes, length);
}

const TextApi kTextApi = {CheckText};

}  // namespace vorlaine
