// Library tables.  Adding a command is adding a row.
#include "plugin/libraries.h"

#include <stddef.h>

namespace quib {

namespace {

// The all-null row ends the table, as no count travels with it; new rows go before it.
const CommandEntry kQuibCommands[] = {
    {"Form", FormCommand},
    {"Easy", EasyCommand},
    {"Multi", MultiCommand},
    {"Share", ShareCommand},
    {"URL", UrlCommand},
    {"Version", VersionCommand},
    {"VersionInfo", VersionInfoCommand},
    {NULL, NULL},
};

const CommandEntry kNoCommands[] = {{NULL, NULL}};

struct Library {
    const char *base_name;
    const CommandEntry *commands;
};

// A row's position is its library index. quib must stay at 0, because PushUpvalues creates the
// shared tables when that library is current.
const Library kLibraries[kLibraryCount] = {
    {"quib", kQuibCommands},
    {"form:", kFormMethods},
    {"easy:", kEasyMethods},
    {"multi:", kMultiMethods},
    {"share:", kShareMethods},
    {"mime:", kMimeMethods},
    {"mimepart:", kMimePartMethods},
    {"url:", kUrlMethods},
};

}  // namespace

const CommandEntry *CommandsForLibrary(int32_t index) {
    // SetCurrentLibrary stores the host's index unchecked, so this test is what keeps the lookup
    // inside the table.
    if (index < 0 || index >= kLibraryCount) return NULL;
    return kLibraries[index].commands;
}

const char *BaseTableName(int32_t index) {
    if (index < 0 || index >= kLibraryCount) return NULL;
    return kLibraries[index].base_name;
}

}  // namespace quib
