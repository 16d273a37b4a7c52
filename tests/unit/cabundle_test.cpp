// The easy-handle factory and its carried CA bundle, driven directly
// against the stand-in host's services, plus the plugin's own ClosePlugin.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cabundle/cabundle.h"
#include "cabundle/cabundle_data.h"
#include "cabundle/cabundle_internal.h"
#include "binding/plugin_state.h"
#include "standin/host.h"

// The factory reads only these two pieces of the plugin's state; this test
// links the factory without the plugin frame, so it owns them.
namespace quib {
const HostApi *g_host;
// An empty string here means that there is no bundle file. NewEasyHandle fills in the name, and
// both DeleteCaBundleFile and a failed attempt must leave it empty.
char g_ca_bundle_file[1024];
}  // namespace quib

namespace {

std::string ReadFile(const std::string &path) {
    // Binary mode keeps the bytes as they are, which the exact comparisons need. A file that
    // cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool FileExists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

const std::string &CommittedPem() {
    // The file is read on first use and kept for the rest of the run, so the returned reference
    // stays valid.
    static const std::string pem = ReadFile(QUIB_CABUNDLE_PEM);
    return pem;
}

std::string Env(const char *name) {
    // An unset variable reads as an empty string, so callers test for empty().
    const char *value = getenv(name);
    return value ? value : "";
}

// ---- the host's file services, with faults that can be switched on

struct FileFaults {
    bool empty_name = false;   // TempFileName makes no name
    bool refuse_open = false;  // FileOpen answers 0
    int short_write_at = 0;    // that FileWrite call (1-based) writes one byte less
    // The count starts again when g_faults is replaced. It is raised before it is compared with
    // short_write_at, so the first write is number 1.
    int writes = 0;
    std::string last_name;  // the last name TempFileName gave out
};
FileFaults g_faults;

int32_t FaultyTempFileName(char *buffer, uint32_t size, const HostTag *tags) {
    int32_t result = vorlaine::Api()->file->TempFileName(buffer, size, tags);
    // The name is noted before the fault blanks the buffer, so a test can still look for a file
    // left under it.
    g_faults.last_name = buffer;
    if (g_faults.empty_name) {  // as if the host had found no name to give
        // Whatever the host made under this name is removed first, so a later check for leftovers
        // sees only what the factory itself left.
        vorlaine::Api()->file->FileDelete(buffer);
        buffer[0] = '\0';
        return 0;
    }
    return result;
}

HostFile FaultyFileOpen(const char *name, int32_t mode) {
    if (g_faults.refuse_open) return 0;
    return vorlaine::Api()->file->FileOpen(name, mode);
}

int32_t FaultyFileWrite(HostFile file, const void *bytes, int32_t count) {
    ++g_faults.writes;
    // The shortened count goes to the real service, so the file really lacks the byte. The check
    // for count > 0 keeps an empty write from becoming -1.
    if (g_faults.writes == g_faults.short_write_at && count > 0) --count;
    return vorlaine::Api()->file->FileWrite(file, bytes, count);
}

FileApi g_files;
HostApi g_api;

void InstallHost() {
    // The whole table is copied before three entries are replaced; copying afterwards would undo
    // the replacements. The wrappers reach the real services through vorlaine::Api(), so they do
    // not call themselves. Both copies are globals because quib::g_host keeps pointing at them.
    g_files = *vorlaine::Api()->file;
    g_files.TempFileName = FaultyTempFileName;
    g_files.FileOpen = FaultyFileOpen;
    g_files.FileWrite = FaultyFileWrite;
    g_api = *vorlaine::Api();
    g_api.file = &g_files;
    quib::g_host = &g_api;
}

class CaBundleTest : public ::testing::Test {
protected:
    // libcurl's global state is set up once for the suite, since easy handles are made in its
    // tests.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        InstallHost();
        g_faults = FileFaults();
        // With the name cleared, each test starts as if no bundle had been written, whatever the
        // test before it did.
        quib::g_ca_bundle_file[0] = '\0';
        vorlaine::SetFailingAlloc(0);
        vorlaine::ResetAllocCounter();
        vorlaine::ClearAccountingFaults();
    }
    void TearDown() override {
        // The bundle file goes first, while g_host still leads to the file services, and the leak
        // report is taken after that.
        quib::DeleteCaBundleFile();
        vorlaine::SetFailingAlloc(0);
        EXPECT_EQ("", vorlaine::LeakReport());
    }
};

// A transfer from the loopback HTTPS server with a factory handle.
CURLcode FetchOverTls(CURL *handle) {
    std::string url = "https://127.0.0.1:" + Env("QUIB_HTTPS_PORT") + "/";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Returning size * count tells libcurl that the whole body was taken; any other number would
    // end the transfer with a write error. The plus sign turns the lambda into a plain function
    // pointer, which a variadic call such as curl_easy_setopt needs.
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char *, size_t size, size_t count, void *) { return size * count; });
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 20L);
    return curl_easy_perform(handle);
}

TEST_F(CaBundleTest, FirstHandleWritesThePemOnceAndLaterHandlesShareIt) {
    CURL *first = quib::NewEasyHandle();
    ASSERT_NE(nullptr, first);
    const std::string name = quib::g_ca_bundle_file;
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(1u, vorlaine::AllocCallCount()) << "one 16 KiB inflate window";
    EXPECT_EQ(0u, vorlaine::LiveBlocks("compout"));
    EXPECT_EQ(0u, vorlaine::OpenFiles());
    const std::string written = ReadFile(name);
    EXPECT_EQ(CommittedPem().size(), written.size());
    EXPECT_TRUE(written == CommittedPem()) << "the file differs from cabundle/cacert.pem";

    const int writes = g_faults.writes;
    // The division rounds up to whole 16384-byte windows, one write for each: 16384 bytes take one
    // write and 16385 take two.
    EXPECT_EQ(static_cast<int>((CommittedPem().size() + 16383) / 16384), writes);

    CURL *second = quib::NewEasyHandle();
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(name, quib::g_ca_bundle_file);
    EXPECT_EQ(1u, vorlaine::AllocCallCount()) << "the second handle inflated again";
    EXPECT_EQ(writes, g_faults.writes) << "the second handle wrote to the file";
    curl_easy_cleanup(first);
    curl_easy_cleanup(second);
}

TEST_F(CaBundleTest, HandlesVerifyTlsPeersAgainstTheBundleFile) {
    ASSERT_FALSE(Env("QUIB_HTTPS_PORT").empty()) << "run under tests/fixtures/with_servers.py";
    // The carried public roots do not include the loopback server's test CA.
    CURL *carried = quib::NewEasyHandle();
    ASSERT_NE(nullptr, carried);
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, FetchOverTls(carried));
    curl_easy_cleanup(carried);

    // Put the test CA into the very file handles are given: now they trust
    // the server, which only holds if CURLOPT_CAINFO names that file.
    WriteFile(quib::g_ca_bundle_file, ReadFile(Env("QUIB_TEST_CA")));
    // The name is already set, so the factory uses the file as it stands and does not write the
    // carried bundle over the test CA.
    CURL *trusting = quib::NewEasyHandle();
    ASSERT_NE(nullptr, trusting);
    EXPECT_EQ(CURLE_OK, FetchOverTls(trusting));
    curl_easy_cleanup(trusting);
}

TEST_F(CaBundleTest, DeletingRemovesTheFileAndTheNextHandleWritesAnotherOne) {
    CURL *handle = quib::NewEasyHandle();
    ASSERT_NE(nullptr, handle);
    curl_easy_cleanup(handle);
    const std::string name = quib::g_ca_bundle_file;
    ASSERT_TRUE(FileExists(name));

    quib::DeleteCaBundleFile();
    EXPECT_FALSE(FileExists(name));
    EXPECT_EQ('\0', quib::g_ca_bundle_file[0]);
    quib::DeleteCaBundleFile();  // nothing left: harmless

    handle = quib::NewEasyHandle();
    ASSERT_NE(nullptr, handle);
    curl_easy_cleanup(handle);
    // Each newly written file costs one inflate window, so two files make two allocations in this
    // test.
    EXPECT_EQ(2u, vorlaine::AllocCallCount());
    EXPECT_TRUE(ReadFile(quib::g_ca_bundle_file) == CommittedPem());
}

// ---- every failure of provisioning: null, nothing kept, retried later

struct ProvisioningFault {
    const char *what;
    void (*arm)();
};

// Each entry breaks a different step of provisioning. In the last one three writes have gone
// through when the fourth falls short, so a partly filled file has to be removed.
const ProvisioningFault kProvisioningFaults[] = {
    {"no temporary name", [] { g_faults.empty_name = true; }},
    {"file cannot be opened", [] { g_faults.refuse_open = true; }},
    {"no inflate window", [] { vorlaine::SetFailingAlloc(1); }},
    {"first write short", [] { g_faults.short_write_at = 1; }},
    {"later write short", [] { g_faults.short_write_at = 4; }},
};

// GoogleTest finds this function by the type of its argument and prints the fault's text in place
// of the raw bytes of the struct.
void PrintTo(const ProvisioningFault &fault, std::ostream *out) { *out << fault.what; }

class ProvisioningFailureTest : public CaBundleTest,
                                public ::testing::WithParamInterface<ProvisioningFault> {};

TEST_P(ProvisioningFailureTest, ReturnsNullLeavesNothingAndTheNextCallRetries) {
    // The fault is armed in the test body because SetUp clears every fault and would undo an
    // earlier one.
    GetParam().arm();
    EXPECT_EQ(nullptr, quib::NewEasyHandle());
    EXPECT_EQ('\0', quib::g_ca_bundle_file[0]) << "a failed attempt kept its name";
    // Without this check an empty name would let the next line pass without having looked for any
    // file.
    ASSERT_FALSE(g_faults.last_name.empty());
    EXPECT_FALSE(FileExists(g_faults.last_name)) << "left behind: " << g_faults.last_name;
    EXPECT_EQ(0u, vorlaine::LiveBlocks());
    EXPECT_EQ(0u, vorlaine::OpenFiles());
    EXPECT_EQ(0u, vorlaine::AccountingFaults());

    // Resetting also clears last_name, so the later check that it is not empty shows that the
    // retry asked for a new name.
    g_faults = FileFaults();
    vorlaine::SetFailingAlloc(0);
    CURL *handle = quib::NewEasyHandle();
    ASSERT_NE(nullptr, handle);
    curl_easy_cleanup(handle);
    EXPECT_NE(g_faults.last_name, "");
    EXPECT_TRUE(ReadFile(quib::g_ca_bundle_file) == CommittedPem());
}

INSTANTIATE_TEST_SUITE_P(Faults, ProvisioningFailureTest, ::testing::ValuesIn(kProvisioningFaults),
                         [](const ::testing::TestParamInfo<ProvisioningFault> &info) {
                             // GoogleTest accepts only letters, digits and underscores in test
                             // names, so "no temporary name" becomes "no_temporary_name".
                             std::string name = info.param.what;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// ---- streams the inflate loop must refuse or finish

std::string Deflate(const std::string &plain, const std::string &dictionary = "") {
    z_stream zs;
    // Zeroed allocator fields make zlib use its default allocation functions.
    memset(&zs, 0, sizeof zs);
    EXPECT_EQ(Z_OK, deflateInit(&zs, Z_BEST_COMPRESSION));
    // A preset dictionary is recorded in the zlib header, so inflate stops and asks for it. That
    // is how the stream that needs a dictionary is made.
    if (!dictionary.empty())
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef *>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
    // complete the stream. The string is cut to the real size afterwards.
    std::string packed(deflateBound(&zs, plain.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef *>(&packed[0]);
    zs.avail_out = static_cast<uInt>(packed.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    return packed;
}

std::string Carried() {
    return std::string(reinterpret_cast<const char *>(quib::kCaBundleZ), quib::kCaBundleZSize);
}

std::string Pattern(size_t size) {
    std::string text(size, '\0');
    // The text repeats every 17 bytes, which does not divide 16384. The second window starts at
    // 16384 % 17 = 13, the letter d, so a window written twice or out of order would not match.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>("0123456789abcdef\n"[i % 17]);
    return text;
}

struct StreamCase {
    const char *what;
    std::string stream;
    bool accepted;
    std::string plain;  // the file's content when accepted
};

std::string Corrupted(std::string stream, size_t at) {
    // XOR with a non-zero value always changes the byte. The string is passed by value, so the
    // caller's stream stays intact.
    stream[at] = static_cast<char>(stream[at] ^ 0x5a);
    return stream;
}

TEST_F(CaBundleTest, InflateWritesWholeStreamsAndRefusesBrokenOnes) {
    const std::string carried = Carried();
    // Three full windows test an output that ends exactly at a window's edge. The stream cut by 4
    // bytes lacks only its closing checksum, so all of its text can be inflated and it must still
    // be refused.
    const StreamCase cases[] = {
        {"the carried bundle", carried, true, CommittedPem()},
        {"exactly three windows", Deflate(Pattern(3 * 16384)), true, Pattern(3 * 16384)},
        {"empty text", Deflate(""), true, ""},
        {"no bytes at all", "", false, ""},
        {"cut in half", carried.substr(0, carried.size() / 2), false, ""},
        {"cut before its check value", carried.substr(0, carried.size() - 4), false, ""},
        {"bad header", Corrupted(carried, 1), false, ""},
        {"bad data", Corrupted(Deflate(Pattern(100000)), 200), false, ""},
        {"needs a dictionary", Deflate(Pattern(1000), "dictionary"), false, ""},
    };
    char name[1024];
    ASSERT_NE(0, vorlaine::Api()->file->TempFileName(name, sizeof name, nullptr));
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one file name, so an accepted stream must replace the earlier content.
        // The empty text passes only if the three windows written just before it are gone.
        const bool accepted = quib::InflateToFile(
            reinterpret_cast<const unsigned char *>(c.stream.data()), c.stream.size(), name);
        EXPECT_EQ(c.accepted, accepted);
        if (c.accepted) {
            EXPECT_TRUE(ReadFile(name) == c.plain);
        }
        // These two checks apply to refused streams as well, so every way out of InflateToFile
        // must free the window and close the file.
        EXPECT_EQ(0u, vorlaine::LiveBlocks());
        EXPECT_EQ(0u, vorlaine::OpenFiles());
    }
    vorlaine::Api()->file->FileDelete(name);
}

// ---- the plugin itself: its easy objects and ClosePlugin

std::vector<std::string> HostTempFiles(const std::string &directory) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list. The 9 in the comparison is the length
    // of the prefix "vorlaine-".
    if (DIR *dir = opendir(directory.c_str())) {
        while (dirent *entry = readdir(dir))
            if (strncmp(entry->d_name, "vorlaine-", 9) == 0)
                names.push_back(directory + "/" + entry->d_name);
        closedir(dir);
    }
    return names;
}

// Points the host's temporary files at a fresh directory of their own.
class CaBundlePluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string scratch = Env("QUIB_TEST_TMP");
        std::string pattern = (scratch.empty() ? "/tmp" : scratch) + "/cabundle-XXXXXX";
        // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
        // buffer, and the path is copied only after the call.
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        directory_ = pattern;
        saved_tmpdir_ = Env("TMPDIR");
        // TMPDIR must be changed before the host makes its first temporary file, and after the old
        // value has been saved.
        setenv("TMPDIR", directory_.c_str(), 1);
        vorlaine::SetFailingAlloc(0);
    }
    void TearDown() override {
        vorlaine::SetFailingAlloc(0);
        if (saved_tmpdir_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        // rmdir removes only an empty directory, so files left by a failed test are unlinked
        // first.
        for (const std::string &name : HostTempFiles(directory_)) unlink(name.c_str());
        rmdir(directory_.c_str());
    }
    bool Start(vorlaine::Host &host) {
        // The steps depend on each other and stop at the first failure, whose text the callers
        // print from host.Error(). The script stores the module in the global quib that the later
        // scripts use.
        return host.LoadPlugin(QUIB_PLUGIN_PATH) && host.OpenState() &&
               host.RunString("quib = require 'quib'");
    }
    std::string directory_;
    std::string saved_tmpdir_;
};

TEST_F(CaBundlePluginTest, EasyObjectsShareOneFileThatClosePluginDeletes) {
    vorlaine::Host host;
    ASSERT_TRUE(Start(host)) << host.Error();
    ASSERT_TRUE(host.RunString("quib.Easy():close()\nquib.Easy():close()\n")) << host.Error();
    // Both objects are closed by now and the file is still there: it belongs to the plugin, not to
    // an easy object.
    const std::vector<std::string> files = HostTempFiles(directory_);
    ASSERT_EQ(1u, files.size()) << "two easy objects share one bundle file";
    EXPECT_TRUE(ReadFile(files[0]) == CommittedPem());
    host.Close();
    EXPECT_TRUE(HostTempFiles(directory_).empty()) << "ClosePlugin left the bundle file";
}

TEST_F(CaBundlePluginTest, EasyFailsWhenTheBundleCannotBeWrittenAndTheNextOneWritesIt) {
    vorlaine::Host host;
    ASSERT_TRUE(Start(host)) << host.Error();
    // Loading the plugin may have allocated already, so the count starts again here and number 1
    // means the next allocation.
    vorlaine::ResetAllocCounter();
    vorlaine::SetFailingAlloc(1);  // the first easy object's inflate window
    EXPECT_FALSE(host.RunString("quib.Easy()"));
    // 2 is libcurl's CURLE_FAILED_INIT, shown in the same "text! (code)" form as the plugin's
    // other errors.
    EXPECT_NE(std::string::npos, host.Error().find("! (2)")) << host.Error();
    EXPECT_TRUE(HostTempFiles(directory_).empty()) << "a failed attempt left a file";
    vorlaine::SetFailingAlloc(0);

    // The failed attempt must not be remembered: with allocation working again, the same plugin
    // writes the file for the next object.
    ASSERT_TRUE(host.RunString("quib.Easy():close()")) << host.Error();
    const std::vector<std::string> files = HostTempFiles(directory_);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(ReadFile(files[0]) == CommittedPem());
    host.Close();
    EXPECT_TRUE(HostTempFiles(directory_).empty());
}

}  // namespace
