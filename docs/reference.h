// The help file's model: what the plugin offers, gathered from the live
// plugin (its libraries, methods, constants and registered messages), the
// catalogues that build it (options, information items) and the
// hand-written notes, and the writers that turn it into pages.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace reference {

struct Param {
    std::string name;
    std::string type;  // a LuaLS type expression
    bool optional = false;
};

struct Signature {
    bool known = false;  // false: only the name is known
    std::vector<Param> params;
    std::string returns;  // LuaLS types, comma separated; "" for none
};

struct MethodDoc {
    std::string name;
    std::string alias_of;  // "close" for a __gc that is the same function
    std::string section;   // heading the method is listed under
    Signature signature;
    std::string kind;      // "string option", "64-bit number item", ...
    std::string libcurl;   // CURLOPT_URL, curl_easy_perform, ...
    std::string summary;   // the libcurl man page's one-line summary
    std::string value;     // how the value argument is read
    std::string unset;     // what the unset method hands libcurl
    std::string returns;   // what it returns, in words
    std::string fails;     // how it fails, in words
    std::vector<std::string> text;  // paragraphs of notes
    std::string pair;      // setopt_x: its unsetopt_x (listed together)
    bool folded = false;   // unsetopt_x: shown inside its setopt_x entry
};

struct Constant {
    std::string name;
    double value = 0;
    std::string group;  // name prefix shared by neighbouring rows
};

struct TypeDoc {
    int library = 0;
    std::string base;       // "easy:" (library 0: "quib")
    std::string page;       // "easy"; file easy.html
    std::string type_name;  // "quib.vlx.easy"; empty for library 0
    std::string class_name; // "quib.Easy"; "quib" for library 0
    std::string tostring;   // the __tostring text, from the notes
    std::vector<std::string> intro;
    std::vector<MethodDoc> methods;
    std::vector<Constant> constants;
};

struct ErrorCode {
    int code = 0;
    std::string names;  // constants of that value, e.g. CURLE_OPERATION_TIMEDOUT
    std::string text;   // the text scripts see: "Timeout was reached! (28)"
};

struct ErrorCategory {
    std::string title;
    std::vector<ErrorCode> codes;
};

struct Reference {
    std::string plugin_name, plugin_version, plugin_date, plugin_description, help_file;
    std::string libcurl_version;
    std::vector<TypeDoc> types;  // library order
    std::vector<std::string> messages;  // registered messages, in id order
    std::map<size_t, std::string> message_notes;  // by message number (from 1): when it is raised
    std::vector<ErrorCategory> errors;
    std::string guide_html;  // the user guide, as HTML
    std::vector<std::string> warnings;
};

// ---- sources --------------------------------------------------------------

// Loads the plugin through the stand-in host and fills the libraries,
// methods, constants and registered messages.  False with *error set.
bool WalkPlugin(const std::string &path, Reference *ref, std::string *error);

// Joins the option and information catalogues into the easy methods.
void ApplyCatalogues(Reference *ref);

// Reads the notes files (one per object type, docs/notes/<page>.txt) and
// joins them to the methods.  False with *error set on a malformed file.
bool ApplyNotes(const std::string &dir, Reference *ref, std::string *error);

// The one-line summary of a libcurl man page (NAME section), or "".
std::string ManSummary(const std::string &man_dir, const std::string &name);
void ApplyManSummaries(const std::string &man_dir, Reference *ref);

// The libcurl code texts of every category, named by their constants.
void CollectErrorTexts(Reference *ref);

// The guide: Markdown to HTML (libcmark when built with it).
std::string MarkdownToHtml(const std::string &markdown);

// ---- writers --------------------------------------------------------------

bool WriteHelpFile(const Reference &ref, const std::string &assets_dir, const std::string &out_dir,
                   std::string *error);
bool WriteAnnotations(const Reference &ref, const std::string &path, std::string *error);

// ---- shared helpers -------------------------------------------------------

std::string ReadText(const std::string &path, bool *ok = nullptr);
bool WriteText(const std::string &path, const std::string &text);
std::string ClassNameOf(const std::string &page);
// A number as scripts see it (integers without a fraction).
std::string FormatNumber(double value);

}  // namespace reference
