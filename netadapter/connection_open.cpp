// OpenConnection: turns one request of the host (an address, a port and a
// tag list) into a raw connect-only connection or a prepared URL transfer
// on a private multi handle.  FreeConnection releases either.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cabundle/cabundle.h"
#include "host/net_api.h"
#include "netadapter/connection.h"
#include "netadapter/header_split.h"
#include "netadapter/url_conversion.h"
#include "binding/plugin_state.h"

namespace quib {

namespace {

const char kLocationTag[] = "location";
constexpr size_t kContentTypeLineSize = 256;

// The tag list as read: each tag's last value (0 when absent), and the two
// sizes read through their pointers while the list was walked.
struct ConnectionRequest {
    uintptr_t value[ConnTagLast + 1];
    int64_t upload_size;
    int64_t post_size;
};

int64_t ReadSize(uintptr_t pointer) { return pointer ? *(const int64_t *)pointer : 0; }

void ReadTags(const ConnectionTag *tags, ConnectionRequest *request) {
    memset(request, 0, sizeof(*request));
    if (!tags) return;
    for (const ConnectionTag *item = tags; item->tag != 0; ++item) {
        if (item->tag > ConnTagLast) continue;
        request->value[item->tag] = item->value;
        switch (item->tag) {
            case ConnTagFlagOut:
                // The host learns that the adapter took the request, even
                // when opening fails later on.
                if (item->value) *(int32_t *)item->value = 1;
                break;
            case ConnTagUploadSize: request->upload_size = ReadSize(item->value); break;
            case ConnTagPostDataSize: request->post_size = ReadSize(item->value); break;
            default: break;
        }
    }
}

bool IsSet(const ConnectionRequest &request, int tag) { return request.value[tag] != 0; }

const char *Text(const ConnectionRequest &request, int tag) {
    return (const char *)request.value[tag];
}

bool SetLong(CURL *easy, CURLoption option, long value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool SetOffset(CURL *easy, CURLoption option, int64_t value) {
    return curl_easy_setopt(easy, option, (curl_off_t)value) == CURLE_OK;
}

bool SetPointer(CURL *easy, CURLoption option, const void *value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// A text option, set only when its tag carries a text.
bool SetTextTag(CURL *easy, CURLoption option, const ConnectionRequest &request, int tag) {
    return !IsSet(request, tag) || SetPointer(easy, option, Text(request, tag));
}

// A text libcurl sends as the value of a request header: refused when it
// holds a line break.
bool SetHeaderValueTag(CURL *easy, CURLoption option, const ConnectionRequest &request, int tag) {
    if (IsSet(request, tag) && HasLineBreak(Text(request, tag))) return false;
    return SetTextTag(easy, option, request, tag);
}

// A flag option, set to 1 only when its tag is set.
bool SetFlagTag(CURL *easy, CURLoption option, const ConnectionRequest &request, int tag) {
    return !IsSet(request, tag) || SetLong(easy, option, 1L);
}

bool SetConvertedUrl(CURL *easy, const char *url, bool already_escaped) {
    size_t length = strlen(url);
    size_t size = ConvertedUrlSize(length);
    if (size == 0) return false;
    char *converted = (char *)(System().AllocMem(size, 0, kLocationTag));
    if (!converted) return false;
    // libcurl keeps its own copy of the URL, so the buffer goes right away.
    bool ok = ConvertUrl(url, length, already_escaped, converted) &&
              SetPointer(easy, CURLOPT_URL, converted);
    System().FreeMem(converted);
    return ok;
}

bool SetTarget(Connection *c, const char *address, const ConnectionRequest &request) {
    if (IsSet(request, ConnTagUrl))
        return SetConvertedUrl(c->easy_handle, Text(request, ConnTagUrl),
                               IsSet(request, ConnTagUrlEscaped));
    return SetPointer(c->easy_handle, CURLOPT_URL, address);
}

// The options both kinds of connection take.
bool SetCommonOptions(Connection *c, const ConnectionRequest &request) {
    CURL *easy = c->easy_handle;
    uint32_t timeout = (uint32_t)request.value[ConnTagConnectTimeout];
    return (timeout == 0 || SetLong(easy, CURLOPT_CONNECTTIMEOUT_MS, (long)timeout)) &&
           SetFlagTag(easy, CURLOPT_VERBOSE, request, ConnTagVerbose) &&
           SetFlagTag(easy, CURLOPT_FAILONERROR, request, ConnTagFailOnError) &&
           (!IsSet(request, ConnTagTrySsl) ||
            SetLong(easy, CURLOPT_USE_SSL, (long)CURLUSESSL_TRY)) &&
           SetPointer(easy, CURLOPT_ERRORBUFFER, c->error_text);
}

// A raw connection: libcurl connects and stops; the socket is then the
// host's through SendData and ReceiveData.
bool Connect(Connection *c, int32_t port) {
    CURL *easy = c->easy_handle;
    return SetLong(easy, CURLOPT_CONNECT_ONLY, 1L) &&
           (port == 0 || SetLong(easy, CURLOPT_PORT, (long)port)) &&
           curl_easy_perform(easy) == CURLE_OK;
}

// The bytes of one MIME part: from memory (libcurl copies them) or read
// from the host file while the transfer runs.  Sizes below -1 are refused
// rather than taken as huge unsigned lengths.
bool SetPartData(curl_mimepart *part, const ConnMimePart &source) {
    if (source.size < -1) return false;
    if (source.data) {
        size_t size = source.size < 0 ? CURL_ZERO_TERMINATED : (size_t)source.size;
        return curl_mime_data(part, (const char *)source.data, size) == CURLE_OK;
    }
    if (source.file)
        return curl_mime_data_cb(part, (curl_off_t)source.size, ConnMimeRead, ConnMimeSeek, NULL,
                                 (void *)source.file) == CURLE_OK;
    // No bytes and no file: only an empty part makes sense.
    return source.size == 0 && curl_mime_data(part, "", 0) == CURLE_OK;
}

bool AddMimePart(curl_mime *mime, const ConnMimePart &source) {
    curl_mimepart *part = curl_mime_addpart(mime);
    return part && curl_mime_name(part, source.name) == CURLE_OK &&
           (!source.type || curl_mime_type(part, source.type) == CURLE_OK) &&
           SetPartData(part, source) &&
           (!source.file_name || curl_mime_filename(part, source.file_name) == CURLE_OK);
}

bool SetMimeBody(Connection *c, const ConnMimePart *parts) {
    c->mime_handle = curl_mime_init(c->easy_handle);
    if (!c->mime_handle) return false;
    for (const ConnMimePart *part = parts; part; part = part->next)
        if (!AddMimePart(c->mime_handle, *part)) return false;
    return SetPointer(c->easy_handle, CURLOPT_MIMEPOST, c->mime_handle);
}

bool SetUploadBody(Connection *c, int64_t size) {
    CURL *easy = c->easy_handle;
    c->upload_size = size;
    c->uploading = 1;
    return SetLong(easy, CURLOPT_UPLOAD, 1L) && SetOffset(easy, CURLOPT_INFILESIZE_LARGE, size) &&
           SetPointer(easy, CURLOPT_READFUNCTION, (void *)ConnReadCallback) &&
           SetPointer(easy, CURLOPT_READDATA, c);
}

bool AppendHeader(curl_slist **list, const char *line) {
    curl_slist *grown = curl_slist_append(*list, line);
    if (!grown) return false;
    *list = grown;
    return true;
}

bool SetPostBody(Connection *c, const void *data, int64_t size, const char *content_type) {
    CURL *easy = c->easy_handle;
    if (!SetLong(easy, CURLOPT_POST, 1L) || !SetOffset(easy, CURLOPT_POSTFIELDSIZE_LARGE, size) ||
        !SetPointer(easy, CURLOPT_COPYPOSTFIELDS, data))
        return false;
    if (!content_type) return true;
    if (HasLineBreak(content_type)) return false;
    char line[kContentTypeLineSize];
    snprintf(line, sizeof(line), "Content-Type: %s", content_type);
    return AppendHeader(&c->header_list, line);
}

// The body of a URL transfer: a MIME post wins over an upload, an upload
// over a POST; without any of them the transfer is a download.
bool SetBody(Connection *c, const ConnectionRequest &request) {
    if (IsSet(request, ConnTagMimeParts))
        return SetMimeBody(c, (const ConnMimePart *)request.value[ConnTagMimeParts]);
    if (IsSet(request, ConnTagUpload)) return SetUploadBody(c, request.upload_size);
    if (IsSet(request, ConnTagPostData))
        return SetPostBody(c, (const void *)request.value[ConnTagPostData], request.post_size,
                           Text(request, ConnTagPostContentType));
    return true;
}

bool SetHeaders(Connection *c, const ConnectionRequest &request) {
    // Headers the host asked for are never dropped silently: a copy that
    // can't be made fails the whole request.
    if (IsSet(request, ConnTagHeaders) &&
        !AppendHeaderLines(&c->header_list, Text(request, ConnTagHeaders)))
        return false;
    return !c->header_list || SetPointer(c->easy_handle, CURLOPT_HTTPHEADER, c->header_list);
}

bool SetTransferOptions(Connection *c, const ConnectionRequest &request) {
    CURL *easy = c->easy_handle;
    return SetFlagTag(easy, CURLOPT_TRANSFERTEXT, request, ConnTagTransferText) &&
           SetFlagTag(easy, CURLOPT_FOLLOWLOCATION, request, ConnTagFollowLocation) &&
           SetTextTag(easy, CURLOPT_USERNAME, request, ConnTagUserName) &&
           SetTextTag(easy, CURLOPT_PASSWORD, request, ConnTagPassword) &&
           SetTextTag(easy, CURLOPT_PROXY, request, ConnTagProxy) &&
           SetHeaderValueTag(easy, CURLOPT_USERAGENT, request, ConnTagUserAgent);
}

bool SetCallbacks(Connection *c) {
    CURL *easy = c->easy_handle;
    return SetPointer(easy, CURLOPT_WRITEFUNCTION, (void *)ConnWriteCallback) &&
           SetPointer(easy, CURLOPT_WRITEDATA, c) &&
           SetPointer(easy, CURLOPT_XFERINFOFUNCTION, (void *)ConnProgressCallback) &&
           SetPointer(easy, CURLOPT_XFERINFODATA, c) && SetLong(easy, CURLOPT_NOPROGRESS, 0L);
}

// No peer can hold a transfer forever: too few bytes for too long end it.
bool SetStallBound(CURL *easy) {
    return SetLong(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond) &&
           SetLong(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
}

// Nothing is performed yet: the first SendData or ReceiveData starts it.
bool AttachToMulti(Connection *c) {
    c->multi_handle = curl_multi_init();
    return c->multi_handle && curl_multi_add_handle(c->multi_handle, c->easy_handle) == CURLM_OK;
}

bool PrepareTransfer(Connection *c, const ConnectionRequest &request) {
    return SetBody(c, request) && SetHeaders(c, request) && SetTransferOptions(c, request) &&
           SetCallbacks(c) && SetStallBound(c->easy_handle) && AttachToMulti(c);
}

bool SetUp(Connection *c, const char *address, int32_t port, const ConnectionRequest &request) {
    if (!SetTarget(c, address, request) || !SetCommonOptions(c, request)) return false;
    if (!IsSet(request, ConnTagUrl)) return Connect(c, port);
    return PrepareTransfer(c, request);
}

}  // namespace

size_t ConnMimeRead(char *buffer, size_t size, size_t count, void *file) {
    size_t wanted = size * count;
    if (wanted > INT32_MAX) wanted = INT32_MAX;
    int32_t got = Files().FileRead((HostFile)file, buffer, (int32_t)wanted);
    return got < 0 ? CURL_READFUNC_ABORT : (size_t)got;
}

int ConnMimeSeek(void *file, curl_off_t offset, int origin) {
    int32_t mode = origin;
    if (origin == SEEK_SET)
        mode = HOST_SEEK_START;
    else if (origin == SEEK_CUR)
        mode = HOST_SEEK_CURRENT;
    else if (origin == SEEK_END)
        mode = HOST_SEEK_END;
    Files().FileSeek((HostFile)file, (int64_t)offset, mode);
    return CURL_SEEKFUNC_OK;
}

void FreeConnection(Connection *connection) {
    if (!connection) return;
    if (connection->easy_handle) curl_easy_cleanup(connection->easy_handle);
    if (connection->multi_handle) curl_multi_cleanup(connection->multi_handle);
    if (connection->mime_handle) curl_mime_free(connection->mime_handle);
    if (connection->header_list) curl_slist_free_all(connection->header_list);
    FreePacketChain(&connection->send_queue);
    FreePacketChain(&connection->receive_queue);
    free(connection);
}

}  // namespace quib

QUIB_EXPORT Connection *OpenConnection(const char *address, int32_t port,
                                       const ConnectionTag *tags) {
    Connection *connection = (Connection *)(calloc(1, sizeof(Connection)));
    if (!connection) return NULL;
    quib::ConnectionRequest request;
    quib::ReadTags(tags, &request);
    connection->easy_handle = quib::NewEasyHandle();
    if (!connection->easy_handle) {
        free(connection);
        return NULL;
    }
    if (!quib::SetUp(connection, address, port, request)) {
        quib::FreeConnection(connection);
        return NULL;
    }
    return connection;
}
