// The easy-handle factory: every libcurl easy handle of the plugin is
// pointed at the carried CA bundle, which is inflated into a temporary
// file of the host the first time a handle is asked for.
#include "cabundle/cabundle.h"

#include <limits.h>
#include <string.h>
#include <zlib.h>

#include "cabundle/cabundle_data.h"
#include "cabundle/cabundle_internal.h"
#include "binding/plugin_state.h"

namespace quib {

namespace {

constexpr uInt kWindowSize = 16384;
constexpr char kWindowTag[] = "compout";

bool IsInflateFailure(int rc) {
    return rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR;
}

// Inflates window by window straight into the file.  A window that is not
// filled completely means zlib has nothing more to give, so the loop ends
// there or at the stream's end; a stream that stops short of its end
// (Z_BUF_ERROR) is a failure, and so is a short write.
bool PumpIntoFile(z_stream *zs, unsigned char *window, HostFile file) {
    int rc;
    do {
        zs->next_out = window;
        zs->avail_out = kWindowSize;
        rc = inflate(zs, Z_NO_FLUSH);
        if (IsInflateFailure(rc)) return false;
        const int32_t produced = (int32_t)(kWindowSize - zs->avail_out);
        if (produced > 0 && Files().FileWrite(file, window, produced) != produced) return false;
    } while (zs->avail_out == 0 && rc != Z_STREAM_END);
    return rc == Z_STREAM_END;
}

// Fills g_ca_bundle_file and writes the carried bundle under that name.
// A failed attempt removes what it wrote and forgets the name: handles
// pointed at a missing or cut-short bundle would fail every TLS
// verification, so the next handle tries again instead.
bool ProvisionCaBundleFile() {
    const HostTag tags[] = {{HOST_TEMPFILE_TAG_UNIQUE, 1}, {HOST_TAG_END, 0}};
    Files().TempFileName(g_ca_bundle_file, sizeof g_ca_bundle_file, tags);
    g_ca_bundle_file[sizeof g_ca_bundle_file - 1] = '\0';
    if (g_ca_bundle_file[0] == '\0') return false;
    if (InflateToFile(kCaBundleZ, kCaBundleZSize, g_ca_bundle_file)) return true;
    Files().FileDelete(g_ca_bundle_file);
    g_ca_bundle_file[0] = '\0';
    return false;
}

}  // namespace

bool InflateToFile(const unsigned char *z, size_t z_size, const char *name) {
    if (z_size > UINT_MAX) return false;
    const HostFile file = Files().FileOpen(name, HOST_FILE_WRITE);
    if (!file) return false;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) {
        Files().FileClose(file);
        return false;
    }
    auto *window = (unsigned char *)(System().AllocMem(kWindowSize, 0, kWindowTag));
    if (!window) {
        inflateEnd(&zs);
        Files().FileClose(file);
        return false;
    }
    zs.next_in = (Bytef *)z;
    zs.avail_in = (uInt)z_size;
    const bool ok = PumpIntoFile(&zs, window, file);
    inflateEnd(&zs);
    Files().FileClose(file);
    System().FreeMem(window);
    return ok;
}

CURL *NewEasyHandle() {
    if (!g_host) return NULL;  // InitPlugin refused the host
    if (g_ca_bundle_file[0] == '\0' && !ProvisionCaBundleFile()) return NULL;
    CURL *handle = curl_easy_init();
    if (handle) curl_easy_setopt(handle, CURLOPT_CAINFO, g_ca_bundle_file);
    return handle;
}

void DeleteCaBundleFile() {
    if (!g_host || g_ca_bundle_file[0] == '\0') return;
    Files().FileDelete(g_ca_bundle_file);
    g_ca_bundle_file[0] = '\0';  // nothing left to delete or hand out
}

}  // namespace quib
