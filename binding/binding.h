// The toolkit every object type uses to talk to the script engine.  The
// rest of the object kit: binding/callbacks.h (callback slots and kinds),
// binding/bridge_call.h (calling scripts from libcurl callbacks),
// binding/object_kit.h (user values, texts, in-use records, object
// handles), binding/option_entry.h (option methods, setopt and options
// tables).
//
// Many of these raise script errors (longjmp through the engine): callers
// must hold no object with a destructor while calling them.
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include "binding/plugin_state.h"
#include "host/host_api.h"

namespace quib {

// Upvalue pseudo-indices every command sees.
constexpr int kRegistryIndex = SCRIPT_REGISTRYINDEX;
constexpr int kRefTable = SCRIPT_UPVALUEINDEX(1);    // "QUIB Registry"
constexpr int kUservalues = SCRIPT_UPVALUEINDEX(2);  // "QUIB Uservalues"
constexpr int kMimeEasy = SCRIPT_UPVALUEINDEX(3);    // "QUIB Mime easy"
constexpr int kNoRef = SCRIPT_NOREF;

// The libcurl code families (binding/error_categories.def).
enum ErrorCategory : int32_t {
#define QUIB_ERROR_CATEGORY(id, value, ...) kCategory##id = value,
#include "binding/error_categories.def"
#undef QUIB_ERROR_CATEGORY
};

// The category each object type's own errors report: kCategoryOfEasy, ...
#define QUIB_OBJECT_TYPE(id, type_name, label, base_table, command_name, command, methods, \
                         expected_text, expected_id, message_position, category)           \
    constexpr ErrorCategory kCategoryOf##id = category;
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE

// Marks a stack on which a callback's script error waits.
extern const char QUIB_ERROR_TAG_TEXT[];
#define QUIB_ERROR_TAG ((void *)quib::QUIB_ERROR_TAG_TEXT)

// Status of the most recent ProtectedCall.
extern int32_t LastCallbackStatus;

// ---- objects and arguments
void *NewObject(ScriptState *L, size_t size, const char *type_name);
// The key of "QUIB Registry" that holds the metatable of one of the
// plugin's own types, for the object checks (0 for any other name): the
// type's row number in binding/object_types.def, also its library index.
// Called with the type's own name, the check folds to a constant.
enum TypeSlot : int {
    kNoTypeSlot = 0,
#define QUIB_OBJECT_TYPE(id, ...) kSlot##id,
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
    kTypeSlotEnd
};
constexpr int kTypeSlotCount = kTypeSlotEnd - 1;
inline int TypeSlotOf(const char *type_name) {
#define QUIB_OBJECT_TYPE(id, ...) \
    if (type_name == kType##id) return kSlot##id;
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
    return 0;
}
void *CheckObjectInSlot(ScriptState *L, int n, const char *type_name, int slot);
inline void *CheckObject(ScriptState *L, int n, const char *type_name) {
    return CheckObjectInSlot(L, n, type_name, TypeSlotOf(type_name));
}
void ArgCheck(ScriptState *L, int condition, int n, int32_t code);
void CheckValue(ScriptState *L, int n);
void GetField(ScriptState *L, int index, const char *name);
void SetField(ScriptState *L, int index, const char *name);
void GetTypeMetatable(ScriptState *L, const char *type_name);
void SetTypeMetatable(ScriptState *L, const char *type_name);
// Reserves the first keys of a new "QUIB Registry" (at index registry)
// for the object checks' copies of the type metatables; luaL_ref then
// hands out the keys after them.
void ReserveTypeSlots(ScriptState *L, int registry);
// Returns the "require" error id while the plugin is not required, else 0.
int32_t RequireCheck();

// ---- values
const char *ToStringOrNull(ScriptState *L, int index);
const char *ToLString(ScriptState *L, int index, size_t *length);
int IsNumber(ScriptState *L, int index);
// Truncation toward zero, clamped; NaN reads as INT32_MIN.
inline int32_t ClampToInt32(double value) {
    if (!(value > -2147483648.0)) return INT32_MIN;
    if (value >= 2147483647.0) return INT32_MAX;
    return (int32_t)value;
}
int64_t ClampToInt64(double value);
uint32_t ToUint32(double value);  // truncation, 2^31..2^32-1 exact
int32_t ToInt(ScriptState *L, int index);
int32_t CheckInt(ScriptState *L, int n);
int64_t CheckInt64(ScriptState *L, int n);
int64_t OptInt64(ScriptState *L, int n, int64_t def);
void PushBool(ScriptState *L, int value);
void PushInt(ScriptState *L, int32_t value);
void PushInt64(ScriptState *L, int64_t value);

// ---- arrays and lists
int ArrayLength(ScriptState *L, int index);
void ListToArray(ScriptState *L, const curl_slist *list);

// ---- KeepTable
// A reference whose table is made when a first value is kept.
int KeepTableNew(ScriptState *L);
// A holder's mark for a KeepTable not asked for yet (an object that may
// never keep anything need not take a reference at all): the lookups and
// KeepTableFree take it for an empty table; storing needs a reference,
// which KeepTableOf makes.  Never a reference luaL_ref hands out.  Stores
// under this mark or under -2 (a closed object) keep nothing; KeepList
// then returns -2.
constexpr int kKeepTableUnmade = -3;
// The holder's reference, made first when the holder has the unmade mark;
// -2 stays -2.  May raise (it allocates).
int KeepTableOf(ScriptState *L, int32_t *holder);
// False while nothing was ever kept in it (or for -2): lookups would find
// nothing.
bool KeepTableHoldsAny(ScriptState *L, int ref);
void KeepValue(ScriptState *L, int ref, int n);
int KeepList(ScriptState *L, int ref, curl_slist *list);
// Takes the list out and frees its reference; cannot raise.
curl_slist *ReleaseList(ScriptState *L, int ref, int list_ref);
// Stores list under a reference KeepList made; allocates nothing, so it
// cannot raise (reserve with KeepList(NULL) first, fill once built).
void FillKeptList(ScriptState *L, int ref, int list_ref, curl_slist *list);
void KeepOptionValue(ScriptState *L, int ref, int option, int index);
void ForgetOptionValue(ScriptState *L, int ref, int option);
void PushOptionValue(ScriptState *L, int ref, int option);
int KeepTableFree(ScriptState *L, int ref);
// Releases a reference of the "QUIB Registry" table and sets it to -2
// (inline: objects let go of many empty references when they close).
void ReleaseHeldRef(ScriptState *L, int *ref);
inline void ReleaseRef(ScriptState *L, int *ref) {
    if (*ref != kNoRef) ReleaseHeldRef(L, ref);
}

// ---- calls into script code
void NewWeakTable(ScriptState *L, const char *mode);
int32_t ProtectedCall(ScriptState *L, int nargs, int nresults, int errfunc);
int32_t CallMethod(ScriptState *L, const char *name, int nargs, int nresults, int errfunc);
void CallClose(ScriptState *L, int index);
// lua_pcall of the nargs arguments on top (a function and its arguments
// below them) with no results, marked for the host as a call into script
// code as callbacks are; LastCallbackStatus is left alone.  For the
// setters of a constructor's options table (binding/option_entry.h).
int32_t ProtectedSetterCall(ScriptState *L, int nargs);

// ---- error reporting
int32_t ReportError(ScriptState *L, int32_t mode, int32_t category, int32_t code);
// The name ReportError uses for a code of a category (without "! (%d)").
const char *ErrorName(int32_t category, int32_t code);
// Formats "%s! (%d)" into out (size bytes, cut to fit).
void FormatErrorText(char *out, size_t size, int32_t category, int32_t code);

// Makes a pseudo or negative index absolute (pseudo-indices pass through).
int AbsIndex(ScriptState *L, int index);

}  // namespace quib
