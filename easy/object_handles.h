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

// The object options: option number and row, from the option catalogue.
struct ObjectOption {
    CURLoption option;
    int type;
};
constexpr int kObjectOptionCount = 6;

// The object kept for the option, or null.
void *KeptObject(ScriptState *L, EasyObject *easy, int option);
// Records the link after libcurl took the handle of block in place of
// that of previous (either may be null); previous is released too unless
// that waits for the end of the transfer.
void LinkObject(ScriptState *L, EasyObject *easy, int type, void *block, void *previous,
                bool release_previous);
// Unlinks block (null: nothing), and releases it when release is set.
void LetGoOfObject(ScriptState *L, EasyObject *easy, int type, void *block, bool release);
// Refuses an object of the type that no easy object may take (a freed form
// or MIME body, a nested body): raises for argument n.
void CheckSettable(ScriptState *L, int n, int type, void *block);
// Hands null to libcurl for the option and drops the link.
CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option);
// Drops every link to objects kept by the KeepTable (close, reset).
void UnlinkAllObjects(ScriptState *L, EasyObject *easy);
// Hands libcurl null for every object option that holds an object, so
// that libcurl lets go of them itself (before curl_easy_reset, which would
// drop its side of a stream dependency without unlinking it).
void DetachAllObjects(ScriptState *L, EasyObject *easy);
// Hands handle (null, or used's handle again) to every stream-dependency
// option of dependent whose kept object is used.
void SetDependencies(ScriptState *L, EasyObject *dependent, EasyObject *used, CURL *handle);

// The easy objects whose streams depend on an easy object, kept by it as
// raw back-links (the dependents hold it strongly and remove themselves
// when they let go).
void AddDependent(ScriptState *L, EasyObject *used, EasyObject *dependent);
void RemoveDependent(ScriptState *L, EasyObject *used, EasyObject *dependent);

}  // namespace quib
