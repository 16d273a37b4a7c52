// vorlaine [--plugin PATH] SCRIPT [ARG...]
//
// Runs a Lua 5.1 script with a plugin loaded: by default quib.vlx beside
// this executable, or the file VORLAINE_PLUGIN names; --plugin wins.
// An uncaught error prints its message and exits with status 1; every
// exit path (normal end, error, os.exit) closes the script engine and
// then the plugin.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standin/host.h"

namespace {

constexpr int kUsageStatus = 2;
const char kDefaultPlugin[] = "quib.vlx";

void PrintUsage(FILE *out) {
    fprintf(out,
            "usage: vorlaine [--plugin PATH] SCRIPT [ARG...]\n"
            "  --plugin PATH  the plugin to load (default: $VORLAINE_PLUGIN, else %s\n"
            "                 beside this program)\n"
            "environment: VORLAINE_LEAK_CHECK=1 fails a run that leaves host memory,\n"
            "  texts or files unreleased; VORLAINE_FAIL_ALLOC=N fails the Nth AllocMem;\n"
            "  VORLAINE_FAIL_ENGINE_ALLOC=N fails the Nth growing script-engine allocation.\n",
            kDefaultPlugin);
}

std::string ExecutableDirectory(const char *argv0) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self = length > 0 ? std::string(path, (size_t)length) : std::string(argv0);
    size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

struct CommandLine {
    std::string plugin;
    std::string script;
    std::vector<std::string> args;
};

// Returns -1 when the line is good, else the status to exit with.
int ParseCommandLine(int argc, char **argv, CommandLine *line) {
    int i = 1;
    for (; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "--") == 0) {
            ++i;
            break;
        } else if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        } else if (strcmp(word, "--plugin") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "vorlaine: --plugin needs a path\n");
                return kUsageStatus;
            }
            line->plugin = argv[++i];
        } else if (strncmp(word, "--plugin=", 9) == 0) {
            line->plugin = word + 9;
        } else if (word[0] == '-' && word[1] != '\0') {
            fprintf(stderr, "vorlaine: unknown option %s\n", word);
            PrintUsage(stderr);
            return kUsageStatus;
        } else {
            break;
        }
    }
    if (i >= argc) {
        PrintUsage(stderr);
        return kUsageStatus;
    }
    line->script = argv[i++];
    for (; i < argc; ++i) line->args.push_back(argv[i]);
    if (line->plugin.empty()) {
        const char *named = getenv("VORLAINE_PLUGIN");
        line->plugin = named != nullptr && *named != '\0'
                           ? std::string(named)
                           : ExecutableDirectory(argv[0]) + "/" + kDefaultPlugin;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine line;
    int status = ParseCommandLine(argc, argv, &line);
    if (status >= 0) return status;

    vorlaine::Host host;
    if (!host.LoadPlugin(line.plugin) || !host.OpenState()) {
        fprintf(stderr, "vorlaine: %s\n", host.Error().c_str());
        return host.EndProcess(1);
    }
    if (!host.RunFile(line.script, line.args)) {
        fflush(stdout);
        fprintf(stderr, "%s\n", host.Error().c_str());
        return host.EndProcess(1);
    }
    return host.EndProcess(0);
}
