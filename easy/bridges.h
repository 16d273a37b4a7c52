// The bridges libcurl calls, one per callback kind, each with the exact
// signature libcurl prescribes for its function option.  The data pointer
// is the EasyObject (for reads: an EasyObject or a form stream record).
#pragma once

#include <type_traits>

#include "binding/bridge_call.h"
#include "easy/callbacks.h"

namespace quib {

// The easy step of the bridge-call protocol: starts a call of the kind's
// callback (CallbackKind) on the state of the guarded call under way; false
// for a null object, one collected while attached, or no state to run on.
bool BeginEasyCall(BridgeCall *call, EasyObject *easy, int kind);

// Transfer data (easy/bridges.cpp).
size_t WriteBridge(char *data, size_t size, size_t nmemb, void *userdata);
size_t HeaderBridge(char *data, size_t size, size_t nmemb, void *userdata);
size_t ReadBridge(char *buffer, size_t size, size_t nitems, void *userdata);

// Transfer events (easy/bridges_events.cpp).
int ProgressBridge(void *clientp, double dltotal, double dlnow, double ultotal, double ulnow);
int XferinfoBridge(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow);
int SeekBridge(void *userdata, curl_off_t offset, int origin);
int DebugBridge(CURL *handle, curl_infotype type, char *data, size_t size, void *userdata);
int ResolverStartBridge(void *resolver_state, void *reserved, void *userdata);
int TrailerBridge(curl_slist **list, void *userdata);
int PrereqBridge(void *clientp, char *primary_ip, char *local_ip, int primary_port, int local_port);
int SshHostkeyBridge(void *clientp, int keytype, const char *key, size_t keylen);

// FTP wildcard transfers (easy/bridges_ftp.cpp).
int FnmatchBridge(void *userdata, const char *pattern, const char *string);
long ChunkBgnBridge(const void *transfer_info, void *userdata, int remains);
long ChunkEndBridge(void *userdata);
// Gives libcurl the chunk data pointer again before a transfer.
void RenewChunkData(EasyObject *easy);

// The HSTS cache (easy/bridges_hsts.cpp).
CURLSTScode HstsReadBridge(CURL *handle, curl_hstsentry *entry, void *userdata);
CURLSTScode HstsWriteBridge(CURL *handle, curl_hstsentry *entry, curl_index *index, void *userdata);

// Each bridge has libcurl's type for its option.
static_assert(std::is_same<decltype(&WriteBridge), curl_write_callback>::value, "write");
static_assert(std::is_same<decltype(&ReadBridge), curl_read_callback>::value, "read");
static_assert(std::is_same<decltype(&ProgressBridge), curl_progress_callback>::value, "progress");
static_assert(std::is_same<decltype(&XferinfoBridge), curl_xferinfo_callback>::value, "xferinfo");
static_assert(std::is_same<decltype(&SeekBridge), curl_seek_callback>::value, "seek");
static_assert(std::is_same<decltype(&DebugBridge), curl_debug_callback>::value, "debug");
static_assert(std::is_same<decltype(&ResolverStartBridge), curl_resolver_start_callback>::value,
              "resolver_start");
static_assert(std::is_same<decltype(&TrailerBridge), curl_trailer_callback>::value, "trailer");
static_assert(std::is_same<decltype(&PrereqBridge), curl_prereq_callback>::value, "prereq");
static_assert(std::is_same<decltype(&SshHostkeyBridge), curl_sshhostkeycallback>::value,
              "ssh_hostkey");
static_assert(std::is_same<decltype(&FnmatchBridge), curl_fnmatch_callback>::value, "fnmatch");
static_assert(std::is_same<decltype(&ChunkBgnBridge), curl_chunk_bgn_callback>::value, "chunk_bgn");
static_assert(std::is_same<decltype(&ChunkEndBridge), curl_chunk_end_callback>::value, "chunk_end");
static_assert(std::is_same<decltype(&HstsReadBridge), curl_hstsread_callback>::value, "hstsread");
static_assert(std::is_same<decltype(&HstsWriteBridge), curl_hstswrite_callback>::value,
              "hstswrite");

}  // namespace quib
