// The help file: index.html with the quib commands, one page per object
// type, the constants with their values, the error texts, the guide, and
// a search over all of them that works from the files alone (the index
// is a script file, so file:// pages need no fetch and no network).
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "tools/reference/reference.h"

namespace reference {

namespace {

// Replaces the characters that matter in element content and in double-quoted attributes, so one
// function serves both; a single quote passes through, so attributes built with it must use double
// quotes. It must run once per text: a second pass would turn "&lt;" into "&amp;lt;".
std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Returns a whole JavaScript literal, surrounding quotes included, so callers only join the
// results with commas. A text of a"b comes out as "a\"b".
std::string JsString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // Tested before the general control-character case, which would otherwise flatten line
            // breaks to spaces. The cast in that next test matters where char is signed: the bytes
            // of UTF-8 text are then negative and would all be taken for control characters.
            out += "\\n";
        } else if ((unsigned char)c < 0x20) {
            out += ' ';
        } else if (c == '<') {
            out += "\\u003c";  // never "</script>" inside the index
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Object types whose library has no methods in this build (not built
// yet) get no page; their constants are still listed.
bool HasPage(const TypeDoc &type) { return type.library > 0 && !type.methods.empty(); }

// Where each documented name lives, for links from `code` spans.
using LinkMap = std::map<std::string, std::string>;

// emplace keeps the first entry for a key, so the order of the loops decides who owns a bare name.
// If two types both have a method "close", `close` links to the type listed first, and the later
// one is reached through its "page:close" key.
LinkMap BuildLinks(const Reference &ref) {
    LinkMap links;
    for (const TypeDoc &type : ref.types) {
        // Library 0 is the module itself: its methods are listed on index.html by IndexPage, not
        // on a page of their own, so their links must point there.
        std::string page = type.library == 0 ? "index.html" : type.page + ".html";
        for (const MethodDoc &method : type.methods) {
            // The qualified form, for example "easy:setopt_url" leading to "easy.html#setopt_url".
            // The fragment is the id that MethodEntry writes, so the two must stay equal.
            links.emplace(type.page + ":" + method.name, page + "#" + method.name);
            links.emplace(method.name, page + "#" + method.name);
            if (type.library == 0) links.emplace("quib." + method.name, page + "#" + method.name);
            // An options-table key (url) names its setter.
            if (method.name.compare(0, 7, "setopt_") == 0)
                links.emplace(method.name.substr(7), page + "#" + method.name);
        }
        for (const Constant &constant : type.constants)
            links.emplace(constant.name, "constants.html#" + constant.name);
        // The class name is linked only under the test that WriteHelpFile uses for writing the
        // page, so the link has a file behind it.
        if (HasPage(type)) links.emplace(type.class_name, page);
    }
    // Host functions come after the types, so a bare name that a method already holds keeps the
    // method's link; the "vorlaine." form is there to reach the host's function.
    for (const MethodDoc &function : ref.host.methods) {
        links.emplace("vorlaine." + function.name, "host.html#" + function.name);
        links.emplace(function.name, "host.html#" + function.name);
    }
    // The fragment must match the "recipe-" ids written by RecipesPage. Both spellings of a
    // script's file name lead to its section there, not to the bare file.
    for (const Recipe &recipe : ref.recipes) {
        links.emplace(recipe.name + ".lua", "recipes.html#recipe-" + recipe.name);
        links.emplace("examples/" + recipe.name + ".lua", "recipes.html#recipe-" + recipe.name);
    }
    return links;
}

// Tells whether an optional page is among the text pages, so that NavBar and IndexPage link to it
// only when WriteHelpFile will write it.
bool HasTextPage(const Reference &ref, const std::string &file) {
    for (const TextPage &page : ref.text_pages) {
        if (page.file == file) return true;
    }
    return false;
}

// Text with `code` spans; a span naming a method or constant links to it.
std::string Inline(const std::string &text, const LinkMap &links) {
    // i marks the first byte not yet written. Each round copies the plain text before a span and
    // then the span; when no complete pair of backticks is left, the rest goes out as plain text,
    // a lone backtick included.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('`', i);
        if (open == std::string::npos) {
            out += Escape(text.substr(i));
            break;
        }
        size_t close = text.find('`', open + 1);
        if (close == std::string::npos) {
            out += Escape(text.substr(i));
            break;
        }
        out += Escape(text.substr(i, open - i));
        std::string code = text.substr(open + 1, close - open - 1);
        std::string key = code;
        // Only the lookup key is cut at the parenthesis; the reader still sees the whole span.
        // `setopt_url(text)` looks up "setopt_url" and shows "setopt_url(text)".
        size_t paren = key.find('(');
        if (paren != std::string::npos) key = key.substr(0, paren);
        auto link = links.find(key);
        if (link != links.end()) {
            out += "<a href=\"" + link->second + "\"><code>" + Escape(code) + "</code></a>";
        } else {
            out += "<code>" + Escape(code) + "</code>";
        }
        i = close + 1;
    }
    return out;
}

// A paragraph indented by four spaces is code; the indent is dropped.
std::string CodeBlock(const std::string &paragraph) {
    // Walks the paragraph line by line. The bound is <= because start may equal the size after a
    // final newline, which then adds one empty line; past the last line start becomes size + 1 and
    // the loop ends.
    std::string code;
    size_t start = 0;
    while (start <= paragraph.size()) {
        size_t end = paragraph.find('\n', start);
        if (end == std::string::npos) end = paragraph.size();
        std::string line = paragraph.substr(start, end - start);
        // At most four spaces are dropped, so deeper nesting survives: a line indented by six
        // keeps two. A shorter or unindented line does not match the prefix and is kept whole.
        code += (line.compare(0, 4, "    ") == 0 ? line.substr(4) : line) + "\n";
        start = end + 1;
    }
    return "<pre><code>" + Escape(code) + "</code></pre>\n";
}

// A paragraph whose lines all start with "|" is a table: cells between
// the bars, the first row its heading (a row of dashes under it is skipped).
bool IsTable(const std::string &paragraph) {
    // Looks at the first character of each line only. A newline at the very end is accepted, since
    // start then equals the size and no further line is tested; an empty paragraph is not a table.
    size_t start = 0;
    while (start < paragraph.size()) {
        if (paragraph[start] != '|') return false;
        size_t end = paragraph.find('\n', start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return !paragraph.empty();
}

// Expects a line that IsTable has accepted, so character 0 is a bar and reading starts at 1. For
// "| a | b |" the cells end at the bars at 4 and 8, start then reaches 9, the size, and the result
// is "a" and "b".
std::vector<std::string> TableCells(const std::string &line) {
    std::vector<std::string> cells;
    size_t start = 1;
    while (start < line.size()) {
        size_t bar = line.find('|', start);
        if (bar == std::string::npos) bar = line.size();
        std::string cell = line.substr(start, bar - start);
        // A blank cell has no first character to find; it must become an empty string, because
        // substr with npos as its start would throw.
        size_t first = cell.find_first_not_of(' ');
        cells.push_back(first == std::string::npos
                            ? ""
                            : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
        start = bar + 1;
    }
    // Spaces after the closing bar would count as one more, blank cell; this removes it. It goes
    // by the content alone, so "| a | |" also yields just "a".
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

// Turns a paragraph accepted by IsTable into markup. head stays true until a row has really been
// written, so the first row that is not skipped becomes the heading.
std::string Table(const std::string &paragraph, const LinkMap &links) {
    std::string out = "<table class=\"rules\">\n";
    size_t start = 0;
    bool head = true;
    while (start < paragraph.size()) {
        size_t end = paragraph.find('\n', start);
        if (end == std::string::npos) end = paragraph.size();
        std::string line = paragraph.substr(start, end - start);
        // Advanced before the test below, since the continue there would otherwise repeat the same
        // line forever.
        start = end + 1;
        // A line made up only of bars, dashes, spaces and colons is left out wherever it stands,
        // so it covers the ruler under the heading, with or without alignment colons, and empty
        // lines too.
        if (line.find_first_not_of("|- :") == std::string::npos) continue;
        out += "<tr>";
        for (const std::string &cell : TableCells(line)) {
            out += (head ? "<th>" : "<td>") + Inline(cell, links) + (head ? "</th>" : "</td>");
        }
        out += "</tr>\n";
        head = false;
    }
    return out + "</table>\n";
}

// Each element of the vector is one paragraph and is rendered as one block. The indent of its
// first line alone decides whether it is code; CodeBlock then copes with lines that lack the
// indent.
std::string Paragraphs(const std::vector<std::string> &text, const LinkMap &links) {
    std::string out;
    for (const std::string &paragraph : text) {
        if (paragraph.compare(0, 4, "    ") == 0)
            out += CodeBlock(paragraph);
        else if (IsTable(paragraph))
            out += Table(paragraph, links);
        else
            out += "<p>" + Inline(paragraph, links) + "</p>\n";
    }
    return out;
}

// Gives plain text, which the caller must escape. A method "get" with an optional parameter "n" of
// type "integer", returning "string", reads "get(n?: integer) → string".
std::string SignatureText(const std::string &prefix, const MethodDoc &method) {
    std::string out = prefix + method.name + "(";
    const std::vector<Param> &params = method.signature.params;
    for (size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        out += params[i].name + (params[i].optional ? "?" : "");
        // A bare "..." of type "any" is shown without a type, as it would tell the reader nothing;
        // "..." with a narrower type still gets it.
        if (params[i].type != "any" || params[i].name != "...") out += ": " + params[i].type;
    }
    out += ")";
    // The arrow is written as its UTF-8 bytes, which display properly because Page declares that
    // charset.
    if (!method.signature.returns.empty()) out += " \xe2\x86\x92 " + method.signature.returns;
    return out;
}

// Part of every page through Page. All links are relative and the pages lie side by side in one
// directory, so the help works from wherever that directory is copied.
std::string NavBar(const Reference &ref) {
    std::string out = "<header>\n<a class=\"home\" href=\"index.html\">" + Escape(ref.plugin_name) +
                      "</a>\n<nav>\n<a href=\"guide.html\">Guide</a>\n<a href=\"recipes.html\">How "
                      "do I\xe2\x80\xa6</a>\n";
    for (const TypeDoc &type : ref.types) {
        // The same test as in WriteHelpFile, so the bar names no page that is not written.
        if (HasPage(type))
            out += "<a href=\"" + type.page + ".html\">" + Escape(type.class_name) + "</a>\n";
    }
    if (HasTextPage(ref, "http.html")) out += "<a href=\"http.html\">quib.http</a>\n";
    out +=
        "<a href=\"host.html\">Host</a>\n<a href=\"constants.html\">Constants</a>\n"
        "<a href=\"errors.html\">Errors</a>\n<a href=\"deviations.html\">Differences</a>\n</nav>\n"
        "<div class=\"search\"><input id=\"search\" type=\"search\" placeholder=\"Search methods, "
        "constants, "
        "recipes, errors\" autocomplete=\"off\" aria-label=\"Search\">\n<ol "
        "id=\"search-results\"></ol></div>\n"
        "</header>\n";
    return out;
}

// Escapes the title itself but inserts body as it is, so body must already be finished HTML. The
// scripts stand at the end, where the search box already exists, and the index comes first so that
// QUIB_INDEX is defined when search.js runs.
std::string Page(const Reference &ref, const std::string &title, const std::string &body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           Escape(title) + " \xe2\x80\x94 " + Escape(ref.plugin_name) +
           " reference</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n</head>\n<body>\n" +
           NavBar(ref) + "<main>\n" + body + "</main>\n<footer>" + Escape(ref.plugin_name) + " " +
           Escape(ref.plugin_version) + " (" + Escape(ref.plugin_date) + ") on " +
           Escape(ref.libcurl_version) +
           "</footer>\n<script src=\"search-index.js\"></script>\n<script "
           "src=\"search.js\"></script>\n"
           "</body>\n</html>\n";
}

// Takes a value that is already HTML and writes nothing when it is empty, so callers pass fields
// that may be missing without testing them first.
void Field(std::string *out, const char *name, const std::string &html) {
    if (!html.empty()) *out += "<dt>" + std::string(name) + "</dt><dd>" + html + "</dd>\n";
}

// True for a kind that ends in "option" with something before it, such as "string option". The
// size test comes first because size() - 6 would wrap around on a shorter kind; the bare word
// "option" does not pass.
bool IsOptionKind(const MethodDoc &method) {
    return method.kind.size() > 6 && method.kind.compare(method.kind.size() - 6, 6, "option") == 0;
}

// The standard failure text for a shared kind on the easy page; elsewhere the empty result makes
// Field drop the row. The wording differs for option kinds, where the value itself can be refused.
std::string DefaultFails(const TypeDoc &type, const MethodDoc &method) {
    if (type.page != "easy" || !method.shared) return "";
    char closed[256];
    // The closed-object text comes from the binding's own formatter instead of a copy kept here,
    // so the help follows when that text changes.
    quib::FormatErrorText(closed, sizeof closed, quib::kCategoryEasy, CURLE_BAD_FUNCTION_ARGUMENT);
    return IsOptionKind(method)
               ? std::string(
                     "with the easy error of libcurl's code when libcurl refuses the value (\"...! "
                     "(N)\"); "
                     "on a closed object with \"") +
                     closed + "\"."
               : std::string("with the easy error of libcurl's code; on a closed object with \"") +
                     closed + "\".";
}

// What every entry of a kind's section shares, said once at its head.
std::string KindHead(const TypeDoc &type, const MethodDoc &method, const MethodDoc *pair,
                     const LinkMap &links) {
    // Everything is read from one method standing for its section; MethodList picks it. The pair
    // only decides whether the Unset row appears, as the row's text is method.shared_unset and not
    // the pair's own.
    std::string out = "<dl class=\"kind\">\n";
    Field(&out, "Value", Inline(method.value, links));
    if (pair != nullptr) Field(&out, "Unset", Inline(method.shared_unset, links));
    Field(&out, "Returns", Inline(method.returns, links));
    Field(&out, "Fails", Inline(DefaultFails(type, method), links));
    return out + "</dl>\n";
}

// The result points into type.methods, so it lives only as long as that vector is unchanged. An
// unknown name gives null, which callers treat the same as having no pair.
const MethodDoc *FindMethod(const TypeDoc &type, const std::string &name) {
    for (const MethodDoc &method : type.methods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

// Writes one method with, if given, its pair under a second heading. The pair's heading carries
// its own id, so links to a folded method, which gets no entry of its own from MethodList, still
// land here.
std::string MethodEntry(const TypeDoc &type, const MethodDoc &method, const MethodDoc *pair,
                        const LinkMap &links) {
    std::string prefix = type.library == 0 ? "quib." : "";
    // A host name with a colon is a method of some object and is shown as written; the others are
    // fields of the host's table. So "poll" becomes "vorlaine.poll", while a name like "a:b"
    // stays.
    if (type.page == "host" && method.name.find(':') == std::string::npos) prefix = "vorlaine.";
    std::string out = "<section class=\"method\" id=\"" + Escape(method.name) +
                      "\" data-method=\"" + Escape(method.name) + "\">\n<h3><code>" +
                      Escape(SignatureText(prefix, method)) + "</code></h3>\n";
    if (pair != nullptr) {
        out += "<h3 class=\"pair\" id=\"" + Escape(pair->name) + "\" data-method=\"" +
               Escape(pair->name) + "\"><code>" + Escape(SignatureText(prefix, *pair)) +
               "</code></h3>\n";
    }
    // An alias ends here with a link to the entry that has the details. The link has only a
    // fragment, so the original must be on the same page.
    if (!method.alias_of.empty()) {
        out += "<p>The same function as <a href=\"#" + Escape(method.alias_of) + "\"><code>" +
               Escape(method.alias_of) + "</code></a>.</p>\n</section>\n";
        return out;
    }
    out += "<dl>\n";
    // Kind, Value and Returns are left out for a shared method, because KindHead has stated them
    // for the whole section.
    if (!method.shared) Field(&out, "Kind", Escape(method.kind));
    if (!method.libcurl.empty()) {
        Field(&out, "libcurl",
              "<code>" + Escape(method.libcurl) + "</code>" +
                  (method.summary.empty() ? "" : " \xe2\x80\x94 " + Escape(method.summary)));
    }
    if (!method.callback.empty())
        Field(&out, "Callback", "<code>" + Escape(method.callback) + "</code>");
    if (!method.shared) Field(&out, "Value", Inline(method.value, links));
    // This is the pair's own note, and it is shown even in a shared section, where KindHead gives
    // only the common wording.
    if (pair != nullptr && !pair->unset.empty()) Field(&out, "Unset", Inline(pair->unset, links));
    if (!method.shared) Field(&out, "Returns", Inline(method.returns, links));
    // A method's own failure text wins, also in a shared section. A shared method without one gets
    // no row here, since the head of its section has the default.
    std::string fails =
        method.fails.empty() ? (method.shared ? "" : DefaultFails(type, method)) : method.fails;
    Field(&out, "Fails", Inline(fails, links));
    out += "</dl>\n" + Paragraphs(method.text, links);
    // libcurl's text is only escaped and not run through Inline, so backticks in it stay as
    // characters and nothing in it becomes a link. It sits in a details element, folded until the
    // reader opens it.
    if (!method.description.empty()) {
        out += "<details class=\"man\"><summary>libcurl's description (see <code>man " +
               Escape(method.libcurl) + "</code>)</summary>\n";
        for (const std::string &paragraph : method.description) {
            out += paragraph.compare(0, 4, "    ") == 0 ? CodeBlock(paragraph)
                                                        : "<p>" + Escape(paragraph) + "</p>\n";
        }
        out += "</details>\n";
    }
    if (method.kind.empty() && method.text.empty() && method.returns.empty()) {
        out += "<p class=\"undocumented\">No notes yet.</p>\n";
    }
    return out + "</section>\n";
}

// Collects each section name once, in the order of first appearance; the linear search keeps that
// order, which a set would lose. A method without a section counts under "Methods", and MethodList
// must use the same fallback to find it again.
std::vector<std::string> Sections(const TypeDoc &type) {
    std::vector<std::string> sections;
    for (const MethodDoc &method : type.methods) {
        std::string section = method.section.empty() ? "Methods" : method.section;
        bool seen = false;
        for (const std::string &s : sections) seen = seen || s == section;
        if (!seen) sections.push_back(section);
    }
    // The general methods first: the generated ones are many.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const std::string &a, const std::string &b) {
                         // True sorts before false, so the general section moves to the front and
                         // all others compare as equal. With the stable sort they keep their
                         // order: Options, General methods, Info becomes General methods, Options,
                         // Info.
                         return (a == "General methods") > (b == "General methods");
                     });
    return sections;
}

// "General methods" gives "section-general-methods". Each character that is not a letter or digit
// becomes one dash, so two sections on a page must differ in more than case or punctuation to have
// ids of their own. The casts are needed because isalnum and tolower are undefined for negative
// values.
std::string SectionId(const std::string &section) {
    std::string id = "section-";
    for (char c : section) id += isalnum((unsigned char)c) ? (char)tolower((unsigned char)c) : '-';
    return id;
}

// Goes over the methods three times per section: for the shared head, for the row of names, and
// for the entries. A table of contents precedes them only when there is more than one section.
std::string MethodList(const TypeDoc &type, const LinkMap &links) {
    std::string out;
    std::vector<std::string> sections = Sections(type);
    if (sections.size() > 1) {
        out += "<p class=\"toc\">";
        for (const std::string &section : sections) {
            out += "<a href=\"#" + SectionId(section) + "\">" + Escape(section) + "</a> ";
        }
        out += "</p>\n";
    }
    for (const std::string &section : sections) {
        out += "<h2 id=\"" + SectionId(section) + "\">" + Escape(section) + "</h2>\n";
        for (const MethodDoc &method : type.methods) {
            std::string own = method.section.empty() ? "Methods" : method.section;
            // Skips to the first method of the section that is not folded. The break below ends
            // the search there whether or not that method is shared, so it alone decides if the
            // section gets a common head.
            if (own != section || method.folded) continue;
            if (method.shared) {
                const MethodDoc *pair =
                    method.pair.empty() ? nullptr : FindMethod(type, method.pair);
                out += KindHead(type, method, pair, links);
            }
            break;
        }
        out += "<p class=\"names\">";
        for (const MethodDoc &method : type.methods) {
            std::string own = method.section.empty() ? "Methods" : method.section;
            // Folded methods are left out of the names as well as of the entries below, so each
            // name in the row has an entry to jump to.
            if (own == section && !method.folded) {
                out += "<a href=\"#" + Escape(method.name) + "\">" + Escape(method.name) + "</a> ";
            }
        }
        out += "</p>\n";
        for (const MethodDoc &method : type.methods) {
            std::string own = method.section.empty() ? "Methods" : method.section;
            if (own != section || method.folded) continue;
            const MethodDoc *pair = method.pair.empty() ? nullptr : FindMethod(type, method.pair);
            out += MethodEntry(type, method, pair, links);
        }
    }
    return out;
}

std::string IndexPage(const Reference &ref, const LinkMap &links) {
    std::string body = "<h1>" + Escape(ref.plugin_name) +
                       " \xe2\x80\x94 quib.vlx</h1>\n<p class=\"lead\">" +
                       Escape(ref.plugin_description) + ", version " + Escape(ref.plugin_version) +
                       " (" + Escape(ref.plugin_date) + "), built on <code>" +
                       Escape(ref.libcurl_version) + "</code>.</p>\n";
    // The first type is taken to be the quib module, so ref.types must not be empty and the module
    // must stay in front; front() on an empty vector is undefined.
    const TypeDoc &module = ref.types.front();
    body += Paragraphs(module.intro, links);
    body +=
        "<h2>Object types</h2>\n<table class=\"types\">\n<tr><th>Class</th><th>Type "
        "name</th><th>Methods</th>"
        "</tr>\n";
    for (const TypeDoc &type : ref.types) {
        if (!HasPage(type)) continue;
        body += "<tr><td><a href=\"" + type.page + ".html\">" + Escape(type.class_name) +
                "</a></td><td><code>" + Escape(type.type_name) + "</code></td><td>" +
                std::to_string(type.methods.size()) + "</td></tr>\n";
    }
    body +=
        "</table>\n<h2>Also in this help file</h2>\n<ul>\n"
        "<li><a href=\"guide.html\">The user guide</a>: the rules that hold across the whole "
        "API.</li>\n"
        "<li><a href=\"recipes.html\">How do I\xe2\x80\xa6</a>: complete scripts for common "
        "tasks.</li>\n";
    if (HasTextPage(ref, "http.html")) {
        body += "<li><a href=\"http.html\">quib.http</a>: the pure-Lua HTTP module.</li>\n";
    }
    body +=
        "<li><a href=\"host.html\">The host's functions</a> (<code>vorlaine.poll</code>, "
        "<code>vorlaine.download</code>, ...).</li>\n"
        "<li><a href=\"constants.html\">The constants</a>, by family, with their values.</li>\n"
        "<li><a href=\"errors.html\">The errors</a>: reading the libcurl code, and every "
        "text.</li>\n"
        "<li><a href=\"deviations.html\">Where this plugin differs</a>, and "
        "why.</li>\n"
        "<li><a href=\"quib.lua\">quib.lua</a>, annotations for LuaLS/EmmyLua "
        "editors.</li>\n</ul>\n";
    // The module's methods are written into this page, which is why BuildLinks and SearchIndex
    // send library 0 to index.html.
    body += "<h2 id=\"commands\">The quib commands</h2>\n" + MethodList(module, links);
    return Page(ref, "quib", body);
}

// "quib Easy (%p)" reads "quib Easy (0x...)" to a reader.
std::string ReaderText(const std::string &text) {
    // Works on a copy and replaces the first "%p" only; text without one comes back unchanged.
    std::string out = text;
    size_t at = out.find("%p");
    if (at != std::string::npos) out.replace(at, 2, "0x\xe2\x80\xa6");
    return out;
}

// The number of methods shown counts all of them, folded ones included, so it can exceed the
// number of entries on the page.
std::string TypePage(const Reference &ref, const TypeDoc &type, const LinkMap &links) {
    std::string body = "<h1>" + Escape(type.class_name) +
                       "</h1>\n<p class=\"lead\">Object type <code>" + Escape(type.type_name) +
                       "</code>, " + std::to_string(type.methods.size()) + " methods.";
    if (!type.tostring.empty()) {
        body +=
            " <code>tostring</code> gives <code>" + Escape(ReaderText(type.tostring)) + "</code>.";
    }
    body += "</p>\n" + Paragraphs(type.intro, links) + MethodList(type, links);
    return Page(ref, type.class_name, body);
}

// The host's functions are one flat list in their given order, without sections or pairs, so
// MethodEntry is called directly instead of through MethodList.
std::string HostPage(const Reference &ref, const LinkMap &links) {
    std::string body = "<h1>The host's functions</h1>\n" + Paragraphs(ref.host.intro, links) +
                       "<p class=\"names\">";
    for (const MethodDoc &function : ref.host.methods) {
        body += "<a href=\"#" + Escape(function.name) + "\">" + Escape(function.name) + "</a> ";
    }
    body += "</p>\n";
    for (const MethodDoc &function : ref.host.methods)
        body += MethodEntry(ref.host, function, nullptr, links);
    return Page(ref, "Host", body);
}

std::string RecipesPage(const Reference &ref, const LinkMap &links) {
    std::string body =
        "<h1>How do I\xe2\x80\xa6</h1>\n<p class=\"lead\">Complete scripts; the test suite runs "
        "each one against its loopback servers. Run one by hand with <code>vorlaine --servers "
        "examples/NAME.lua</code>; each file is also in <code>examples/</code> beside this "
        "page.</p>\n"
        "<ul class=\"recipes\">\n";
    for (const Recipe &recipe : ref.recipes) {
        body +=
            "<li><a href=\"#recipe-" + recipe.name + "\">" + Escape(recipe.title) + "</a></li>\n";
    }
    body += "</ul>\n";
    for (const Recipe &recipe : ref.recipes) {
        // The recipe's name serves unchanged as anchor, link target and file name, so it must
        // consist of characters fit for all three. The script linked here is the file
        // WriteHelpFile puts under examples.
        body += "<section class=\"recipe\" id=\"recipe-" + recipe.name + "\">\n<h2>" +
                Escape(recipe.title) + "</h2>\n<p>" + Inline(recipe.summary, links) +
                " (<a href=\"examples/" + recipe.name + ".lua\">" + recipe.name +
                ".lua</a>)</p>\n<pre><code>" + Escape(recipe.code) + "</code></pre>\n</section>\n";
    }
    return Page(ref, "How do I", body);
}

std::string ConstantsPage(const Reference &ref, const LinkMap &links) {
    std::string body =
        "<h1>Constants</h1>\n<p>libcurl's constants under libcurl's names and values, by family. "
        "Every one is a field of the <code>quib</code> table (<code>quib.CURLOPT_URL</code>). Bits "
        "are added up: <code>quib.CURLAUTH_BASIC + quib.CURLAUTH_DIGEST</code>.</p>\n";
    // order holds each group once, and members maps it to its constants, gathered over all types
    // because a family may be spread over several. The pointers refer into ref, which is not
    // changed while the page is built.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Constant *>> members;
    for (const TypeDoc &type : ref.types) {
        for (const Constant &constant : type.constants) {
            // This test must come before the next line, where operator[] creates the group's entry
            // and would make every group look already known.
            if (members.find(constant.group) == members.end()) order.push_back(constant.group);
            members[constant.group].push_back(&constant);
        }
    }
    // Only the families are sorted; within one, the constants keep the order in which the types
    // list them.
    std::sort(order.begin(), order.end());
    body += "<p class=\"names\">";
    for (const std::string &group : order)
        body += "<a href=\"#family-" + Escape(group) + "\">" + Escape(group) + "_*</a> ";
    body += "</p>\n";
    for (const std::string &group : order) {
        body += "<h2 id=\"family-" + Escape(group) + "\">" + Escape(group) + "_*</h2>\n";
        // Notes on a family are optional: without them the group still gets its heading and its
        // table.
        auto family = ref.families.find(group);
        if (family != ref.families.end()) {
            std::string takes;
            for (const std::string &method : family->second.takes) {
                // The names are wrapped in backticks so that Inline, below, turns each into a
                // link: two methods a and b give "`a`, `b`".
                takes += (takes.empty() ? "" : ", ") + std::string("`") + method + "`";
            }
            body += "<p>" + Inline(family->second.meaning, links) +
                    (takes.empty() ? "" : " Used with " + Inline(takes, links) + ".") + "</p>\n";
        }
        body += "<table class=\"constants\">\n";
        for (const Constant *constant : members[group]) {
            // The row's id is the bare constant name, the target that BuildLinks and SearchIndex
            // use for constants.html.
            body += "<tr id=\"" + Escape(constant->name) + "\" data-constant=\"" +
                    Escape(constant->name) + "\"><td><code>" + Escape(constant->name) +
                    "</code></td><td class=\"value\">" + FormatNumber(constant->value) +
                    "</td></tr>\n";
        }
        body += "</table>\n";
    }
    return Page(ref, "Constants", body);
}

// Takes the leading letters and digits of the title in lower case, so "Easy errors" gives "easy".
// Category titles therefore need different first words to keep their anchors apart. ErrorsPage and
// SearchIndex both call it, which keeps links and ids in step.
std::string CategoryId(const std::string &title) {
    std::string id;
    for (char c : title) {
        if (!isalnum((unsigned char)c)) break;
        id += (char)tolower((unsigned char)c);
    }
    return id;
}

std::string LinkCodeSpans(const std::string &html, const LinkMap &links);

// A registered message as a reader meets it: "%d" is the argument's
// number, "%s" the text of the failure.
std::string MessageAsSeen(const std::string &message) {
    // The extra ++i steps over the second character of a placeholder, so "argument %d: %s" reads
    // "argument N: (the text of the failure)". Any other use of a percent sign is copied as it
    // stands.
    std::string out;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message.compare(i, 2, "%d") == 0) {
            out += "N";
            ++i;
        } else if (message.compare(i, 2, "%s") == 0) {
            out += "(the text of the failure)";
            ++i;
        } else {
            out += message[i];
        }
    }
    return out;
}

// The introduction is already HTML, so it only gets its code spans linked and must not be escaped.
std::string ErrorsPage(const Reference &ref, const LinkMap &links) {
    std::string body =
        "<h1>Errors</h1>\n" + LinkCodeSpans(ref.errors_intro.html, links) +
        "<h2 id=\"messages\">Messages</h2>\n<p>The messages the plugin itself raises; N is the "
        "number "
        "of the argument at fault.</p>\n"
        "<table class=\"errors\">\n<tr><th>#</th><th>Message</th><th>Raised when</th></tr>\n";
    for (size_t i = 0; i < ref.messages.size(); ++i) {
        // Messages are numbered from 1 in the notes and on the page but stored from 0:
        // ref.messages[0] takes note 1 and the anchor "message-1". SearchIndex adds the same 1.
        auto note = ref.message_notes.find(i + 1);
        // data-error keeps the message with its placeholders, while the visible cell shows the
        // reader's form.
        body += "<tr id=\"message-" + std::to_string(i + 1) + "\" data-error=\"" +
                Escape(ref.messages[i]) + "\"><td>" + std::to_string(i + 1) + "</td><td>" +
                Escape(MessageAsSeen(ref.messages[i])) + "</td><td>" +
                (note != ref.message_notes.end() ? Inline(note->second, links) : "") +
                "</td></tr>\n";
    }
    body += "</table>\n";
    for (const ErrorCategory &category : ref.errors) {
        std::string id = CategoryId(category.title);
        body += "<h2 id=\"" + id + "\">" + Escape(category.title) + "</h2>\n";
        if (id == "host") {
            body +=
                "<p>Numbers the host raises for the plugin; the texts are the stand-in "
                "host's.</p>\n";
        }
        body += "<table class=\"errors\">\n<tr><th>Code</th><th>Constant</th><th>Text</th></tr>\n";
        for (const ErrorCode &code : category.codes) {
            // The anchor joins category and number, as in "easy-7", because the same number can
            // occur in several categories.
            body += "<tr id=\"" + id + "-" + std::to_string(code.code) + "\" data-error=\"" +
                    Escape(code.text) + "\"><td>" + std::to_string(code.code) + "</td><td><code>" +
                    Escape(code.names) + "</code></td><td>" + Escape(MessageAsSeen(code.text)) +
                    "</td></tr>\n";
        }
        body += "</table>\n";
    }
    return Page(ref, "Errors", body);
}

// <code>name</code> in the guide's HTML links to the name's entry.
std::string LinkCodeSpans(const std::string &html, const LinkMap &links) {
    // The input is finished HTML, so everything is copied byte for byte and only a link is put
    // around some spans. i marks the end of what has been copied.
    std::string out;
    size_t i = 0;
    const std::string open = "<code>", close = "</code>";
    while (true) {
        size_t start = html.find(open, i);
        if (start == std::string::npos) break;
        size_t end = html.find(close, start);
        if (end == std::string::npos) break;
        std::string code = html.substr(start + open.size(), end - start - open.size());
        // Without a parenthesis find returns npos and substr takes the whole span, so both `name`
        // and `name(x)` look up "name".
        std::string key = code.substr(0, code.find('('));
        auto link = links.find(key);
        // A code element directly after "<pre>" is a block of code, not a mention of a name, and
        // stays unlinked. The test on start keeps start - 5 from wrapping around near the
        // beginning.
        bool in_pre = start >= 5 && html.compare(start - 5, 5, "<pre>") == 0;
        out += html.substr(i, start - i);
        if (link != links.end() && !in_pre) {
            out += "<a href=\"" + link->second + "\">" +
                   html.substr(start, end + close.size() - start) + "</a>";
        } else {
            out += html.substr(start, end + close.size() - start);
        }
        i = end + close.size();
    }
    // Copies what follows the last complete span, including an opening tag that has no closing
    // one.
    return out + html.substr(i);
}

// Each entry is a triple of label, target and description. The targets repeat the ids written by
// the page functions, so a change to an anchor there has to be made here and in BuildLinks as
// well.
std::string SearchIndex(const Reference &ref) {
    std::string out =
        "// Generated: every method, constant, recipe, section and error text of the help file.\n"
        "var QUIB_INDEX = [\n";
    for (const TypeDoc &type : ref.types) {
        std::string page = type.library == 0 ? "index.html" : type.page + ".html";
        std::string owner = type.library == 0 ? "quib" : type.class_name;
        for (const MethodDoc &method : type.methods) {
            // The summary is preferred, then the kind; with neither, the entry shows just its
            // owner and no colon.
            std::string about = !method.summary.empty() ? method.summary
                                : !method.kind.empty()  ? method.kind
                                                        : "";
            out += "[" + JsString(method.name) + "," + JsString(page + "#" + method.name) + "," +
                   JsString(owner + (about.empty() ? "" : ": " + about)) + "],\n";
        }
        for (const Constant &constant : type.constants) {
            out += "[" + JsString(constant.name) + "," +
                   JsString("constants.html#" + constant.name) + "," +
                   JsString("constant = " + FormatNumber(constant.value)) + "],\n";
        }
    }
    for (const MethodDoc &function : ref.host.methods) {
        std::string about = function.text.empty() ? "" : function.text.front().substr(0, 120);
        out += "[" + JsString("vorlaine." + function.name) + "," +
               JsString("host.html#" + function.name) + "," + JsString("host function: " + about) +
               "],\n";
    }
    for (const Recipe &recipe : ref.recipes) {
        out += "[" + JsString(recipe.title) + "," + JsString("recipes.html#recipe-" + recipe.name) +
               "," + JsString("recipe " + recipe.name + ".lua: " + recipe.summary) + "],\n";
    }
    // The introduction to the errors is kept apart from the text pages, so it is added by hand for
    // its headings to be found too. Pointers avoid copying the pages.
    std::vector<const TextPage *> sectioned;
    for (const TextPage &page : ref.text_pages) sectioned.push_back(&page);
    sectioned.push_back(&ref.errors_intro);
    for (const TextPage *text : sectioned) {
        const TextPage &page = *text;
        for (const auto &heading : page.headings) {
            out += "[" + JsString(heading.second) + "," +
                   JsString(page.file + "#" + heading.first) + "," + JsString(page.title) + "],\n";
        }
    }
    for (const auto &family : ref.families) {
        out += "[" + JsString(family.first + "_*") + "," +
               JsString("constants.html#family-" + family.first) + "," +
               JsString("constants: " + family.second.meaning) + "],\n";
    }
    for (size_t i = 0; i < ref.messages.size(); ++i) {
        // Indexed in the reader's form, so the label reads the same as the row it leads to.
        out += "[" + JsString(MessageAsSeen(ref.messages[i])) + "," +
               JsString("errors.html#message-" + std::to_string(i + 1)) + ",\"error message\"],\n";
    }
    for (const ErrorCategory &category : ref.errors) {
        std::string id = CategoryId(category.title);
        for (const ErrorCode &code : category.codes) {
            // A code without a constant's name is listed under its text, so the label is not left
            // blank.
            std::string name = code.names.empty() ? code.text : code.names;
            out += "[" + JsString(name) + "," +
                   JsString("errors.html#" + id + "-" + std::to_string(code.code)) + "," +
                   JsString(code.text) + "],\n";
        }
    }
    return out + "];\n";
}

// A failed read and a failed write give the same message; error is left untouched on success.
bool CopyAsset(const std::string &assets, const std::string &out, const char *name,
               std::string *error) {
    bool ok = false;
    std::string text = ReadText(assets + "/" + name, &ok);
    if (!ok || !WriteText(out + "/" + name, text)) {
        *error = std::string("cannot copy ") + name + " from " + assets;
        return false;
    }
    return true;
}

}  // namespace

// Builds every page in memory first and writes afterwards. On failure it returns false with the
// reason in error, and files written up to then stay in place.
bool WriteHelpFile(const Reference &ref, const std::string &assets_dir, const std::string &out_dir,
                   std::string *error) {
    // The result is ignored, as the directory usually exists from an earlier run; if it could not
    // be made, the first write reports it. Only the last level is created, so the parent must
    // exist.
    mkdir(out_dir.c_str(), 0755);
    // Must come before the pages, since nearly all of them resolve their code spans through this
    // one map.
    LinkMap links = BuildLinks(ref);
    std::vector<std::pair<std::string, std::string>> pages = {
        {"index.html", IndexPage(ref, links)},     {"constants.html", ConstantsPage(ref, links)},
        {"errors.html", ErrorsPage(ref, links)},   {"host.html", HostPage(ref, links)},
        {"recipes.html", RecipesPage(ref, links)}, {"search-index.js", SearchIndex(ref)},
    };
    for (const TextPage &page : ref.text_pages) {
        pages.push_back({page.file, Page(ref, page.title, LinkCodeSpans(page.html, links))});
    }
    for (const TypeDoc &type : ref.types) {
        if (HasPage(type)) pages.push_back({type.page + ".html", TypePage(ref, type, links)});
    }
    std::string examples = out_dir + "/examples";
    // Has to exist before the loop below writes the "examples/" entries into it.
    mkdir(examples.c_str(), 0755);
    for (const Recipe &recipe : ref.recipes)
        pages.push_back({"examples/" + recipe.name + ".lua", recipe.code});
    for (const auto &page : pages) {
        if (!WriteText(out_dir + "/" + page.first, page.second)) {
            *error = "cannot write " + out_dir + "/" + page.first;
            return false;
        }
    }
    // The stylesheet and the search script are copied last, and the && skips the second copy if
    // the first fails, so error keeps the first reason.
    return CopyAsset(assets_dir, out_dir, "style.css", error) &&
           CopyAsset(assets_dir, out_dir, "search.js", error);
}

}  // namespace reference
