// The host's own 1 GiB download through vorlaine.download: the bytes
// written must match the server's digest, and the host process must never
// hold more than a bounded part of the body in memory.
//
// The "file" is a named pipe read by sha256sum, so the test needs no disk
// room: a gibibyte written to the temporary directory made the test (and
// every test beside it) fail whenever that directory had less to spare.
//
// In sanitizer builds only the bytes are checked: the sanitizers keep
// freed chunks in quarantine, so resident memory there says nothing about
// the adapter.

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/unit/netadapter_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETADAPTER_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NETADAPTER_UNDER_ASAN 1
#endif

using namespace nettest;

namespace {

constexpr long long kSize = 1LL << 30;
constexpr long kPeakLimitKiB = 64 * 1024;

// Runs a Lua chunk in the host's state; returns its first result as text,
// or the error text prefixed with "error: ".
std::string RunLua(const std::string &code) {
    lua_State *L = HostEnvironment::Get().State();
    int top = lua_gettop(L);
    std::string out;
    if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        lua_getglobal(L, "tostring");
        lua_insert(L, -2);
        lua_pcall(L, 1, 1, 0);
        out = std::string("error: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    } else {
        out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    }
    lua_settop(L, top);
    return out;
}

// sha256sum reading the pipe at path; its digest comes from Finish.
struct PipeDigest {
    FILE *reader = nullptr;

    bool Start(const std::string &path) {
        if (mkfifo(path.c_str(), 0600) != 0) return false;
        reader = popen(("sha256sum < '" + path + "'").c_str(), "r");
        return reader != nullptr;
    }

    // A writer that never came would leave the reader waiting to open the
    // pipe: opening and closing it once lets the reader see the end.
    std::string Finish(const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        char line[256] = "";
        if (reader == nullptr || !fgets(line, sizeof line, reader)) line[0] = '\0';
        if (reader != nullptr) pclose(reader);
        reader = nullptr;
        remove(path.c_str());
        return std::string(line).substr(0, 64);
    }
};

long PeakResidentKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(NetAdapterDownload, OneGibibyteStreamsToTheFile) {
    ASSERT_NE(Adapter().open, nullptr);
    const std::string path = TempDir() + "/netadapter_1gib.pipe";
    PipeDigest digest;
    ASSERT_TRUE(digest.Start(path)) << "cannot make the pipe " << path;
    const std::string url = HttpBase() + "/bytes/" + std::to_string(kSize);
    long before = PeakResidentKiB();
    double started = Now();
    std::string written = RunLua("return vorlaine.download('" + url + "', '" + path + "')");
    double seconds = Now() - started;
    long peak = PeakResidentKiB();
    std::string digest_of_written = digest.Finish(path);
    ASSERT_EQ(written, std::to_string(kSize));
#ifndef NETADAPTER_UNDER_ASAN
    EXPECT_LT(peak, kPeakLimitKiB)
        << "peak resident memory " << peak << " KiB (before: " << before << " KiB)";
#endif
    std::string expected = RunLua("return vorlaine.post('" + HttpBase() + "/sha256/" +
                                  std::to_string(kSize) + "', '')");
    EXPECT_EQ(digest_of_written, expected);
    printf("1 GiB in %.1f s, peak resident memory %ld KiB (%ld KiB before)\n", seconds, peak,
           before);
}

}  // namespace
