// Library tables, made from the rows of binding/object_types.def.
#include "plugin/libraries.h"

#include <stddef.h>

#include "easy/easy.h"
#include "form/form.h"
#include "mime/mime.h"
#include "multi/multi.h"
#include "share/share.h"
#include "url/url.h"

#define QUIB_NO_COMMAND NULL

namespace quib {

namespace {

// The commands that make no object.
constexpr CommandEntry kOtherCommands[] = {
    {"Version", VersionCommand},
    {"VersionInfo", VersionInfoCommand},
};

constexpr CommandEntry kTypeCommands[] = {
#define QUIB_OBJECT_TYPE(id, type_name, label, base_table, command_name, command, ...) \
    {command_name, command},
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
};

constexpr size_t kQuibCommandRoom = sizeof kTypeCommands / sizeof kTypeCommands[0] +
                                    sizeof kOtherCommands / sizeof kOtherCommands[0] + 1;

struct CommandTable {
    CommandEntry rows[kQuibCommandRoom];
};

// The quib commands: the types' in row order (those another object's
// method makes have none), then the others, ended by {NULL, NULL}.
constexpr CommandTable QuibCommands() {
    CommandTable table = {};
    size_t n = 0;
    for (const CommandEntry &c : kTypeCommands) {
        if (c.name[0] != '\0') table.rows[n++] = c;
    }
    for (const CommandEntry &c : kOtherCommands) table.rows[n++] = c;
    return table;
}

constexpr CommandTable kQuibCommands = QuibCommands();

struct Library {
    const char *base_name;
    const CommandEntry *commands;
};

const Library kLibraries[kLibraryCount] = {
    {"quib", kQuibCommands.rows},
#define QUIB_OBJECT_TYPE(id, type_name, label, base_table, command_name, command, methods, ...) \
    {base_table, methods},
#include "binding/object_types.def"
#undef QUIB_OBJECT_TYPE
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
