// The MIME part object: content (data, a file, a script reader, a nested
// body), headers, names, type and encoder of one part.
//
// Every method may raise through the engine (longjmp) and holds nothing
// with a destructor.
#include <stdio.h>
#include <stdlib.h>

#include "binding/bridge_call.h"
#include "binding/call_guard.h"
#include "binding/object_kit.h"
#include "binding/read_rule.h"
#include "binding/safe_texts.h"
#include "mime/mime.h"
#include "mime/mime_parts.h"

namespace quib {

namespace {

// Readers libcurl let go of, waiting for a script state to release their
// references on (libcurl's free function has none).
MimeReader *g_dropped_readers = NULL;

size_t ReaderRead(char *buffer, size_t size, size_t nitems, void *arg) {
    MimeReader *reader = (MimeReader *)arg;
    return ServeRead(&reader->read, &reader->read_buffer, buffer, size * nitems);
}

// libcurl rewinds a part before it sends the body again.  A script reader
// is a stream: it is asked again from where it stands, and what it had
// handed over beyond libcurl's buffer is dropped.
int ReaderSeek(void *arg, curl_off_t offset, int origin) {
    MimeReader *reader = (MimeReader *)arg;
    ScriptState *S = CallbackState();
    if (offset != 0 || origin != SEEK_SET || S == NULL) return CURL_SEEKFUNC_CANTSEEK;
    ReleaseRef(S, &reader->read_buffer.ref);
    return CURL_SEEKFUNC_OK;
}

void ReaderFree(void *arg) {
    MimeReader *reader = (MimeReader *)arg;
    if (reader->part != NULL && reader->part->reader == reader) reader->part->reader = NULL;
    reader->part = NULL;
    reader->next_dropped = g_dropped_readers;
    g_dropped_readers = reader;
}

MimePartObject *CheckPartObject(ScriptState *L, int n) {
    return (MimePartObject *)CheckObject(L, n, kTypeMimePart);
}

int32_t PartError(ScriptState *L, const MimePartObject *part, CURLcode code) {
    return ReportError(L, part->error_mode, kCategoryOfMimePart, code);
}

int32_t ReturnPart(ScriptState *L) {
    Script().lua_settop(L, 1);
    return 1;
}

// The host's false: nil or the number 0 (an absent value is not false).
int IsFalse(ScriptState *L, int n) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, n);
    return type == SCRIPT_TNIL || (type == SCRIPT_TNUMBER && s.lua_tonumber(L, n) == 0);
}

int IsTableAt(ScriptState *L, int n) { return Script().lua_type(L, n) == SCRIPT_TTABLE; }

}  // namespace

// A part without content is empty data rather than no data: libcurl 7.88
// cannot rewind a part that has no content at all, so a body holding one
// could be sent only once (the second transfer fails with error 65).
// Both send the same bytes.
CURLcode ClearContent(curl_mimepart *part) { return curl_mime_data(part, "", 0); }

namespace {

// Releases the part's nested body.  With detach set libcurl drops it from
// the part (and frees it); without, libcurl keeps it where it is, readers
// included.  The body's object is reset either way, whether or not the
// script freed it already.
void ReleaseSubparts(ScriptState *L, MimePartObject *part, int detach) {
    if (part->subparts == kNoRef) return;
    MimeObject *body = part->subparts_body;
    if (detach && part->handle != NULL) {
        curl_mime_subparts(part->handle, NULL);
        ReleaseDroppedReaders(L);
    }
    if (body != NULL) ResetMime(L, body);
    part->subparts_body = NULL;
    ReleaseRef(L, &part->subparts);
}

// libcurl let go of the part's old content when it took new content: a
// nested body is gone (its object is reset) and so is an old reader.
void ContentReplaced(ScriptState *L, MimePartObject *part) {
    ReleaseSubparts(L, part, 0);
    ReleaseDroppedReaders(L);
}

// ---- texts

// libcurl takes a part's texts as C strings: a zero byte would cut them.
// The type goes into the part's header block, where a CR or LF would end
// its line and start a header of the script's own; names and file names
// libcurl escapes itself.  Header lines keep both rules (kHeaderText).
constexpr int kNameText = kRefuseZeroBytes;
constexpr int kTypeText = kHeaderText;

// The text fields of a part set-up table and their rules; its headers
// field, a list, is checked as header lines.
struct SetupText {
    const char *key;
    int rules;
};
const SetupText kSetupTexts[] = {
    {"filedata", kNameText}, {"name", kNameText}, {"filename", kNameText},
    {"encoder", kNameText},  {"type", kTypeText},
};

}  // namespace

// Reads the table as ApplyPartSetup does, applying nothing.
void CheckPartSetupTexts(ScriptState *L, int table, int n) {
    const ScriptApi &s = Script();
    table = AbsIndex(L, table);
    int top = s.lua_gettop(L);
    int32_t refused = 0;
    s.lua_pushnil(L);
    if (!s.lua_next(L, table)) return;
    int array = s.lua_type(L, -2) == SCRIPT_TNUMBER;
    s.lua_settop(L, top);
    if (array) {
        refused = RefuseListTexts(L, table, kHeaderText, {n, -1, NULL});
    } else {
        for (const SetupText &text : kSetupTexts) {
            GetField(L, table, text.key);
            refused = RefuseTextAt(L, -1, text.rules, {n, -1, text.key});
            s.lua_settop(L, top);
            if (refused != 0) break;
        }
        if (refused == 0) {
            GetField(L, table, "headers");
            refused = RefuseListTexts(L, -1, kHeaderText, {n, -1, "headers"});
            s.lua_settop(L, top);
        }
    }
    if (refused != 0) s.RaiseError(L, refused);
}

namespace {

// ---- the extra part arguments after data, filedata and subparts

// What the extra arguments from position p on ask for: read before the
// part's content changes, so that a refused text changes nothing.
struct ExtraArguments {
    int setup_table;       // a set-up table at p: nothing else is read
    int nothing;           // a value at p that is neither text nor table
    int read;              // how many of type, name, file name were read
    const char *texts[3];  // their texts (null: remove the property)
    int headers_table;     // a set-up table giving the headers
    int remove_headers;
};

// Reads the extra arguments from p on and refuses their bad texts.
ExtraArguments ReadExtraArguments(ScriptState *L, int p) {
    const ScriptApi &s = Script();
    static const int kRules[] = {kTypeText, kNameText, kNameText};
    ExtraArguments extra = {0, 0, 0, {NULL, NULL, NULL}, 0, 0};
    if (IsTableAt(L, p)) {
        CheckPartSetupTexts(L, p, p);
        extra.setup_table = p;
        return extra;
    }
    for (; extra.read < 3; extra.read++) {
        int n = p + extra.read;
        int type = s.lua_type(L, n);
        if (type == SCRIPT_TNONE) break;
        if (IsFalse(L, n)) continue;
        if (type == SCRIPT_TSTRING) {
            CheckTextArgument(L, n, kRules[extra.read]);
            extra.texts[extra.read] = s.lua_tostring(L, n);
            continue;
        }
        if (type == SCRIPT_TTABLE) {
            extra.headers_table = n;
        } else if (extra.read == 0) {
            extra.nothing = 1;  // nothing is applied at all
            return extra;
        }
        break;
    }
    if (extra.read == 3) {
        if (IsTableAt(L, p + 3))
            extra.headers_table = p + 3;
        else if (IsFalse(L, p + 3))
            extra.remove_headers = 1;
    }
    if (extra.headers_table != 0) CheckPartSetupTexts(L, extra.headers_table, extra.headers_table);
    return extra;
}

// Applies type, name and file name, then the headers (a set-up table, or
// false to remove them).
int32_t ApplyExtraArguments(ScriptState *L, MimePartObject *part, const ExtraArguments &extra) {
    if (extra.setup_table != 0) {
        ApplyPartSetup(L, 1, extra.setup_table);
        return ReturnPart(L);
    }
    if (extra.nothing) return ReturnPart(L);
    typedef CURLcode (*TextSetter)(curl_mimepart *, const char *);
    static const TextSetter kSetters[] = {curl_mime_type, curl_mime_name, curl_mime_filename};
    for (int i = 0; i < extra.read; i++) {
        CURLcode code = kSetters[i](part->handle, extra.texts[i]);
        if (code != CURLE_OK) return PartError(L, part, code);
    }
    if (extra.headers_table != 0) ApplyPartSetup(L, 1, extra.headers_table);
    if (extra.remove_headers) {
        CURLcode code = curl_mime_headers(part->handle, NULL, 0);
        if (code != CURLE_OK) return PartError(L, part, code);
    }
    return ReturnPart(L);
}

// ---- content

// data(reader [, size], ...): the part's bytes come from a script reader
// (a function, or an object with a read method) while the body is sent;
// size is their number, or unknown (-1) when argument 3 is no number.
int32_t SetReader(ScriptState *L, MimePartObject *part) {
    const ScriptApi &s = Script();
    int extra = 3;
    curl_off_t size = -1;
    if (s.lua_type(L, 3) == SCRIPT_TNUMBER) {
        size = (curl_off_t)CheckInt64(L, 3);
        extra = 4;
    }
    ExtraArguments extras = ReadExtraArguments(L, extra);
    s.lua_pushvalue(L, 2);
    CallbackSlot slot = {kNoRef, kNoRef};
    BindCallback(L, &slot, s.lua_gettop(L), "read");
    MimeReader *reader = (MimeReader *)malloc(sizeof(MimeReader));
    if (reader == NULL) {
        ReleaseSlot(L, &slot);
        return PartError(L, part, CURLE_OUT_OF_MEMORY);
    }
    reader->read = slot;
    reader->read_buffer.ref = kNoRef;
    reader->read_buffer.offset = 0;
    reader->part = part;
    reader->next_dropped = NULL;
    CURLcode code =
        curl_mime_data_cb(part->handle, size, ReaderRead, ReaderSeek, ReaderFree, reader);
    ContentReplaced(L, part);
    if (code != CURLE_OK) {
        ReaderFree(reader);
        ReleaseDroppedReaders(L);
        return PartError(L, part, code);
    }
    part->reader = reader;
    return ApplyExtraArguments(L, part, extras);
}

int32_t PartData(ScriptState *L) {
    const ScriptApi &s = Script();
    MimePartObject *part = CheckChangeablePart(L, 1);
    int type = s.lua_type(L, 2);
    if (type == SCRIPT_TFUNCTION || type == SCRIPT_TTABLE || type == SCRIPT_TUSERDATA) {
        return SetReader(L, part);
    }
    size_t length = 0;
    const char *data = IsFalse(L, 2) ? NULL : s.luaL_checklstring(L, 2, &length);
    ExtraArguments extras = ReadExtraArguments(L, 3);
    CURLcode code =
        data == NULL ? ClearContent(part->handle) : curl_mime_data(part->handle, data, length);
    ContentReplaced(L, part);
    if (code != CURLE_OK) return PartError(L, part, code);
    return ApplyExtraArguments(L, part, extras);
}

int32_t PartFiledata(ScriptState *L) {
    MimePartObject *part = CheckChangeablePart(L, 1);
    const char *path = Script().luaL_checklstring(L, 2, NULL);
    CheckTextArgument(L, 2, kNameText);
    ExtraArguments extras = ReadExtraArguments(L, 3);
    CURLcode code = curl_mime_filedata(part->handle, path);
    ContentReplaced(L, part);
    if (code != CURLE_OK) return PartError(L, part, code);
    return ApplyExtraArguments(L, part, extras);
}

// True when body holds the part, at any depth (or is its own body).
int HoldsPart(const MimeObject *body, const MimePartObject *part) {
    for (const MimeObject *at = part->mime; at != NULL;
         at = at->parent != NULL ? at->parent->mime : NULL) {
        if (at == body) return 1;
    }
    return 0;
}

// A body can be nested in one part only, not in itself, and not while easy
// objects send it as their own body: libcurl's parent part would free it
// under them.  These are refused before the part lets go of its content.
int32_t PartSubparts(ScriptState *L) {
    const ScriptApi &s = Script();
    MimePartObject *part = CheckChangeablePart(L, 1);
    MimeObject *body = CheckLiveMime(L, 2);
    ExtraArguments extras = ReadExtraArguments(L, 3);
    if (body->parent != NULL || body->in_use.users > 0 || HoldsPart(body, part)) {
        return PartError(L, part, CURLE_BAD_FUNCTION_ARGUMENT);
    }
    ReleaseSubparts(L, part, 1);
    s.lua_pushvalue(L, 2);
    int ref = s.luaL_ref(L, kRefTable);
    CURLcode code = curl_mime_subparts(part->handle, body->handle);
    if (code != CURLE_OK) {
        ReleaseRef(L, &ref);
        return PartError(L, part, code);
    }
    part->subparts = ref;
    part->subparts_body = body;
    body->parent = part;
    return ApplyExtraArguments(L, part, extras);
}

int32_t PartHeaders(ScriptState *L) {
    MimePartObject *part = CheckChangeablePart(L, 1);
    CURLcode code;
    if (IsFalse(L, 2)) {
        code = curl_mime_headers(part->handle, NULL, 0);
    } else {
        ArgCheck(L, IsTableAt(L, 2), 2, g_errors.array_expected);
        // A header with a zero byte or a line break is refused rather
        // than left out or sent.
        curl_slist *list = NULL;
        int32_t built = BuildHeaderList(L, 2, 2, &list);
        if (built > 0) Script().RaiseError(L, built);
        if (built < 0) return PartError(L, part, CURLE_OUT_OF_MEMORY);
        code = curl_mime_headers(part->handle, list, 1);
        if (code != CURLE_OK) curl_slist_free_all(list);
    }
    if (code != CURLE_OK) return PartError(L, part, code);
    return ReturnPart(L);
}

// name, filename, type and encoder: one text property each.
#define QUIB_PART_TEXTS(X)                     \
    X(name, curl_mime_name, kNameText)         \
    X(filename, curl_mime_filename, kNameText) \
    X(type, curl_mime_type, kTypeText)         \
    X(encoder, curl_mime_encoder, kNameText)

int32_t SetPartText(ScriptState *L, CURLcode (*setter)(curl_mimepart *, const char *), int rules) {
    MimePartObject *part = CheckChangeablePart(L, 1);
    const char *text = IsFalse(L, 2) ? NULL : Script().luaL_checklstring(L, 2, NULL);
    CheckTextArgument(L, 2, rules);
    CURLcode code = setter(part->handle, text);
    if (code != CURLE_OK) return PartError(L, part, code);
    return ReturnPart(L);
}

#define QUIB_PART_TEXT_METHOD(name, setter, rules) \
    int32_t Part_##name(ScriptState *L) { return SetPartText(L, setter, rules); }
QUIB_PART_TEXTS(QUIB_PART_TEXT_METHOD)
#undef QUIB_PART_TEXT_METHOD

// free and __gc.  The libcurl part stays in its body and is still sent:
// the part object stays in its body's list (and keeps its reader) until
// the body is reset.
int32_t PartFree(ScriptState *L) {
    MimePartObject *part = CheckPartObject(L, 1);
    ResetPart(L, part, 1);
    return 0;
}

int32_t PartToString(ScriptState *L) {
    MimePartObject *part = CheckPartObject(L, 1);
    return PushObjectText(L, kLabelMimePart, part, part->handle == NULL ? " (freed)" : "");
}

// Calls the part's method name with the value at index.
void CallPartMethod(ScriptState *L, int part, const char *name, int value) {
    const ScriptApi &s = Script();
    int top = s.lua_gettop(L);
    GetField(L, part, name);
    s.lua_pushvalue(L, part);
    s.lua_pushvalue(L, value);
    s.lua_call(L, 2, SCRIPT_MULTRET);
    s.lua_settop(L, top);
}

}  // namespace

MimePartObject *CheckLivePart(ScriptState *L, int n) {
    MimePartObject *part = CheckPartObject(L, n);
    ArgCheck(L, part->handle != NULL, n, g_errors.mimepart_expected);
    return part;
}

MimePartObject *NewPartObject(ScriptState *L, MimeObject *mime) {
    MimePartObject *part = (MimePartObject *)NewObject(L, sizeof(MimePartObject), kTypeMimePart);
    part->subparts = kNoRef;
    part->mime = mime;
    part->error_mode = mime->error_mode;
    return part;
}

void ResetPart(ScriptState *L, MimePartObject *part, int keep_reader) {
    part->handle = NULL;
    ReleaseSubparts(L, part, 0);
    if (!keep_reader && part->reader != NULL) {
        part->reader->part = NULL;
        part->reader = NULL;
    }
}

void ApplyPartSetup(ScriptState *L, int part, int table) {
    const ScriptApi &s = Script();
    part = AbsIndex(L, part);
    table = AbsIndex(L, table);
    int top = s.lua_gettop(L);
    s.lua_pushnil(L);
    if (!s.lua_next(L, table)) return;
    int array = s.lua_type(L, -2) == SCRIPT_TNUMBER;
    s.lua_settop(L, top);
    if (array) {
        CallPartMethod(L, part, "headers", table);
        return;
    }
    static const char *const kKeys[] = {"data",    "filedata", "name", "filename",
                                        "headers", "encoder",  "type", "subparts"};
    for (const char *key : kKeys) {
        GetField(L, table, key);
        if (s.lua_type(L, -1) != SCRIPT_TNIL) CallPartMethod(L, part, key, top + 1);
        s.lua_settop(L, top);
    }
}

void ReleaseDroppedReaders(ScriptState *L) {
    while (g_dropped_readers != NULL) {
        MimeReader *reader = g_dropped_readers;
        g_dropped_readers = reader->next_dropped;
        ReleaseSlot(L, &reader->read);
        ReleaseRef(L, &reader->read_buffer.ref);
        free(reader);
    }
}

const CommandEntry kMimePartMethods[] = {
    {"subparts", PartSubparts}, {"data", PartData},           {"filedata", PartFiledata},
    {"headers", PartHeaders},   {"name", Part_name},          {"filename", Part_filename},
    {"type", Part_type},        {"encoder", Part_encoder},    {"free", PartFree},
    {"__gc", PartFree},         {"__tostring", PartToString}, {NULL, NULL},
};

}  // namespace quib
