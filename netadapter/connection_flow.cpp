// Moving bytes on an open connection.  A raw connection maps straight onto
// libcurl's connect-only send and receive.  A URL transfer runs step by
// step on its private multi handle.  The write callback copies into the
// buffer of a waiting ReceiveData, queues what does not fit and pauses the
// download when neither has room; the read callback of an upload takes the
// bytes of the running SendData straight from the host's block, after any
// that an earlier call left in the send queue.

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "host/net_api.h"
#include "netadapter/connection.h"
#include "binding/plugin_state.h"

namespace quib {

namespace {

const char kGenericCurlFailure[] = "General curl error!";
const char kNotAnUpload[] = "This transfer is not an upload and takes no data!";

Connection *Of(void *connection) { return (Connection *)connection; }

bool ReceiveQueueFull(const Connection *c) { return c->receive_queue.queued >= kReceiveQueueBound; }

bool IsUrlTransfer(const Connection *c) { return c->multi_handle != NULL; }

// The host has handed over every byte of an upload of known size.
bool UploadHandedOver(const Connection *c) {
    return c->uploading && c->upload_size >= 0 && c->bytes_sent >= c->upload_size;
}

// Longest wait on the sockets between two steps of a send; libcurl's own
// timers (the stall check among them) wake it earlier.
constexpr int kPollMilliseconds = 1000;

// Once the transfer is over nothing takes the bytes still waiting to be
// uploaded; they go, so that they keep no call waiting.
void MarkFinished(Connection *c) {
    c->finished = 1;
    FreePacketChain(&c->send_queue);
}

// Hands libcurl's text of a failed transfer to the host as the text of the
// next GenericError, converted when the host can't show it as it is.
int32_t ReportTransferError(Connection *c, CURLcode result) {
    const char *text = c->error_text[0] ? c->error_text : curl_easy_strerror(result);
    if (g_host->text->CheckText(text)) {
        System().SetErrorText(text);
    } else {
        char *converted = System().ConvertText(text, 0, 1, NULL);
        if (converted) {
            System().SetErrorText(converted);
            System().FreeText(converted);
        } else {
            System().SetErrorText(kGenericCurlFailure);
        }
    }
    return g_errors.generic;
}

// A failure is reported once; the connection counts as finished from then
// on and still hands out the bytes that arrived before the failure.
int32_t ReportPendingFailure(Connection *c) {
    CURLcode result = c->pending_failure;
    c->pending_failure = CURLE_OK;
    return ReportTransferError(c, result);
}

int32_t RefuseBytes(const char *text) {
    System().SetErrorText(text);
    return g_errors.generic;
}

// The transfer has stopped running: libcurl's message tells how it ended
// (the message is consumed, so it is looked at once).
void EndTransfer(Connection *c) {
    int pending = 0;
    CURLMsg *message = curl_multi_info_read(c->multi_handle, &pending);
    if (message && message->msg == CURLMSG_DONE) c->pending_failure = message->data.result;
    MarkFinished(c);
}

// One non-blocking step of a running URL transfer.  Returns 0, or 1424
// when libcurl's multi interface fails; an ended transfer is marked
// finished, with its failure left in pending_failure.
int32_t StepTransfer(Connection *c) {
    int running = 0;
    if (curl_multi_perform(c->multi_handle, &running) != CURLM_OK) return CONN_ERR_RECEIVE;
    if (!running) EndTransfer(c);
    return 0;
}

double Seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// Ends a transfer in which nothing moved for too long, as libcurl ends a
// failed one: finished, with its failure and text waiting to be reported.
void EndStalledTransfer(Connection *c) {
    snprintf(c->error_text, sizeof c->error_text,
             "The transfer stalled: no byte moved for %ld seconds!", kSendStallSeconds);
    c->pending_failure = CURLE_OPERATION_TIMEDOUT;
    MarkFinished(c);
}

// Steps the transfer until it ends or done(c) holds, waiting on its
// sockets between steps rather than spinning.  A peer that stops taking
// or sending bytes is ended by libcurl's stall check (kStallSeconds), or
// by the adapter's own where libcurl does not look.
int32_t DriveTransfer(Connection *c, bool (*done)(const Connection *)) {
    uint64_t moved = c->bytes_moved;
    double last_progress = Seconds();
    for (;;) {
        int32_t result = StepTransfer(c);
        if (result != 0 || c->finished || done(c)) return result;
        if (c->bytes_moved != moved) {
            moved = c->bytes_moved;
            last_progress = Seconds();
        } else if (Seconds() - last_progress > kSendStallSeconds) {
            EndStalledTransfer(c);
            return 0;
        }
        if (curl_multi_poll(c->multi_handle, NULL, 0, kPollMilliseconds, NULL) != CURLM_OK)
            return CONN_ERR_RECEIVE;
    }
}

bool SendQueueTaken(const Connection *c) {
    return !HasPackets(c->send_queue) && c->send_direct_left == 0;
}

// While the host waits for the end of its upload, the response is queued;
// once the queue is full (and the download paused) the host is handed back
// control to receive it.
bool ResponseWaits(const Connection *c) { return c->download_paused; }

// Hands libcurl both directions' pause state at once, so that resuming one
// leaves the other as it was.  A failure while libcurl delivers what it
// held back ends the transfer.
void ApplyPauseState(Connection *c) {
    int bits = (c->upload_paused ? CURLPAUSE_SEND : 0) | (c->download_paused ? CURLPAUSE_RECV : 0);
    CURLcode result = curl_easy_pause(c->easy_handle, bits);
    if (result != CURLE_OK && !c->finished) {
        c->pending_failure = result;
        MarkFinished(c);
    }
}

void ResumeUpload(Connection *c) {
    if (!c->upload_paused) return;
    c->upload_paused = 0;
    ApplyPauseState(c);
}

// libcurl delivers the block it held back right away, through the write
// callback, to wherever that writes now; not while that would only pause
// again.
void ResumeDownload(Connection *c) {
    if (!c->download_paused || (!c->direct && ReceiveQueueFull(c))) return;
    c->download_paused = 0;
    ApplyPauseState(c);
}

// How many of length bytes the upload can still take: an upload of known
// size takes nothing beyond it (libcurl would never read those bytes).
int32_t AcceptableLength(const Connection *c, int32_t length) {
    if (c->upload_size < 0) return length;
    int64_t room = c->upload_size - c->bytes_sent;
    if (room <= 0) return 0;
    return room < length ? (int32_t)room : length;
}

// Bytes libcurl has not taken when SendData returns without an error are
// the adapter's to keep: they go to the send queue.  Returns false when
// that copy can't be made in full; the bytes not kept no longer count as
// sent.
bool KeepUntakenBytes(Connection *c, int32_t *sent) {
    size_t left = c->send_direct_left;
    c->send_direct = NULL;
    c->send_direct_left = 0;
    if (left == 0 || c->finished) return true;
    size_t kept = AppendPackets(&c->send_queue, c->send_direct_end - left, left);
    if (kept == left) return true;
    *sent -= (int32_t)(left - kept);
    c->bytes_sent -= (int64_t)(left - kept);
    return false;
}

// Every call returns once libcurl has taken the bytes, which it reads
// straight from the host's block; the call that hands over the last byte
// of the upload (or is refused bytes beyond its declared size) returns
// once the transfer has ended, or earlier when the response outgrows the
// receive queue's bound.
int32_t SendToTransfer(Connection *c, const void *bytes, int32_t length, int32_t *sent) {
    *sent = 0;
    if (c->pending_failure != CURLE_OK) return ReportPendingFailure(c);
    // Nothing takes bytes once the transfer is over.
    if (c->finished) return CONN_RESULT_END;
    if (length == 0) return 0;
    if (!c->uploading) return RefuseBytes(kNotAnUpload);
    int32_t accepted = AcceptableLength(c, length);
    c->send_direct = (const unsigned char *)bytes;
    c->send_direct_left = (size_t)accepted;
    c->send_direct_end = c->send_direct + accepted;
    *sent = accepted;
    c->bytes_sent += accepted;
    if (accepted > 0) ResumeUpload(c);
    // The response goes to the queue while the host sends.
    ResumeDownload(c);
    int32_t result = DriveTransfer(c, SendQueueTaken);
    if (!KeepUntakenBytes(c, sent)) return HOST_ERR_NO_MEMORY;
    if (result == 0 && !c->finished && UploadHandedOver(c))
        result = DriveTransfer(c, ResponseWaits);
    if (result != 0) return result;
    if (c->pending_failure != CURLE_OK) return ReportPendingFailure(c);
    return c->finished ? CONN_RESULT_END : 0;
}

int32_t SendRaw(Connection *c, const void *bytes, int32_t length, int32_t *sent) {
    // libcurl takes an empty send for a socket that can't take data.
    if (length == 0) {
        *sent = 0;
        return 0;
    }
    size_t n = 0;
    CURLcode result = curl_easy_send(c->easy_handle, bytes, (size_t)length, &n);
    if (result == CURLE_AGAIN) return CONN_ERR_SEND_AGAIN;
    if (result != CURLE_OK) return CONN_ERR_SEND;
    *sent = (int32_t)n;
    return 0;
}

// A receive of nothing still advances the transfer, but only while the
// queue is below its bound: a host polling with size 0 never makes it grow
// without limit.
int32_t StepForNothing(Connection *c, int32_t *received) {
    if (!c->finished && !ReceiveQueueFull(c)) {
        ResumeDownload(c);
        int32_t result = c->finished ? 0 : StepTransfer(c);
        if (result != 0) return result;
        if (c->pending_failure != CURLE_OK) return ReportPendingFailure(c);
    } else if (c->finished && !HasPackets(c->receive_queue)) {
        return CONN_RESULT_END;
    }
    *received = 0;
    return 0;
}

// Queued bytes go first, and then no step runs: the queue only holds what
// an earlier step could not hand over.  With the queue empty, one step
// writes straight into the host's buffer.
int32_t ReceiveFromTransfer(Connection *c, void *buffer, int32_t size, int32_t *received) {
    if (c->pending_failure != CURLE_OK) return ReportPendingFailure(c);
    if (size == 0) return StepForNothing(c, received);
    size_t taken = ReadPackets(&c->receive_queue, buffer, (size_t)size);
    if (taken == 0) {
        if (c->finished) return CONN_RESULT_END;
        c->direct = (unsigned char *)buffer;
        c->direct_room = (size_t)size;
        ResumeDownload(c);
        int32_t result = c->finished || c->direct_room == 0 ? 0 : StepTransfer(c);
        taken = (size_t)size - c->direct_room;
        c->direct = NULL;
        c->direct_room = 0;
        // Bytes the step handed over are the host's now; a failure found in
        // the same step waits for the next call.
        if (taken == 0) {
            if (result != 0) return result;
            if (c->pending_failure != CURLE_OK) return ReportPendingFailure(c);
        }
    }
    *received = (int32_t)taken;
    return 0;
}

int32_t ReceiveRaw(Connection *c, void *buffer, int32_t size, int32_t *received) {
    // A read of 0 bytes gives 0 bytes whatever the socket holds; it must
    // not be taken for the peer's close.
    if (size == 0) {
        *received = 0;
        return 0;
    }
    size_t n = 0;
    CURLcode result = curl_easy_recv(c->easy_handle, buffer, (size_t)size, &n);
    if (result == CURLE_AGAIN) return CONN_ERR_NOTHING_YET;
    if (result != CURLE_OK) return CONN_ERR_RECEIVE;
    *received = (int32_t)n;
    return n == 0 ? CONN_ERR_PEER_CLOSED : 0;
}

bool IsBlockValid(const void *block, int32_t length) {
    return length >= 0 && (block || length == 0);
}

// ---- GetConnectionInfo's kinds

enum class AnswerForm { kNone, kText, kPort, kCounter };

struct InfoKind {
    AnswerForm form;
    CURLINFO info;
    int64_t Connection::*counter;
};

constexpr InfoKind kInfoKinds[ConnInfoLast + 1] = {
    {AnswerForm::kNone, CURLINFO_NONE, NULL},
    {AnswerForm::kText, CURLINFO_LOCAL_IP, NULL},
    {AnswerForm::kPort, CURLINFO_LOCAL_PORT, NULL},
    {AnswerForm::kText, CURLINFO_PRIMARY_IP, NULL},
    {AnswerForm::kPort, CURLINFO_PRIMARY_PORT, NULL},
    {AnswerForm::kCounter, CURLINFO_NONE, &Connection::download_total},
    {AnswerForm::kCounter, CURLINFO_NONE, &Connection::download_now},
    {AnswerForm::kCounter, CURLINFO_NONE, &Connection::upload_total},
    {AnswerForm::kCounter, CURLINFO_NONE, &Connection::upload_now},
};

// Copies an address text, cut to what an IP address text can need.
void StoreIpText(void *answer, const char *ip) {
    char *out = (char *)answer;
    size_t length = ip ? strnlen(ip, CONN_IP_TEXT_SIZE - 1) : 0;
    memcpy(out, ip ? ip : "", length);
    out[length] = '\0';
}

bool AnswerItem(Connection *c, const InfoKind &kind, void *answer) {
    switch (kind.form) {
        case AnswerForm::kText: {
            char *ip = NULL;
            if (curl_easy_getinfo(c->easy_handle, kind.info, &ip) != CURLE_OK) return false;
            if (answer) StoreIpText(answer, ip);
            return true;
        }
        case AnswerForm::kPort: {
            long port = 0;
            if (curl_easy_getinfo(c->easy_handle, kind.info, &port) != CURLE_OK) return false;
            if (answer) *(int32_t *)answer = (int32_t)port;
            return true;
        }
        case AnswerForm::kCounter:
            if (answer) *(int64_t *)answer = c->*kind.counter;
            return true;
        case AnswerForm::kNone: return true;
    }
    return true;
}

}  // namespace

size_t ConnWriteCallback(char *bytes, size_t size, size_t count, void *connection) {
    Connection *c = Of(connection);
    size_t length = size * count;
    // The host's buffer is full, or (with no host buffer at hand) the
    // queue is: libcurl keeps this block and reads no more until the host
    // takes bytes, so the queue never grows past its bound.
    if (length > 0 && (c->direct ? c->direct_room == 0 : ReceiveQueueFull(c))) {
        c->download_paused = 1;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t direct = length < c->direct_room ? length : c->direct_room;
    if (direct > 0) {
        memcpy(c->direct, bytes, direct);
        c->direct += direct;
        c->direct_room -= direct;
    }
    // A short count (no chunk could be had) makes libcurl fail the transfer.
    size_t taken = direct + AppendPackets(&c->receive_queue, bytes + direct, length - direct);
    c->bytes_moved += taken;
    return taken;
}

size_t ConnReadCallback(char *buffer, size_t size, size_t count, void *connection) {
    Connection *c = Of(connection);
    size_t wanted = size * count;
    size_t taken = ReadPackets(&c->send_queue, buffer, wanted);
    // Then the block of the SendData that is running, if any.
    size_t direct = wanted - taken < c->send_direct_left ? wanted - taken : c->send_direct_left;
    if (direct > 0) {
        memcpy(buffer + taken, c->send_direct, direct);
        c->send_direct += direct;
        c->send_direct_left -= direct;
        taken += direct;
    }
    c->bytes_moved += taken;
    // An upload of known size waits for the host's next SendData instead
    // of ending short; otherwise an empty queue ends the upload.
    if (taken == 0 && !UploadHandedOver(c) && c->upload_size > 0) {
        c->upload_paused = 1;
        return CURL_READFUNC_PAUSE;
    }
    return taken;
}

int ConnProgressCallback(void *connection, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow) {
    Connection *c = Of(connection);
    c->download_total = dltotal;
    c->download_now = dlnow;
    c->upload_total = ultotal;
    c->upload_now = ulnow;
    return 0;
}

}  // namespace quib

QUIB_EXPORT int32_t SendData(Connection *connection, const void *bytes, int32_t length,
                             int32_t *sent) {
    int32_t ignored = 0;
    if (!sent) sent = &ignored;
    if (!connection || !quib::IsBlockValid(bytes, length)) return CONN_ERR_SEND;
    if (quib::IsUrlTransfer(connection))
        return quib::SendToTransfer(connection, bytes, length, sent);
    return quib::SendRaw(connection, bytes, length, sent);
}

QUIB_EXPORT int32_t ReceiveData(Connection *connection, void *buffer, int32_t size,
                                int32_t *received) {
    int32_t ignored = 0;
    if (!received) received = &ignored;
    if (!connection || !quib::IsBlockValid(buffer, size)) return CONN_ERR_RECEIVE;
    if (quib::IsUrlTransfer(connection))
        return quib::ReceiveFromTransfer(connection, buffer, size, received);
    return quib::ReceiveRaw(connection, buffer, size, received);
}

QUIB_EXPORT int32_t GetConnectionInfo(Connection *connection, const ConnectionInfoItem *items) {
    if (!items) return 0;
    if (!connection) return CONN_ERR_INFO;
    for (const ConnectionInfoItem *item = items; item->kind != 0; ++item) {
        if (item->kind > ConnInfoLast) continue;
        if (!quib::AnswerItem(connection, quib::kInfoKinds[item->kind], item->answer))
            return CONN_ERR_INFO;
    }
    return 0;
}

QUIB_EXPORT void CloseConnection(Connection *connection) {
    if (!connection) return;
    // The easy handle leaves the multi handle before either is cleaned up.
    if (connection->multi_handle)
        curl_multi_remove_handle(connection->multi_handle, connection->easy_handle);
    quib::FreeConnection(connection);
}
