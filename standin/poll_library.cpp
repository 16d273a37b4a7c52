// The host's event-loop primitives in the script library `vorlaine`, for
// scripts that drive many sockets themselves (a multi object's
// socketaction with its socket callback):
//
//   vorlaine.poll(sockets, timeout_ms) -> ready, count
//     sockets: a table {[socket] = what}, what as a multi object's socket
//       callback reports it: 1 (CURL_POLL_IN), 2 (CURL_POLL_OUT) or 3
//       (CURL_POLL_INOUT); entries with other values (0, 4 =
//       CURL_POLL_REMOVE) are not watched.
//     timeout_ms: the longest wait in milliseconds; negative waits until a
//       socket is ready (with no socket to watch it returns at once), 0
//       only looks.
//     ready: a new table {[socket] = events}, events as socketaction takes
//       them: the sum of 1 (CURL_CSELECT_IN), 2 (CURL_CSELECT_OUT) and 4
//       (CURL_CSELECT_ERR); count: its number of entries.  A wait cut
//       short by a signal returns an empty table and 0.
//
//   vorlaine.raise_file_limit(n) -> limit
//     raises the process's open-file limit to n (never lowers it), as far
//     as the system allows; returns the limit now in force.
//
// poll(2) looks at every socket once per call; ten thousand of them cost
// well under a millisecond per call.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "standin/host.h"

namespace vorlaine {

namespace {

const char kLibraryName[] = "vorlaine";

constexpr int kWantIn = 1;    // CURL_POLL_IN
constexpr int kWantOut = 2;   // CURL_POLL_OUT
constexpr int kReadyIn = 1;   // CURL_CSELECT_IN
constexpr int kReadyOut = 2;  // CURL_CSELECT_OUT
constexpr int kReadyErr = 4;  // CURL_CSELECT_ERR

// One array for every call: the host runs on one thread.  It only grows,
// and lives for the process, so a raise between calls loses nothing.
struct PollArray {
    pollfd *fds;
    size_t capacity;
};
PollArray g_array = {nullptr, 0};

pollfd *ReserveFds(lua_State *L, size_t count) {
    if (count <= g_array.capacity) return g_array.fds;
    size_t capacity = g_array.capacity == 0 ? 64 : g_array.capacity;
    while (capacity < count) capacity *= 2;
    void *grown = realloc(g_array.fds, capacity * sizeof(pollfd));
    if (grown == nullptr)
        luaL_error(L, "vorlaine.poll: not enough memory for %d sockets", (int)count);
    g_array.fds = (pollfd *)grown;
    g_array.capacity = capacity;
    return g_array.fds;
}

short PollEventsOf(int what) {
    short events = 0;
    if (what & kWantIn) events |= POLLIN;
    if (what & kWantOut) events |= POLLOUT;
    return events;
}

int ReadyEventsOf(short revents) {
    int events = 0;
    if (revents & POLLIN) events |= kReadyIn;
    if (revents & POLLOUT) events |= kReadyOut;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) events |= kReadyErr;
    return events;
}

// Fills the array from the table at index 1; returns the number of
// sockets watched.
size_t CollectSockets(lua_State *L) {
    size_t count = 0;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        if (lua_type(L, -2) != LUA_TNUMBER)
            luaL_error(L, "vorlaine.poll: socket keys must be numbers");
        if (lua_type(L, -1) != LUA_TNUMBER)
            luaL_error(L, "vorlaine.poll: socket events must be numbers");
        lua_Number socket = lua_tonumber(L, -2);
        int what = (int)lua_tonumber(L, -1);
        lua_pop(L, 1);
        short events = PollEventsOf(what);
        if (events == 0) continue;
        if (socket < 0 || socket > 2147483647.0 || socket != (lua_Number)(int)socket) {
            luaL_error(L, "vorlaine.poll: %f is not a socket", (double)socket);
        }
        pollfd *fds = ReserveFds(L, count + 1);
        fds[count].fd = (int)socket;
        fds[count].events = events;
        fds[count].revents = 0;
        count++;
    }
    return count;
}

int Poll(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number timeout = luaL_checknumber(L, 2);
    int wait_ms = timeout < 0 ? -1 : timeout > 2147483647.0 ? 2147483647 : (int)timeout;
    size_t count = CollectSockets(L);
    // Nothing to watch can ever become ready: never wait for ever.
    if (count == 0 && wait_ms < 0) wait_ms = 0;
    int ready = poll(g_array.fds, (nfds_t)count, wait_ms);
    if (ready < 0 && errno != EINTR)
        return luaL_error(L, "vorlaine.poll: poll failed (errno %d)", errno);
    if (ready < 0) ready = 0;
    lua_createtable(L, 0, ready);
    int found = 0;
    for (size_t i = 0; i < count && found < ready; i++) {
        if (g_array.fds[i].revents == 0) continue;
        lua_pushnumber(L, g_array.fds[i].fd);
        lua_pushnumber(L, ReadyEventsOf(g_array.fds[i].revents));
        lua_rawset(L, -3);
        found++;
    }
    lua_pushnumber(L, found);
    return 2;
}

int RaiseFileLimit(lua_State *L) {
    lua_Number wanted = luaL_checknumber(L, 1);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return luaL_error(L, "getrlimit failed (errno %d)", errno);
    rlim_t target = wanted <= 0 ? 0 : (rlim_t)wanted;
    if (target > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < target) raised.rlim_max = target;
        // Only a privileged process may raise the hard limit; otherwise go
        // as far as the hard limit allows.
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max > limit.rlim_cur) {
            raised = limit;
            raised.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    lua_pushnumber(L, limit.rlim_cur == RLIM_INFINITY ? 2147483647.0 : (lua_Number)limit.rlim_cur);
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"poll", Poll},
    {"raise_file_limit", RaiseFileLimit},
    {nullptr, nullptr},
};

void OpenPollLibrary(lua_State *L, Host &) {
    // Adds to the `vorlaine` table when another host library made it.
    luaL_register(L, kLibraryName, kFunctions);
    lua_pop(L, 1);
}

const bool kRegistered = (RegisterHostLibrary(OpenPollLibrary), true);

}  // namespace

}  // namespace vorlaine
