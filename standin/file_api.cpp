// FileApi over the C library.  Handles are the FILE pointers, recorded
// while open so that a stale or foreign handle is refused (and counted as
// misuse) instead of reaching the C library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "standin/host.h"
#include "standin/host_internal.h"

namespace vorlaine {

namespace {

const char kTempPrefix[] = "vorlaine-";

FILE *StreamOf(HostFile file) {
    if (file == 0 || !IsTrackedFile(file)) return nullptr;
    return reinterpret_cast<FILE *>(file);
}

// A new empty file with a unique name in $TMPDIR (or /tmp); its name goes
// into the buffer.  Nonzero on success; on failure the buffer holds "".
int32_t TempFileName(char *buffer, uint32_t size, const HostTag * /*tags*/) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    const char *directory = getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
    char name[4096];
    int length = snprintf(name, sizeof name, "%s/%sXXXXXX", directory, kTempPrefix);
    if (length < 0 || (size_t)length >= sizeof name || (uint32_t)length >= size) return 0;
    int fd = mkstemp(name);
    if (fd < 0) return 0;
    close(fd);
    memcpy(buffer, name, (size_t)length + 1);
    return 1;
}

HostFile FileOpen(const char *name, int32_t mode) {
    if (name == nullptr) return 0;
    const char *how = mode == HOST_FILE_WRITE ? "wb" : mode == HOST_FILE_READ ? "rb" : nullptr;
    if (how == nullptr) return 0;
    FILE *stream = fopen(name, how);
    if (stream == nullptr) return 0;
    HostFile handle = reinterpret_cast<HostFile>(stream);
    TrackFile(handle, name);
    return handle;
}

int32_t FileWrite(HostFile file, const void *bytes, int32_t count) {
    FILE *stream = StreamOf(file);
    if (stream == nullptr || count < 0 || (bytes == nullptr && count > 0)) return -1;
    if (count == 0) return 0;
    size_t written = fwrite(bytes, 1, (size_t)count, stream);
    if (written == 0 && ferror(stream)) return -1;
    return (int32_t)written;
}

int32_t FileRead(HostFile file, void *bytes, int32_t count) {
    FILE *stream = StreamOf(file);
    if (stream == nullptr || count < 0 || (bytes == nullptr && count > 0)) return -1;
    if (count == 0) return 0;
    size_t read = fread(bytes, 1, (size_t)count, stream);
    if (read == 0 && ferror(stream)) return -1;
    return (int32_t)read;
}

void FileSeek(HostFile file, int64_t offset, int32_t mode) {
    FILE *stream = StreamOf(file);
    if (stream == nullptr) return;
    int whence;
    switch (mode) {
        case HOST_SEEK_START: whence = SEEK_SET; break;
        case HOST_SEEK_CURRENT: whence = SEEK_CUR; break;
        case HOST_SEEK_END: whence = SEEK_END; break;
        default: return;
    }
    fseeko(stream, (off_t)offset, whence);
}

void FileClose(HostFile file) {
    if (file == 0) return;
    if (!UntrackFile(file)) return;
    fclose(reinterpret_cast<FILE *>(file));
}

void FileDelete(const char *name) {
    if (name != nullptr && *name != '\0') remove(name);
}

}  // namespace

const FileApi kFileApi = {TempFileName, FileOpen,  FileWrite, FileRead,
                          FileSeek,     FileClose, FileDelete};

}  // namespace vorlaine
