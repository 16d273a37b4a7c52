// What the MIME object and its part objects share inside mime/.
#pragma once

#include "mime/mime.h"

namespace quib {

// A script reader feeding a part.  libcurl owns it: it hands the record to
// the read and seek functions and lets go of it through the free function
// when the part's content is replaced or the body is freed.
struct MimeReader {
    CallbackSlot read;
    ReadBuffer read_buffer;
    MimePartObject *part;  // the part object standing for it, if any
    MimeReader *next_dropped;
};

// Pushes a new part object of the body (no libcurl part yet).
MimePartObject *NewPartObject(ScriptState *L, MimeObject *mime);
// Resets a part object: no handle, no subparts.  With keep_reader 0 the
// part lets go of its reader, which libcurl may still call (the part
// object may be collected after that).
void ResetPart(ScriptState *L, MimePartObject *part, int keep_reader);
// Gives a part empty content (what a new part and removed data have).
CURLcode ClearContent(curl_mimepart *part);
// Applies a part set-up table (at table) to the part object at part.
void ApplyPartSetup(ScriptState *L, int part, int table);
// Raises when the set-up table at table (argument n of the call) holds a
// text a part method would refuse (a zero byte, a line break in a type or
// header line), before anything of it is applied.
void CheckPartSetupTexts(ScriptState *L, int table, int n);

}  // namespace quib
