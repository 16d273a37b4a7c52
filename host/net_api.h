/*
 * The network adapter as the Vorlaine host sees it: the records the host
 * hands to the adapter's entry points, and those entry points.
 *
 * Layouts on a 64-bit platform follow host_api.h: every field holding a
 * pointer (texts, byte blocks, answer slots, file handles, tag values) is
 * pointer-sized; numbers keep their stated widths.
 *
 * Plain C, so that the host and the plugin can both include it.
 */
#ifndef VORLAINE_NET_API_H
#define VORLAINE_NET_API_H

#include <stdint.h>

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open connection; the record behind it is the adapter's own. */
typedef struct Connection Connection;

/* ---- OpenConnection's tag list ------------------------------------------
 * Items as in every host tag list: a 32-bit tag number and a pointer-sized
 * value; the list ends at the first tag 0.  Tags above the last one below
 * are skipped; when a tag occurs twice the later item wins. */
typedef HostTag ConnectionTag;

enum {
    ConnTagTrySsl = 1,           /* flag: try TLS (CURLUSESSL_TRY) */
    ConnTagConnectTimeout = 2,   /* 32-bit milliseconds, 0 = libcurl's default */
    ConnTagUrl = 3,              /* text: a URL transfer of this URL */
    ConnTagFlagOut = 4,          /* int32_t *: set to 1 as soon as it is read */
    ConnTagUpload = 5,           /* flag: upload the bytes given to SendData */
    ConnTagUploadSize = 6,       /* int64_t *: size of that upload */
    ConnTagUserName = 7,         /* text */
    ConnTagPassword = 8,         /* text */
    ConnTagFollowLocation = 9,   /* flag */
    ConnTagTransferText = 10,    /* flag */
    ConnTagMimeParts = 11,       /* const ConnMimePart *: a MIME post */
    ConnTagProxy = 12,           /* text */
    ConnTagUserAgent = 13,       /* text */
    ConnTagHeaders = 14,         /* text: header lines, each ended by CR LF */
    ConnTagVerbose = 15,         /* flag */
    ConnTagPostData = 16,        /* const void *: a POST of these bytes */
    ConnTagPostDataSize = 17,    /* int64_t *: number of POST bytes */
    ConnTagPostContentType = 18, /* text: "Content-Type: %s" of the POST */
    ConnTagFailOnError = 19,     /* flag: HTTP status >= 400 fails the transfer */
    ConnTagUrlEscaped = 20,      /* flag: the URL already carries percent escapes */
    ConnTagLast = 20
};

/* One part of a MIME post, in the host's memory; the adapter only reads
 * the list.  A part's bytes come from `data` or, when that is null, from
 * the host file `file`, which must stay open until the connection is
 * closed. */
typedef struct ConnMimePart {
    const struct ConnMimePart *next;
    const char *name;
    const char *type;      /* or null */
    const char *file_name; /* remote file name, or null */
    const void *data;      /* or null */
    HostFile file;
    int64_t size; /* -1: data is zero-terminated / file size unknown */
} ConnMimePart;

/* ---- GetConnectionInfo's query list -------------------------------------
 * A 32-bit kind and where its answer goes; the list ends at kind 0, kinds
 * above the last one below are skipped. */
typedef struct ConnectionInfoItem {
    uint32_t kind;
    void *answer;
} ConnectionInfoItem;

enum {
    ConnInfoLocalIp = 1,       /* text into a buffer of >= 46 bytes */
    ConnInfoLocalPort = 2,     /* int32_t */
    ConnInfoPeerIp = 3,        /* text into a buffer of >= 46 bytes */
    ConnInfoPeerPort = 4,      /* int32_t */
    ConnInfoDownloadTotal = 5, /* int64_t */
    ConnInfoDownloadNow = 6,   /* int64_t */
    ConnInfoUploadTotal = 7,   /* int64_t */
    ConnInfoUploadNow = 8,     /* int64_t */
    ConnInfoLast = 8
};

#define CONN_IP_TEXT_SIZE 46

/* ---- Results ------------------------------------------------------------
 * 0 success; -1 the URL transfer is over; otherwise a host error number
 * (host_api.h) or the plugin's GenericError id with its text set. */
#define CONN_RESULT_OK 0
#define CONN_RESULT_END (-1)
#define CONN_ERR_NOTHING_YET HOST_ERR_NET_WOULD_BLOCK /* 1422 raw receive: try later */
#define CONN_ERR_PEER_CLOSED HOST_ERR_NET_CLOSED      /* 1423 raw receive: peer closed */
#define CONN_ERR_RECEIVE HOST_ERR_NET_1424            /* 1424 receive / pump failure */
#define CONN_ERR_INFO HOST_ERR_NET_1430               /* 1430 address query failed */
#define CONN_ERR_SEND_AGAIN HOST_ERR_NET_1623         /* 1623 raw send: try later */
#define CONN_ERR_SEND HOST_ERR_NET_1624               /* 1624 send failure */

/* ---- Entry points ------------------------------------------------------- */
Connection *OpenConnection(const char *address, int32_t port, const ConnectionTag *tags);
int32_t SendData(Connection *connection, const void *bytes, int32_t length, int32_t *sent);
int32_t ReceiveData(Connection *connection, void *buffer, int32_t size, int32_t *received);
int32_t GetConnectionInfo(Connection *connection, const ConnectionInfoItem *items);
void CloseConnection(Connection *connection);

/* The same, as the host looks them up in the loaded plugin. */
typedef Connection *(*OpenConnectionFn)(const char *address, int32_t port,
                                        const ConnectionTag *tags);
typedef int32_t (*SendDataFn)(Connection *connection, const void *bytes, int32_t length,
                              int32_t *sent);
typedef int32_t (*ReceiveDataFn)(Connection *connection, void *buffer, int32_t size,
                                 int32_t *received);
typedef int32_t (*GetConnectionInfoFn)(Connection *connection, const ConnectionInfoItem *items);
typedef void (*CloseConnectionFn)(Connection *connection);

#ifdef __cplusplus
}
#endif

#endif
