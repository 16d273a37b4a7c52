#include "netadapter/header_split.h"

#include <string.h>

#include "binding/plugin_state.h"

namespace quib {

namespace {

const char kCopyTag[] = "cp";

bool AppendLine(curl_slist **list, const char *line) {
    curl_slist *grown = curl_slist_append(*list, line);
    if (!grown) return false;  // *list is left as it was
    *list = grown;
    return true;
}

bool SplitLines(curl_slist **list, char *copy, size_t length) {
    char *end = copy + length;
    char *line = copy;
    while (line < end) {
        char *cr = (char *)(memchr(line, '\r', (size_t)(end - line)));
        if (!cr) break;
        // A bare LF would end the line on the wire and start a header
        // line of its own that the host never asked for.
        if (memchr(line, '\n', (size_t)(cr - line))) return false;
        *cr = '\0';
        if (!AppendLine(list, line)) return false;
        char *lf = (char *)(memchr(cr + 1, '\n', (size_t)(end - cr - 1)));
        if (!lf || lf + 1 == end) break;
        line = lf + 1;
    }
    return true;
}

}  // namespace

bool HasLineBreak(const char *text) { return text[strcspn(text, "\r\n")] != '\0'; }

bool AppendHeaderLines(curl_slist **list, const char *text) {
    size_t length = strlen(text);
    char *copy = (char *)(System().AllocMem(length + 1, 0, kCopyTag));
    if (!copy) return false;
    memcpy(copy, text, length + 1);
    bool appended = SplitLines(list, copy, length);
    System().FreeMem(copy);
    return appended;
}

}  // namespace quib
