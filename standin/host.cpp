// The host itself: plugin loading, the start-up order, the Lua state with
// the plugin's libraries, running scripts and the ordered ending.
//
// The HostSteps functions run inside the engine (lua_cpcall or as Lua
// functions) and may raise: they are plain C style with no objects that
// have destructors.  The Host methods around them are ordinary C++ and
// call the engine only where no raise can unwind through them.
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

namespace {

// Registry keys (their addresses): the Host, the module table (library
// 0's base table) and the three upvalues commands made by the host get.
const char kHostKey[] = "vorlaine.host";
const char kModuleKey[] = "vorlaine.module";
const char kCommandUpvaluesKey[] = "vorlaine.command_upvalues";

// Bounds against a plugin whose tables lack their end rows.
constexpr int32_t kMaxLibraries = 64;
constexpr int kMaxRows = 100000;
constexpr size_t kMaxTypeName = 512;

const HostApi kHostApi = {&kScriptApi, &kSystemApi, &kFileApi, &kTextApi};

std::vector<HostLibraryOpen> &HostLibraries() {
    static std::vector<HostLibraryOpen> *libraries = new std::vector<HostLibraryOpen>;
    return *libraries;
}

std::string BaseName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The absolute folder of a file (its own folder when it cannot be resolved).
std::string FolderOf(const std::string &file) {
    char *resolved = realpath(file.c_str(), nullptr);
    std::string path = resolved != nullptr ? resolved : file;
    free(resolved);
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

size_t NameLength(const char *name) {
    size_t length = strlen(name);
    return length > 0 && name[length - 1] == ':' ? length - 1 : length;
}

void PushRegistryValue(lua_State *L, const char *key) {
    lua_pushlightuserdata(L, (void *)key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// Stores the value on top of the stack in the registry (popped).
void SetRegistryValue(lua_State *L, const char *key) {
    lua_pushlightuserdata(L, (void *)key);
    lua_insert(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

struct LibraryCall {
    HostLibraryOpen open;
    Host *host;
};

struct CommandCall {
    Host *host;
    CommandFunction function;
};

}  // namespace

const HostApi *Api() { return &kHostApi; }

void RegisterHostLibrary(HostLibraryOpen open) {
    std::vector<HostLibraryOpen> &libraries = HostLibraries();
    if (open != nullptr && std::find(libraries.begin(), libraries.end(), open) == libraries.end()) {
        libraries.push_back(open);
    }
}

// ---- steps that run inside the engine ------------------------------------

struct HostSteps {
    static Host *HostArgument(lua_State *L) { return static_cast<Host *>(lua_touserdata(L, 1)); }

    // The error value's text, as tostring gives it.
    static int ErrorText(lua_State *L) {
        if (luaL_callmeta(L, 1, "__tostring")) {
            if (!lua_isstring(L, -1))
                lua_pushliteral(L, "(error object whose __tostring gave no string)");
            return 1;
        }
        switch (lua_type(L, 1)) {
            case LUA_TSTRING:
            case LUA_TNUMBER: lua_pushvalue(L, 1); break;
            case LUA_TNIL: lua_pushliteral(L, "nil"); break;
            case LUA_TBOOLEAN: lua_pushstring(L, lua_toboolean(L, 1) ? "true" : "false"); break;
            default: lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1)); break;
        }
        return 1;
    }

    // os.exit: ends through the host so that the script engine closes and
    // ClosePlugin runs before the process goes; a pcall cannot catch it.
    static int Exit(lua_State *L) {
        int status = EXIT_SUCCESS;
        if (lua_type(L, 1) == LUA_TBOOLEAN) {
            status = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
        } else if (!lua_isnoneornil(L, 1)) {
            status = (int)luaL_checknumber(L, 1);
        }
        Host *host = Host::Of(L);
        fflush(stdout);
        if (host != nullptr) status = host->EndProcess(status);
        exit(status);
    }

    static int OpenBase(lua_State *L) {
        Host *host = HostArgument(L);
        luaL_openlibs(L);
        StartCollectorPace(L);
        lua_pushlightuserdata(L, host);
        SetRegistryValue(L, kHostKey);
        PushErrorMetatable(L);
        lua_pop(L, 1);
        PreparePcallErrors(L);
        PrepareCallbackFrames(L);
        // Upvalues of host-made commands until a plugin provides its own.
        lua_createtable(L, kCommandUpvalues, 0);
        for (int i = 1; i <= kCommandUpvalues; ++i) {
            lua_newtable(L);
            lua_rawseti(L, -2, i);
        }
        SetRegistryValue(L, kCommandUpvaluesKey);
        lua_getglobal(L, "os");
        if (lua_istable(L, -1)) {
            lua_pushcfunction(L, Exit);
            lua_setfield(L, -2, "exit");
        }
        lua_pop(L, 1);
        return 0;
    }

    // Leaves exactly kCommandUpvalues values above base: the first ones
    // pushed, padded with nils.
    static void NormaliseUpvalues(lua_State *L, int base, int pushed) {
        if (pushed > kCommandUpvalues) lua_settop(L, base + kCommandUpvalues);
        for (int i = pushed; i < kCommandUpvalues; ++i) lua_pushnil(L);
    }

    static void PushClosure(lua_State *L, int upvalues, CommandFunction function) {
        for (int i = 0; i < kCommandUpvalues; ++i) lua_pushvalue(L, upvalues + i);
        PushCommandClosure(L, function);
    }

    // Each command becomes target[name]; names starting with "__" also go
    // into the metatable (when there is one), so __gc and __tostring act.
    static void AddCommands(lua_State *L, int32_t library, const CommandEntry *commands,
                            int upvalues, int target, int metatable) {
        for (int row = 0; commands != nullptr && commands[row].name != nullptr; ++row) {
            if (row >= kMaxRows)
                luaL_error(L, "the command table of library %d has no end row", (int)library);
            if (commands[row].function == nullptr) {
                luaL_error(L, "command '%s' of library %d has no function", commands[row].name,
                           (int)library);
            }
            PushClosure(L, upvalues, commands[row].function);
            if (metatable != 0 && strncmp(commands[row].name, "__", 2) == 0) {
                lua_pushvalue(L, -1);
                lua_setfield(L, metatable, commands[row].name);
            }
            lua_setfield(L, target, commands[row].name);
        }
    }

    static void AddConstants(lua_State *L, int32_t library, const ConstantRow *constants,
                             int module) {
        for (int row = 0; constants != nullptr && constants[row].name != nullptr; ++row) {
            if (row >= kMaxRows)
                luaL_error(L, "the constants table of library %d has no end row", (int)library);
            if (constants[row].text != nullptr) {
                lua_pushstring(L, constants[row].text);
            } else {
                lua_pushnumber(L, constants[row].number);
            }
            lua_setfield(L, module, constants[row].name);
        }
    }

    // Library 0: its base table becomes the global module table.
    static int OpenModuleTable(lua_State *L, Host *host, const char *base, int upvalues) {
        host->module_base_ = base;
        lua_newtable(L);
        int module = lua_gettop(L);
        lua_pushlstring(L, base, NameLength(base));
        lua_pushvalue(L, module);
        lua_settable(L, LUA_GLOBALSINDEX);
        lua_pushvalue(L, module);
        SetRegistryValue(L, kModuleKey);
        // Host-made commands share library 0's upvalues from now on.
        lua_createtable(L, kCommandUpvalues, 0);
        for (int i = 0; i < kCommandUpvalues; ++i) {
            lua_pushvalue(L, upvalues + i);
            lua_rawseti(L, -2, i + 1);
        }
        SetRegistryValue(L, kCommandUpvaluesKey);
        return module;
    }

    // Libraries 1 and up: a method table and, in the registry under the
    // type name ("quib.vlx.easy"), the metatable whose __index it is.
    static int OpenMethodTable(lua_State *L, Host *host, int32_t library, const char *base,
                               int *metatable) {
        char type_name[kMaxTypeName];
        int length = snprintf(type_name, sizeof type_name, "%s.%.*s", host->plugin_file_.c_str(),
                              (int)NameLength(base), base);
        if (length < 0 || (size_t)length >= sizeof type_name) {
            luaL_error(L, "the type name of library %d is too long", (int)library);
        }
        lua_newtable(L);
        int methods = lua_gettop(L);
        luaL_newmetatable(L, type_name);
        *metatable = lua_gettop(L);
        lua_pushvalue(L, methods);
        lua_setfield(L, *metatable, "__index");
        return methods;
    }

    // The start-up walk: for each library SetCurrentLibrary, GetBaseTable,
    // GetCommands, GetConstants and PushUpvalues, then its commands and
    // constants.
    static int WalkLibraries(lua_State *L) {
        Host *host = HostArgument(L);
        const PluginEntries *entries = &host->entries_;
        int32_t count = entries->GetLibraryCount();
        if (count < 1 || count > kMaxLibraries)
            luaL_error(L, "GetLibraryCount gave %d", (int)count);
        for (int32_t library = 0; library < count; ++library) {
            entries->SetCurrentLibrary(library);
            const char *base = entries->GetBaseTable();
            if (base == nullptr || NameLength(base) == 0) {
                luaL_error(L, "library %d has no base table name", (int)library);
            }
            const CommandEntry *commands = entries->GetCommands();
            const ConstantRow *constants = entries->GetConstants();
            int top = lua_gettop(L);
            int32_t pushed = entries->PushUpvalues(AsScript(L));
            if (pushed < 0 || lua_gettop(L) - top != pushed) {
                luaL_error(L, "PushUpvalues of library %d returned %d but pushed %d values",
                           (int)library, (int)pushed, lua_gettop(L) - top);
            }
            NormaliseUpvalues(L, top, pushed);
            int upvalues = top + 1;
            int metatable = 0;
            int target = library == 0 ? OpenModuleTable(L, host, base, upvalues)
                                      : OpenMethodTable(L, host, library, base, &metatable);
            AddCommands(L, library, commands, upvalues, target, metatable);
            PushRegistryValue(L, kModuleKey);
            AddConstants(L, library, constants, lua_gettop(L));
            lua_settop(L, top);
        }
        return 0;
    }

    // package.preload loader of the module: RequirePlugin, then the table.
    static int RequireLoader(lua_State *L) {
        Host *host = Host::Of(L);
        if (host == nullptr) return luaL_error(L, "no plugin host for this state");
        int32_t code = host->CallRequirePlugin();
        if (code != 0) {
            // Lua 5.1 leaves a marker in package.loaded while a loader runs;
            // take it away so that a later require asks the plugin again.
            lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
            if (lua_istable(L, -1) && lua_isstring(L, 1)) {
                lua_pushvalue(L, 1);
                lua_pushnil(L);
                lua_rawset(L, -3);
            }
            lua_pop(L, 1);
            RaiseHostError(L, code);
        }
        host->SetRequired();
        PushRegistryValue(L, kModuleKey);
        return 1;
    }

    static int InstallRequire(lua_State *L) {
        Host *host = HostArgument(L);
        const char *base = host->module_base_;
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        if (!lua_istable(L, -1)) luaL_error(L, "package.preload is missing");
        lua_pushlstring(L, base, NameLength(base));
        lua_pushcfunction(L, RequireLoader);
        lua_settable(L, -3);
        lua_pop(L, 1);
        // Lua modules shipped with the plugin (quib.http) sit beside it and
        // come before the default path.
        // (Pushes only: a raise here must not skip a destructor.)
        const char *folder = host->plugin_folder_.c_str();
        lua_pushstring(L, folder);
        lua_pushliteral(L, "/?.lua;");
        lua_pushstring(L, folder);
        lua_pushliteral(L, "/?/init.lua;");
        lua_getfield(L, -5, "path");
        if (!lua_isstring(L, -1)) {
            lua_pop(L, 1);
            lua_pushliteral(L, "");
        }
        lua_concat(L, 5);
        lua_setfield(L, -2, "path");
        return 0;
    }

    static int OpenHostLibrary(lua_State *L) {
        LibraryCall *call = static_cast<LibraryCall *>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        call->open(L, *call->host);
        return 0;
    }

    static int Panic(lua_State *L) {
        fprintf(stderr, "vorlaine: unprotected error in the script engine: %s\n",
                lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a string)");
        return 0;  // Lua then exits the process
    }
};

// ---- Host ----------------------------------------------------------------

Host::Host() {
    ResetPendingError();
    SetInCallbackMark(0);
}

Host::~Host() {
    Close();
    // Loaded with RTLD_NODELETE: the code stays mapped, so late callers
    // (and leak reports that name plugin frames) still find it.
    if (handle_ != nullptr) dlclose(handle_);
}

bool Host::Fail(const std::string &message) {
    error_ = message;
    return false;
}

Host *Host::Of(lua_State *L) {
    PushRegistryValue(L, kHostKey);
    Host *host = static_cast<Host *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return host;
}

int32_t Host::CallRequirePlugin() {
    return entries_.RequirePlugin != nullptr ? entries_.RequirePlugin() : 0;
}

void *Host::Symbol(const char *name) const {
    return handle_ != nullptr && name != nullptr ? dlsym(handle_, name) : nullptr;
}

bool Host::LoadPlugin(const std::string &path) {
    if (handle_ != nullptr) return Fail("a plugin is already loaded");
    // A bare file name means the file here, not a library search.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
        const char *reason = dlerror();
        return Fail("cannot load plugin " + path + ": " +
                    (reason != nullptr ? reason : "unknown reason"));
    }
    plugin_file_ = BaseName(path);
    plugin_folder_ = FolderOf(file);

    struct EntryRow {
        const char *name;
        void **slot;
        bool required;
    };
    const EntryRow rows[] = {
        {"InitPlugin", reinterpret_cast<void **>(&entries_.InitPlugin), true},
        {"ClosePlugin", reinterpret_cast<void **>(&entries_.ClosePlugin), true},
        {"RequirePlugin", reinterpret_cast<void **>(&entries_.RequirePlugin), true},
        {"GetBaseTable", reinterpret_cast<void **>(&entries_.GetBaseTable), true},
        {"GetLibraryCount", reinterpret_cast<void **>(&entries_.GetLibraryCount), true},
        {"SetCurrentLibrary", reinterpret_cast<void **>(&entries_.SetCurrentLibrary), true},
        {"PushUpvalues", reinterpret_cast<void **>(&entries_.PushUpvalues), true},
        {"GetCommands", reinterpret_cast<void **>(&entries_.GetCommands), true},
        {"GetConstants", reinterpret_cast<void **>(&entries_.GetConstants), true},
        {"InitLibrary", reinterpret_cast<void **>(&entries_.InitLibrary), false},
        {"FreeLibrary", reinterpret_cast<void **>(&entries_.FreeLibrary), false},
        {"GetExtensions", reinterpret_cast<void **>(&entries_.GetExtensions), false},
    };
    for (const EntryRow &row : rows) {
        *row.slot = dlsym(handle_, row.name);
        if (*row.slot == nullptr && row.required) {
            entries_ = PluginEntries{};
            return Fail("plugin " + path + " does not export " + row.name);
        }
    }

    info_ = PluginInfo{};
    info_.host_version = kHostVersion;
    info_.host_revision = kHostRevision;
    initialised_ = true;
    if (entries_.InitPlugin(&info_, vorlaine::Api()) == 0)
        return Fail("InitPlugin of " + path + " failed");
    if (info_.host_version > kHostVersion) {
        return Fail("plugin " + path + " needs host version " + std::to_string(info_.host_version) +
                    "; this host is version " + std::to_string(kHostVersion));
    }
    if (info_.name == nullptr) return Fail("plugin " + path + " gives no name in its PluginInfo");
    usable_ = true;
    return true;
}

std::string Host::TakeErrorValue(lua_State *L) {
    std::string text = "(no error value)";
    if (!lua_checkstack(L, 2)) {
        lua_pop(L, 1);
        return text;
    }
    lua_pushcfunction(L, HostSteps::ErrorText);
    lua_insert(L, -2);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        text = "(error object whose __tostring failed)";
    } else if (const char *message = lua_tostring(L, -1)) {
        text.assign(message, lua_objlen(L, -1));
    }
    lua_pop(L, 1);
    return text;
}

bool Host::ProtectedStep(lua_CFunction step, void *data) {
    if (lua_cpcall(state_, step, data) == 0) return true;
    error_ = TakeErrorValue(state_);
    return false;
}

namespace {

// The engine frees garbage a collection cycle at a time, a megabyte or
// more at once when a script makes many large strings (a write callback's
// blocks).  With glibc's defaults that memory goes back to the system at
// every cycle and is faulted in again right after; keeping up to 32 MiB of
// free heap stops that churn, and a fixed mmap threshold keeps strings
// below 8 MiB in the heap as glibc's own adaptive threshold would.
void TuneAllocator() {
    static bool done = false;
    if (done) return;
    done = true;
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace

bool Host::OpenState() {
    if (state_ != nullptr) return Fail("the script engine is already open");
    TuneAllocator();
    state_ = lua_newstate(EngineAlloc, nullptr);
    if (state_ == nullptr) return Fail("cannot create the script engine: out of memory");
    lua_atpanic(state_, HostSteps::Panic);
    if (!ProtectedStep(HostSteps::OpenBase, this)) return false;
    if (usable_) {
        if (!ProtectedStep(HostSteps::WalkLibraries, this)) {
            error_ = "cannot register the libraries of " + plugin_file_ + ": " + error_;
            return false;
        }
        module_name_.assign(module_base_, NameLength(module_base_));
        if (!ProtectedStep(HostSteps::InstallRequire, this)) return false;
    }
    for (HostLibraryOpen open : HostLibraries()) {
        if (!OpenLibrary(open)) return false;
    }
    return true;
}

bool Host::OpenLibrary(HostLibraryOpen open) {
    if (state_ == nullptr) return Fail("the script engine is not open");
    LibraryCall call = {open, this};
    if (!ProtectedStep(HostSteps::OpenHostLibrary, &call)) {
        error_ = "cannot open a host library: " + error_;
        return false;
    }
    return true;
}

void Host::DefineGlobalCommand(const char *name, CommandFunction function) {
    if (state_ == nullptr) return;
    PushCommand(state_, function);
    lua_setglobal(state_, name);
}

void Host::PushCommand(lua_State *L, CommandFunction function) {
    PushRegistryValue(L, kCommandUpvaluesKey);
    for (int i = 1; i <= kCommandUpvalues; ++i) lua_rawgeti(L, -i, i);
    lua_remove(L, -(kCommandUpvalues + 1));
    PushCommandClosure(L, function);
}

int Host::CallCommand(CommandFunction function, int nargs, int nresults) {
    if (state_ == nullptr) {
        Fail("the script engine is not open");
        return LUA_ERRRUN;
    }
    PushCommand(state_, function);
    lua_insert(state_, -(nargs + 1));
    int status = lua_pcall(state_, nargs, nresults, 0);
    if (status != 0) error_ = TakeErrorValue(state_);
    return status;
}

bool Host::RunString(const std::string &code, const std::string &chunk_name) {
    if (state_ == nullptr) return Fail("the script engine is not open");
    if (luaL_loadbuffer(state_, code.data(), code.size(), chunk_name.c_str()) != 0 ||
        lua_pcall(state_, 0, 0, 0) != 0) {
        error_ = TakeErrorValue(state_);
        return false;
    }
    return true;
}

bool Host::RunFile(const std::string &path, const std::vector<std::string> &args) {
    if (state_ == nullptr) return Fail("the script engine is not open");
    lua_createtable(state_, (int)args.size(), 1);
    lua_pushstring(state_, path.c_str());
    lua_rawseti(state_, -2, 0);
    for (size_t i = 0; i < args.size(); ++i) {
        lua_pushlstring(state_, args[i].data(), args[i].size());
        lua_rawseti(state_, -2, (int)i + 1);
    }
    lua_setglobal(state_, "arg");
    if (luaL_loadfile(state_, path.c_str()) != 0) {
        error_ = TakeErrorValue(state_);
        return false;
    }
    if (!lua_checkstack(state_, (int)args.size() + 1)) return Fail("too many script arguments");
    for (const std::string &value : args) lua_pushlstring(state_, value.data(), value.size());
    if (lua_pcall(state_, (int)args.size(), 0, 0) != 0) {
        error_ = TakeErrorValue(state_);
        return false;
    }
    return true;
}

void Host::Close() {
    if (state_ != nullptr) {
        lua_State *L = state_;
        state_ = nullptr;
        lua_close(L);
    }
    if (initialised_) {
        initialised_ = false;
        usable_ = false;
        if (entries_.ClosePlugin != nullptr) entries_.ClosePlugin();
    }
}

int Host::EndProcess(int status) {
    Close();
    try {
        std::string report = LeakReport();
        if (!report.empty()) {
            fprintf(stderr, "vorlaine: host resources not released at exit:\n%s", report.c_str());
            if (LeakCheckRequested() && status == 0) status = 1;
        }
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "vorlaine: out of memory while checking host resources\n");
        if (status == 0) status = 1;
    }
    fflush(stdout);
    fflush(stderr);
    return status;
}

}  // namespace vorlaine
