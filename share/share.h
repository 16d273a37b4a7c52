// The share object: one libcurl share handle that easy objects use.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "binding/object_kit.h"

namespace quib {

struct ShareObject {
    CURLSH *handle;  // null once released
    int32_t error_mode;
    // Easy objects whose handles use this share.  close while they remain
    // only marks the object closed; the last of them to let go releases
    // the handle, so libcurl never uses a freed share.
    InUseRecord in_use;
    // Whether libcurl's connection cache of this share was made (shared
    // now, or shared once and unshared since): libcurl makes a new one
    // each time connections are shared and loses the one before.
    int32_t connection_cache;
};

// For the easy object's share option (its ObjectHandleRow): the handle
// an easy object may give libcurl (none once closed), and the count of
// easy objects using it.
void *ShareHandleOf(void *block);
void ShareLinked(ScriptState *L, void *user, void *block);
void ShareReleased(ScriptState *L, void *user, void *block);

// The library of this type (plugin/libraries.cpp): its quib command and method table, ended by {NULL, NULL}.
int32_t ShareCommand(ScriptState *L);
extern const CommandEntry kShareMethods[];

}  // namespace quib
