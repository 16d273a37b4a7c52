// vorlaine [OPTION...] [SCRIPT | -] [ARG...]
//
// Runs Lua 5.1 code with a plugin loaded: by default quib.vlx beside this
// executable, or the file VORLAINE_PLUGIN names; --plugin wins.  The code
// comes from -e options (run first, in order), then from the script file,
// or from standard input when the script is "-".
//
// An uncaught error prints where the script was when it happened (a host
// error carries no position of its own), the message and a traceback, and
// exits with status 1; an error a plugin raised again for its script
// callback is shown where the callback raised it, with its frames.  Every exit path (normal end, error, os.exit)
// closes the script engine and then the plugin.
//
// --servers runs the same command again under the test fixtures'
// with_servers.py, with the servers the script's "-- servers:" line asks
// for, so that a script run by hand sees what it sees under ctest.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "standin/host.h"

#ifndef VORLAINE_SERVERS_SCRIPT
#define VORLAINE_SERVERS_SCRIPT ""
#endif
#ifndef VORLAINE_SCRIPT_LIB
#define VORLAINE_SCRIPT_LIB ""
#endif

namespace {

constexpr int kUsageStatus = 2;
const char kRunnerVersion[] = "1.1";
const char kDefaultPlugin[] = "quib.vlx";
const char kPython[] = "/usr/bin/python3";

void PrintUsage(FILE *out) {
    fprintf(out,
            "usage: vorlaine [OPTION...] [SCRIPT | -] [ARG...]\n"
            "  --plugin PATH     the plugin to load (default: $VORLAINE_PLUGIN, else %s\n"
            "                    beside this program)\n"
            "  -e CODE           run CODE first (may be repeated); SCRIPT is then optional\n"
            "  -                 read the script from standard input\n"
            "  --servers[=LIST]  run under the test servers (tests/fixtures/with_servers.py):\n"
            "                    those the script's \"-- servers:\" line names, plus LIST\n"
            "                    (comma separated: ftp,ssh,nginx)\n"
            "  --version         the versions of this runner, the plugin and libcurl\n"
            "  -h, --help        this text\n"
            "environment: VORLAINE_LEAK_CHECK=1 fails a run that leaves host memory,\n"
            "  texts or files unreleased; VORLAINE_FAIL_ALLOC=N fails the Nth AllocMem;\n"
            "  VORLAINE_FAIL_ENGINE_ALLOC=N fails the Nth growing script-engine allocation;\n"
            "  VORLAINE_SERVERS_SCRIPT names another with_servers.py for --servers.\n",
            kDefaultPlugin);
}

std::string ExecutablePath(const char *argv0) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, (size_t)length) : std::string(argv0);
}

std::string DirectoryOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct CommandLine {
    std::string plugin;
    std::vector<std::string> code;  // -e chunks, in order
    bool has_script = false;
    std::string script;  // "-" for standard input
    std::vector<std::string> args;
    bool version = false;
    bool servers = false;
    std::vector<std::string> server_names;  // from --servers=LIST
    std::vector<std::string> rerun;         // the arguments minus --servers
};

void SplitNames(const std::string &list, std::vector<std::string> *names) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) names->push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
}

// Returns -1 when the line is good, else the status to exit with.
int ParseCommandLine(int argc, char **argv, CommandLine *line) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *word = argv[i];
        bool keep = true;
        if (strcmp(word, "--") == 0) {
            line->rerun.push_back(word);
            ++i;
            break;
        } else if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        } else if (strcmp(word, "--version") == 0) {
            line->version = true;
        } else if (strcmp(word, "--servers") == 0) {
            line->servers = true;
            keep = false;
        } else if (strncmp(word, "--servers=", 10) == 0) {
            line->servers = true;
            SplitNames(word + 10, &line->server_names);
            keep = false;
        } else if (strcmp(word, "--plugin") == 0 || strcmp(word, "-e") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "vorlaine: %s needs %s\n", word,
                        word[1] == 'e' ? "some code" : "a path");
                return kUsageStatus;
            }
            line->rerun.push_back(word);
            ++i;
            if (word[1] == 'e') {
                line->code.push_back(argv[i]);
            } else {
                line->plugin = argv[i];
            }
        } else if (strncmp(word, "--plugin=", 9) == 0) {
            line->plugin = word + 9;
        } else if (word[0] == '-' && word[1] != '\0') {
            fprintf(stderr, "vorlaine: unknown option %s\n", word);
            PrintUsage(stderr);
            return kUsageStatus;
        } else {
            break;
        }
        if (keep) line->rerun.push_back(argv[i]);
    }
    if (i < argc) {
        line->has_script = true;
        line->script = argv[i++];
    }
    for (int j = line->has_script ? i - 1 : i; j < argc; ++j) line->rerun.push_back(argv[j]);
    for (; i < argc; ++i) line->args.push_back(argv[i]);
    if (!line->has_script && line->code.empty() && !line->version) {
        PrintUsage(stderr);
        return kUsageStatus;
    }
    if (line->plugin.empty()) {
        const char *named = getenv("VORLAINE_PLUGIN");
        line->plugin = named != nullptr && *named != '\0'
                           ? std::string(named)
                           : DirectoryOf(ExecutablePath(argv[0])) + "/" + kDefaultPlugin;
    }
    return -1;
}

// ---- --servers -------------------------------------------------------------

// The names on a "-- servers: ftp ssh" line near the top of the script.
void ScriptServers(const std::string &script, std::vector<std::string> *names) {
    std::ifstream in(script);
    std::string text;
    for (int n = 0; n < 5 && std::getline(in, text); ++n) {
        const char kMark[] = "-- servers:";
        if (text.compare(0, sizeof kMark - 1, kMark) != 0) continue;
        std::string rest = text.substr(sizeof kMark - 1);
        for (char &c : rest) {
            if (c == '\t') c = ' ';
        }
        size_t start = 0;
        while (start < rest.size()) {
            size_t end = rest.find(' ', start);
            if (end == std::string::npos) end = rest.size();
            if (end > start) names->push_back(rest.substr(start, end - start));
            start = end + 1;
        }
    }
}

// Replaces this process by with_servers.py running this runner again.
int RunUnderServers(const CommandLine &line, const char *argv0) {
    const char *named = getenv("VORLAINE_SERVERS_SCRIPT");
    std::string runner = named != nullptr && *named != '\0' ? named : VORLAINE_SERVERS_SCRIPT;
    if (runner.empty() || access(runner.c_str(), R_OK) != 0) {
        fprintf(stderr, "vorlaine: --servers needs the test fixtures' with_servers.py%s%s\n",
                runner.empty() ? "" : ", not found at ", runner.c_str());
        return kUsageStatus;
    }
    std::vector<std::string> names = line.server_names;
    if (line.has_script && line.script != "-") ScriptServers(line.script, &names);

    std::vector<std::string> words = {kPython, runner};
    for (const std::string &name : names) {
        std::string option = "--" + name;
        bool seen = false;
        for (const std::string &word : words) seen = seen || word == option;
        if (!seen) words.push_back(option);
    }
    words.push_back("--");
    words.push_back(ExecutablePath(argv0));
    words.push_back("--plugin");
    words.push_back(line.plugin);
    words.insert(words.end(), line.rerun.begin(), line.rerun.end());

    // Test scripts find their helper modules as they do under ctest.
    if (getenv("LUA_PATH") == nullptr && VORLAINE_SCRIPT_LIB[0] != '\0') {
        setenv("LUA_PATH", (std::string(VORLAINE_SCRIPT_LIB) + "/?.lua;;").c_str(), 1);
    }
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    fflush(stdout);
    execv(kPython, argv.data());
    perror("vorlaine: cannot start with_servers.py");
    return 1;
}

// ---- running code ---------------------------------------------------------

// Where the innermost script function was: "chunk:line:", or "" when no
// script frame has a line (an error in the runner's own setup).
void PushScriptPosition(lua_State *L) {
    lua_Debug ar;
    for (int level = 0; lua_getstack(L, level, &ar); ++level) {
        if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
            lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
            return;
        }
    }
    lua_pushliteral(L, "");
}

// The message handler: the error's text, led by the script position when
// the error value does not carry one (host errors, error objects), and a
// traceback.  A string error already names its place (error() adds it).
// An error a plugin raised again for its script callback gets the
// callback's position and frames: the callback is where it went wrong.
int Traceback(lua_State *L) {
    bool is_string = lua_type(L, 1) == LUA_TSTRING;
    if (is_string) {
        lua_pushliteral(L, "");
    } else if (!vorlaine::PushCallbackFrames(L, 1, true)) {
        PushScriptPosition(L);
    }
    if (luaL_callmeta(L, 1, "__tostring")) {
        if (!lua_isstring(L, -1)) {
            lua_pop(L, 1);
            lua_pushliteral(L, "(error object whose __tostring gave no string)");
        }
    } else if (lua_isstring(L, 1)) {
        lua_pushvalue(L, 1);
    } else if (lua_isnil(L, 1)) {
        lua_pushliteral(L, "nil");
    } else {
        lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    lua_concat(L, 2);
    if (vorlaine::PushCallbackFrames(L, 1, false)) {
        lua_pushliteral(L, "\n");
        lua_insert(L, -2);
        lua_concat(L, 3);
        return 1;
    }
    lua_getglobal(L, "debug");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "traceback");
        if (lua_isfunction(L, -1)) {
            lua_pushvalue(L, -3);
            lua_pushinteger(L, 2);  // from the function that failed on
            lua_call(L, 2, 1);
            return 1;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return 1;
}

void SetArgTable(lua_State *L, const CommandLine &line) {
    lua_createtable(L, (int)line.args.size(), 1);
    lua_pushstring(L, line.has_script ? line.script.c_str() : "-e");
    lua_rawseti(L, -2, 0);
    for (size_t i = 0; i < line.args.size(); ++i) {
        lua_pushlstring(L, line.args[i].data(), line.args[i].size());
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setglobal(L, "arg");
}

// Runs the loaded chunk (on top of the stack) with nargs arguments above
// it.  On failure prints the report and returns false.
bool CallChunk(lua_State *L, int nargs) {
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, Traceback);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, 0, base);
    lua_remove(L, base);
    if (status == 0) return true;
    fflush(stdout);
    const char *text = lua_tostring(L, -1);
    fprintf(stderr, "%s\n",
            status == LUA_ERRERR ? "error in the error handler"
            : text != nullptr    ? text
                                 : "?");
    lua_pop(L, 1);
    return false;
}

bool ReportLoadError(lua_State *L) {
    fflush(stdout);
    const char *text = lua_tostring(L, -1);
    fprintf(stderr, "%s\n", text != nullptr ? text : "cannot load the script");
    lua_pop(L, 1);
    return false;
}

bool RunCode(lua_State *L, const CommandLine &line) {
    if (!lua_checkstack(L, (int)line.args.size() + 4)) return false;
    SetArgTable(L, line);
    for (const std::string &code : line.code) {
        if (luaL_loadbuffer(L, code.data(), code.size(), "=(command line)") != 0)
            return ReportLoadError(L);
        if (!CallChunk(L, 0)) return false;
    }
    if (!line.has_script) return true;
    const char *path = line.script == "-" ? nullptr : line.script.c_str();
    if (luaL_loadfile(L, path) != 0) return ReportLoadError(L);
    for (const std::string &value : line.args) lua_pushlstring(L, value.data(), value.size());
    return CallChunk(L, (int)line.args.size());
}

// --version: this runner, the plugin it loads and the libcurl the plugin
// runs on (as the plugin itself reports it).
int PrintVersions(vorlaine::Host &host) {
    printf("vorlaine %s (stand-in Vorlaine host %u.%u, Lua 5.1)\n", kRunnerVersion,
           (unsigned)vorlaine::kHostVersion, (unsigned)vorlaine::kHostRevision);
    const PluginInfo &info = host.Info();
    printf("%s %u.%u (%s, %s) from %s, help file %s\n", info.name != nullptr ? info.name : "?",
           (unsigned)info.version, (unsigned)info.revision, info.date != nullptr ? info.date : "?",
           info.description != nullptr ? info.description : "", host.PluginFileName().c_str(),
           info.help_file != nullptr ? info.help_file : "(none)");
    std::string code =
        "local m = require('" + host.ModuleName() + "') if m.Version then print(m.Version()) end";
    if (!host.RunString(code, "=--version")) {
        fprintf(stderr, "vorlaine: %s\n", host.Error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine line;
    int status = ParseCommandLine(argc, argv, &line);
    if (status >= 0) return status;
    if (line.servers) return RunUnderServers(line, argv[0]);

    vorlaine::Host host;
    if (!host.LoadPlugin(line.plugin) || !host.OpenState()) {
        if (line.version) printf("vorlaine %s\n", kRunnerVersion);
        fprintf(stderr, "vorlaine: %s\n", host.Error().c_str());
        return host.EndProcess(1);
    }
    if (line.version) return host.EndProcess(PrintVersions(host));
    return host.EndProcess(RunCode(host.State(), line) ? 0 : 1);
}
