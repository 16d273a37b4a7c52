// Host errors: the registered messages, the pending error text and
// argument, the error objects scripts see, and the memory of failed
// protected calls that lets a command hand a script error back unchanged.
//
// Functions that push or raise are plain C style: the engine raises with
// longjmp, so they hold no object with a destructor.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

const char kErrorMetatableName[] = "vorlaine.error";

namespace {

struct HostErrorText {
    int32_t code;
    const char *text;
};

// Texts of the host's own error numbers.
constexpr HostErrorText kHostErrorTexts[] = {
    {HOST_ERR_NO_MEMORY, "Out of memory!"},
    {HOST_ERR_TOO_MANY_ARGS, "Too many arguments; unexpected value in argument %d!"},
    {HOST_ERR_STRING_OR_NIL, "String or nil expected in argument %d!"},
    {HOST_ERR_WRONG_OBJECT, "Wrong object type in argument %d!"},
    {HOST_ERR_MISSING_ARG, "Required argument %d missing!"},
    {HOST_ERR_NET_WOULD_BLOCK, "Network operation would block!"},
    {HOST_ERR_NET_CLOSED, "Connection closed by peer!"},
    {HOST_ERR_NET_1424, "Network transfer failed!"},
    {HOST_ERR_NET_1430, "Connection information not available!"},
    {HOST_ERR_NET_1623, "Network send would block!"},
    {HOST_ERR_NET_1624, "Network send failed!"},
};

// How many failed protected calls keep their error value.
constexpr uint32_t kRememberedPcallErrors = 256;
constexpr uint32_t kPcallCodeSpan = HOST_PCALL_LAST - HOST_PCALL_FIRST + 1;

const char kNoErrorText[] = "Unknown error";
const char kForgottenPcallError[] =
    "The error of an earlier protected call is no longer available!";

// Registry keys (their addresses): the table of remembered pcall errors,
// and the stand-in for a nil error value inside it.
const char kPcallErrorsKey[] = "vorlaine.pcall_errors";
const char kNilErrorValue[] = "vorlaine.nil_error";

struct PendingError {
    std::string text;
    bool has_text = false;
    int32_t argument = 0;
    bool has_argument = false;
};

// Never destroyed, so plugin calls during process exit still find them.
std::vector<std::string> &Messages() {
    static std::vector<std::string> *messages = new std::vector<std::string>;
    return *messages;
}

PendingError &Pending() {
    static PendingError *pending = new PendingError;
    return *pending;
}

uint32_t g_pcall_sequence = 0;

bool UsesText(const char *message) { return strstr(message, "%s") != NULL; }

// Pushes the message with "%d" and "%s" filled in; consumes the pending
// argument, and the pending text when the message shows it.
void PushFilledMessage(lua_State *L, const char *message) {
    PendingError &pending = Pending();
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (const char *p = message; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'd') {
            char number[16];
            if (pending.has_argument) {
                snprintf(number, sizeof number, "%d", (int)pending.argument);
            } else {
                snprintf(number, sizeof number, "?");
            }
            luaL_addstring(&buffer, number);
            ++p;
        } else if (p[0] == '%' && p[1] == 's') {
            luaL_addstring(&buffer, pending.has_text ? pending.text.c_str() : kNoErrorText);
            ++p;
        } else {
            luaL_addchar(&buffer, *p);
        }
    }
    luaL_pushresult(&buffer);
    pending.has_argument = false;
    if (UsesText(message)) {
        pending.has_text = false;
        pending.text.clear();
    }
}

void PushMessageOf(lua_State *L, int32_t code) {
    const char *message = ErrorTemplate(code);
    if (message != NULL) {
        PushFilledMessage(L, message);
    } else if (code >= HOST_ERROR_FIRST && code <= HOST_ERROR_LAST) {
        Pending().has_argument = false;
        lua_pushfstring(L, "Host error %d!", (int)code);
    } else {
        Pending().has_argument = false;
        lua_pushfstring(L, "Unknown error code %d!", (int)code);
    }
}

// Pushes an error object; the message is on top of the stack (popped).
void WrapMessage(lua_State *L, int32_t code) {
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, (lua_Number)code);
    lua_setfield(L, -2, "code");
    lua_insert(L, -2);
    lua_setfield(L, -2, "message");
    PushErrorMetatable(L);
    lua_setmetatable(L, -2);
}

// The remembered errors sit in a ring of array slots, two per error (the
// value, then its code), made when the state opens: remembering one right
// after a failed lua_pcall then stores into slots that exist and
// allocates nothing.  An allocation there could raise where the caller
// cannot take an error (a plugin's callback bridge inside libcurl).
void PushPcallErrors(lua_State *L) {
    lua_pushlightuserdata(L, (void *)kPcallErrorsKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_createtable(L, (int)(2 * kRememberedPcallErrors), 0);
    for (int slot = 1; slot <= (int)(2 * kRememberedPcallErrors); ++slot) {
        lua_pushboolean(L, 0);
        lua_rawseti(L, -2, slot);
    }
    lua_pushlightuserdata(L, (void *)kPcallErrorsKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// The first of the two slots of a pcall code.
int PcallErrorSlot(int32_t code) {
    return (int)((uint32_t)(code - HOST_PCALL_FIRST) % kRememberedPcallErrors) * 2 + 1;
}

void PushRememberedPcallError(lua_State *L, int32_t code) {
    PushPcallErrors(L);
    int slot = PcallErrorSlot(code);
    lua_rawgeti(L, -1, slot + 1);
    bool kept = lua_type(L, -1) == LUA_TNUMBER && (int32_t)lua_tonumber(L, -1) == code;
    lua_pop(L, 1);
    if (kept) {
        lua_rawgeti(L, -1, slot);
    } else {
        lua_pushnil(L);
    }
    lua_remove(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushstring(L, kForgottenPcallError);
        WrapMessage(L, code);
    } else if (lua_touserdata(L, -1) == (void *)kNilErrorValue) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

int ErrorToString(lua_State *L) {
    if (lua_istable(L, 1)) {
        lua_getfield(L, 1, "message");
        if (lua_isstring(L, -1)) return 1;
        lua_pop(L, 1);
        lua_getfield(L, 1, "code");
        lua_pushfstring(L, "Host error %d!", (int)lua_tonumber(L, -1));
        return 1;
    }
    lua_pushstring(L, kNoErrorText);
    return 1;
}

}  // namespace

bool IsRememberedPcallError(lua_State *L, int32_t code, int idx) {
    if (code < HOST_PCALL_FIRST || code > HOST_PCALL_LAST) return false;
    idx = idx < 0 && idx > LUA_REGISTRYINDEX ? lua_gettop(L) + idx + 1 : idx;
    lua_pushlightuserdata(L, (void *)kPcallErrorsKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    int slot = PcallErrorSlot(code);
    lua_rawgeti(L, -1, slot + 1);
    bool kept = lua_type(L, -1) == LUA_TNUMBER && (int32_t)lua_tonumber(L, -1) == code;
    lua_pop(L, 1);
    bool same = false;
    if (kept) {
        lua_rawgeti(L, -1, slot);
        same = lua_rawequal(L, -1, idx) != 0;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return same;
}

void PreparePcallErrors(lua_State *L) {
    PushPcallErrors(L);
    lua_pop(L, 1);
}

const char *ErrorTemplate(int32_t code) {
    if (code >= HOST_REGISTERED_FIRST && code <= HOST_REGISTERED_LAST) {
        size_t index = (size_t)(code - HOST_REGISTERED_FIRST);
        std::vector<std::string> &messages = Messages();
        return index < messages.size() ? messages[index].c_str() : NULL;
    }
    for (const HostErrorText &row : kHostErrorTexts) {
        if (row.code == code) return row.text;
    }
    return NULL;
}

int32_t RegisterErrorMessage(const char *message) {
    if (message == NULL) message = kNoErrorText;
    std::vector<std::string> &messages = Messages();
    // The same message keeps its id: a plugin started again in the same
    // process gets the ids it had.
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i] == message) return HOST_REGISTERED_FIRST + (int32_t)i;
    }
    if (messages.size() > (size_t)(HOST_REGISTERED_LAST - HOST_REGISTERED_FIRST)) {
        return HOST_ERR_NO_MEMORY;
    }
    try {
        messages.push_back(message);
    } catch (const std::bad_alloc &) {
        return HOST_ERR_NO_MEMORY;
    }
    return HOST_REGISTERED_FIRST + (int32_t)(messages.size() - 1);
}

int32_t RegisteredErrorCount() { return (int32_t)Messages().size(); }

void SetPendingErrorText(const char *text) {
    PendingError &pending = Pending();
    try {
        pending.text = text != NULL ? text : "";
        pending.has_text = true;
    } catch (const std::bad_alloc &) {
        pending.text.clear();
        pending.has_text = false;
    }
}

void SetPendingErrorArgument(int32_t argument) {
    Pending().argument = argument;
    Pending().has_argument = true;
}

void ResetPendingError() {
    PendingError &pending = Pending();
    pending.text.clear();
    pending.has_text = false;
    pending.has_argument = false;
}

int32_t RememberPcallError(lua_State *L) {
    uint32_t sequence = g_pcall_sequence++ % kPcallCodeSpan;
    int32_t code = HOST_PCALL_FIRST + (int32_t)sequence;
    int slot = PcallErrorSlot(code);
    PushPcallErrors(L);
    if (lua_isnil(L, -2)) {
        lua_pushlightuserdata(L, (void *)kNilErrorValue);
    } else {
        lua_pushvalue(L, -2);
    }
    lua_rawseti(L, -2, slot);
    lua_pushnumber(L, (lua_Number)code);
    lua_rawseti(L, -2, slot + 1);
    lua_pop(L, 1);
    return code;
}

void PushErrorMetatable(lua_State *L) {
    if (luaL_newmetatable(L, kErrorMetatableName)) {
        lua_pushcfunction(L, ErrorToString);
        lua_setfield(L, -2, "__tostring");
        lua_pushstring(L, kErrorMetatableName);
        lua_setfield(L, -2, "__name");
    }
}

void PushHostError(lua_State *L, int32_t code) {
    if (code >= HOST_PCALL_FIRST && code <= HOST_PCALL_LAST) {
        PushRememberedPcallError(L, code);
        return;
    }
    PushMessageOf(L, code);
    WrapMessage(L, code);
}

void RaiseHostError(lua_State *L, int32_t code) {
    PushHostError(L, code);
    lua_error(L);
    // lua_error does not return; keeps [[noreturn]] honest for the compiler.
    abort();
}

bool IsHostErrorObject(lua_State *L, int idx) {
    if (!lua_getmetatable(L, idx)) return false;
    luaL_getmetatable(L, kErrorMetatableName);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

}  // namespace vorlaine
