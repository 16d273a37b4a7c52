// quib.Form and the form object's methods.
//
// Every method may raise through the engine (longjmp): the arguments are
// read and every value is kept before libcurl gets anything, and nothing
// with a destructor is held.
#include <stdlib.h>
#include <string.h>

#include "binding/bridge_call.h"
#include "binding/call_guard.h"
#include "binding/read_rule.h"
#include "binding/safe_texts.h"
#include "form/form.h"

namespace quib {

namespace {

constexpr int32_t kFormErrorMode = 2;

FormObject *CheckFormObject(ScriptState *L, int n) {
    return (FormObject *)CheckObject(L, n, kTypeForm);
}

// The form at argument 1, refused once freed: a freed form takes no new
// parts and encodes nothing, even while easy objects still hold its items.
FormObject *CheckLiveForm(ScriptState *L) {
    FormObject *form = CheckFormObject(L, 1);
    ArgCheck(L, !InUseFreed(&form->in_use), 1, g_errors.httppost_expected);
    return form;
}

int32_t FormError(ScriptState *L, const FormObject *form, int32_t code) {
    return ReportError(L, form->error_mode, kCategoryOfForm, code);
}

int32_t ReturnForm(ScriptState *L) {
    Script().lua_settop(L, 1);
    return 1;
}

// Values libcurl only points at are kept before it gets them, so that a
// raising keep never leaves libcurl pointing at an unkept string.  A
// refused part leaves them kept (strings are shared, so another part may
// need the same one); they go with the form.
void KeepArgument(ScriptState *L, const FormObject *form, int n) {
    KeepValue(L, form->keep_table, n);
}

// A part's header list and its place in the form's keep table.  The
// place is made before the list: once the C list exists nothing may
// raise until the form holds it, or it would be lost.
struct PartHeaders {
    curl_slist *list;
    int slot;
};

// A header with a zero byte or a line break is refused rather than left
// out or sent (CheckPartTexts has refused it before anything was kept).
PartHeaders BuildPartHeaders(ScriptState *L, const FormObject *form, int index) {
    if (index == 0 || Script().lua_type(L, index) != SCRIPT_TTABLE) return {NULL, 0};
    int slot = KeepList(L, form->keep_table, NULL);
    curl_slist *list = NULL;
    int32_t built = BuildHeaderList(L, index, index, &list);
    if (built != 0) {
        ReleaseList(L, form->keep_table, slot);
        if (built > 0) Script().RaiseError(L, built);
        Script().RaiseError(L, FormError(L, form, CURL_FORMADD_MEMORY));
    }
    return {list, slot};
}

// libcurl refused the part: its header list goes with it.
int32_t RefusePart(ScriptState *L, const FormObject *form, CURLFORMcode code,
                   const PartHeaders &headers) {
    curl_slist_free_all(headers.list);
    return FormError(L, form, code);
}

int32_t AcceptPart(ScriptState *L, const FormObject *form, const PartHeaders &headers) {
    if (headers.list != NULL) FillKeptList(L, form->keep_table, headers.slot, headers.list);
    return ReturnForm(L);
}

// libcurl reads a part's texts as C strings: a zero byte would cut them
// (the name included: libcurl refuses it there with an unhelpful code).
// The type and the header lines go into the part's header block, where a
// line break would start a header line of the script's own.  File names
// libcurl escapes itself.  Everything is checked before anything is kept.
void CheckPartTexts(ScriptState *L, int name, int file, int type, int headers) {
    CheckTextArgument(L, name, kRefuseZeroBytes);
    if (file != 0) CheckTextArgument(L, file, kRefuseZeroBytes);
    if (type != 0) CheckTextArgument(L, type, kHeaderText);
    if (headers == 0) return;
    int32_t refused = RefuseListTexts(L, headers, kHeaderText, {headers, -1, NULL});
    if (refused != 0) Script().RaiseError(L, refused);
}

// Appends the optional type and header entries and the end entry.
int OptionalEntries(curl_forms *forms, int count, const char *type, curl_slist *headers) {
    if (type != NULL) forms[count++] = {CURLFORM_CONTENTTYPE, type};
    if (headers != NULL) forms[count++] = {CURLFORM_CONTENTHEADER, (const char *)headers};
    forms[count] = {CURLFORM_END, NULL};
    return count;
}

int32_t FormAddContent(ScriptState *L) {
    const ScriptApi &s = Script();
    FormObject *form = CheckLiveForm(L);
    size_t name_length = 0, content_length = 0;
    const char *name = s.luaL_checklstring(L, 2, &name_length);
    const char *content = s.luaL_checklstring(L, 3, &content_length);
    const char *type = ToStringOrNull(L, 4);
    int headers_at = type != NULL ? 5 : 4;
    CheckPartTexts(L, 2, 0, 4, headers_at);
    KeepArgument(L, form, 2);
    KeepArgument(L, form, 3);
    PartHeaders headers = BuildPartHeaders(L, form, headers_at);
    curl_forms forms[3];
    OptionalEntries(forms, 0, type, headers.list);
    CURLFORMcode code =
        curl_formadd(&form->first, &form->last, CURLFORM_PTRNAME, name, CURLFORM_NAMELENGTH,
                     (long)name_length, CURLFORM_PTRCONTENTS, content, CURLFORM_CONTENTLEN,
                     (curl_off_t)content_length, CURLFORM_ARRAY, forms, CURLFORM_END);
    if (code != CURL_FORMADD_OK) return RefusePart(L, form, code, headers);
    return AcceptPart(L, form, headers);
}

int32_t FormAddBuffer(ScriptState *L) {
    const ScriptApi &s = Script();
    FormObject *form = CheckLiveForm(L);
    size_t name_length = 0, content_length = 0;
    const char *name = s.luaL_checklstring(L, 2, &name_length);
    const char *filename = s.luaL_checklstring(L, 3, NULL);
    const char *content = s.luaL_checklstring(L, 4, &content_length);
    const char *type = ToStringOrNull(L, 5);
    int headers_at = (type != NULL || s.lua_gettop(L) >= 6) ? 6 : 5;
    CheckPartTexts(L, 2, 3, 5, headers_at);
    KeepArgument(L, form, 2);
    KeepArgument(L, form, 4);
    PartHeaders headers = BuildPartHeaders(L, form, headers_at);
    curl_forms forms[3];
    OptionalEntries(forms, 0, type, headers.list);
    CURLFORMcode code = curl_formadd(&form->first, &form->last, CURLFORM_PTRNAME, name,
                                     CURLFORM_NAMELENGTH, (long)name_length, CURLFORM_BUFFER,
                                     filename, CURLFORM_BUFFERPTR, content, CURLFORM_BUFFERLENGTH,
                                     (long)content_length, CURLFORM_ARRAY, forms, CURLFORM_END);
    if (code != CURL_FORMADD_OK) return RefusePart(L, form, code, headers);
    return AcceptPart(L, form, headers);
}

int IsTable(ScriptState *L, int n) { return Script().lua_type(L, n) == SCRIPT_TTABLE; }

int32_t FormAddFile(ScriptState *L) {
    const ScriptApi &s = Script();
    FormObject *form = CheckLiveForm(L);
    size_t name_length = 0;
    const char *name = s.luaL_checklstring(L, 2, &name_length);
    const char *path = s.luaL_checklstring(L, 3, NULL);
    // The optional arguments are told apart by how many there are.
    int after_form = s.lua_gettop(L) - 1;
    const char *type = NULL, *shown = NULL;
    int type_at = 0, shown_at = 0, headers_at = 0;
    if (after_form == 3) {
        if (IsTable(L, 4))
            headers_at = 4;
        else
            type_at = 4;
    } else if (after_form == 4) {
        type_at = 4;
        if (IsTable(L, 5))
            headers_at = 5;
        else
            shown_at = 5;
    } else if (after_form >= 5) {
        type_at = 4;
        shown_at = 5;
        headers_at = 6;
    }
    CheckPartTexts(L, 2, 3, type_at, headers_at);
    if (shown_at != 0) CheckTextArgument(L, shown_at, kRefuseZeroBytes);
    if (type_at != 0) type = ToStringOrNull(L, type_at);
    if (shown_at != 0) shown = ToStringOrNull(L, shown_at);
    KeepArgument(L, form, 2);
    PartHeaders headers = BuildPartHeaders(L, form, headers_at);
    curl_forms forms[4];
    int count = 0;
    if (shown != NULL) forms[count++] = {CURLFORM_FILENAME, shown};
    OptionalEntries(forms, count, type, headers.list);
    CURLFORMcode code =
        curl_formadd(&form->first, &form->last, CURLFORM_PTRNAME, name, CURLFORM_NAMELENGTH,
                     (long)name_length, CURLFORM_FILE, path, CURLFORM_ARRAY, forms, CURLFORM_END);
    if (code != CURL_FORMADD_OK) return RefusePart(L, form, code, headers);
    return AcceptPart(L, form, headers);
}

void ReleaseStream(ScriptState *L, FormStream *stream) {
    ReleaseSlot(L, &stream->read);
    ReleaseRef(L, &stream->read_buffer.ref);
    free(stream);
}

void AppendStream(FormObject *form, FormStream *stream) {
    FormStream **at = &form->streams;
    while (*at != NULL) at = &(*at)->next;
    *at = stream;
}

void UnlinkStream(FormObject *form, FormStream *stream) {
    for (FormStream **at = &form->streams; *at != NULL; at = &(*at)->next) {
        if (*at == stream) {
            *at = stream->next;
            return;
        }
    }
}

int32_t FormAddStream(ScriptState *L) {
    const ScriptApi &s = Script();
    FormObject *form = CheckLiveForm(L);
    size_t name_length = 0;
    const char *name = s.luaL_checklstring(L, 2, &name_length);
    int32_t size = CheckInt(L, 3);
    CheckTextArgument(L, 2, kRefuseZeroBytes);
    KeepArgument(L, form, 2);
    // The last step that may raise: from here on the references are owned.
    CallbackSlot slot = {kNoRef, kNoRef};
    BindCallback(L, &slot, 4, "read");
    FormStream *stream = (FormStream *)malloc(sizeof(FormStream));
    if (stream == NULL) {
        ReleaseSlot(L, &slot);
        return FormError(L, form, CURL_FORMADD_MEMORY);
    }
    stream->marker = kFormStreamMarker;
    stream->form = form;
    stream->read = slot;
    stream->read_buffer.ref = kNoRef;
    stream->read_buffer.offset = 0;
    stream->next = NULL;
    AppendStream(form, stream);
    curl_forms forms[1] = {{CURLFORM_END, NULL}};
    CURLFORMcode code =
        curl_formadd(&form->first, &form->last, CURLFORM_PTRNAME, name, CURLFORM_NAMELENGTH,
                     (long)name_length, CURLFORM_STREAM, (void *)stream, CURLFORM_CONTENTLEN,
                     (curl_off_t)(uint32_t)size, CURLFORM_ARRAY, forms, CURLFORM_END);
    if (code != CURL_FORMADD_OK) {
        UnlinkStream(form, stream);
        ReleaseStream(L, stream);
        return FormError(L, form, code);
    }
    return ReturnForm(L);
}

// One file element of addfiles: its path, type and shown name (the last
// two null when absent); false for anything that is not one.
int FileElementCount(ScriptState *L, int element) {
    const ScriptApi &s = Script();
    int type = s.lua_type(L, element);
    if (type == SCRIPT_TSTRING) return 1;
    if (type != SCRIPT_TTABLE) return 0;
    int count = ArrayLength(L, element);
    return count <= 3 ? count : 0;
}

// Raises the host's string error for argument 3 (the files) with the
// offending element in its place, as luaL_checklstring reports it.
void RaiseNotString(ScriptState *L) {
    const ScriptApi &s = Script();
    s.lua_insert(L, 3);
    s.lua_settop(L, 3);
    s.luaL_checklstring(L, 3, NULL);
}

// Copies the texts of the files array into the scratch table at index
// scratch (as strings, numbers converted), with the number of entries
// libcurl gets; -1 for a malformed array.  A text that is no string
// raises the host's string error, a path or shown name with a zero byte
// and a type with a zero byte or a line break raise their refusal (as an
// element of argument 3).  Entry k of the scratch table is a text, and
// k + 1000000 the libcurl option it goes with.
int CollectFiles(ScriptState *L, int files, int scratch) {
    const ScriptApi &s = Script();
    static const CURLformoption kOrder[] = {CURLFORM_FILE, CURLFORM_CONTENTTYPE, CURLFORM_FILENAME};
    static const int kRules[] = {kRefuseZeroBytes, kHeaderText, kRefuseZeroBytes};
    int entries = 0;
    int elements = ArrayLength(L, files);
    for (int i = 0; i < elements; i++) {
        s.lua_rawgeti(L, files, i);
        int element = s.lua_gettop(L);
        int count = FileElementCount(L, element);
        if (count == 0) return -1;
        for (int k = 0; k < count; k++) {
            if (s.lua_type(L, element) == SCRIPT_TSTRING)
                s.lua_pushvalue(L, element);
            else
                s.lua_rawgeti(L, element, k);
            if (!s.lua_isstring(L, -1)) RaiseNotString(L);
            int32_t refused = RefuseTextAt(L, -1, kRules[k], {files, i, NULL});
            if (refused != 0) s.RaiseError(L, refused);
            s.lua_tostring(L, -1);  // a number becomes its text, in place
            s.lua_rawseti(L, scratch, entries + 1);
            s.lua_pushnumber(L, kOrder[k]);
            s.lua_rawseti(L, scratch, entries + 1000001);
            entries++;
        }
        s.lua_settop(L, element - 1);
    }
    return entries;
}

int32_t FormAddFiles(ScriptState *L) {
    const ScriptApi &s = Script();
    FormObject *form = CheckLiveForm(L);
    size_t name_length = 0;
    const char *name = s.luaL_checklstring(L, 2, &name_length);
    CheckTextArgument(L, 2, kRefuseZeroBytes);
    if (!IsTable(L, 3)) return FormError(L, form, CURL_FORMADD_ILLEGAL_ARRAY);
    s.lua_settop(L, 3);
    s.lua_newtable(L);  // 4: the texts, alive until curl_formadd has copied them
    int entries = CollectFiles(L, 3, 4);
    if (entries < 0) return FormError(L, form, CURL_FORMADD_ILLEGAL_ARRAY);
    if (entries == 0) return ReturnForm(L);
    KeepArgument(L, form, 2);
    curl_forms *forms = (curl_forms *)calloc((size_t)entries + 1, sizeof(curl_forms));
    if (forms == NULL) return FormError(L, form, CURL_FORMADD_MEMORY);
    // Reading the scratch table allocates nothing: no raise while the
    // array is held.
    for (int k = 0; k < entries; k++) {
        s.lua_rawgeti(L, 4, k + 1000001);
        forms[k].option = (CURLformoption)(int)s.lua_tonumber(L, -1);
        s.lua_rawgeti(L, 4, k + 1);
        forms[k].value = s.lua_tostring(L, -1);
        s.lua_settop(L, 4);
    }
    forms[entries].option = CURLFORM_END;
    CURLFORMcode code =
        curl_formadd(&form->first, &form->last, CURLFORM_PTRNAME, name, CURLFORM_NAMELENGTH,
                     (long)name_length, CURLFORM_ARRAY, forms, CURLFORM_END);
    free(forms);
    if (code != CURL_FORMADD_OK) return FormError(L, form, code);
    return ReturnForm(L);
}

// ---- get

// Counts or copies the encoded form (curl_formget's appender).
struct EncodedForm {
    char *data;  // null while counting
    size_t capacity;
    size_t length;
};

size_t AppendEncoded(void *arg, const char *piece, size_t length) {
    EncodedForm *out = (EncodedForm *)arg;
    if (out->data != NULL && out->length < out->capacity) {
        size_t room = out->capacity - out->length;
        memcpy(out->data + out->length, piece, length < room ? length : room);
    }
    out->length += length;
    return length;
}

// get(): the form is encoded twice, once to learn its length and once
// into a script-owned block, so that no push happens inside libcurl and
// no C buffer is lost if a push raises.
int32_t GetEncoded(ScriptState *L, FormObject *form) {
    const ScriptApi &s = Script();
    EncodedForm counted = {NULL, 0, 0};
    int code = curl_formget(form->first, &counted, AppendEncoded);
    if (code != 0) return ReportError(L, form->error_mode, kCategoryEasy, code);
    EncodedForm copy = {(char *)s.lua_newuserdata(L, counted.length + 1), counted.length, 0};
    code = curl_formget(form->first, &copy, AppendEncoded);
    if (code != 0) return ReportError(L, form->error_mode, kCategoryEasy, code);
    // A file part may have changed in between: only what fits was kept.
    size_t length = copy.length < counted.length ? copy.length : counted.length;
    s.lua_pushlstring(L, copy.data, length);
    return 1;
}

// get's writer: a callback slot that lives for the one curl_formget call.
struct FormWriter {
    CallbackSlot slot;
};

// Hands one piece to the writer through the bridge protocol (nothing is
// pushed inside libcurl): no result takes the whole piece, nil or a raise
// takes none, a number that many bytes.
size_t WritePiece(void *arg, const char *piece, size_t length) {
    const ScriptApi &s = Script();
    FormWriter *writer = (FormWriter *)arg;
    BridgeCall call;
    if (!BeginBridgeCall(&call, &writer->slot)) return 0;
    BridgeBytes(&call, piece, length);
    if (!CallBridge(&call)) return 0;
    if (BridgeResults(&call) == 0) return length;
    int first = BridgeResult(&call, 1);
    if (s.lua_type(call.state, first) == SCRIPT_TNIL) return 0;
    size_t answer = ToUint32(s.lua_tonumber(call.state, first));
    EndBridgeCall(&call);
    return answer;
}

int32_t FormGet(ScriptState *L) {
    const ScriptApi &s = Script();
    FormObject *form = CheckLiveForm(L);
    int type = s.lua_type(L, 2);
    if (type == SCRIPT_TNONE || type == SCRIPT_TNIL) return GetEncoded(L, form);
    // The writer goes to 2 and its context, if any, to 3.
    int has_context = 0;
    if (type == SCRIPT_TFUNCTION) {
        if (s.lua_gettop(L) > 2) {
            s.lua_settop(L, 3);
            has_context = 1;
        }
    } else if (type == SCRIPT_TUSERDATA || type == SCRIPT_TTABLE) {
        s.lua_settop(L, 2);
        GetField(L, 2, "write");
        ArgCheck(L, s.lua_type(L, -1) == SCRIPT_TFUNCTION, 2, g_errors.write_method_missing);
        s.lua_insert(L, 2);
        has_context = 1;
    } else {
        s.RaiseError(L, g_errors.invalid_writer_type);
    }
    s.lua_settop(L, 2 + has_context);
    // Both references are taken before libcurl runs and released right
    // after it: nothing in between can raise.
    FormWriter writer = {{kNoRef, kNoRef}};
    if (has_context) writer.slot.context_ref = s.luaL_ref(L, kRefTable);
    writer.slot.function_ref = s.luaL_ref(L, kRefTable);
    int code = GuardedCall(L, CallMode::kNormal,
                           [&] { return curl_formget(form->first, &writer, WritePiece); });
    ReleaseSlot(L, &writer.slot);
    if (code != 0) return ReportError(L, form->error_mode, kCategoryEasy, code);
    return ReturnForm(L);
}

// ---- free

void ReleaseForm(ScriptState *L, FormObject *form) {
    if (form->first != NULL) {
        curl_formfree(form->first);
        form->first = NULL;
        form->last = NULL;
    }
    if (form->keep_table != kNoRef) form->keep_table = KeepTableFree(L, form->keep_table);
    while (form->streams != NULL) {
        FormStream *stream = form->streams;
        form->streams = stream->next;
        ReleaseStream(L, stream);
    }
}

// free and __gc.  While easy objects have the form set, libcurl may still
// read it: the form looks freed at once and its items go when the last of
// them lets go (FormRemoveUser).
int32_t FormFree(ScriptState *L) {
    FormObject *form = CheckFormObject(L, 1);
    if (InUseFree(&form->in_use)) ReleaseForm(L, form);
    return 0;
}

int32_t FormToString(ScriptState *L) {
    return PushObjectText(L, kLabelForm, CheckFormObject(L, 1));
}

}  // namespace

size_t FormStreamRead(char *buffer, size_t size, size_t nitems, void *record) {
    FormStream *stream = (FormStream *)record;
    if (stream == NULL || stream->marker != kFormStreamMarker) return CURL_READFUNC_ABORT;
    return ServeRead(&stream->read, &stream->read_buffer, buffer, size * nitems);
}

void UseFormStreamRead(CURL *handle) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, (curl_read_callback)FormStreamRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, (void *)NULL);
}

curl_httppost *FormHandleForEasy(FormObject *form) {
    return InUseFreed(&form->in_use) ? NULL : form->first;
}

void FormAddUser(FormObject *form) { InUseAdd(&form->in_use); }

void FormRemoveUser(ScriptState *L, FormObject *form) {
    if (InUseRemove(&form->in_use)) ReleaseForm(L, form);
}

// libcurl holds the form's first item, which a form that was empty when
// it was set has grown only since.
bool FormTransferBegins(FormObject *form, CURL *handle) {
    if (form->first == NULL) return false;
    curl_easy_setopt(handle, CURLOPT_HTTPPOST, form->first);
    return true;
}

int32_t FormCommand(ScriptState *L) {
    if (int32_t err = RequireCheck()) return err;
    Script().lua_settop(L, 0);
    FormObject *form = (FormObject *)NewObject(L, sizeof(FormObject), kTypeForm);
    form->keep_table = kNoRef;
    form->error_mode = kFormErrorMode;
    form->keep_table = KeepTableNew(L);
    // A writer of get may be called before any easy object was made.
    PrepareBridgeCallsFromType(L, kTypeEasy);
    return 1;
}

const CommandEntry kFormMethods[] = {
    {"addcontent", FormAddContent},
    {"addbuffer", FormAddBuffer},
    {"addfile", FormAddFile},
    {"addstream", FormAddStream},
    {"addfiles", FormAddFiles},
    {"get", FormGet},
    {"free", FormFree},
    {"__gc", FormFree},
    {"__tostring", FormToString},
    {NULL, NULL},
};

}  // namespace quib
