// A small plugin for the stand-in host's own tests.  It follows the plugin
// contract of host/host_api.h and keeps a log of the entry points and
// finalizers the host calls ("events"), readable through FakeEvents() and,
// when FAKE_PLUGIN_LOG names a file, appended there line by line (so a test
// can see the order in which a vorlaine process ended).
//
// Three libraries: 0 "quib" (commands that expose each ScriptApi and
// SystemApi service to scripts, two constants), 1 "thing:" (methods of a
// small object type), 2 "other:" (constants only, no command table).
//
// Environment switches, read by InitPlugin and RequirePlugin:
//   FAKE_PLUGIN_MIN_HOST=N     lowest host version written back (default 8)
//   FAKE_PLUGIN_INIT_RESULT=N  InitPlugin's result (default 1)
//   FAKE_PLUGIN_NO_NAME=1      PluginInfo.name left null
//   FAKE_PLUGIN_REQUIRE_FAILS=1  RequirePlugin answers "Fake start failed!"
//   FAKE_PLUGIN_BAD_UPVALUES=1   PushUpvalues of library 1 miscounts
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/host_api.h"

// Implements the plugin side of the host contract over file-level state that the entry points and
// script commands share. InitPlugin stores the host's API table, and S() and Sys() read it
// unchecked, so no command may run before that. SetCurrentLibrary picks the library that the table
// getters and PushUpvalues then answer for. Library 0 has to get its upvalues first, because the
// others fetch the tables it stored in the registry. RequirePlugin sets the flag that Ping tests.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Stays as it was when InitPlugin gets no API or a host version below 8.
const HostApi *g_api = NULL;
// Holds whatever index the host last set, even one out of range; Current() does the range check.
int32_t g_library = 0;
// Set by a successful RequirePlugin, cleared by InitPlugin and ClosePlugin.
int g_required = 0;
// One zero-terminated string with events separated by spaces, emptied only by InitPlugin.
char g_events[8192];
char g_thing_type[256];  // "<plugin file name>.thing"

// Ids handed out by RegisterError; 0 until InitPlugin has registered the texts.
int32_t g_not_required = 0;
int32_t g_bad_argument = 0;
int32_t g_generic = 0;
int32_t g_start_failed = 0;

// The addresses of these arrays are the registry keys, not their text, so they cannot collide with
// string keys.
const char kRegistryKey[] = "fake registry";
const char kUservaluesKey[] = "fake uservalues";
const char kThirdKey[] = "fake third";

// Lives inside the userdata block that New allocates, so the script state owns its memory.
struct Thing {
    double value;
    int closed;
};

const ScriptApi &S() { return *g_api->script; }
const SystemApi &Sys() { return *g_api->system; }

// Unset, empty and exactly "0" count as off; anything else, even "no", is on.
bool EnvSet(const char *name) {
    const char *value = getenv(name);
    return value != NULL && *value != '\0' && strcmp(value, "0") != 0;
}

// The fallback covers only an unset or empty variable; text without leading digits gives 0 through
// strtol.
long EnvNumber(const char *name, long fallback) {
    const char *value = getenv(name);
    return value != NULL && *value != '\0' ? strtol(value, NULL, 10) : fallback;
}

void Log(const char *event) {
    size_t used = strlen(g_events);
    // The size passed is the room left, so a full log cuts the event instead of overrunning; with
    // 8191 characters used, only the terminator is written.
    snprintf(g_events + used, sizeof g_events - used, "%s%s", used != 0 ? " " : "", event);
    const char *file = getenv("FAKE_PLUGIN_LOG");
    if (file != NULL && *file != '\0') {
        // Opened and closed for each event, so a line is already handed over if the process ends
        // right after it.
        FILE *out = fopen(file, "a");
        if (out != NULL) {
            fprintf(out, "%s\n", event);
            fclose(out);
        }
    }
}

// The type name the host gives library 1: this file's name, ".thing".
void FindThingType() {
    Dl_info info;
    const char *name = "fake_plugin.vlx";
    // Looks up this function's own address to learn which file it was loaded from: "/tmp/a/b.vlx"
    // gives "b.vlx.thing". If the lookup fails, the default name above stays.
    if (dladdr(reinterpret_cast<void *>(&FindThingType), &info) != 0 && info.dli_fname != NULL) {
        const char *slash = strrchr(info.dli_fname, '/');
        name = slash != NULL ? slash + 1 : info.dli_fname;
    }
    snprintf(g_thing_type, sizeof g_thing_type, "%s.thing", name);
}

// ---- library 0 commands

int32_t Ping(ScriptState *L) {
    // The error id goes back in place of a result count.
    if (!g_required) return g_not_required;
    S().lua_pushstring(L, "pong");
    return 1;
}

int32_t Types(ScriptState *L) {
    int n = S().lua_gettop(L);
    // Pushing does not move the arguments, since positive indexes count from the bottom, and n was
    // taken before the first push.
    for (int i = 1; i <= n; ++i) S().lua_pushnumber(L, S().lua_type(L, i));
    return n;
}

int32_t Numbers(ScriptState *L) {
    int n = S().lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        // Strings that convert count as numbers too, so "12" comes back as 12.
        if (S().lua_isnumber(L, i)) {
            S().lua_pushnumber(L, S().lua_tonumber(L, i));
        } else {
            S().lua_pushnil(L);
        }
    }
    return n;
}

int32_t Strings(ScriptState *L) {
    int n = S().lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        const char *text = S().lua_tostring(L, i);
        if (text != NULL) {
            // lua_tostring has already turned a number into a string in its stack slot, so
            // lua_strlen measures that string. The explicit length keeps embedded zeros.
            S().lua_pushlstring(L, text, S().lua_strlen(L, i));
        } else {
            S().lua_pushnil(L);
        }
    }
    return n;
}

int32_t CheckNumber(ScriptState *L) {
    S().lua_pushnumber(L, S().luaL_checknumber(L, 1));
    return 1;
}

int32_t CheckString(ScriptState *L) {
    size_t length = 0;
    const char *text = S().luaL_checklstring(L, 1, &length);
    S().lua_pushlstring(L, text, length);
    // Counts bytes, embedded zeros included: "a\0b" gives 3.
    S().lua_pushnumber(L, (double)length);
    return 2;
}

int32_t CheckTable(ScriptState *L) {
    S().luaL_checktype(L, 1, SCRIPT_TTABLE);
    S().lua_pushnumber(L, 1);
    return 1;
}

int32_t OptNumber(ScriptState *L) {
    // 42 comes back for a missing or nil argument; another value that is no number raises an
    // error.
    S().lua_pushnumber(L, S().luaL_optnumber(L, 1, 42));
    return 1;
}

// Fail(code [, argument [, text]]) returns the code as its result;
// Raise(...) hands it to RaiseError.
int32_t PrepareError(ScriptState *L) {
    // A nil placeholder is skipped, so Fail(code, nil, "text") sets the text alone.
    if (S().lua_type(L, 2) != SCRIPT_TNIL && S().lua_type(L, 2) != SCRIPT_TNONE) {
        Sys().SetErrorArgument((int32_t)S().lua_tonumber(L, 2));
    }
    // Tests the exact type, so a number here is ignored rather than converted.
    if (S().lua_type(L, 3) == SCRIPT_TSTRING) Sys().SetErrorText(S().lua_tostring(L, 3));
    return (int32_t)S().lua_tonumber(L, 1);
}

int32_t Fail(ScriptState *L) { return PrepareError(L); }

int32_t Raise(ScriptState *L) {
    // PrepareError runs first, as the argument, so the error's details are set before RaiseError
    // gets the code.
    S().RaiseError(L, PrepareError(L));
    return 0;
}

// Return(n, ...): leaves the stack and claims n results.
int32_t Return(ScriptState *L) { return (int32_t)S().lua_tonumber(L, 1); }

// PCall(f, ...): calls f protected; a failure becomes the command result.
int32_t PCall(ScriptState *L) {
    // The function itself is not an argument, hence the minus one: PCall(f, 1, 2) has a top of 3
    // and passes 2. The call removes f and its arguments, so afterwards the stack height is the
    // number of results.
    int32_t status = S().lua_pcall(L, S().lua_gettop(L) - 1, SCRIPT_MULTRET, 0);
    if (status != 0) return status;
    return S().lua_gettop(L);
}

// PCallStatus(f, ...): the status and the error value, without raising.
int32_t PCallStatus(ScriptState *L) {
    // Asking for one result leaves exactly one value on success and on failure alike, which the
    // insert below relies on to put the status first.
    int32_t status = S().lua_pcall(L, S().lua_gettop(L) - 1, 1, 0);
    S().lua_pushnumber(L, status);
    S().lua_insert(L, -2);
    return 2;
}

// Returns the three tables from PushUpvalues in their order, then the registry and the globals, so
// a script can compare their identities.
int32_t Upvalues(ScriptState *L) {
    S().lua_pushvalue(L, SCRIPT_UPVALUEINDEX(1));
    S().lua_pushvalue(L, SCRIPT_UPVALUEINDEX(2));
    S().lua_pushvalue(L, SCRIPT_UPVALUEINDEX(3));
    S().lua_pushvalue(L, SCRIPT_REGISTRYINDEX);
    S().lua_pushvalue(L, SCRIPT_GLOBALSINDEX);
    return 5;
}

int32_t Buffer(ScriptState *L) {
    ScriptBuffer buffer;
    int n = S().lua_gettop(L);
    // The buffer may keep pieces on the stack from here on, so n is read earlier and arguments are
    // reached by positive index.
    S().luaL_buffinit(L, &buffer);
    for (int i = 1; i <= n; ++i) {
        const char *text = S().lua_tostring(L, i);
        if (text != NULL) S().luaL_addlstring(&buffer, text, S().lua_strlen(L, i));
    }
    S().luaL_pushresult(&buffer);
    return 1;
}

int32_t Concat(ScriptState *L) {
    // Replaces all arguments with one value; with no arguments that is the empty string.
    S().lua_concat(L, S().lua_gettop(L));
    return 1;
}

int32_t New(ScriptState *L) {
    double value = S().luaL_optnumber(L, 1, 0);
    Thing *thing = static_cast<Thing *>(S().lua_newuserdata(L, sizeof(Thing)));
    thing->value = value;
    // The metatable is looked up under the type name from FindThingType, so it must already be in
    // the registry under that name. Setting it pops it and leaves the userdata on top as the
    // result.
    S().lua_pushstring(L, g_thing_type);
    S().lua_rawget(L, SCRIPT_REGISTRYINDEX);
    S().lua_setmetatable(L, -2);
    return 1;
}

int32_t Alloc(ScriptState *L) {
    void *block = Sys().AllocMem((size_t)S().luaL_checknumber(L, 1), 0, S().lua_tostring(L, 2));
    if (block == NULL) {
        S().lua_pushnil(L);
    } else {
        // A light userdata is a bare pointer that the collector does not free; the script has to
        // hand it to Free.
        S().lua_pushlightuserdata(L, block);
    }
    return 1;
}

int32_t Free(ScriptState *L) {
    Sys().FreeMem(S().lua_touserdata(L, 1));
    return 0;
}

int32_t Ref(ScriptState *L) {
    // luaL_ref pops the top value, so extra arguments are dropped first, and a missing one becomes
    // nil.
    S().lua_settop(L, 1);
    S().lua_pushnumber(L, S().luaL_ref(L, SCRIPT_UPVALUEINDEX(1)));
    return 1;
}

int32_t Deref(ScriptState *L) {
    // Ref, Deref and Unref have to use the same upvalue table, as a reference number means nothing
    // in another.
    S().lua_rawgeti(L, SCRIPT_UPVALUEINDEX(1), (int)S().luaL_checknumber(L, 1));
    return 1;
}

int32_t Unref(ScriptState *L) {
    S().luaL_unref(L, SCRIPT_UPVALUEINDEX(1), (int)S().luaL_checknumber(L, 1));
    return 0;
}

// Field(t, k): the type and number of t[k] as the plugin reads them.
int32_t Field(ScriptState *L) {
    S().lua_pushvalue(L, 2);
    // Not a raw read, so an __index metamethod takes part.
    S().lua_gettable(L, 1);
    S().lua_pushnumber(L, S().lua_type(L, -1));
    // The value has moved to -2 because its type was just pushed above it.
    S().lua_pushnumber(L, S().lua_tonumber(L, -2));
    return 2;
}

// CallResult(f): the type and number of f()'s first result.
int32_t CallResult(ScriptState *L) {
    S().lua_pushvalue(L, 1);
    // Unprotected: an error in f passes straight through this command. A function that returns
    // nothing yields nil.
    S().lua_call(L, 0, 1);
    S().lua_pushnumber(L, S().lua_type(L, -1));
    S().lua_pushnumber(L, S().lua_tonumber(L, -2));
    return 2;
}

// No count goes with the table; the null row ends it, so new commands belong above that row.
const CommandEntry kBaseCommands[] = {
    {"Ping", Ping},
    {"Types", Types},
    {"Numbers", Numbers},
    {"Strings", Strings},
    {"CheckNumber", CheckNumber},
    {"CheckString", CheckString},
    {"CheckTable", CheckTable},
    {"OptNumber", OptNumber},
    {"Fail", Fail},
    {"Raise", Raise},
    {"Return", Return},
    {"PCall", PCall},
    {"PCallStatus", PCallStatus},
    {"Upvalues", Upvalues},
    {"Buffer", Buffer},
    {"Concat", Concat},
    {"New", New},
    {"Alloc", Alloc},
    {"Free", Free},
    {"Ref", Ref},
    {"Deref", Deref},
    {"Unref", Unref},
    {"Field", Field},
    {"CallResult", CallResult},
    {NULL, NULL},
};

const ConstantRow kBaseConstants[] = {
    {"FAKE_ONE", NULL, 1},
    {"FAKE_HALF", NULL, 0.5},
    {NULL, NULL, 0},
};

// ---- library 1: the thing object

int32_t ThingValue(ScriptState *L) {
    Thing *thing = static_cast<Thing *>(S().lua_touserdata(L, 1));
    S().lua_pushnumber(L, thing != NULL ? thing->value : -1);
    return 1;
}

void EndThing(ScriptState *L, const char *how) {
    Thing *thing = static_cast<Thing *>(S().lua_touserdata(L, 1));
    // Whichever of close and __gc comes first sets the flag and logs; the later one returns here.
    // A thing of 1.5 that is closed and then collected logs just "close(1.5)".
    if (thing == NULL || thing->closed) return;
    thing->closed = 1;
    char event[64];
    snprintf(event, sizeof event, "%s(%g)", how, thing->value);
    Log(event);
}

int32_t ThingClose(ScriptState *L) {
    EndThing(L, "close");
    return 0;
}

int32_t ThingGc(ScriptState *L) {
    EndThing(L, "gc");
    return 0;
}

int32_t ThingToString(ScriptState *L) {
    char text[64];
    snprintf(text, sizeof text, "Fake Thing (%p)", S().lua_touserdata(L, 1));
    S().lua_pushstring(L, text);
    return 1;
}

const CommandEntry kThingCommands[] = {
    {"value", ThingValue},         {"close", ThingClose}, {"__gc", ThingGc},
    {"__tostring", ThingToString}, {NULL, NULL},
};

// ---- library 2: constants only

const ConstantRow kOtherConstants[] = {
    {"FAKE_OTHER", NULL, 7},
    {NULL, NULL, 0},
};

struct Library {
    const char *base;
    const CommandEntry *commands;
    const ConstantRow *constants;
};

// The position is the library index the host passes, and PushUpvalues tests for 0 and 1 by number,
// so reordering changes behavior. A null pointer means the library has no such table.
const Library kLibraries[] = {
    {"quib", kBaseCommands, kBaseConstants},
    {"thing:", kThingCommands, NULL},
    {"other:", NULL, kOtherConstants},
};
constexpr int32_t kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];

const Library *Current() {
    return g_library >= 0 && g_library < kLibraryCount ? &kLibraries[g_library] : NULL;
}

// Leaves nil on the stack if nothing was stored under the key.
void PushStoredTable(ScriptState *L, const char *key) {
    S().lua_pushlightuserdata(L, (void *)key);
    S().lua_rawget(L, SCRIPT_REGISTRYINDEX);
}

void NewStoredTable(ScriptState *L, const char *key) {
    S().lua_newtable(L);
    S().lua_pushlightuserdata(L, (void *)key);
    // Stores a copy of the reference, since lua_rawset pops key and value; the table itself stays
    // on top for the caller. A repeated call replaces the stored table.
    S().lua_pushvalue(L, -2);
    S().lua_rawset(L, SCRIPT_REGISTRYINDEX);
}

}  // namespace

FAKE_EXPORT int32_t InitPlugin(PluginInfo *info, const HostApi *api) {
    // Must come before the first Log, which appends to what is there.
    g_events[0] = '\0';
    g_required = 0;
    Log("InitPlugin");
    FindThingType();
    // The field is used in both directions: it brings the host's version and is overwritten below
    // with the lowest one accepted, so it has to be read first.
    uint32_t host_version = info->host_version;
    info->capabilities = 0;
    info->version = 1;
    info->revision = 0;
    info->host_version = (uint32_t)EnvNumber("FAKE_PLUGIN_MIN_HOST", 8);
    info->host_revision = 0;
    info->name = EnvSet("FAKE_PLUGIN_NO_NAME") ? NULL : "Fake";
    info->module_name = "quib";
    info->author = "stand-in host tests";
    info->description = "A plugin for testing the stand-in host";
    info->notice = "";
    info->url = "";
    info->date = "01.01.24";
    info->settings = NULL;
    info->help_file = "";
    int32_t result = (int32_t)EnvNumber("FAKE_PLUGIN_INIT_RESULT", 1);
    // The result is returned even so, but nothing is registered and the API pointer is not taken.
    if (api == NULL || host_version < 8) return result;
    g_api = api;
    g_not_required = api->system->RegisterError("You need to require the fake plugin first!");
    g_bad_argument = api->system->RegisterError("Fake argument %d is bad!");
    g_generic = api->system->RegisterError("%s");
    g_start_failed = api->system->RegisterError("Fake start failed!");
    api->system->EnableCapability(info, 0x40000, 1, NULL);
    return result;
}

FAKE_EXPORT void ClosePlugin(void) {
    // The log stays readable after closing, because only InitPlugin empties it.
    Log("ClosePlugin");
    g_required = 0;
}

FAKE_EXPORT int32_t RequirePlugin(void) {
    Log("RequirePlugin");
    // Returns before the flag is set, so a failed first attempt leaves Ping refusing.
    if (EnvSet("FAKE_PLUGIN_REQUIRE_FAILS")) return g_start_failed;
    g_required = 1;
    return 0;
}

FAKE_EXPORT int32_t GetLibraryCount(void) {
    Log("GetLibraryCount");
    return kLibraryCount;
}

FAKE_EXPORT void SetCurrentLibrary(int32_t index) {
    char event[40];
    // The longest index, -2147483648, makes 30 characters, which fits.
    snprintf(event, sizeof event, "SetCurrentLibrary(%d)", (int)index);
    Log(event);
    g_library = index;
}

FAKE_EXPORT const char *GetBaseTable(void) {
    Log("GetBaseTable");
    return Current() != NULL ? Current()->base : NULL;
}

FAKE_EXPORT const CommandEntry *GetCommands(void) {
    Log("GetCommands");
    // Null can mean an index out of range or, as with library 2, a library without commands.
    return Current() != NULL ? Current()->commands : NULL;
}

FAKE_EXPORT const ConstantRow *GetConstants(void) {
    Log("GetConstants");
    return Current() != NULL ? Current()->constants : NULL;
}

FAKE_EXPORT int32_t PushUpvalues(ScriptState *L) {
    Log("PushUpvalues");
    // Creating the tables once and fetching them afterwards gives all three libraries the same
    // upvalues. The push order decides their numbers: the kRegistryKey table is upvalue 1, which
    // Ref uses.
    if (g_library == 0) {
        NewStoredTable(L, kRegistryKey);
        NewStoredTable(L, kUservaluesKey);
        NewStoredTable(L, kThirdKey);
    } else {
        PushStoredTable(L, kRegistryKey);
        PushStoredTable(L, kUservaluesKey);
        PushStoredTable(L, kThirdKey);
    }
    // All three tables are on the stack by now, so the count returned disagrees with what was
    // pushed.
    if (g_library == 1 && EnvSet("FAKE_PLUGIN_BAD_UPVALUES")) return 2;
    return 3;
}

// This and the two entry points below do not log, so they leave no trace in the events.
FAKE_EXPORT int32_t InitLibrary(void) { return 0; }

FAKE_EXPORT void FreeLibrary(void) {}

FAKE_EXPORT int32_t GetExtensions(uint32_t) { return 0; }

// For the tests: the event log, and the registered error ids.
FAKE_EXPORT const char *FakeEvents(void) { return g_events; }

FAKE_EXPORT int32_t FakeErrorId(int32_t which) {
    switch (which) {
        case 0: return g_not_required;
        case 1: return g_bad_argument;
        case 2: return g_generic;
        // Takes 3 and any other number.
        default: return g_start_failed;
    }
}
