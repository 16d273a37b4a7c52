// The adapter's record of one host connection and the operations its
// set-up and data-flow files share.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include "host/net_api.h"
#include "netadapter/packet_queue.h"

// Allocated zero-filled with calloc, released with free.  Owns the easy,
// multi and MIME handles, the header list and every chunk of both queues.
// multi_handle is non-null exactly for a URL transfer, and then the easy
// handle has been added to it.
struct Connection {
    CURLM *multi_handle;
    CURL *easy_handle;
    curl_mime *mime_handle;
    char error_text[CURL_ERROR_SIZE];
    quib::PacketQueue receive_queue;
    quib::PacketQueue send_queue;
    curl_slist *header_list;
    int32_t finished;   // the transfer is over (ended, or its error was reported)
    int32_t uploading;  // the URL transfer uploads what SendData hands over
    int64_t download_now;
    int64_t upload_now;
    int64_t download_total;
    int64_t upload_total;
    int64_t bytes_sent;   // bytes SendData has accepted for the upload
    int64_t upload_size;  // declared size of the upload; negative: unknown
    // The read callback paused the upload to wait for more bytes.
    int32_t upload_paused;
    // The write callback paused the download: the host's buffer was full,
    // and libcurl keeps the block until the next ReceiveData has room.
    int32_t download_paused;
    // While ReceiveData runs a step for a host that waits with room in its
    // buffer, the write callback copies straight to here, queues what does
    // not fit of a block that came in part, and pauses once it is full.
    unsigned char *direct;
    size_t direct_room;
    // While SendData runs, the read callback takes the host's bytes from
    // its block (after anything queued), up to send_direct_end.
    const unsigned char *send_direct;
    const unsigned char *send_direct_end;
    size_t send_direct_left;
    // How the transfer ended, when that is still to be reported: a step
    // that finds a failure after it has handed bytes to the host reports
    // the failure on the next call, so that those bytes reach the host.
    CURLcode pending_failure;
    // Bytes the callbacks have moved either way; SendData's wait watches
    // it for progress.
    uint64_t bytes_moved;
};

namespace quib {

// A URL transfer that moves fewer than kStallBytesPerSecond bytes a second
// (both ways together) for kStallSeconds ends with libcurl's "Operation too
// slow" error: a peer that stops reading, stops sending or drips can hold
// neither SendData nor the host's receive loop forever.
constexpr long kStallBytesPerSecond = 10;
constexpr long kStallSeconds = 30;

// libcurl does not check a transfer whose download is paused (the host has
// yet to take what arrived) for stalls; while SendData waits, a transfer
// in which no byte moves for this long ends with "The transfer stalled".
constexpr long kSendStallSeconds = kStallSeconds + 15;

// At most this many received bytes, and one block of libcurl beyond,
// wait in the queue however the host reads: past it the write callback
// pauses the download until the host has taken bytes.
constexpr size_t kReceiveQueueBound = 1 << 20;

// Releases everything the record owns, then the record.  The easy handle
// must already be out of the multi handle (or never have been in it).
void FreeConnection(Connection *connection);

// libcurl callbacks of a URL transfer (set up by OpenConnection).
size_t ConnWriteCallback(char *bytes, size_t size, size_t count, void *connection);
size_t ConnReadCallback(char *buffer, size_t size, size_t count, void *connection);
int ConnProgressCallback(void *connection, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow);

// libcurl callbacks of a file-backed MIME part; the argument is the part's
// host file handle.
size_t ConnMimeRead(char *buffer, size_t size, size_t count, void *file);
int ConnMimeSeek(void *file, curl_off_t offset, int origin);

}  // namespace quib
