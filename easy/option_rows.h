// The easy option catalogue as data: the kinds of option and one row per
// option of easy/options.def, for the option methods (easy_options.cpp),
// the object options (object_handles.cpp) and the catalogue's checks.
#pragma once

#include <curl/curl.h>

#include "binding/callbacks.h"
#include "easy/object_handles.h"

namespace quib {

enum class OptKind { Number, Int64, String, List, Blob, PostFields, Object, Callback };

struct OptionRowInfo {
    const char *name;         // the method suffix after setopt_ and unsetopt_
    const char *option_name;  // libcurl's name of the option, as the row writes it
    CURLoption option;
    OptKind kind;
    // The lists entry (List), the object type (Object, ObjectOptionType),
    // the callback kind (Callback); 0 otherwise.
    int aux;
    long unset_number;
    const char *unset_text;
};

inline constexpr OptionRowInfo kOptionRows[] = {
#define QUIB_OPTION(name, option, kind, aux, unset_number, unset_text) \
    {#name, #option, option, OptKind::kind, aux, unset_number, unset_text},
#include "easy/options.def"
#undef QUIB_OPTION
};
constexpr int kOptionRowTotal = (int)(sizeof kOptionRows / sizeof kOptionRows[0]);

}  // namespace quib
