/*
 * The Vorlaine host contract: the records and service tables that pass
 * between the host and a plugin.
 *
 * Record layouts on a 64-bit platform: the host records were first laid
 * out for a 32-bit host.  Here every field that holds a pointer (texts,
 * tag values, handles) is pointer-sized; numbers keep their stated
 * widths (32-bit counts and flags, 64-bit doubles and file offsets).
 * This header is the one place that fixes those layouts; the plugin and
 * the stand-in host both include it.
 *
 * Plain C, so that both sides can include it and no C++ type crosses the
 * boundary.
 */
#ifndef VORLAINE_HOST_API_H
#define VORLAINE_HOST_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque script engine state.  Every value the plugin sees is reached
 * through the stack of one of these. */
typedef struct ScriptState ScriptState;

/* Commands and methods: arguments at stack positions 1..n.  The result is
 * either a result count (the values left on top of the stack) or an error
 * code.  See "Result codes" below for how the host tells them apart. */
typedef int32_t (*CommandFunction)(ScriptState *L);

/* ---- Result codes ------------------------------------------------------
 * A command's 32-bit result falls in one of these disjoint ranges:
 *   0 .. 999                 result count
 *   1000 .. 1999             host error numbers (below)
 *   0x10000 .. 0x1FFFF       ids handed out by RegisterError
 *   0x200000 .. 0x2FFFFF     statuses of failed lua_pcall calls; the host
 *                            remembers the error value of each recent one
 *                            and raises it again unchanged
 */
#define HOST_RESULT_COUNT_MAX 999
#define HOST_ERROR_FIRST 1000
#define HOST_ERROR_LAST 1999
#define HOST_REGISTERED_FIRST 0x10000
#define HOST_REGISTERED_LAST 0x1FFFF
#define HOST_PCALL_FIRST 0x200000
#define HOST_PCALL_LAST 0x2FFFFF

/* Host error numbers. */
#define HOST_ERR_NO_MEMORY 1000       /* a receive buffer cannot be allocated */
#define HOST_ERR_TOO_MANY_ARGS 1060   /* a value beyond the last allowed argument */
#define HOST_ERR_STRING_OR_NIL 1139   /* an argument must be a string or nil */
#define HOST_ERR_WRONG_OBJECT 1140    /* an argument is not an object of the expected type */
#define HOST_ERR_MISSING_ARG 1185     /* a required argument or callback is missing */
#define HOST_ERR_NET_WOULD_BLOCK 1422 /* network adapter: nothing can move now */
#define HOST_ERR_NET_CLOSED 1423      /* network adapter: peer closed */
#define HOST_ERR_NET_1424 1424
#define HOST_ERR_NET_1430 1430
#define HOST_ERR_NET_1623 1623
#define HOST_ERR_NET_1624 1624

/* ---- Pseudo-indices (Lua 5.0 numbering) -------------------------------- */
#define SCRIPT_REGISTRYINDEX (-10000)
#define SCRIPT_GLOBALSINDEX (-10001)
#define SCRIPT_UPVALUEINDEX(i) (SCRIPT_GLOBALSINDEX - (i)) /* 1 -> -10002 */

/* lua_type codes. Truth values are presented as numbers. */
#define SCRIPT_TNONE (-1)
#define SCRIPT_TNIL 0
#define SCRIPT_TLIGHTUSERDATA 2
#define SCRIPT_TNUMBER 3
#define SCRIPT_TSTRING 4
#define SCRIPT_TTABLE 5
#define SCRIPT_TFUNCTION 6
#define SCRIPT_TUSERDATA 7
#define SCRIPT_TTHREAD 8

#define SCRIPT_NOREF (-2)
#define SCRIPT_REFNIL (-1)
#define SCRIPT_MULTRET (-1)

/* String builder storage: the plugin keeps it on its own stack; the host
 * lays its engine's buffer record inside. */
typedef union ScriptBuffer {
    unsigned char storage[8192 + 128];
    long double align_;
    void *align_pointer_;
} ScriptBuffer;

/* ---- Tag lists ----------------------------------------------------------
 * One item: a 32-bit tag number and a pointer-sized value.  A list ends at
 * the first item whose tag is 0. */
typedef struct HostTag {
    uint32_t tag;
    uintptr_t value;
} HostTag;

#define HOST_TAG_END 0
#define HOST_ATTR_IN_CALLBACK 31 /* SetHostAttributes: 1 while a callback runs */

/* ---- Script engine ----------------------------------------------------- */
typedef struct ScriptApi {
    int (*lua_gettop)(ScriptState *L);
    void (*lua_settop)(ScriptState *L, int idx);
    void (*lua_pushvalue)(ScriptState *L, int idx);
    void (*lua_remove)(ScriptState *L, int idx);
    void (*lua_insert)(ScriptState *L, int idx);

    int (*lua_type)(ScriptState *L, int idx);
    int (*lua_isnumber)(ScriptState *L, int idx);
    int (*lua_isstring)(ScriptState *L, int idx);
    int (*lua_isuserdata)(ScriptState *L, int idx);
    int (*lua_rawequal)(ScriptState *L, int idx1, int idx2);

    double (*lua_tonumber)(ScriptState *L, int idx);
    const char *(*lua_tostring)(ScriptState *L, int idx);
    size_t (*lua_strlen)(ScriptState *L, int idx);
    void *(*lua_touserdata)(ScriptState *L, int idx);

    void (*lua_pushnil)(ScriptState *L);
    void (*lua_pushnumber)(ScriptState *L, double n);
    void (*lua_pushlstring)(ScriptState *L, const char *s, size_t len);
    void (*lua_pushstring)(ScriptState *L, const char *s);
    void (*lua_pushlightuserdata)(ScriptState *L, void *p);

    void (*lua_newtable)(ScriptState *L);
    void *(*lua_newuserdata)(ScriptState *L, size_t size);

    void (*lua_gettable)(ScriptState *L, int idx);
    void (*lua_settable)(ScriptState *L, int idx);
    void (*lua_rawget)(ScriptState *L, int idx);
    void (*lua_rawset)(ScriptState *L, int idx);
    void (*lua_rawgeti)(ScriptState *L, int idx, int n);
    void (*lua_rawseti)(ScriptState *L, int idx, int n);

    int (*lua_getmetatable)(ScriptState *L, int idx);
    int (*lua_setmetatable)(ScriptState *L, int idx);

    int (*lua_next)(ScriptState *L, int idx);
    void (*lua_concat)(ScriptState *L, int n);

    void (*lua_call)(ScriptState *L, int nargs, int nresults);
    /* 0, or a host pcall status (HOST_PCALL_FIRST..) with the error value
     * left on the stack. */
    int32_t (*lua_pcall)(ScriptState *L, int nargs, int nresults, int errfunc);

    /* Raises the error of the code (any range above); never returns. */
    void (*RaiseError)(ScriptState *L, int32_t code);

    const char *(*luaL_checklstring)(ScriptState *L, int narg, size_t *len);
    double (*luaL_checknumber)(ScriptState *L, int narg);
    double (*luaL_optnumber)(ScriptState *L, int narg, double def);
    void (*luaL_checktype)(ScriptState *L, int narg, int type);

    int (*luaL_ref)(ScriptState *L, int t);
    void (*luaL_unref)(ScriptState *L, int t, int ref);

    void (*luaL_buffinit)(ScriptState *L, ScriptBuffer *B);
    void (*luaL_addlstring)(ScriptBuffer *B, const char *s, size_t len);
    void (*luaL_pushresult)(ScriptBuffer *B);
} ScriptApi;

/* ---- Plugin information ------------------------------------------------ */
typedef struct PluginInfo {
    uint32_t capabilities;
    uint32_t version;
    uint32_t revision;
    uint32_t host_version; /* in: the host's; out: lowest accepted */
    uint32_t host_revision;
    const char *name;
    const char *module_name;
    const char *author;
    const char *description;
    const char *notice;
    const char *url;
    const char *date;
    void *settings;
    const char *help_file;
} PluginInfo;

/* ---- System services --------------------------------------------------- */
typedef struct SystemApi {
    void (*SetHostAttributes)(const HostTag *tags);
    int32_t (*RegisterError)(const char *message);
    void (*SetErrorText)(const char *text);
    void (*SetErrorArgument)(int32_t argument);
    void (*Delay)(uint32_t ticks);
    void *(*AllocMem)(size_t size, uint32_t flags, const char *tag);
    void (*FreeMem)(void *block);
    char *(*ConvertText)(const char *text, int32_t from, int32_t to, const HostTag *tags);
    void (*FreeText)(char *text);
    void (*EnableCapability)(PluginInfo *info, uint32_t capability, int32_t on,
                             const HostTag *tags);
} SystemApi;

/* File handles are pointer-sized; 0 means none. */
typedef uintptr_t HostFile;

#define HOST_FILE_READ 0  /* open an existing file for reading */
#define HOST_FILE_WRITE 1 /* create (truncate) for writing */
#define HOST_SEEK_CURRENT 0
#define HOST_SEEK_START 1
#define HOST_SEEK_END 2
#define HOST_TEMPFILE_TAG_UNIQUE 1

typedef struct FileApi {
    int32_t (*TempFileName)(char *buffer, uint32_t size, const HostTag *tags);
    HostFile (*FileOpen)(const char *name, int32_t mode);
    int32_t (*FileWrite)(HostFile file, const void *bytes, int32_t count);
    int32_t (*FileRead)(HostFile file, void *bytes, int32_t count);
    void (*FileSeek)(HostFile file, int64_t offset, int32_t mode);
    void (*FileClose)(HostFile file);
    void (*FileDelete)(const char *name);
} FileApi;

typedef struct TextApi {
    int32_t (*CheckText)(const char *text); /* nonzero: valid UTF-8 */
} TextApi;

typedef struct HostApi {
    const ScriptApi *script;
    const SystemApi *system;
    const FileApi *file;
    const TextApi *text;
} HostApi;

/* ---- Library tables ---------------------------------------------------- */
typedef struct CommandEntry {
    const char *name;
    CommandFunction function;
} CommandEntry; /* array ended by {NULL, NULL} */

typedef struct ConstantRow {
    const char *name;
    const char *text; /* always NULL: every constant is a number */
    double number;
} ConstantRow; /* array ended by a row whose name is NULL */

/* ---- Entry points a plugin exports ------------------------------------- */
typedef int32_t (*InitPluginFn)(PluginInfo *info, const HostApi *api);
typedef void (*ClosePluginFn)(void);
typedef int32_t (*RequirePluginFn)(void);
typedef const char *(*GetBaseTableFn)(void);
typedef int32_t (*GetLibraryCountFn)(void);
typedef void (*SetCurrentLibraryFn)(int32_t index);
typedef int32_t (*PushUpvaluesFn)(ScriptState *L);
typedef const CommandEntry *(*GetCommandsFn)(void);
typedef const ConstantRow *(*GetConstantsFn)(void);
typedef int32_t (*InitLibraryFn)(void);
typedef void (*FreeLibraryFn)(void);
typedef int32_t (*GetExtensionsFn)(uint32_t query);

#ifdef __cplusplus
}
#endif

#endif
