// The host's system, file and text services: accounted memory with
// failure injection, text checks and conversion, files, attributes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "standin/host.h"

namespace {

// These helpers fetch the service tables from the host on each call and dereference them without a
// check, so the host must provide all three.
const SystemApi &Sys() { return *vorlaine::Api()->system; }
const FileApi &Files() { return *vorlaine::Api()->file; }
const TextApi &Text() { return *vorlaine::Api()->text; }

// Allocation counts, faults and the failure setting belong to the host and outlive a single test.
// The fixture therefore resets them first, and each test must release what it took before it ends.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        vorlaine::SetFailingAlloc(0);
        vorlaine::ResetAllocCounter();
        vorlaine::ClearAccountingFaults();
        // A fatal failure in SetUp makes googletest skip the test body, so resources left by an
        // earlier test are not blamed on this one.
        ASSERT_EQ(vorlaine::LeakReport(), "");
    }
    void TearDown() override {
        // Turns the injected failure off even when a test stopped early, so it cannot hit an
        // allocation made later.
        vorlaine::SetFailingAlloc(0);
        EXPECT_EQ(vorlaine::LeakReport(), "") << "a test left host resources behind";
    }
};

TEST_F(ServicesTest, AllocatedBlocksAreZeroedAndCountedByTag) {
    void *a = Sys().AllocMem(64, 0, "packetinfo");
    void *b = Sys().AllocMem(16, 0, "packetinfo");
    void *c = Sys().AllocMem(8, 0, "location");
    ASSERT_TRUE(a && b && c);
    const unsigned char *bytes = static_cast<const unsigned char *>(a);
    // Only the first block is checked byte by byte. ASSERT stops at the first byte that is not
    // zero instead of reporting up to 64 failures.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(vorlaine::LiveBlocks("packetinfo"), 2u);
    EXPECT_EQ(vorlaine::LiveBlocks("location"), 1u);
    EXPECT_EQ(vorlaine::LiveBlocks(), 3u);

    std::string report = vorlaine::LeakReport();
    // Blocks with the same tag are added together: 64 and 16 bytes make the 80 reported for two
    // blocks.
    EXPECT_NE(report.find("\"packetinfo\": 2 (80 bytes)"), std::string::npos) << report;
    EXPECT_NE(report.find("\"location\": 1 (8 bytes)"), std::string::npos) << report;

    Sys().FreeMem(a);
    Sys().FreeMem(b);
    Sys().FreeMem(c);
    // Freeing null must have no effect. If it were counted as a fault, the empty report that
    // TearDown expects would not come out.
    Sys().FreeMem(nullptr);
    EXPECT_EQ(vorlaine::LiveBlocks(), 0u);
    // Counts the calls to AllocMem, so the frees do not lower it.
    EXPECT_EQ(vorlaine::AllocCallCount(), 3u);
}

TEST_F(ServicesTest, FreeingAForeignOrFreedBlockIsReportedNotPassedOn) {
    int on_stack = 0;
    void *block = Sys().AllocMem(4, 0, "cp");
    Sys().FreeMem(block);
    Sys().FreeMem(block);      // twice
    Sys().FreeMem(&on_stack);  // never allocated
    // One fault for the second free of the same block and one for the stack address.
    EXPECT_EQ(vorlaine::AccountingFaults(), 2u);
    EXPECT_NE(vorlaine::LeakReport().find("FreeMem of a block that AllocMem did not hand out"),
              std::string::npos);
    // Faults are part of the leak report, so the two made on purpose have to be cleared before
    // TearDown looks at it.
    vorlaine::ClearAccountingFaults();
}

TEST_F(ServicesTest, TheChosenCallFailsAndOnlyThatOne) {
    // Calls are counted from one since the reset in SetUp, so the third call fails, which is index
    // 2 in the loop below.
    vorlaine::SetFailingAlloc(3);
    std::vector<void *> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(Sys().AllocMem(10, 0, "compout"));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(blocks[i] == nullptr, i == 2) << "call " << i + 1;
    // The call that failed is counted too.
    EXPECT_EQ(vorlaine::AllocCallCount(), 5u);
    // One of the five entries is null, which FreeMem accepts.
    for (void *block : blocks) Sys().FreeMem(block);
}

// A routine with three allocations that must release the earlier ones when
// a later one fails: the pattern the injection is for.  Without the release
// it hands back, in *forgotten, the block it would have lost.
bool BuildThree(bool release_on_failure, void **forgotten) {
    void *first = Sys().AllocMem(1, 0, "one");
    // Nothing is held yet at this point, so there is nothing to release.
    if (first == nullptr) return false;
    void *second = Sys().AllocMem(2, 0, "two");
    if (second == nullptr) {
        if (release_on_failure) {
            Sys().FreeMem(first);
        } else {
            *forgotten = first;
        }
        return false;
    }
    void *third = Sys().AllocMem(3, 0, "three");
    // Both earlier blocks are released here whatever release_on_failure says; the flag matters
    // only when the second allocation fails.
    if (third == nullptr) {
        Sys().FreeMem(second);
        Sys().FreeMem(first);
        return false;
    }
    Sys().FreeMem(third);
    Sys().FreeMem(second);
    Sys().FreeMem(first);
    return true;
}

TEST_F(ServicesTest, WalkingEveryFailurePointFindsALeakyPath) {
    uint64_t failures = 0;
    // Each round makes the next allocation fail. Rounds 1 to 3 hit the three allocations; in round
    // 4 only three calls are made, so nothing fails, the routine succeeds and the loop ends. The
    // limit of 100 stops the walk if that round never comes.
    for (uint64_t call = 1; call < 100; ++call) {
        vorlaine::SetFailingAlloc(call);
        // The counter has to restart each round, because the failing call is chosen by its number
        // since the last reset.
        vorlaine::ResetAllocCounter();
        // Null is enough for the second argument, as it is written only when the release is
        // switched off.
        bool built = BuildThree(true, nullptr);
        EXPECT_EQ(vorlaine::LiveBlocks(), 0u) << "failing call " << call;
        // Fewer calls than the chosen number means the failure was never reached, so every
        // allocation has been tried.
        if (vorlaine::AllocCallCount() < call) {
            EXPECT_TRUE(built);
            break;
        }
        EXPECT_FALSE(built);
        ++failures;
    }
    EXPECT_EQ(failures, 3u);

    // The same walk over a routine that forgets its earlier block finds it.
    void *forgotten = nullptr;
    // With the second call failing, the first block, one byte tagged "one", is the one left
    // behind.
    vorlaine::SetFailingAlloc(2);
    vorlaine::ResetAllocCounter();
    EXPECT_FALSE(BuildThree(false, &forgotten));
    EXPECT_EQ(vorlaine::LiveBlocks("one"), 1u);
    EXPECT_NE(vorlaine::LeakReport().find("\"one\": 1 (1 bytes)"), std::string::npos);
    // The block was handed back for this purpose; without the free, TearDown would report it as a
    // leak.
    Sys().FreeMem(forgotten);
}

TEST_F(ServicesTest, CheckTextAcceptsOnlyValidUtf8) {
    struct Case {
        const char *text;
        int valid;
    };
    const Case cases[] = {
        {"", 1},
        {"plain ascii", 1},
        {"caf\xC3\xA9", 1},       // é
        {"\xE2\x82\xAC", 1},      // €
        {"\xF0\x9F\x98\x80", 1},  // U+1F600
        {"\xF4\x8F\xBF\xBF", 1},  // U+10FFFF
        {"caf\xE9", 0},           // Latin-1 é
        {"\xC3", 0},              // cut short
        {"\xC0\xAF", 0},          // overlong '/'
        {"\xE0\x80\xAF", 0},      // overlong
        {"\xED\xA0\x80", 0},      // surrogate
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"\x80", 0},              // lone continuation
        {"\xFF", 0},
        {"ok\xE2\x82", 0},  // cut at the end
    };
    for (const Case &c : cases) {
        // Any nonzero answer counts as valid, so both sides are reduced to a truth value. The
        // message gives the length, because the text itself may not be printable.
        EXPECT_EQ(Text().CheckText(c.text) != 0, c.valid != 0)
            << "text of " << strlen(c.text) << " bytes";
    }
    EXPECT_EQ(Text().CheckText(nullptr), 0);
}

TEST_F(ServicesTest, ConvertTextMakesValidUtf8AndIsAccounted) {
    struct Case {
        const char *text;
        int32_t from;
        int32_t to;
        const char *expected;  // null: no result
    };
    // The cases show that 0 stands for Latin-1 and 1 for UTF-8: the byte E9 becomes C3 A9 and
    // back. A character that Latin-1 lacks, such as the euro sign, turns into a question mark. In
    // UTF-8 to UTF-8, a stray byte is read as Latin-1, so the result is valid all the same. Other
    // encoding numbers give null.
    const Case cases[] = {
        {"caf\xE9 \xFF", 0, 1, "caf\xC3\xA9 \xC3\xBF"},
        {"plain", 0, 1, "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC", 1, 0, "caf\xE9 ?"},
        {"ok \xC3\xA9 bad \xE9", 1, 1, "ok \xC3\xA9 bad \xC3\xA9"},
        {"x", 0, 7, nullptr},
        {"x", -1, 1, nullptr},
    };
    for (const Case &c : cases) {
        char *converted = Sys().ConvertText(c.text, c.from, c.to, nullptr);
        if (c.expected == nullptr) {
            EXPECT_EQ(converted, nullptr);
            continue;
        }
        ASSERT_NE(converted, nullptr);
        EXPECT_STREQ(converted, c.expected);
        // Latin-1 output may hold bytes that are not valid UTF-8, so only results converted to
        // UTF-8 are checked.
        if (c.to == 1) {
            EXPECT_NE(Text().CheckText(converted), 0);
        }
        // Converted texts have a counter of their own and must be given back with FreeText.
        EXPECT_EQ(vorlaine::LiveTexts(), 1u);
        Sys().FreeText(converted);
        EXPECT_EQ(vorlaine::LiveTexts(), 0u);
    }
    EXPECT_EQ(Sys().ConvertText(nullptr, 0, 1, nullptr), nullptr);
}

TEST_F(ServicesTest, FilesWriteReadSeekAndDelete) {
    char name[1024];
    // A tag list has no length; the entry HOST_TAG_END closes it.
    const HostTag unique[] = {{HOST_TEMPFILE_TAG_UNIQUE, 1}, {HOST_TAG_END, 0}};
    ASSERT_NE(Files().TempFileName(name, sizeof name, unique), 0);
    char other[1024];
    ASSERT_NE(Files().TempFileName(other, sizeof other, unique), 0);
    EXPECT_STRNE(name, other);
    struct stat info;
    EXPECT_EQ(stat(name, &info), 0) << "the name is reserved by an existing file";
    const char *tmpdir = getenv("TMPDIR");
    std::string directory = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    // A search from the right limited to position 0 can match only at the start, so this tests
    // that the path begins with the directory.
    EXPECT_EQ(std::string(name).rfind(directory + "/", 0), 0u) << name;

    HostFile out = Files().FileOpen(name, HOST_FILE_WRITE);
    // A handle of zero means that the file did not open.
    ASSERT_NE(out, 0u);
    EXPECT_EQ(Files().FileWrite(out, "0123456789", 10), 10);
    EXPECT_EQ(vorlaine::OpenFiles(), 1u);
    Files().FileClose(out);

    HostFile in = Files().FileOpen(name, HOST_FILE_READ);
    ASSERT_NE(in, 0u);
    char bytes[16] = {0};
    struct SeekCase {
        int64_t offset;
        int32_t mode;
        const char *expected;  // the next three bytes
    };
    // The order matters, as each read moves the position. After "234" it is 5, one byte forward
    // makes it 6, and the next read gives "678". Two bytes before the end is position 8, where
    // only "89" is left, so that read is short.
    const SeekCase seeks[] = {
        {2, HOST_SEEK_START, "234"},
        {1, HOST_SEEK_CURRENT, "678"},  // after 5, skip one
        {-2, HOST_SEEK_END, "89"},
        {0, HOST_SEEK_START, "012"},
    };
    for (const SeekCase &s : seeks) {
        Files().FileSeek(in, s.offset, s.mode);
        // Clearing the buffer puts a zero after the bytes read, so the comparison below sees a
        // terminated string even when fewer than three arrive.
        memset(bytes, 0, sizeof bytes);
        int32_t got = Files().FileRead(in, bytes, 3);
        EXPECT_EQ(got, (int32_t)strlen(s.expected));
        EXPECT_STREQ(bytes, s.expected);
    }
    // Reading at the end returns 0, while an error, as with a closed handle, returns -1.
    Files().FileSeek(in, 0, HOST_SEEK_END);
    EXPECT_EQ(Files().FileRead(in, bytes, 3), 0) << "at the end";
    Files().FileClose(in);
    EXPECT_EQ(vorlaine::OpenFiles(), 0u);

    // TempFileName creates the file that reserves the name, so both names have to be deleted,
    // including the one that was never opened.
    Files().FileDelete(name);
    Files().FileDelete(other);
    EXPECT_NE(stat(name, &info), 0);
    EXPECT_EQ(Files().FileOpen(name, HOST_FILE_READ), 0u) << "a missing file does not open";
}

TEST_F(ServicesTest, TempFileNameRefusesABufferTooSmall) {
    // Filled beforehand, so the test can tell that a refused call empties the buffer instead of
    // leaving the old text there.
    char small[8] = "junk";
    EXPECT_EQ(Files().TempFileName(small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "");
}

TEST_F(ServicesTest, StaleFileHandlesAreRefusedAndCounted) {
    char name[1024];
    ASSERT_NE(Files().TempFileName(name, sizeof name, nullptr), 0);
    HostFile file = Files().FileOpen(name, HOST_FILE_WRITE);
    ASSERT_NE(file, 0u);
    Files().FileClose(file);
    Files().FileClose(file);                         // closed twice
    EXPECT_EQ(Files().FileWrite(file, "x", 1), -1);  // written after close
    // The second close and the late write count as one fault each.
    EXPECT_EQ(vorlaine::AccountingFaults(), 2u);
    // Needed before TearDown, which expects a report without faults.
    vorlaine::ClearAccountingFaults();
    Files().FileDelete(name);
}

TEST_F(ServicesTest, HostAttributesKeepTheInCallbackMark) {
    // The first tag is one that the test expects the host to pass over, so the mark behind it must
    // still be found.
    const HostTag on[] = {{7, 99}, {HOST_ATTR_IN_CALLBACK, 1}, {HOST_TAG_END, 0}};
    const HostTag off[] = {
        {HOST_ATTR_IN_CALLBACK, 0}, {HOST_TAG_END, 0}, {HOST_ATTR_IN_CALLBACK, 1}};
    Sys().SetHostAttributes(on);
    EXPECT_EQ(vorlaine::InCallbackMark(), 1);
    Sys().SetHostAttributes(off);
    EXPECT_EQ(vorlaine::InCallbackMark(), 0) << "tags after the end are not read";
    // The mark is already 0 here, so the check shows that a null list neither crashes nor sets it.
    Sys().SetHostAttributes(nullptr);
    EXPECT_EQ(vorlaine::InCallbackMark(), 0);
}

TEST_F(ServicesTest, DelayPausesAboutTwentyMillisecondsPerTick) {
    struct timespec start, end;
    // The monotonic clock does not jump when the system time is changed, which would spoil the
    // measurement.
    clock_gettime(CLOCK_MONOTONIC, &start);
    Sys().Delay(2);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond difference can be negative and the seconds make up for it: from 1.99 s to
    // 2.03 s it is 1000 - 960 = 40 ms.
    double elapsed = (end.tv_sec - start.tv_sec) * 1000.0 + (end.tv_nsec - start.tv_nsec) / 1e6;
    EXPECT_GE(elapsed, 40.0);
    // The upper limit is wide, since a busy machine may wake the process late; only the lower
    // limit of two ticks is exact.
    EXPECT_LT(elapsed, 2000.0);
}

TEST_F(ServicesTest, EnableCapabilityIsRecorded) {
    PluginInfo info{};
    EXPECT_FALSE(vorlaine::CapabilityEnabled(0x1000));
    Sys().EnableCapability(&info, 0x1000, 1, nullptr);
    EXPECT_TRUE(vorlaine::CapabilityEnabled(0x1000));
    // Switching it off is tested and also puts the state back, as SetUp does not reset
    // capabilities.
    Sys().EnableCapability(&info, 0x1000, 0, nullptr);
    EXPECT_FALSE(vorlaine::CapabilityEnabled(0x1000));
}

}  // namespace
