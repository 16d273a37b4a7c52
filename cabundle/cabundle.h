// The carried certificate bundle and the factory of every libcurl easy
// handle the plugin makes.
#pragma once

#include <curl/curl.h>

namespace quib {

// A new easy handle whose CURLOPT_CAINFO names the carried bundle file
// (written once per process), or null when provisioning or curl_easy_init
// fails.  The caller owns the handle.
CURL *NewEasyHandle();

// Deletes the bundle file, if one was provisioned (ClosePlugin).
void DeleteCaBundleFile();

}  // namespace quib
