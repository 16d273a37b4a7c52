// MIME bodies and their parts: the script's handles on libcurl's curl_mime
// and curl_mimepart, with nesting.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "binding/object_kit.h"
#include "easy/easy.h"

namespace quib {

struct MimePartObject;
struct MimeReader;

struct MimeObject {
    curl_mime *handle;   // null once freed or reset
    int32_t keep_table;  // keeps the part objects; -2 after a reset
    int32_t error_mode;
    MimePartObject *parts;   // in addpart order, through next
    MimePartObject *parent;  // the part whose subparts this body is
    // Easy objects that have the body set as their mimepost: a body freed
    // while it is in use only looks freed, and libcurl's body goes when the
    // last user lets go.
    InUseRecord in_use;
    curl_mime *release_later;
    // Transfers under way that send the body: libcurl reads its parts
    // until they end, so nothing in it may change meanwhile.
    int32_t sending;
};

struct MimePartObject {
    curl_mimepart *handle;  // null once freed or its body reset
    MimeObject *mime;
    int32_t subparts;  // reference to the MIME object set as content
    int32_t error_mode;
    MimePartObject *next;
    MimeObject *subparts_body;  // the same object as subparts, for walks that
                                // cannot reach the script engine
    MimeReader *reader;         // the script reader feeding the part, if any
};

// Hooks for the easy object: its mime method and the mimepost option.
int32_t NewMimeForEasy(ScriptState *L, EasyObject *easy);
curl_mime *MimeHandleForEasy(MimeObject *mime);  // null once freed
int MimeIsNested(const MimeObject *mime);
void MimeAddUser(MimeObject *mime);
void MimeRemoveUser(ScriptState *L, MimeObject *mime);
void MimeTransferBegins(MimeObject *mime);
void MimeTransferEnded(MimeObject *mime);

// Checks used by both object types (raise for a wrong or freed object).
MimeObject *CheckLiveMime(ScriptState *L, int n);
MimePartObject *CheckLivePart(ScriptState *L, int n);
// The same, refused while a transfer sends the body the object belongs to
// (error 43 in the object's error mode).
MimeObject *CheckChangeableMime(ScriptState *L, int n);
MimePartObject *CheckChangeablePart(ScriptState *L, int n);
// Resets a MIME object: its parts, its KeepTable, its links.  Readers that
// libcurl still has stay its own until it lets go of them.
void ResetMime(ScriptState *L, MimeObject *mime);
// Releases what libcurl let go of since the last call (part readers).
void ReleaseDroppedReaders(ScriptState *L);

// The libraries of these types (plugin/libraries.cpp): their method tables, ended by {NULL, NULL}.
extern const CommandEntry kMimeMethods[];
extern const CommandEntry kMimePartMethods[];

}  // namespace quib
