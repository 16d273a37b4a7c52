// The script engine's allocator, with failure injection: any growing
// allocation can be made to fail (VORLAINE_FAIL_ENGINE_ALLOC=N counts from
// the engine's creation; the faults library arms it from a script), so
// that the plugin's paths through an engine memory error can be walked.
// Shrinking and freeing never fail, as the engine requires.
//
// The faults library (global table vorlaine_faults):
//   engine(n)      the nth growing engine allocation from now fails (0: none)
//   host(n)        the nth AllocMem call from now fails (0: none)
//   fired()        true when an armed failure has happened since arming
//   clear()        disarms both
//   host_blocks()  AllocMem blocks alive now
#include <stdlib.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

namespace {

struct EngineFaults {
    uint64_t calls = 0;         // growing allocations since arming
    uint64_t failing_call = 0;  // 0: none armed
    bool fired = false;
    uint64_t host_failing_call = 0;
};

EngineFaults &Faults() {
    static EngineFaults *faults = [] {
        EngineFaults *made = new EngineFaults;
        const char *value = getenv("VORLAINE_FAIL_ENGINE_ALLOC");
        if (value != nullptr && *value != '\0') made->failing_call = strtoull(value, nullptr, 10);
        return made;
    }();
    return *faults;
}

bool g_exempt = false;

bool ShouldFail() {
    if (g_exempt) return false;
    EngineFaults &faults = Faults();
    if (faults.failing_call == 0) return false;
    if (++faults.calls != faults.failing_call) return false;
    faults.fired = true;
    return true;
}

uint64_t CountArgument(lua_State *L) {
    lua_Number n = luaL_checknumber(L, 1);
    return n >= 1 ? (uint64_t)n : 0;
}

int ArmEngine(lua_State *L) {
    uint64_t call = CountArgument(L);
    EngineFaults &faults = Faults();
    faults.calls = 0;
    faults.fired = false;
    faults.failing_call = call;
    return 0;
}

int ArmHost(lua_State *L) {
    uint64_t call = CountArgument(L);
    Faults().host_failing_call = call;
    ResetAllocCounter();
    SetFailingAlloc(call);
    return 0;
}

int Fired(lua_State *L) {
    EngineFaults &faults = Faults();
    bool host = faults.host_failing_call != 0 && AllocCallCount() >= faults.host_failing_call;
    lua_pushboolean(L, faults.fired || host);
    return 1;
}

int Clear(lua_State *) {
    EngineFaults &faults = Faults();
    faults.failing_call = 0;
    faults.fired = false;
    faults.host_failing_call = 0;
    SetFailingAlloc(0);
    return 0;
}

int HostBlocks(lua_State *L) {
    lua_pushnumber(L, (lua_Number)LiveBlocks());
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"engine", ArmEngine}, {"host", ArmHost},           {"fired", Fired},
    {"clear", Clear},      {"host_blocks", HostBlocks}, {nullptr, nullptr},
};

void OpenFaultsLibrary(lua_State *L, Host &) {
    luaL_register(L, "vorlaine_faults", kFunctions);
    lua_pop(L, 1);
}

const bool kRegistered = (RegisterHostLibrary(OpenFaultsLibrary), true);

}  // namespace

void ExemptFromFaults(bool on) { g_exempt = on; }

void *EngineAlloc(void *, void *block, size_t old_size, size_t new_size) {
    if (new_size == 0) {
        free(block);
        return nullptr;
    }
    if (new_size > old_size && ShouldFail()) return nullptr;
    return realloc(block, new_size);
}

}  // namespace vorlaine
