// The carried certificate bundle: one zlib stream (RFC 1950) that the
// build packs from cabundle/cacert.pem (see pack_cabundle.cpp).
#pragma once

#include <stddef.h>

namespace quib {

#define QUIB_HIDDEN __attribute__((visibility("hidden")))

extern QUIB_HIDDEN const unsigned char kCaBundleZ[];
extern QUIB_HIDDEN const size_t kCaBundleZSize;

}  // namespace quib
