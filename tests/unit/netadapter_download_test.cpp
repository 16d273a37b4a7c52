// The host's own 1 GiB download through vorlaine.download: the file must
// match the server's digest, and the host process must never hold more
// than a bounded part of the body in memory.
//
// In sanitizer builds only the bytes are checked: the sanitizers keep
// freed chunks in quarantine, so resident memory there says nothing about
// the adapter.

#include <stdio.h>
#include <sys/resource.h>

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

std::string Sha256OfFile(const std::string &path) {
    std::string command = "sha256sum '" + path + "'";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return "";
    char line[256] = "";
    if (!fgets(line, sizeof line, p)) line[0] = '\0';
    pclose(p);
    return std::string(line).substr(0, 64);
}

long PeakResidentKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(NetAdapterDownload, OneGibibyteStreamsToTheFile) {
    ASSERT_NE(Adapter().open, nullptr);
    const std::string path = TempDir() + "/netadapter_1gib.bin";
    const std::string url = HttpBase() + "/bytes/" + std::to_string(kSize);
    long before = PeakResidentKiB();
    double started = Now();
    std::string written = RunLua("return vorlaine.download('" + url + "', '" + path + "')");
    double seconds = Now() - started;
    long peak = PeakResidentKiB();
    ASSERT_EQ(written, std::to_string(kSize));
#ifndef NETADAPTER_UNDER_ASAN
    EXPECT_LT(peak, kPeakLimitKiB) << "peak resident memory " << peak << " KiB (before: " << before
                                   << " KiB)";
#endif
    std::string expected =
        RunLua("return vorlaine.post('" + HttpBase() + "/sha256/" + std::to_string(kSize) + "', '')");
    EXPECT_EQ(Sha256OfFile(path), expected);
    remove(path.c_str());
    printf("1 GiB in %.1f s, peak resident memory %ld KiB (%ld KiB before)\n", seconds, peak,
           before);
}

}  // namespace
