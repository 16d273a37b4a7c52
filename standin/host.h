// The stand-in Vorlaine host: loads a plugin, runs its start-up order,
// gives it the host's service tables over a Lua 5.1 engine and runs
// scripts.  Used by the `vorlaine` command, by the tests and by host
// script libraries that other code adds.
//
// One plugin-facing service set exists per process (the service tables
// carry no context), so the error registry, the pending error text and
// argument, the allocation accounting and the in-callback mark are
// process-wide.  A process normally holds one Host at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/host_api.h"

// The Lua state, declared without <lua.h>: that header's macros
// lua_tostring, lua_strlen and lua_newtable would rewrite calls of the
// ScriptApi members of those names.  A file that needs both writes such
// calls as (api->lua_tostring)(L, i).
struct lua_State;

namespace vorlaine {

// The version this host tells plugins; a plugin's lowest accepted host
// version (PluginInfo.host_version after InitPlugin) must not exceed it.
constexpr uint32_t kHostVersion = 9;
constexpr uint32_t kHostRevision = 0;

// Registry name of the metatable every host error object carries; the
// metatable also holds this text as its __name field.
extern const char kErrorMetatableName[];

// The engine state the plugin sees is the Lua state itself.
inline ScriptState *AsScript(lua_State *L) { return reinterpret_cast<ScriptState *>(L); }
inline lua_State *AsLua(ScriptState *S) { return reinterpret_cast<lua_State *>(S); }

// The host's service tables (static, valid for the whole process).
const HostApi *Api();

class Host;

// A host script library: called with the new state after the plugin's
// libraries are registered and before any script runs.  It runs in
// protected mode and may raise.  Register it before Host::OpenState
// (a static initializer works: the vorlaine_host archive is linked whole).
using HostLibraryOpen = void (*)(lua_State *L, Host &host);
void RegisterHostLibrary(HostLibraryOpen open);

// The entry points of a loaded plugin (null when the plugin lacks one).
struct PluginEntries {
    InitPluginFn InitPlugin;
    ClosePluginFn ClosePlugin;
    RequirePluginFn RequirePlugin;
    GetBaseTableFn GetBaseTable;
    GetLibraryCountFn GetLibraryCount;
    SetCurrentLibraryFn SetCurrentLibrary;
    PushUpvaluesFn PushUpvalues;
    GetCommandsFn GetCommands;
    GetConstantsFn GetConstants;
    InitLibraryFn InitLibrary;
    FreeLibraryFn FreeLibrary;
    GetExtensionsFn GetExtensions;
};

class Host {
public:
    Host();
    ~Host();  // Close(), then releases the plugin handle
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // dlopen the plugin, resolve its entry points, call InitPlugin and
    // check the PluginInfo it fills.  False with Error() set on failure
    // (InitPlugin, when it was called, is still matched by ClosePlugin).
    bool LoadPlugin(const std::string &path);

    // Creates the Lua state with the standard libraries, walks the
    // plugin's libraries (when one is loaded), installs the require
    // loader for the plugin's module, the error metatable, the os.exit
    // that ends through EndProcess, and the registered host libraries.
    bool OpenState();

    // Runs a chunk.  False with Error() = tostring of the error value.
    bool RunString(const std::string &code, const std::string &chunk_name = "=(string)");
    // Runs a script file with `arg` (arg[0] = path) and the arguments as `...`.
    bool RunFile(const std::string &path, const std::vector<std::string> &args = {});

    // Ends the script engine (lua_close: every object is collected while
    // the plugin is still initialised), then calls ClosePlugin.  Safe to
    // call more than once.
    void Close();

    // Close(), then the allocation report: leaks and misuse go to stderr;
    // with VORLAINE_LEAK_CHECK=1 they turn a zero status into 1.  Returns
    // the status the process should exit with.
    int EndProcess(int status);

    // Applies one host library to the open state now (protected).
    bool OpenLibrary(HostLibraryOpen open);

    // Sets the global `name` to a command made of the function (below).
    void DefineGlobalCommand(const char *name, CommandFunction function);

    // Pushes a command made of a CommandFunction, exactly as plugin
    // commands are made: a closure over the plugin's library-0 upvalues
    // (three fresh tables when no plugin is loaded) whose result is read
    // by the host's result-code rules.
    void PushCommand(lua_State *L, CommandFunction function);
    // Calls a CommandFunction as a command with the top nargs values as
    // its arguments, in protected mode; results stay on the stack.
    // Returns 0 or the Lua status (Error() set, the error value popped).
    int CallCommand(CommandFunction function, int nargs, int nresults);

    lua_State *State() const { return state_; }
    const HostApi *Api() const { return vorlaine::Api(); }
    const PluginInfo &Info() const { return info_; }
    const PluginEntries &Entries() const { return entries_; }
    // Any symbol the plugin exports (e.g. "OpenConnection"); null if none.
    void *Symbol(const char *name) const;
    bool PluginLoaded() const { return usable_; }
    // Basename of the loaded plugin file ("quib.vlx"), the prefix of the
    // object type names ("quib.vlx.easy").
    const std::string &PluginFileName() const { return plugin_file_; }
    // Library 0's base table name: the global table and the require name.
    const std::string &ModuleName() const { return module_name_; }
    bool Required() const { return required_; }
    const std::string &Error() const { return error_; }

    // Used by the engine layer (C-style callbacks reach the host here).
    static Host *Of(lua_State *L);
    int32_t CallRequirePlugin();
    void SetRequired() { required_ = true; }

private:
    friend struct HostSteps;
    bool Fail(const std::string &message);
    bool ProtectedStep(int (*step)(lua_State *L), void *data);
    // Pops the error value on top of the stack and returns its text.
    std::string TakeErrorValue(lua_State *L);

    void *handle_ = nullptr;
    lua_State *state_ = nullptr;
    bool initialised_ = false;  // InitPlugin was called
    bool usable_ = false;       // InitPlugin succeeded and its PluginInfo passed
    bool required_ = false;
    const char *module_base_ = nullptr;  // library 0's base table name
    PluginEntries entries_{};
    PluginInfo info_{};
    std::string plugin_file_;
    std::string plugin_folder_;  // absolute; its Lua modules join package.path
    std::string module_name_;
    std::string error_;
};

// ---- host errors ---------------------------------------------------------
// Pushes the error value a code stands for: the remembered value of a
// failed lua_pcall (unchanged), or a new error object {code, message}
// whose message has "%d" filled from SetErrorArgument and "%s" replaced by
// SetErrorText's text (both consumed).  May raise (memory).
void PushHostError(lua_State *L, int32_t code);
// PushHostError, then lua_error.
[[noreturn]] void RaiseHostError(lua_State *L, int32_t code);
// True when the value at idx is a host error object.
bool IsHostErrorObject(lua_State *L, int idx);
// When the value at idx is the error a plugin's script callback raised
// (and the plugin raised again), pushes where the callback failed: its
// "chunk:line: " (position) or its traceback, and returns true.
bool PushCallbackFrames(lua_State *L, int idx, bool position);
// The message template of a code: a registered message, a host error
// text, or null for codes without one.
const char *ErrorTemplate(int32_t code);

// ---- allocation accounting and failure injection (process-wide) ----------
// VORLAINE_FAIL_ALLOC=N in the environment sets the failing call number
// when the accounting is first used.
void ResetAllocCounter();                      // the next AllocMem call is call 1
void SetFailingAlloc(uint64_t call);           // that call returns null; 0: none
uint64_t AllocCallCount();                     // AllocMem calls since the reset
size_t LiveBlocks(const char *tag = nullptr);  // AllocMem blocks alive (by tag)
size_t LiveTexts();                            // ConvertText results not freed
size_t OpenFiles();                            // FileOpen handles not closed
size_t AccountingFaults();                     // bad FreeMem/FreeText/FileClose/handles
void ClearAccountingFaults();
// Empty when nothing is alive and nothing was misused; else a report
// naming every tag with its block count and bytes.
std::string LeakReport();
bool LeakCheckRequested();  // VORLAINE_LEAK_CHECK=1

// ---- other service state -------------------------------------------------
int InCallbackMark();  // last tag-31 value
bool CapabilityEnabled(uint32_t capability);
int32_t RegisteredErrorCount();
void ResetPendingError();  // forget SetErrorText / SetErrorArgument values

}  // namespace vorlaine
