/*
 * callback_floor BLOCK_BYTES COUNT [LIVE_OBJECTS]
 *
 * The least a script write callback can cost in this script engine: a
 * bare Lua 5.1 state calls the counting function of bench/compare.py's
 * rows COUNT times, each call only pushing a BLOCK_BYTES string and making
 * the protected call, as a bridge does.  LIVE_OBJECTS tables are kept
 * alive meanwhile, so the collector's share can be seen against the size
 * of the heap it has to mark.  Prints "ns=..." (wall time per callback)
 * and "bytes=..." (what the function counted).
 */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static const char kCounter[] =
    "bytes = 0\n"
    "return function(data) bytes = bytes + #data end\n";

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: callback_floor BLOCK_BYTES COUNT [LIVE_OBJECTS]\n");
        return 2;
    }
    size_t block = (size_t)strtoul(argv[1], NULL, 10);
    long count = strtol(argv[2], NULL, 10);
    long live = argc > 3 ? strtol(argv[3], NULL, 10) : 0;
    char *data = malloc(block);
    if (data == NULL) return 2;
    for (size_t i = 0; i < block; i++) data[i] = (char)(i % 251);

    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    for (long i = 1; i <= live; i++) {
        lua_newtable(L);
        lua_rawseti(L, -2, (int)i);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, "callback_floor.live");
    if (luaL_loadstring(L, kCounter) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        fprintf(stderr, "callback_floor: %s\n", lua_tostring(L, -1));
        return 1;
    }
    int function = luaL_ref(L, LUA_REGISTRYINDEX);

    double started = now();
    for (long i = 0; i < count; i++) {
        /* A new text each time: the engine keeps one copy of equal strings. */
        memcpy(data, &i, block < sizeof i ? block : sizeof i);
        lua_rawgeti(L, LUA_REGISTRYINDEX, function);
        lua_pushlstring(L, data, block);
        if (lua_pcall(L, 1, LUA_MULTRET, 0) != 0) {
            fprintf(stderr, "callback_floor: %s\n", lua_tostring(L, -1));
            return 1;
        }
        lua_settop(L, 0);
    }
    double seconds = now() - started;

    lua_getglobal(L, "bytes");
    printf("ns=%.1f\nbytes=%.0f\n", seconds / (double)count * 1e9, lua_tonumber(L, -1));
    lua_close(L);
    free(data);
    return 0;
}
