// The MIME object: easy:mime(), addpart, easy, free.
//
// Every method may raise through the engine (longjmp) and holds nothing
// with a destructor.
#include "binding/object_kit.h"
#include "mime/mime.h"
#include "mime/mime_parts.h"

namespace quib {

namespace {

// Creates script handles on curl_mime bodies, adds parts to them, and takes them apart again on
// free or collection. A body starts at an easy object, which is remembered under the body's
// address, and its parts hang both in a keep table and in a linked list. Freeing splits in two:
// the script's object is reset at once, while the libcurl body may wait for its last user. Changes
// are refused by climbing from a nested body to its outermost one, whose count of running
// transfers covers the whole tree.
MimeObject *CheckMimeObject(ScriptState *L, int n) {
    return (MimeObject *)CheckObject(L, n, kTypeMime);
}

void ForgetMimeEasy(ScriptState *L, MimeObject *mime) {
    const ScriptApi &s = Script();
    s.lua_pushlightuserdata(L, mime);
    s.lua_pushnil(L);
    s.lua_rawset(L, kMimeEasy);
}

// Walks the links themselves rather than the parts, so an empty list needs no special case: the
// first part is written straight into mime->parts.
void AppendPart(MimeObject *mime, MimePartObject *part) {
    MimePartObject **at = &mime->parts;
    while (*at != NULL) at = &(*at)->next;
    *at = part;
}

int32_t MimeAddPart(ScriptState *L) {
    const ScriptApi &s = Script();
    MimeObject *mime = CheckChangeableMime(L, 1);
    // Exactly two slots, padded with nil if need be, put the new part object at index 3, which the
    // calls below rely on.
    s.lua_settop(L, 2);
    // A refused text in the fields adds no part.
    if (s.lua_type(L, 2) == SCRIPT_TTABLE) CheckPartSetupTexts(L, 2, 2);
    MimePartObject *part = NewPartObject(L, mime);  // at 3
    part->handle = curl_mime_addpart(mime->handle);
    if (part->handle == NULL)
        return ReportError(L, mime->error_mode, kCategoryOfMime, CURLE_FAILED_INIT);
    // A part that never gets content would otherwise keep the body from being sent a second time.
    ClearContent(part->handle);
    // Kept before it is listed: the list must never hold a part that could
    // be collected.
    KeepValue(L, mime->keep_table, 3);
    AppendPart(mime, part);
    if (s.lua_type(L, 2) == SCRIPT_TTABLE) ApplyPartSetup(L, 3, 2);
    s.lua_settop(L, 3);
    return 1;
}

int32_t MimeEasy(ScriptState *L) {
    const ScriptApi &s = Script();
    MimeObject *mime = CheckLiveMime(L, 1);
    s.lua_pushlightuserdata(L, mime);
    s.lua_rawget(L, kMimeEasy);
    return 1;
}

// free and __gc.  A nested body belongs to its parent part in libcurl and
// is left to it; a body still set on easy objects goes when the last of
// them lets go (MimeRemoveUser).
int32_t MimeFree(ScriptState *L) {
    MimeObject *mime = CheckMimeObject(L, 1);
    if (mime->handle != NULL && mime->parent == NULL) {
        if (InUseFree(&mime->in_use)) {
            curl_mime_free(mime->handle);
        } else {
            // Parked for MimeRemoveUser, since easy objects still point libcurl at this body.
            mime->release_later = mime->handle;
        }
    }
    // With the handle null, a second run, such as __gc after an explicit free, skips the libcurl
    // release above.
    mime->handle = NULL;
    ReleaseDroppedReaders(L);
    ResetMime(L, mime);
    return 0;
}

int32_t MimeToString(ScriptState *L) {
    MimeObject *mime = CheckMimeObject(L, 1);
    const char *suffix = mime->handle == NULL   ? " (freed)"
                         : mime->parent != NULL ? " (subpart)"
                                                : "";
    return PushObjectText(L, kLabelMime, mime, suffix);
}

}  // namespace

MimeObject *CheckLiveMime(ScriptState *L, int n) {
    MimeObject *mime = CheckMimeObject(L, n);
    ArgCheck(L, mime->handle != NULL, n, g_errors.mime_expected);
    return mime;
}

// Recursive through ResetPart, which resets the body nested in a part. The walk comes before the
// keep table is released, because that table is what keeps the listed parts from being collected.
void ResetMime(ScriptState *L, MimeObject *mime) {
    for (MimePartObject *part = mime->parts; part != NULL; part = part->next) {
        ResetPart(L, part, 0);
    }
    if (mime->keep_table != kNoRef) mime->keep_table = KeepTableFree(L, mime->keep_table);
    mime->handle = NULL;
    mime->parent = NULL;
    mime->parts = NULL;
    // The entry is keyed by address, so one left behind could answer for a later object allocated
    // at the same place.
    ForgetMimeEasy(L, mime);
}

// Expects the easy object at stack index 1, as that slot is what gets stored for MimeEasy to
// return.
int32_t NewMimeForEasy(ScriptState *L, EasyObject *easy) {
    const ScriptApi &s = Script();
    MimeObject *mime = (MimeObject *)NewObject(L, sizeof(MimeObject), kTypeMime);
    // Set before anything can fail, so that collecting a half-built object finds no table to
    // release.
    mime->keep_table = kNoRef;
    mime->error_mode = easy->error_mode;
    mime->handle = curl_mime_init(easy->handle);
    if (mime->handle == NULL)
        return ReportError(L, easy->error_mode, kCategoryEasy, CURLE_FAILED_INIT);
    mime->keep_table = KeepTableNew(L);
    int object = s.lua_gettop(L);
    s.lua_pushlightuserdata(L, mime);
    s.lua_pushvalue(L, 1);
    s.lua_rawset(L, kMimeEasy);
    s.lua_settop(L, object);
    return 1;
}

curl_mime *MimeHandleForEasy(MimeObject *mime) { return mime->handle; }

int MimeIsNested(const MimeObject *mime) { return mime->parent != NULL; }

void MimeAddUser(MimeObject *mime) { InUseAdd(&mime->in_use); }

void MimeRemoveUser(ScriptState *L, MimeObject *mime) {
    // Without a parked body nothing is freed here: the script's object still owns its handle.
    if (InUseRemove(&mime->in_use) && mime->release_later != NULL) {
        curl_mime_free(mime->release_later);
        mime->release_later = NULL;
        ReleaseDroppedReaders(L);
    }
}

void MimeTransferBegins(MimeObject *mime) { mime->sending++; }

void MimeTransferEnded(MimeObject *mime) {
    if (mime->sending > 0) mime->sending--;
}

// For a body C nested in B, itself nested in A, this climbs C, B, A and returns A; a body without
// a parent is its own root.
MimeObject *RootOf(MimeObject *mime) {
    while (mime->parent != NULL) mime = mime->parent->mime;
    return mime;
}

MimeObject *CheckChangeableMime(ScriptState *L, int n) {
    MimeObject *mime = CheckLiveMime(L, n);
    if (RootOf(mime)->sending > 0) {
        Script().RaiseError(
            L, ReportError(L, mime->error_mode, kCategoryOfMime, CURLE_BAD_FUNCTION_ARGUMENT));
    }
    return mime;
}

MimePartObject *CheckChangeablePart(ScriptState *L, int n) {
    // The liveness check must come first: resetting a body nulls its parts' handles, so a part
    // that passes still has a body to follow through part->mime.
    MimePartObject *part = CheckLivePart(L, n);
    if (RootOf(part->mime)->sending > 0) {
        Script().RaiseError(
            L, ReportError(L, part->error_mode, kCategoryOfMimePart, CURLE_BAD_FUNCTION_ARGUMENT));
    }
    return part;
}

const CommandEntry kMimeMethods[] = {
    {"addpart", MimeAddPart}, {"easy", MimeEasy},           {"free", MimeFree},
    {"__gc", MimeFree},       {"__tostring", MimeToString}, {NULL, NULL},
};

}  // namespace quib
