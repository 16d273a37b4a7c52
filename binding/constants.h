// The script constants that GetConstants hands to the host: libcurl's names
// and numbers, one constant table for each library that has any.
#pragma once

#include <stdint.h>

#include "host/host_api.h"

namespace quib {

// The constants table of library `index`, ended by an all-zero row, or null
// for a library without constants (1, 5, 6 and any index outside 0..7).
const ConstantRow *ConstantsForLibrary(int32_t index);

}  // namespace quib
