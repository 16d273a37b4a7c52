// SystemApi: host attributes, error registration and error texts, delays,
// accounted memory, text conversion and capabilities.  Called from C
// (and from inside libcurl callbacks): nothing here raises or throws.
#include <errno.h>
#include <time.h>

#include <mutex>
#include <new>
#include <set>

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

namespace {

constexpr uint32_t kMillisecondsPerTick = 20;

int g_in_callback = 0;

struct Capabilities {
    std::mutex mutex;
    std::set<uint32_t> enabled;
};

Capabilities &CapabilityState() {
    static Capabilities *state = new Capabilities;
    return *state;
}

// Only tag 31 (the in-callback mark) means something to this host; every
// other tag is accepted and ignored.
void SetHostAttributes(const HostTag *tags) {
    for (const HostTag *tag = tags; tag != nullptr && tag->tag != HOST_TAG_END; ++tag) {
        if (tag->tag == HOST_ATTR_IN_CALLBACK) SetInCallbackMark(tag->value != 0 ? 1 : 0);
    }
}

int32_t RegisterError(const char *message) { return RegisterErrorMessage(message); }

void SetErrorText(const char *text) { SetPendingErrorText(text); }

void SetErrorArgument(int32_t argument) { SetPendingErrorArgument(argument); }

void Delay(uint32_t ticks) {
    uint64_t milliseconds = (uint64_t)ticks * kMillisecondsPerTick;
    struct timespec wait;
    wait.tv_sec = (time_t)(milliseconds / 1000);
    wait.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// Blocks are always zero-filled; the flags ask for nothing else.
void *AllocMem(size_t size, uint32_t /*flags*/, const char *tag) {
    return AccountedAlloc(size, tag);
}

void FreeMem(void *block) { AccountedFree(block); }

char *ConvertText(const char *text, int32_t from, int32_t to, const HostTag * /*tags*/) {
    return ConvertEncoding(text, from, to);
}

void FreeText(char *text) { AccountedTextFree(text); }

void EnableCapability(PluginInfo * /*info*/, uint32_t capability, int32_t on,
                      const HostTag * /*tags*/) {
    RecordCapability(capability, on);
}

}  // namespace

void SetInCallbackMark(int value) { g_in_callback = value; }

int InCallbackMark() { return g_in_callback; }

void RecordCapability(uint32_t capability, int on) {
    Capabilities &state = CapabilityState();
    std::lock_guard<std::mutex> lock(state.mutex);
    try {
        if (on != 0) {
            state.enabled.insert(capability);
        } else {
            state.enabled.erase(capability);
        }
    } catch (const std::bad_alloc &) {
    }
}

bool CapabilityEnabled(uint32_t capability) {
    Capabilities &state = CapabilityState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.enabled.count(capability) != 0;
}

const SystemApi kSystemApi = {
    SetHostAttributes, RegisterError, SetErrorText, SetErrorArgument, Delay,
    AllocMem,          FreeMem,       ConvertText,  FreeText,         EnableCapability,
};

}  // namespace vorlaine
