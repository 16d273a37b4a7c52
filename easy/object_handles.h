// The object options of the easy object: which object types they take,
// the libcurl handle inside each, and the links the easy object keeps.
#pragma once

#include "binding/object_kit.h"
#include "easy/easy.h"

namespace quib {

// Rows of kObjectHandleRows, the aux column of the object options.
enum ObjectOptionType : int { ObjForm, ObjShare, ObjMime, ObjUrl, ObjEasy, kObjectTypeCount };

// One row per object type an easy object option takes: its type name, its
// libcurl handle, and what the easy object's link means to it (the user
// passed to on_link/on_unlink is the EasyObject).
extern const ObjectHandleRow kObjectHandleRows[kObjectTypeCount];

// The object kept for the option, or null.
void *KeptObject(ScriptState *L, EasyObject *easy, int option);
// Records the link after libcurl took the handle of block in place of
// that of previous (either may be null).
void LinkObject(ScriptState *L, EasyObject *easy, int type, void *block, void *previous);
// Refuses an object of the type that no easy object may take (a freed form
// or MIME body, a nested body): raises for argument n.
void CheckSettable(ScriptState *L, int n, int type, void *block);
// Hands null to libcurl for the option and drops the link.
CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option);
// Drops every link to objects kept by the KeepTable (close, reset).
void UnlinkAllObjects(ScriptState *L, EasyObject *easy);

}  // namespace quib
