// Pieces of the easy-handle factory that its unit test drives directly.
#pragma once

#include <stddef.h>

namespace quib {

// Inflates one zlib stream, 16 KiB at a time, into a newly created file
// `name`.  True only when the whole stream was inflated and written; on
// false everything taken has been released (the file may remain, cut
// short).
bool InflateToFile(const unsigned char *z, size_t z_size, const char *name);

}  // namespace quib
