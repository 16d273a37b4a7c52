// The URL object: one libcurl URL handle.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "binding/binding.h"
#include "binding/object_kit.h"

namespace quib {

struct UrlObject {
    CURLU *handle;  // null after free
    int32_t error_mode;
    // Easy objects currently using this handle through CURLOPT_CURLU: while
    // any remain, free() only marks the object freed and the last user
    // releases the handle.
    InUseRecord in_use;
};

// Hooks for the easy object's curlu option: the handle an easy object may
// give libcurl, and the bookkeeping of who uses it.
CURLU *UrlHandleForEasy(UrlObject *url);
void UrlAddUser(UrlObject *url);
void UrlRemoveUser(UrlObject *url);

// The library of this type (plugin/libraries.cpp): its quib commands and method table, ended by {NULL, NULL}.
int32_t UrlCommand(ScriptState *L);
int32_t VersionCommand(ScriptState *L);
int32_t VersionInfoCommand(ScriptState *L);
extern const CommandEntry kUrlMethods[];

}  // namespace quib
