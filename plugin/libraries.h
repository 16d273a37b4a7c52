// The eight script libraries: base table names, command tables and
// constants.  Each object type defines its own method table in its folder.
#pragma once

#include "host/host_api.h"

namespace quib {

constexpr int32_t kLibraryCount = 8;

// quib commands (library 0).  Each checks the required flag first.
int32_t FormCommand(ScriptState *L);
int32_t EasyCommand(ScriptState *L);
int32_t MultiCommand(ScriptState *L);
int32_t ShareCommand(ScriptState *L);
int32_t UrlCommand(ScriptState *L);
int32_t VersionCommand(ScriptState *L);
int32_t VersionInfoCommand(ScriptState *L);

// Method tables of libraries 1 to 7, ended by {NULL, NULL}.
extern const CommandEntry kFormMethods[];
extern const CommandEntry kEasyMethods[];
extern const CommandEntry kMultiMethods[];
extern const CommandEntry kShareMethods[];
extern const CommandEntry kMimeMethods[];
extern const CommandEntry kMimePartMethods[];
extern const CommandEntry kUrlMethods[];

const CommandEntry *CommandsForLibrary(int32_t index);
const char *BaseTableName(int32_t index);

}  // namespace quib
