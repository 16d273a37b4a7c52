// What the MIME object and its part objects share inside mime/.
#pragma once

#include "mime/mime.h"

namespace quib {

// Pushes a new part object of the body (no libcurl part yet).
MimePartObject *NewPartObject(ScriptState *L, MimeObject *mime);
// Resets a part object: no handle, no subparts; with orphan set its reader
// is let go of as well (the part object may be collected after this).
void ResetPart(ScriptState *L, MimePartObject *part, int orphan);
// Gives a part empty content (what a new part and removed data have).
CURLcode ClearContent(curl_mimepart *part);
// Applies a part set-up table (at table) to the part object at part.
void ApplyPartSetup(ScriptState *L, int part, int table);

}  // namespace quib
