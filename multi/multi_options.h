// The multi object's option catalogue (multi/options.def) and its methods.
#pragma once

#include "binding/binding.h"

namespace quib {

struct MultiObject;

enum MultiOptionRow : int {
#define QUIB_MULTI_OPTION(name, option, kind, aux) kMultiRow_##name,
#include "multi/options.def"
#undef QUIB_MULTI_OPTION
    kMultiOptionRowCount
};

// Argument 1 the multi object, the value from argument 2 on.
int32_t SetMultiOptionByRow(ScriptState *L, int row);
int32_t MultiSetopt(ScriptState *L);
// The constructor's options table (argument 1) on the new object at 2:
// ApplyConstructorOptions with the multi catalogue.
int32_t ApplyMultiOptions(ScriptState *L, MultiObject *multi);

// The bridges libcurl calls for the timer and socket callbacks.
int TimerBridge(CURLM *handle, long timeout_ms, void *userp);
int SocketBridge(CURL *easy, curl_socket_t socket, int what, void *userp, void *socketp);

}  // namespace quib
