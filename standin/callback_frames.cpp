// Where a plugin's script callback failed.
//
// A plugin calls its script callbacks in protected mode (the engine's
// lua_pcall, without a message handler) and raises the caught error again
// from its own command, by which time the callback's frames are gone: a
// report made then starts at the command.  So the protected calls a plugin
// makes run with a message handler that writes the frames down and hands
// the error value on unchanged, and the runner's report prints them for an
// error value it sees again.
//
// The handler runs while an error unwinds, often inside a libcurl call:
// it allocates nothing (the frames go into a fixed buffer) and so cannot
// fail, and it leaves the value exactly as the callback raised it.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

namespace {

const char kHandlerKey[] = "vorlaine.callback_frames";

constexpr size_t kFramesSize = 4096;
constexpr size_t kPositionSize = 320;
constexpr int kMaxFrames = 40;

// The last callback failure written down; code is the pcall code its value
// is remembered under (0: none yet, or the call is still unwinding).
struct Frames {
    bool pending;  // written down by the handler, its call not yet ended
    int32_t code;
    char position[kPositionSize];  // "chunk:line: " of the innermost script frame
    char text[kFramesSize];        // "stack traceback:\n\t..." lines
};

Frames g_frames = {false, 0, "", ""};

// Adds to g_frames.text; what does not fit is cut.
__attribute__((format(printf, 2, 3))) void Append(size_t *used, const char *format, ...) {
    if (*used + 1 >= kFramesSize) return;
    va_list args;
    va_start(args, format);
    int wrote = vsnprintf(g_frames.text + *used, kFramesSize - *used, format, args);
    va_end(args);
    if (wrote < 0) return;
    size_t room = kFramesSize - *used - 1;
    *used += (size_t)wrote < room ? (size_t)wrote : room;
}

// One traceback line per frame from level `first` on, in the engine's own
// traceback form.  lua_getstack and lua_getinfo("Snl") allocate nothing.
void WriteFrames(lua_State *L, int first) {
    size_t used = 0;
    bool have_position = false;
    g_frames.position[0] = '\0';
    Append(&used, "stack traceback:");
    lua_Debug ar;
    int level = first;
    for (; level < first + kMaxFrames && lua_getstack(L, level, &ar); ++level) {
        if (!lua_getinfo(L, "Snl", &ar)) break;
        if (!have_position && ar.currentline > 0) {
            snprintf(g_frames.position, kPositionSize, "%s:%d: ", ar.short_src, ar.currentline);
            have_position = true;
        }
        Append(&used, "\n\t%s:", ar.short_src);
        if (ar.currentline > 0) Append(&used, "%d:", ar.currentline);
        if (*ar.namewhat != '\0') {
            Append(&used, " in function '%s'", ar.name != NULL ? ar.name : "?");
        } else if (*ar.what == 'm') {
            Append(&used, " in main chunk");
        } else if (*ar.what == 'C' || *ar.what == 't') {
            Append(&used, " ?");
        } else {
            Append(&used, " in function <%s:%d>", ar.short_src, ar.linedefined);
        }
    }
    if (lua_getstack(L, level, &ar)) Append(&used, "\n\t...");
}

// The message handler.  The value of an error already written down (the
// plugin raising a callback's error again from inside another protected
// call) keeps the frames of the first time.
int FramesHandler(lua_State *L) {
    lua_settop(L, 1);
    if (!(g_frames.code != 0 && IsRememberedPcallError(L, g_frames.code, 1))) {
        WriteFrames(L, 1);  // level 0 is this handler
        g_frames.pending = true;
        g_frames.code = 0;
    }
    return 1;
}

}  // namespace

void PrepareCallbackFrames(lua_State *L) {
    lua_pushlightuserdata(L, (void *)kHandlerKey);
    lua_pushcfunction(L, FramesHandler);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int PushFramesHandler(lua_State *L) {
    // Only within the slots the engine guarantees a C function: growing
    // the stack could fail, and the caller may be unable to take a raise.
    if (lua_gettop(L) + 2 > LUA_MINSTACK) return 0;
    lua_pushlightuserdata(L, (void *)kHandlerKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_type(L, -1) == LUA_TFUNCTION) return lua_gettop(L);
    lua_pop(L, 1);
    return 0;
}

void NoteFailedCall(int32_t code) {
    if (!g_frames.pending) return;
    g_frames.pending = false;
    g_frames.code = code;
}

bool PushCallbackFrames(lua_State *L, int idx, bool position) {
    if (g_frames.code == 0 || !IsRememberedPcallError(L, g_frames.code, idx)) return false;
    lua_pushstring(L, position ? g_frames.position : g_frames.text);
    return true;
}

}  // namespace vorlaine
