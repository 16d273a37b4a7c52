// The form object: a multipart/form-data body built with libcurl's form
// interface, for the easy object's httppost option.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "binding/callbacks.h"
#include "binding/object_kit.h"
#include "easy/easy.h"

namespace quib {

// One stream part; libcurl hands its address back to the read function.
struct FormStream {
    uint8_t marker;  // kFormStreamMarker
    FormObject *form;
    CallbackSlot read;
    ReadBuffer read_buffer;
    FormStream *next;
};

struct FormObject {
    curl_httppost *first;
    curl_httppost *last;
    int32_t keep_table;
    int32_t error_mode;
    FormStream *streams;
    // Easy objects that have the form set: a form freed while it is in use
    // only looks freed, and its items go when the last user lets go.
    InUseRecord in_use;
};

// The read function of stream parts (the data pointer is a FormStream).
size_t FormStreamRead(char *buffer, size_t size, size_t nitems, void *stream);
// Gives handle that read function; its own read data becomes null, which
// the function refuses, so that nothing but a stream record is read as one.
void UseFormStreamRead(CURL *handle);

// Hooks for the easy object's httppost option.
curl_httppost *FormHandleForEasy(FormObject *form);  // null once freed
inline bool FormIsFreed(const FormObject *form) { return InUseFreed(&form->in_use); }
void FormAddUser(FormObject *form);
void FormRemoveUser(ScriptState *L, FormObject *form);
// A transfer of handle, which got the form while it was empty, is about to
// send it: libcurl gets its first item.  True once it has one.
bool FormTransferBegins(FormObject *form, CURL *handle);

// The library of this type (plugin/libraries.cpp): its quib command and method table, ended by {NULL, NULL}.
int32_t FormCommand(ScriptState *L);
extern const CommandEntry kFormMethods[];

}  // namespace quib
