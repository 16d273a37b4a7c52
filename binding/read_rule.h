// The read rule every read callback follows (an easy object's read
// callback, a form's stream parts, a MIME part's reader): serves libcurl's
// buffer from a string kept from an earlier call, or calls the script
// reader and reads its answer.
#pragma once

#include <stddef.h>

#include "binding/callbacks.h"

namespace quib {

// Fills buffer with at most wanted bytes through slot's reader, run on the
// callback state of the guarded call under way, keeping a longer string in
// kept for the next calls.  Returns the byte count, 0 at the end,
// CURL_READFUNC_PAUSE or CURL_READFUNC_ABORT (also when there is no state
// to run on).
size_t ServeRead(const CallbackSlot *slot, ReadBuffer *kept, char *buffer, size_t wanted);

}  // namespace quib
