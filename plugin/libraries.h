// The script libraries: library 0 is the quib table of commands, library
// k the method table of the object type in row k of
// binding/object_types.def.  Each object type defines its own method
// table in its folder and declares it in its header.
#pragma once

#include "binding/binding.h"
#include "host/host_api.h"

namespace quib {

constexpr int32_t kLibraryCount = kTypeSlotCount + 1;

const CommandEntry *CommandsForLibrary(int32_t index);
const char *BaseTableName(int32_t index);

}  // namespace quib
