// libFuzzer target for the two parsers of host text in the adapter: the
// URL conversion (both modes) and the splitting of header lines.
//
// Input: one mode byte, then the text (cut at its first zero byte, as the
// host's texts are).  Mode bit 0 picks the header splitter instead of the
// URL conversion; bit 1 makes the host's allocator fail.
// Every conversion is checked against properties that must hold for any
// text; a violation aborts, which libFuzzer reports as a finding.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "netadapter/header_split.h"
#include "netadapter/url_conversion.h"
#include "binding/plugin_state.h"

namespace {

bool g_fail_allocations = false;

void *FuzzAlloc(size_t size, uint32_t, const char *) {
    return g_fail_allocations ? NULL : malloc(size);
}
void FuzzFree(void *block) { free(block); }

SystemApi MakeSystem() {
    SystemApi system;
    memset(&system, 0, sizeof(system));
    system.AllocMem = FuzzAlloc;
    system.FreeMem = FuzzFree;
    return system;
}

const SystemApi kSystem = MakeSystem();
const HostApi kHost = {NULL, &kSystem, NULL, NULL};

void Require(bool condition, const char *what, const std::string &text) {
    if (condition) return;
    fprintf(stderr, "property violated: %s (text of %zu bytes)\n", what, text.size());
    abort();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes the escaping; false when the text holds anything escaping can't
// have written.
bool Unescape(const std::string &escaped, std::string *plain) {
    for (size_t i = 0; i < escaped.size(); ++i) {
        unsigned char c = (unsigned char)escaped[i];
        if (c != '%') {
            if (quib::IsUrlReserved(c)) return false;
            plain->push_back((char)c);
            continue;
        }
        if (i + 2 >= escaped.size()) return false;
        int high = HexValue(escaped[i + 1]);
        int low = high < 0 ? -1 : HexValue(escaped[i + 2]);
        if (low < 0) return false;
        int value = high * 16 + low;
        if (!quib::IsUrlReserved(value)) return false;
        plain->push_back((char)value);
        i += 2;
    }
    return true;
}

// ---- Reference models, written from the rules alone, that the adapter's
// code must agree with byte for byte.

bool ModelReserved(int c) {
    static const char kPunctuation[] = "\"<>%\\^[]`+$,";
    return c <= 32 || c > 122 || (c != 0 && strchr(kPunctuation, c) != NULL);
}

// A hexadecimal digit of either case: its value, else -1.
int ModelHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsHex(char c) { return ModelHex(c) >= 0; }

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// How strtol with base 16 reads the (at most two) characters after a
// percent sign: the characters consumed (0: no digit) and the value.
size_t ModelEscape(const std::string &after, long *value) {
    char c1 = after.size() > 0 ? after[0] : '\0';
    char c2 = after.size() > 1 ? after[1] : '\0';
    if (IsHex(c1)) {
        long high = ModelHex(c1);
        if (after.size() > 1 && IsHex(c2)) {
            *value = high * 16 + ModelHex(c2);
            return 2;
        }
        *value = high;
        return 1;
    }
    if ((IsBlank(c1) || c1 == '+' || c1 == '-') && after.size() > 1 && IsHex(c2)) {
        long digit = ModelHex(c2);
        *value = c1 == '-' ? -digit : digit;
        return 2;
    }
    return 0;
}

std::string ModelEscaping(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (ModelReserved(c)) {
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out;
}

bool ModelNormalising(const std::string &text, std::string *out) {
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            *out += text[i++];
            continue;
        }
        long value = 0;
        size_t consumed = ModelEscape(text.substr(i + 1, 2), &value);
        if (consumed == 0) return false;
        if (ModelReserved((int)value))
            *out += text.substr(i, consumed + 1);
        else
            *out += (char)value;
        i += consumed + 1;
    }
    return true;
}

// The header lines of a text: up to each CR, resuming after the next LF.
// A line that holds an LF refuses the text; the lines before it stay.
std::vector<std::string> ModelHeaderLines(const std::string &text, bool *refused) {
    std::vector<std::string> lines;
    size_t at = 0;
    *refused = false;
    for (;;) {
        size_t cr = text.find('\r', at);
        if (cr == std::string::npos) break;
        std::string line = text.substr(at, cr - at);
        if (line.find('\n') != std::string::npos) {
            *refused = true;
            break;
        }
        lines.push_back(line);
        size_t lf = text.find('\n', cr + 1);
        if (lf == std::string::npos || lf + 1 == text.size()) break;
        at = lf + 1;
    }
    return lines;
}

std::string Convert(const std::string &text, bool already_escaped, bool *ok) {
    size_t size = quib::ConvertedUrlSize(text.size());
    std::string out(size, '\x7f');
    *ok = quib::ConvertUrl(text.data(), text.size(), already_escaped, &out[0]);
    if (!*ok) return std::string();
    size_t length = strlen(out.c_str());
    Require(length < size, "converted text ends inside its buffer", text);
    out.resize(length);
    return out;
}

void CheckUrlConversion(const std::string &text) {
    bool ok = false;
    std::string escaped = Convert(text, false, &ok);
    Require(ok, "escaping never fails", text);
    std::string plain;
    Require(Unescape(escaped, &plain) && plain == text, "escaping round-trips", text);
    Require(escaped == ModelEscaping(text), "escaping matches the model", text);

    std::string again = Convert(escaped, true, &ok);
    Require(ok && again == escaped, "normalising an escaped text keeps it", text);

    std::string normalised = Convert(text, true, &ok);
    std::string expected;
    bool expected_ok = ModelNormalising(text, &expected);
    Require(ok == expected_ok, "normalising fails exactly as the model does", text);
    if (ok) {
        Require(normalised == expected, "normalising matches the model", text);
        Require(normalised.size() <= text.size(), "normalising never grows a text", text);
    }
}

void CheckHeaderSplit(const std::string &text) {
    curl_slist *list = NULL;
    bool ok = quib::AppendHeaderLines(&list, text.c_str());
    if (g_fail_allocations) Require(!ok && !list, "a failed copy adds no line", text);
    size_t carriage_returns = 0;
    for (char c : text) carriage_returns += c == '\r';
    size_t lines = 0;
    size_t from = 0;
    for (curl_slist *item = list; item; item = item->next, ++lines) {
        std::string line = item->data;
        Require(line.find('\r') == std::string::npos, "no line holds a CR", text);
        Require(line.find('\n') == std::string::npos, "no line holds an LF", text);
        size_t at = text.find(line + "\r", from);
        Require(at != std::string::npos, "lines come from the text in order", text);
        from = at + line.size() + 1;
    }
    Require(lines <= carriage_returns, "at most one line per CR", text);
    if (!g_fail_allocations) {
        bool refused = false;
        std::vector<std::string> expected = ModelHeaderLines(text, &refused);
        Require(ok == !refused, "refused exactly when the model refuses", text);
        Require(lines == expected.size(), "as many lines as the model", text);
        size_t i = 0;
        for (curl_slist *item = list; item; item = item->next, ++i)
            Require(expected[i] == item->data, "lines match the model", text);
    }
    curl_slist_free_all(list);
}

}  // namespace

namespace quib {
const HostApi *g_host = &kHost;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool kReservedChecked = [] {
        for (int c = 0; c < 256; ++c)
            Require(quib::IsUrlReserved(c) == ModelReserved(c), "reserved bytes match the model",
                    "");
        return true;
    }();
    (void)kReservedChecked;
    if (size == 0) return 0;
    uint8_t mode = data[0];
    std::string input((const char *)(data + 1), size - 1);
    std::string text = input.substr(0, input.find('\0'));
    g_fail_allocations = (mode & 2) != 0;
    if (mode & 1)
        CheckHeaderSplit(text);
    else
        CheckUrlConversion(text);
    return 0;
}
