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
    std::string kind;                      // "string option", "64-bit number item", ...
    std::string libcurl;                   // CURLOPT_URL, curl_easy_perform, ...
    std::string summary;                   // the libcurl man page's one-line summary
    std::vector<std::string> description;  // the man page's DESCRIPTION, as paragraphs
    std::string callback;                  // callback options: the callback's LuaLS fun(...) type
    std::string value;                     // how the value argument is read
    std::string unset;  // what the unset method hands libcurl (this method's own)
    bool shared =
        false;  // value, shared_unset and returns are the kind's: said once, at its section's head
    std::string shared_unset;       // what unsetting hands libcurl, the same for the whole kind
    std::string returns;            // what it returns, in words
    std::string fails;              // how it fails, in words
    std::vector<std::string> text;  // paragraphs of notes
    std::string pair;               // setopt_x: its unsetopt_x (listed together)
    bool folded = false;            // unsetopt_x: shown inside its setopt_x entry
};

struct Constant {
    std::string name;
    double value = 0;
    std::string group;  // name prefix shared by neighbouring rows
};

struct TypeDoc {
    int library = 0;
    std::string base;        // "easy:" (library 0: "quib")
    std::string page;        // "easy"; file easy.html
    std::string type_name;   // "quib.vlx.easy"; empty for library 0
    std::string class_name;  // "quib.Easy"; "quib" for library 0
    std::string tostring;    // the __tostring text, from the notes
    std::vector<std::string> intro;
    std::vector<MethodDoc> methods;
    std::vector<Constant> constants;
};

// Constants that share a name prefix (CURLAUTH_*): what they mean and the
// methods that take or give them.
struct ConstantFamily {
    std::string meaning;
    std::vector<std::string> takes;  // method names, "page:method" or "method"
};

// A Markdown page of the help file (the guide, the differences, ...).
struct TextPage {
    std::string file;   // guide.html
    std::string title;  // Guide
    std::string html;
    std::vector<std::pair<std::string, std::string>> headings;  // id, text
};

// A complete script from examples/: its header comment and its code.
struct Recipe {
    std::string name;     // json_post (examples/json_post.lua)
    std::string title;    // "How do I post JSON and read the answer?"
    std::string summary;  // the rest of the header comment
    std::string code;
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
    std::vector<TypeDoc> types;                   // library order
    std::vector<std::string> messages;            // registered messages, in id order
    std::map<size_t, std::string> message_notes;  // by message number (from 1): when it is raised
    std::vector<ErrorCategory> errors;
    std::vector<TextPage> text_pages;  // the guide first
    TextPage errors_intro;             // the head of the errors page
    std::vector<Recipe> recipes;
    TypeDoc host;  // the functions the host gives scripts (vorlaine.*)
    std::map<std::string, ConstantFamily> families;  // by prefix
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

// The one-line summary of a libcurl man page (NAME section), or "";
// with description, its DESCRIPTION section as plain paragraphs.
std::string ManSummary(const std::string &man_dir, const std::string &name,
                       std::vector<std::string> *description = nullptr);
void ApplyManSummaries(const std::string &man_dir, Reference *ref);

// The recipes (examples/*.lua), and the example regions the notes include
// ("@example NAME" paragraphs).  False with *error set.
bool ReadRecipes(const std::string &dir, Reference *ref, std::string *error);
bool ExpandExamples(const std::string &dir, Reference *ref, std::string *error);

// A Markdown file as a page: its h2/h3 headings get ids.
TextPage MarkdownPage(const std::string &markdown, const std::string &file,
                      const std::string &title);

// The libcurl code texts of every category, named by their constants.
void CollectErrorTexts(Reference *ref);

// Markdown to HTML (libcmark when built with it).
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
