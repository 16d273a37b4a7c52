// Allocation accounting for the host's memory, text and file services:
// every block, converted text and open file is recorded with its tag, so
// that the end of a run can name what was never released, and any AllocMem
// call can be made to fail on purpose (VORLAINE_FAIL_ALLOC=N or
// SetFailingAlloc) to walk the callers' failure paths.
//
// Nothing here touches the script engine, so ordinary C++ is fine; no
// exception leaves these functions (they are called from C).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

namespace {

// Hands out zeroed blocks and remembers them, together with open file handles, in one process-wide
// record against which releases and handle uses are checked. The public functions that touch this
// record take its mutex first, then work on it directly or through helpers that expect the lock to
// be held. Blocks and texts share one table and differ by kind, so a text given to the block
// release is refused. A release with no matching entry is counted and noted instead of carried
// out, and the leak report is built from the entries and notes that remain.
enum class Kind { kBlock, kText };

struct Record {
    // The size asked for: a request for 0 bytes stays 0 here although one byte is allocated.
    size_t size;
    Kind kind;
    std::string tag;
};

constexpr size_t kKeptFaultNotes = 8;

struct Accounting {
    std::mutex mutex;
    std::unordered_map<void *, Record> blocks;
    std::unordered_map<uintptr_t, std::string> files;
    // Counts AccountedAlloc calls, failed ones included; texts do not advance it.
    uint64_t calls = 0;
    uint64_t failing_call = 0;
    size_t faults = 0;
    std::string fault_notes;
    size_t noted_faults = 0;
};

uint64_t FailingCallFromEnvironment() {
    const char *value = getenv("VORLAINE_FAIL_ALLOC");
    if (value == nullptr || *value == '\0') return 0;
    char *end = nullptr;
    unsigned long long call = strtoull(value, &end, 10);
    // The whole value must be a number: "abc" consumes nothing and "12x" stops at the x, so both
    // are refused.
    if (end == value || *end != '\0') {
        fprintf(stderr, "vorlaine: VORLAINE_FAIL_ALLOC=%s is not a call number; ignored\n", value);
        return 0;
    }
    return call;
}

// Never destroyed: plugin calls during process exit still find it.
Accounting &State() {
    // Initialised once, even when first calls race, so a later change of the environment variable
    // has no effect.
    static Accounting *state = [] {
        Accounting *created = new Accounting;
        created->failing_call = FailingCallFromEnvironment();
        return created;
    }();
    return *state;
}

const char *TagOf(const char *tag) { return tag != nullptr ? tag : "(no tag)"; }

// The caller holds the mutex, which is not recursive: locking it here again would deadlock.
void NoteFaultLocked(Accounting &state, const char *what, const void *address) {
    ++state.faults;
    char line[256];
    snprintf(line, sizeof line, "%s (%p)", what, address);
    fprintf(stderr, "vorlaine: %s\n", line);
    if (state.noted_faults < kKeptFaultNotes) {
        // Counted before the text is appended, so a note lost to lack of memory still uses up its
        // place.
        ++state.noted_faults;
        try {
            state.fault_notes += "  ";
            state.fault_notes += line;
            state.fault_notes += "\n";
        } catch (const std::bad_alloc &) {
        }
    }
}

void *TrackedAlloc(Accounting &state, size_t size, Kind kind, const char *tag) {
    // At least one byte, because calloc may answer a zero size with null, which callers would take
    // for a failure.
    void *block = calloc(1, size != 0 ? size : 1);
    if (block == nullptr) return nullptr;
    try {
        state.blocks.emplace(block, Record{size, kind, TagOf(tag)});
    } catch (const std::bad_alloc &) {
        // A block without an entry could never be released, since TrackedFree would refuse it, so
        // it is given back at once.
        free(block);
        return nullptr;
    }
    return block;
}

void TrackedFree(Accounting &state, void *block, Kind kind, const char *misuse) {
    auto found = state.blocks.find(block);
    if (found == state.blocks.end() || found->second.kind != kind) {
        NoteFaultLocked(state, misuse, block);
        return;  // never hand the C library a pointer it did not make
    }
    // The entry must not outlive the block: the C library may reuse the address, and emplace does
    // not replace an existing entry.
    state.blocks.erase(found);
    free(block);
}

}  // namespace

void *AccountedAlloc(size_t size, const char *tag) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.calls;
    // With failing_call 3, calls 1 and 2 go through, call 3 returns null and call 4 goes through
    // again.
    if (state.failing_call != 0 && state.calls == state.failing_call) return nullptr;
    return TrackedAlloc(state, size, Kind::kBlock, tag);
}

void AccountedFree(void *block) {
    if (block == nullptr) return;
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    TrackedFree(state, block, Kind::kBlock, "FreeMem of a block that AllocMem did not hand out");
}

char *AccountedTextAlloc(size_t size) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<char *>(TrackedAlloc(state, size, Kind::kText, "ConvertText"));
}

void AccountedTextFree(char *text) {
    if (text == nullptr) return;
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    TrackedFree(state, text, Kind::kText, "FreeText of a text that ConvertText did not hand out");
}

void TrackFile(uintptr_t handle, const char *name) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    try {
        // Assignment rather than emplace, so a handle value that comes round again takes the new
        // name.
        state.files[handle] = name != nullptr ? name : "";
    } catch (const std::bad_alloc &) {
    }
}

bool UntrackFile(uintptr_t handle) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // FileClose calls this before fclose; afterwards a new stream could have the same address, and
    // its entry would be the one removed.
    if (state.files.erase(handle) != 0) return true;
    NoteFaultLocked(state, "FileClose of a handle that FileOpen did not hand out",
                    reinterpret_cast<const void *>(handle));
    return false;
}

bool IsTrackedFile(uintptr_t handle) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.files.count(handle) != 0) return true;
    NoteFaultLocked(state, "file service used with a handle that FileOpen did not hand out",
                    reinterpret_cast<const void *>(handle));
    return false;
}

void NoteFault(const char *what, const void *address) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    NoteFaultLocked(state, what, address);
}

void ResetAllocCounter() {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The armed number stays. Arming call 2 after 50 calls needs this reset, or the count would
    // already be past it.
    state.calls = 0;
}

void SetFailingAlloc(uint64_t call) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failing_call = call;
}

uint64_t AllocCallCount() {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.calls;
}

size_t LiveBlocks(const char *tag) {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    size_t count = 0;
    for (const auto &entry : state.blocks) {
        if (entry.second.kind != Kind::kBlock) continue;
        // Tags are compared by content; a null tag counts blocks of every tag.
        if (tag == nullptr || entry.second.tag == tag) ++count;
    }
    return count;
}

size_t LiveTexts() {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    size_t count = 0;
    for (const auto &entry : state.blocks) {
        if (entry.second.kind == Kind::kText) ++count;
    }
    return count;
}

size_t OpenFiles() {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.files.size();
}

size_t AccountingFaults() {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.faults;
}

void ClearAccountingFaults() {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.faults = 0;
    // Left at the limit, this would keep new faults out of the notes.
    state.noted_faults = 0;
    state.fault_notes.clear();
}

std::string LeakReport() {
    Accounting &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Ordered by tag, so the lines do not depend on the hash table's order.
    std::map<std::string, std::pair<size_t, size_t>> by_tag;  // count, bytes
    size_t texts = 0;
    for (const auto &entry : state.blocks) {
        if (entry.second.kind == Kind::kText) {
            ++texts;
            continue;
        }
        // A new row starts at zero; blocks of 16 and 24 bytes under one tag end as 2 and 40.
        auto &row = by_tag[entry.second.tag];
        ++row.first;
        row.second += entry.second.size;
    }
    std::string report;
    for (const auto &row : by_tag) {
        report += "AllocMem blocks never freed with tag \"" + row.first +
                  "\": " + std::to_string(row.second.first) + " (" +
                  std::to_string(row.second.second) + " bytes)\n";
    }
    if (texts != 0) report += "ConvertText results never freed: " + std::to_string(texts) + "\n";
    for (const auto &file : state.files) report += "file never closed: " + file.second + "\n";
    // The total can exceed the notes: after 11 faults it says 11 but lists at most eight.
    if (state.faults != 0) {
        report += "host services misused " + std::to_string(state.faults) + " time(s):\n" +
                  state.fault_notes;
    }
    return report;
}

bool LeakCheckRequested() {
    const char *value = getenv("VORLAINE_LEAK_CHECK");
    // Unset, empty and exactly "0" mean no; any other value, even "00", means yes.
    return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

}  // namespace vorlaine
