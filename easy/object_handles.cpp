// Objects given to the easy object's object options.
#include "easy/object_handles.h"

#include <stdio.h>

#include "easy/bridges.h"
#include "form/form.h"
#include "mime/mime.h"
#include "url/url.h"

namespace quib {

namespace {

const char *const kTypeOf[] = {kTypeForm, kTypeShare, kTypeMime, kTypeUrl, kTypeEasy};

}  // namespace

void *CheckObjectHandle(ScriptState *L, int n, int type) {
    void *block = CheckObject(L, n, kTypeOf[type]);
    switch (type) {
        case ObjEasy: return ((EasyObject *)block)->handle;
        case ObjUrl: return UrlHandleForEasy((UrlObject *)block);
        case ObjForm: {
            FormObject *form = (FormObject *)block;
            ArgCheck(L, !form->freed, n, g_errors.httppost_expected);
            return FormHandleForEasy(form);
        }
        case ObjMime: {
            MimeObject *mime = (MimeObject *)block;
            ArgCheck(L, MimeHandleForEasy(mime) != NULL, n, g_errors.mime_expected);
            // A nested body belongs to its parent part, which frees it.
            if (MimeIsNested(mime)) {
                Script().RaiseError(L, ReportError(L, mime->error_mode, kCategoryEasy,
                                                   CURLE_BAD_FUNCTION_ARGUMENT));
            }
            return MimeHandleForEasy(mime);
        }
        default:
            return NULL;
    }
}

void *KeptObject(ScriptState *L, EasyObject *easy, int option) {
    const ScriptApi &s = Script();
    PushOptionValue(L, easy->keep_table, option);
    void *block = s.lua_type(L, -1) == SCRIPT_TUSERDATA ? s.lua_touserdata(L, -1) : NULL;
    s.lua_settop(L, -2);
    return block;
}

// Stream parts are read through the read function that libcurl has when
// a transfer starts, so it is installed with the form, stream parts or
// not: a stream part added later is served too.  An easy object's own
// read callback keeps the bridge that serves both.
void InstallFormRead(EasyObject *easy) {
    if (easy->read.function_ref != kNoRef) return;
    curl_easy_setopt(easy->handle, CURLOPT_READFUNCTION, (curl_read_callback)FormStreamRead);
}

void RemoveFormRead(EasyObject *easy) {
    if (easy->read.function_ref != kNoRef) return;
    curl_easy_setopt(easy->handle, CURLOPT_READFUNCTION, (void *)NULL);
    curl_easy_setopt(easy->handle, CURLOPT_READDATA, (void *)stdin);
}

void LinkObject(ScriptState *L, EasyObject *easy, int type, void *block, void *previous) {
    switch (type) {
        case ObjForm:
            easy->form = (FormObject *)block;
            FormAddUser((FormObject *)block);
            if (previous != NULL) FormRemoveUser(L, (FormObject *)previous);
            InstallFormRead(easy);
            AssignFormState(easy->form, easy->state);
            break;
        case ObjMime:
            easy->mime = (MimeObject *)block;
            MimeAddUser((MimeObject *)block);
            if (previous != NULL) MimeRemoveUser(L, (MimeObject *)previous);
            AssignMimeState(easy->mime, easy->state);
            break;
        case ObjUrl:
            // Count the new user first: the same object may be set twice.
            if (block != NULL) UrlAddUser((UrlObject *)block);
            if (previous != NULL) UrlRemoveUser((UrlObject *)previous);
            break;
        default: break;
    }
}

CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option) {
    CURLcode code = curl_easy_setopt(easy->handle, option, (void *)NULL);
    if (code != CURLE_OK) return code;
    void *previous = KeptObject(L, easy, option);
    ForgetOptionValue(L, easy->keep_table, option);
    switch (type) {
        case ObjForm:
            easy->form = NULL;
            if (previous != NULL) {
                RemoveFormRead(easy);
                FormRemoveUser(L, (FormObject *)previous);
            }
            break;
        case ObjMime:
            easy->mime = NULL;
            if (previous != NULL) MimeRemoveUser(L, (MimeObject *)previous);
            break;
        case ObjUrl:
            if (previous != NULL) UrlRemoveUser((UrlObject *)previous);
            break;
        default: break;
    }
    return CURLE_OK;
}

void UnlinkAllObjects(ScriptState *L, EasyObject *easy) {
    if (easy->keep_table == kNoRef) return;
    void *url = KeptObject(L, easy, CURLOPT_CURLU);
    if (url != NULL) UrlRemoveUser((UrlObject *)url);
    void *form = KeptObject(L, easy, CURLOPT_HTTPPOST);
    if (form != NULL) FormRemoveUser(L, (FormObject *)form);
    void *mime = KeptObject(L, easy, CURLOPT_MIMEPOST);
    if (mime != NULL) MimeRemoveUser(L, (MimeObject *)mime);
    easy->form = NULL;
    easy->mime = NULL;
}

}  // namespace quib
