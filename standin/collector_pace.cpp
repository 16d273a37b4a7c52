// The collector's pace in the script engine.
//
// Lua 5.1 starts a collection cycle once the heap has grown by `pause`
// percent of what the last cycle left alive (200: doubled), and every cycle
// marks and sweeps every live object.  A plugin's commands are a fixed heap
// of a few thousand small objects (a closure per command, a string per
// name, some 260 KiB for quib.vlx), so with the engine's default a script
// that makes large short-lived strings - a write callback receives a new
// 16 KiB string per block - walked that whole heap every sixteen blocks,
// and the walk cost more than the callback itself.
//
// So a cycle starts only once at least kPaceFloor bytes were allocated
// since the last one: at the end of every cycle the pause is raised to
// cover kPaceFloor when the heap is small, and stays at the engine's
// default once the heap is large enough (kPaceFloor / heap below 100 %).
// The end of a cycle is seen through a sentinel: an unreachable userdata
// whose finalizer adjusts the pause and leaves the next sentinel.
//
// A script that sets its own pause (collectgarbage("setpause", n)) keeps
// it: the sentinel then finds a pause it did not set and stops pacing.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "standin/host_internal.h"

namespace vorlaine {

namespace {

// Large enough that a block-per-callback download is collected every few
// hundred blocks; small enough that what short-lived objects hold outside
// the engine's heap (a libcurl handle is some 5 KiB next to a 330-byte
// userdata) stays a few tens of MiB at most before it is collected.
constexpr double kPaceFloor = 2.0 * 1024 * 1024;
constexpr int kDefaultPause = 200;  // Lua 5.1's own
constexpr int kMaxPause = 100000;

const char kSentinelMetatableKey[] = "vorlaine.collector_pace";

struct Pace {
    int set_pause;  // the pause the last sentinel set
};

// The pause that lets at least kPaceFloor bytes be allocated before the
// next cycle, never below the engine's default.
int PauseFor(lua_State *L) {
    double heap = (double)lua_gc(L, LUA_GCCOUNT, 0) * 1024.0 + (double)lua_gc(L, LUA_GCCOUNTB, 0);
    if (heap < 1) heap = 1;
    double pause = 100.0 + 100.0 * kPaceFloor / heap;
    if (pause < kDefaultPause) return kDefaultPause;
    return pause > kMaxPause ? kMaxPause : (int)pause;
}

// Runs protected (lua_cpcall): the allocation may fail.
int LeaveSentinel(lua_State *L) {
    const Pace *pace = static_cast<const Pace *>(lua_touserdata(L, 1));
    void *block = lua_newuserdata(L, sizeof(Pace));
    *static_cast<Pace *>(block) = *pace;
    lua_pushlightuserdata(L, (void *)kSentinelMetatableKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_setmetatable(L, -2);
    return 0;  // dropped: unreachable, it is collected by the next cycle
}

void LeaveSentinelFor(lua_State *L, Pace *pace) {
    ExemptFromFaults(true);
    int status = lua_cpcall(L, LeaveSentinel, pace);
    ExemptFromFaults(false);
    if (status != 0) lua_pop(L, 1);  // no memory: pacing ends, the pause stays
}

// The sentinel's finalizer: a cycle is ending.
int PaceStep(lua_State *L) {
    Pace pace = *static_cast<const Pace *>(lua_touserdata(L, 1));
    int found = lua_gc(L, LUA_GCSETPAUSE, pace.set_pause);
    if (found != pace.set_pause) {
        lua_gc(L, LUA_GCSETPAUSE, found);  // the script's own choice
        return 0;
    }
    pace.set_pause = PauseFor(L);
    lua_gc(L, LUA_GCSETPAUSE, pace.set_pause);
    LeaveSentinelFor(L, &pace);
    return 0;
}

}  // namespace

void StartCollectorPace(lua_State *L) {
    lua_pushlightuserdata(L, (void *)kSentinelMetatableKey);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, PaceStep);
    lua_setfield(L, -2, "__gc");
    lua_rawset(L, LUA_REGISTRYINDEX);
    Pace pace = {PauseFor(L)};
    lua_gc(L, LUA_GCSETPAUSE, pace.set_pause);
    LeaveSentinelFor(L, &pace);
}

}  // namespace vorlaine
