// The host's number conventions: doubles truncated toward zero, clamped
// to the target width; truth values are the numbers 1 and 0.
#include <math.h>

#include "binding/binding.h"

namespace quib {

int64_t ClampToInt64(double value) {
    // 2^63 is the first double beyond the signed range.
    if (isnan(value) || value <= -9223372036854775808.0) return INT64_MIN;
    if (value >= 9223372036854775808.0) return INT64_MAX;
    return (int64_t)value;
}

uint32_t ToUint32(double value) {
    // Negative values wrap as their 32-bit pattern; values beyond 32 bits
    // keep their low bits, as the host's integer conversion does.
    if (isnan(value) || isinf(value)) return 0;
    double t = trunc(value);
    if (t >= 0 && t <= 4294967295.0) return (uint32_t)t;
    return (uint32_t)(int64_t)fmod(t, 4294967296.0);
}

const char *ToStringOrNull(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    if (s.lua_type(L, index) <= SCRIPT_TNIL) return NULL;
    return s.lua_tostring(L, index);
}

const char *ToLString(ScriptState *L, int index, size_t *length) {
    const char *text = ToStringOrNull(L, index);
    if (text != NULL && length != NULL) *length = Script().lua_strlen(L, index);
    return text;
}

int IsNumber(ScriptState *L, int index) {
    const ScriptApi &s = Script();
    if (s.lua_type(L, index) <= SCRIPT_TNIL) return 0;
    return s.lua_isnumber(L, index);
}

int32_t ToInt(ScriptState *L, int index) { return ClampToInt32(Script().lua_tonumber(L, index)); }

int32_t CheckInt(ScriptState *L, int n) { return ClampToInt32(Script().luaL_checknumber(L, n)); }

int64_t CheckInt64(ScriptState *L, int n) { return ClampToInt64(Script().luaL_checknumber(L, n)); }

int64_t OptInt64(ScriptState *L, int n, int64_t def) {
    return ClampToInt64(Script().luaL_optnumber(L, n, (double)def));
}

void PushBool(ScriptState *L, int value) { Script().lua_pushnumber(L, value ? 1 : 0); }

void PushInt(ScriptState *L, int32_t value) { Script().lua_pushnumber(L, (double)value); }

void PushInt64(ScriptState *L, int64_t value) { Script().lua_pushnumber(L, (double)value); }

}  // namespace quib
