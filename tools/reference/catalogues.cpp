// The catalogues that build the plugin's generated methods, compiled in
// here too: each row gives its method's value kind, its libcurl name and
// what unsetting hands libcurl.  A new catalogue (another object type's
// options) is one more include block and one more line in kCatalogues;
// one that is not part of every tree yet is included when it exists.
#include <stddef.h>

#include <curl/curl.h>

#include <string>

#include "tools/reference/reference.h"

namespace reference {

namespace {

// One line of an option catalogue as text. The # operator keeps each macro argument as it is
// spelled, so libcurl holds the option's name and not its number.
struct OptionRow {
    const char *name;
    const char *libcurl;
    const char *kind;
    const char *aux;
    // A double so that one field serves the 32-bit and the 64-bit options; whole numbers are exact
    // up to 2^53.
    double unset_number;
    // Null when the option has no default text; DescribeOption then leaves the entry's own unset
    // text alone.
    const char *unset_text;
};

struct InfoRow {
    const char *name;
    const char *libcurl;
    const char *kind;
};

const OptionRow kEasyOptions[] = {
#define QUIB_OPTION(name, option, kind, aux, unset_number, unset_text) \
    {#name, #option, #kind, #aux, (double)(unset_number), unset_text},
#include "easy/options.def"
#undef QUIB_OPTION
};

const InfoRow kEasyInfos[] = {
#define QUIB_INFO(name, info, kind) {#name, #info, #kind},
#include "easy/infos.def"
#undef QUIB_INFO
};

// The multi object's options.
const OptionRow kMultiOptions[] = {
#define QUIB_MULTI_OPTION(name, option, kind, aux) {#name, #option, #kind, #aux, 0, nullptr},
#include "multi/options.def"
#undef QUIB_MULTI_OPTION
};

// Every callback kind: its set method's suffix, its libcurl option and
// the method a callback object must have.
struct CallbackRow {
    // Compared with TypeDoc::page, so that a row applies to the methods of its own object type.
    const char *page;
    const char *kind;
    const char *suffix;
    const char *libcurl;
    const char *method;
};

// Both kinds of macro fill the same table, with the page telling them apart. The method argument
// is used without #, so the catalogue has to give it as a string already, unlike the kind and the
// suffix.
const CallbackRow kCallbacks[] = {
#define QUIB_EASY_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    {"easy", #kind, #suffix, #function_option, method},
#define QUIB_MULTI_CALLBACK(kind, suffix, function_option, data_option, method, slot, bridge) \
    {"multi", #kind, #suffix, #function_option, method},
#include "binding/callback_kinds.def"
#undef QUIB_EASY_CALLBACK
#undef QUIB_MULTI_CALLBACK
};

// Returns the first row of that kind from either page, or null when there is none.
const CallbackRow *CallbackOfKind(const std::string &kind) {
    for (const CallbackRow &row : kCallbacks) {
        if (kind == row.kind) return &row;
    }
    return nullptr;
}

// The same search by the set method's suffix, for option rows whose own name is that suffix.
const CallbackRow *CallbackOfSuffix(const std::string &suffix) {
    for (const CallbackRow &row : kCallbacks) {
        if (suffix == row.suffix) return &row;
    }
    return nullptr;
}

// The texts are the same for every callback, so row is ignored and may be null, as when a lookup
// finds nothing. The libcurl name and the section are left to the caller.
void DescribeCallback(const CallbackRow *row, const std::string &self, MethodDoc *set) {
    (void)row;
    set->kind = "callback option";
    set->shared = true;
    // In order: the signature is known, the callback is required, the context may be left out, and
    // the object itself is returned.
    set->signature = {
        true, {{"callback", "function|table|userdata", false}, {"context", "any", true}}, self};
    set->value =
        "A function f (called with the callback's arguments); or f and a context value (passed as "
        "the "
        "last argument); or a table or userdata whose method of the name each entry gives is "
        "called "
        "with the arguments and then the object itself. Any other single value fails with "
        "\"Invalid "
        "object type!\", an object without the method with \"Method not found in object in "
        "argument "
        "2!\"; a refused value changes nothing: the callback set before stays set and is still "
        "called.";
    set->shared_unset =
        "no callback: libcurl's own behaviour returns, and the function and context are let go.";
    set->returns = "the object, so that calls chain.";
}

// The sections options and information items are listed under, by kind.
std::string SectionOf(const std::string &kind) {
    // "number option" becomes "Number options" and "string item" becomes "String items"; a kind
    // with another ending just gets its capital, and an empty one stays empty. The size tests keep
    // the subtractions from wrapping around.
    std::string section = kind;
    if (!section.empty()) section[0] = (char)toupper((unsigned char)section[0]);
    if (section.size() > 6 && section.compare(section.size() - 6, 6, "option") == 0)
        return section + "s";
    if (section.size() > 4 && section.compare(section.size() - 4, 4, "item") == 0)
        return section + "s";
    return section;
}

struct Catalogue {
    const char *page;  // the object type it builds methods of
    const OptionRow *options;
    size_t option_count;
    // May be null when info_count is 0, as for multi: the loop over the items then does not touch
    // it.
    const InfoRow *infos;
    size_t info_count;
};

// The counts come from sizeof, which works because these are arrays in this file; through a
// pointer it would give the wrong number.
const Catalogue kCatalogues[] = {
    {"easy", kEasyOptions, sizeof kEasyOptions / sizeof kEasyOptions[0], kEasyInfos,
     sizeof kEasyInfos / sizeof kEasyInfos[0]},
    {"multi", kMultiOptions, sizeof kMultiOptions / sizeof kMultiOptions[0], nullptr, 0},
};

// Turns the catalogue's word for an object type into the class name the annotations use. A word
// not listed here gives the general type userdata, so a new object type needs a line here to be
// checked by name.
std::string ObjectClass(const std::string &aux) {
    if (aux == "ObjForm") return "quib.Form";
    if (aux == "ObjShare") return "quib.Share";
    if (aux == "ObjMime") return "quib.Mime";
    if (aux == "ObjUrl") return "quib.URL";
    if (aux == "ObjEasy") return "quib.Easy";
    return "userdata";
}

// How a set method reads its value, its parameters and what unsetting
// does, by option kind.  What holds for the whole kind is said once, at
// the head of the kind's section; the card keeps what is the option's own
// (a number's default, a text default).
void DescribeOption(const OptionRow &row, const std::string &self, MethodDoc *set,
                    MethodDoc *unset) {
    std::string kind = row.kind;
    std::string default_number = FormatNumber(row.unset_number);
    // The start for every kind: one integer, returning the object. The two number kinds keep it,
    // while the other branches replace the parameters or, for callbacks, the whole signature.
    set->signature = {true, {{"value", "integer", false}}, self};
    set->shared = true;
    if (kind == "Number") {
        set->kind = "number option";
        set->value =
            "A number, truncated toward zero to a 32-bit integer: a fraction is dropped (0.5 "
            "counts as 0, "
            "so a timeout of 0.5 means no timeout; use the _ms option). On/off options take 1 and "
            "0.";
        // shared_unset is the sentence for the whole section, unset the one for this entry with
        // its own number.
        set->shared_unset = "libcurl's default for the option (each entry gives it).";
        set->unset = "libcurl's default, " + default_number + ".";
    } else if (kind == "Int64") {
        set->kind = "64-bit number option";
        set->value = "A number, truncated toward zero to a 64-bit integer (exact up to 2^53).";
        set->shared_unset = "libcurl's default for the option (each entry gives it).";
        set->unset = "libcurl's default, " + default_number + ".";
    } else if (kind == "String") {
        set->kind = "string option";
        set->signature.params = {{"value", "string|nil", false}};
        set->value = "A string; libcurl copies it. nil clears the option, as unsetting it does.";
        set->shared_unset =
            "no text: libcurl's default (where an entry names a default text, that text).";
        // Without a default text the entry adds nothing, and the shared sentence covers it.
        if (row.unset_text != nullptr)
            set->unset = std::string("the text \"") + row.unset_text + "\".";
    } else if (kind == "List") {
        set->kind = "string list option";
        set->signature.params = {{"list", "table<integer, string>", false}};
        set->value =
            "A table of strings at indices 0, 1, 2, ... up to the first nil. An empty table, or "
            "one "
            "whose first element sits at index 1 ({\"A: 1\"}), fails with \"Array expected in "
            "argument "
            "2!\". The list is kept until it is replaced, unset or the object is closed.";
        set->shared_unset = "no list (libcurl's default); the kept list is freed.";
    } else if (kind == "Blob") {
        set->kind = "binary option";
        set->signature.params = {{"data", "string", false}};
        set->value = "A string of bytes (zero bytes allowed); libcurl copies them.";
        set->shared_unset = "no data (libcurl's default).";
    } else if (kind == "PostFields") {
        set->kind = "post data option";
        set->signature.params = {{"data", "string", false}, {"length", "integer", true}};
        set->value =
            "A string, kept alive by the object while libcurl may read it. An optional length "
            "posts only "
            "the first bytes; a length beyond the data fails with \"Data length too big in "
            "argument 3!\".";
        set->shared_unset = "no post data and an unknown size; the kept string is let go.";
    } else if (kind == "Object") {
        set->kind = "object option";
        set->signature.params = {{"object", ObjectClass(row.aux), false}};
        set->value =
            "An object of the class the entry names (other values fail with the host's \"Wrong "
            "object "
            "type in argument 2!\"). The object is kept alive while it is set.";
        set->shared_unset = "no object (libcurl's default); the kept object is let go.";
    } else if (kind == "TextArray") {
        set->kind = "text list option";
        set->signature.params = {{"list", "table<integer, string>", false}};
        set->value =
            "A table of strings at indices 0, 1, 2, ... up to the first nil; an empty table clears "
            "the "
            "list.";
    } else if (kind == "Callback") {
        // A Callback row names its kind in aux. Timer and Socket rows are found by their own name,
        // which is the suffix of the set method. Both ways end in the same description.
        DescribeCallback(CallbackOfKind(row.aux), self, set);
    } else if (kind == "Timer" || kind == "Socket") {
        DescribeCallback(CallbackOfSuffix(row.name), self, set);
    }
    // These copies must follow the branches, which fill in the set method's fields. The unset
    // method takes no parameters and has the same kind, so both land in the same section.
    unset->kind = set->kind;
    unset->signature = {true, {}, self};
    unset->unset = set->unset;
    unset->shared_unset = set->shared_unset;
    set->returns = unset->returns = "the object, so that calls chain.";
}

// Fills in what a getinfo_ method returns. The signature starts as no parameters and an integer
// result, which the Long and OffT kinds keep; the others put in their own.
void DescribeInfo(const InfoRow &row, const std::string &self, MethodDoc *get) {
    (void)self;
    std::string kind = row.kind;
    get->shared = true;
    get->signature = {true, {}, "integer"};
    if (kind == "Long") {
        get->kind = "number item";
        get->returns = "a number (libcurl's long).";
    } else if (kind == "Double") {
        get->kind = "real item";
        get->signature.returns = "number";
        get->returns = "a number (libcurl's double).";
    } else if (kind == "OffT") {
        get->kind = "64-bit number item";
        get->returns = "a number (libcurl's curl_off_t, exact up to 2^53).";
    } else if (kind == "String") {
        get->kind = "string item";
        get->signature.returns = "string|nil";
        get->returns = "a string, or nil when libcurl has none.";
    } else if (kind == "List") {
        get->kind = "string list item";
        get->signature.returns = "table<integer, string>";
        get->returns =
            "a new table of strings at indices 0, 1, 2, ... (an empty table for none): # and "
            "ipairs "
            "miss element 0, count with a loop from 0 up to the first nil.";
    } else if (kind == "Certs") {
        // Replaces the whole signature, as this is the one kind of item that takes an argument.
        get->kind = "certificate item";
        get->signature = {true, {{"decode", "integer", true}}, "table<integer, table>"};
        get->returns =
            "a table of certificates at indices 0, 1, ...: each a table of strings at 0, 1, ... "
            "or, "
            "when decode is not 0, a table keyed by the text before the first colon of each "
            "string.";
    }
}

// The pointer leads into type.methods, so it is good until that vector grows or shrinks. Null
// means the type has no such method.
MethodDoc *Find(TypeDoc &type, const std::string &name) {
    for (MethodDoc &method : type.methods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

// Joins the catalogue's rows to the type's methods by name, "setopt_" or "unsetopt_" plus the
// row's name, and overwrites their descriptions. Rows without a method add none.
void ApplyCatalogue(const Catalogue &catalogue, TypeDoc &type) {
    for (size_t i = 0; i < catalogue.option_count; ++i) {
        const OptionRow &row = catalogue.options[i];
        MethodDoc *set = Find(type, std::string("setopt_") + row.name);
        MethodDoc *unset = Find(type, std::string("unsetopt_") + row.name);
        MethodDoc none;
        if (set == nullptr) set = &none;
        MethodDoc none_unset;
        if (unset == nullptr) unset = &none_unset;
        DescribeOption(row, type.class_name, set, unset);
        set->libcurl = unset->libcurl = row.libcurl;
        // Comes after DescribeOption because the section is derived from the kind it sets.
        set->section = unset->section = SectionOf(set->kind);
        // The two are linked just when both exist; otherwise the set method would name an empty
        // partner, or an unset method would be folded into a card that is not there.
        if (set != &none && unset != &none_unset) {
            set->pair = unset->name;
            unset->folded = true;
        }
    }
    for (size_t i = 0; i < catalogue.info_count; ++i) {
        const InfoRow &row = catalogue.infos[i];
        MethodDoc *get = Find(type, std::string("getinfo_") + row.name);
        if (get == nullptr) continue;
        DescribeInfo(row, type.class_name, get);
        get->libcurl = row.libcurl;
        get->section = SectionOf(get->kind);
    }
}

}  // namespace

// Works in two passes whose order matters. The catalogues come first, and the callback table then
// fills in the set methods they left without a kind.
void ApplyCatalogues(Reference *ref) {
    for (const Catalogue &catalogue : kCatalogues) {
        for (TypeDoc &type : ref->types) {
            if (type.page == catalogue.page) ApplyCatalogue(catalogue, type);
        }
    }
    // Callback setters of types without an option catalogue (multi).
    for (const CallbackRow &row : kCallbacks) {
        for (TypeDoc &type : ref->types) {
            // The page is compared before the search, so a suffix that occurs for both easy and
            // multi is described from the row of its own type.
            MethodDoc *set =
                type.page == row.page ? Find(type, std::string("setopt_") + row.suffix) : nullptr;
            // A kind that is already set means the method has been described, and that
            // description, with its libcurl name and section, stays.
            if (set == nullptr || !set->kind.empty()) continue;
            DescribeCallback(&row, type.class_name, set);
            set->libcurl = row.libcurl;
            set->section = SectionOf(set->kind);
        }
    }
}

}  // namespace reference
