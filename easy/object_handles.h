// The object options of the easy object: which object types they take,
// the libcurl handle inside each, and the links the easy object keeps.
#pragma once

#include "easy/easy.h"

namespace quib {

enum ObjectOptionType : int { ObjForm, ObjShare, ObjMime, ObjUrl, ObjEasy };

// Checks argument n as an object of the type and returns its libcurl
// handle (raises host error 1140 for a wrong object).
void *CheckObjectHandle(ScriptState *L, int n, int type);
// The object kept for the option, or null.
void *KeptObject(ScriptState *L, EasyObject *easy, int option);
// Records the link after libcurl took the handle of block in place of
// that of previous (either may be null).
void LinkObject(ScriptState *L, EasyObject *easy, int type, void *block, void *previous);
// Hands null to libcurl for the option and drops the link.
CURLcode UnlinkObject(ScriptState *L, EasyObject *easy, int type, CURLoption option);
// Drops every link to objects kept by the KeepTable (close, reset).
void UnlinkAllObjects(ScriptState *L, EasyObject *easy);

}  // namespace quib
