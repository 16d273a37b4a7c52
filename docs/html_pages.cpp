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
#include "docs/reference.h"

namespace reference {

namespace {

// Renders the reference as static HTML strings and writes them together with two copied assets.
// WriteHelpFile builds the link map first, since the page builders look up code spans in it, and
// holds the finished pages in memory before writing the first. IndexPage and TypePage share
// MethodList, which groups methods by section and calls MethodEntry, while Page wraps each body in
// the same head, navigation and footer. The anchors written by the builders must agree with the
// targets made in BuildLinks and SearchIndex, or links and search results lead nowhere.
std::string Escape(const std::string &text) {
    std::string out;
    // One pass over the input, so the ampersand of an entity just added is not escaped a second
    // time.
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

// Returns the literal with its quotes, ready to paste into the script: a text of a, quote, b comes
// out as quote, a, backslash, quote, b, quote.
std::string JsString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if ((unsigned char)c < 0x20) {
            // Other control characters, such as a tab or carriage return, become a blank. The
            // unsigned cast matters: where char is signed, UTF-8 bytes above 0x7F would count as
            // negative and be blanked too.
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

// emplace keeps the first target of a key, so a bare method name shared by several types leads to
// the earliest one in ref.types; the form with the page and a colon stays specific. For setopt_url
// on the easy page, the keys easy:setopt_url, setopt_url and url lead to easy.html#setopt_url,
// unless an earlier entry took one of them.
LinkMap BuildLinks(const Reference &ref) {
    LinkMap links;
    for (const TypeDoc &type : ref.types) {
        std::string page = type.library == 0 ? "index.html" : type.page + ".html";
        for (const MethodDoc &method : type.methods) {
            links.emplace(type.page + ":" + method.name, page + "#" + method.name);
            links.emplace(method.name, page + "#" + method.name);
            if (type.library == 0) links.emplace("quib." + method.name, page + "#" + method.name);
            // An options-table key (url) names its setter.
            if (method.name.compare(0, 7, "setopt_") == 0) links.emplace(method.name.substr(7), page + "#" + method.name);
        }
        for (const Constant &constant : type.constants) links.emplace(constant.name, "constants.html#" + constant.name);
        // A class without a page gets no link, as its target file is never written.
        if (HasPage(type)) links.emplace(type.class_name, page);
    }
    return links;
}

// Text with `code` spans; a span naming a method or constant links to it.
std::string Inline(const std::string &text, const LinkMap &links) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('`', i);
        if (open == std::string::npos) {
            out += Escape(text.substr(i));
            // No backtick is left, so the rest is plain text.
            break;
        }
        size_t close = text.find('`', open + 1);
        if (close == std::string::npos) {
            // A backtick without a partner is kept as an ordinary character, together with what
            // follows it.
            out += Escape(text.substr(i));
            break;
        }
        out += Escape(text.substr(i, open - i));
        std::string code = text.substr(open + 1, close - open - 1);
        std::string key = code;
        size_t paren = key.find('(');
        // Only the part before the bracket is looked up, while the whole span is shown:
        // setopt_url(value) links to setopt_url.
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
    std::string code;
    size_t start = 0;
    // The comparison includes the size so that an empty last line is still taken. For two indented
    // lines a and b, the second has no line break after it, end becomes the size, and start = end
    // + 1 then ends the loop.
    while (start <= paragraph.size()) {
        size_t end = paragraph.find('\n', start);
        if (end == std::string::npos) end = paragraph.size();
        std::string line = paragraph.substr(start, end - start);
        // A line without the indent is kept whole, so a code paragraph may mix both.
        code += (line.compare(0, 4, "    ") == 0 ? line.substr(4) : line) + "\n";
        start = end + 1;
    }
    // The code is escaped but not passed through Inline, so backticks in it stay literal.
    return "<pre><code>" + Escape(code) + "</code></pre>\n";
}

std::string Paragraphs(const std::vector<std::string> &text, const LinkMap &links) {
    std::string out;
    for (const std::string &paragraph : text) {
        out += paragraph.compare(0, 4, "    ") == 0 ? CodeBlock(paragraph) : "<p>" + Inline(paragraph, links) + "</p>\n";
    }
    return out;
}

// Returns plain text that the caller must escape, as types may hold angle brackets such as
// table<integer, string>. A question mark follows the name of an optional parameter.
std::string SignatureText(const std::string &prefix, const MethodDoc &method) {
    std::string out = prefix + method.name + "(";
    const std::vector<Param> &params = method.signature.params;
    for (size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ", ";
        out += params[i].name + (params[i].optional ? "?" : "");
        // The type is left out only for a vararg of type any, where it would say nothing.
        if (params[i].type != "any" || params[i].name != "...") out += ": " + params[i].type;
    }
    out += ")";
    if (!method.signature.returns.empty()) out += " \xe2\x86\x92 " + method.signature.returns;
    return out;
}

// The links are relative, so the pages have to stay together in one directory.
std::string NavBar(const Reference &ref) {
    std::string out = "<header>\n<a class=\"home\" href=\"index.html\">" + Escape(ref.plugin_name) +
                      "</a>\n<nav>\n<a href=\"guide.html\">Guide</a>\n";
    for (const TypeDoc &type : ref.types) {
        if (HasPage(type)) out += "<a href=\"" + type.page + ".html\">" + Escape(type.class_name) + "</a>\n";
    }
    out += "<a href=\"constants.html\">Constants</a>\n<a href=\"errors.html\">Errors</a>\n</nav>\n"
           "<div class=\"search\"><input id=\"search\" type=\"search\" placeholder=\"Search methods, constants, "
           "errors\" autocomplete=\"off\" aria-label=\"Search\">\n<ol id=\"search-results\"></ol></div>\n"
           "</header>\n";
    return out;
}

// The title is escaped here, but body is inserted as it is and must be finished HTML. The index
// script stands before search.js because plain script tags run in document order, so QUIB_INDEX
// exists when the second one starts.
std::string Page(const Reference &ref, const std::string &title, const std::string &body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           Escape(title) + " \xe2\x80\x94 " + Escape(ref.plugin_name) +
           " reference</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n</head>\n<body>\n" + NavBar(ref) +
           "<main>\n" + body + "</main>\n<footer>" + Escape(ref.plugin_name) + " " + Escape(ref.plugin_version) +
           " (" + Escape(ref.plugin_date) + ") on " + Escape(ref.libcurl_version) +
           "</footer>\n<script src=\"search-index.js\"></script>\n<script src=\"search.js\"></script>\n"
           "</body>\n</html>\n";
}

void Field(std::string *out, const char *name, const std::string &html) {
    // An empty value drops the whole row, so callers pass fields without testing them. The html is
    // not escaped here.
    if (!html.empty()) *out += "<dt>" + std::string(name) + "</dt><dd>" + html + "</dd>\n";
}

std::string DefaultFails(const TypeDoc &type, const MethodDoc &method) {
    // These section names are the ones ApplyCatalogue assigns; renaming them there without
    // changing them here would silence these texts.
    if (type.page != "easy" || (method.section != "Options" && method.section != "Information")) return "";
    char closed[256];
    // The quoted message comes from the plugin's own formatter, so it follows a change of wording
    // in the binding.
    quib::FormatErrorText(closed, sizeof closed, quib::kCategoryEasy, CURLE_BAD_FUNCTION_ARGUMENT);
    return method.section == "Options"
               ? std::string("with the easy error of libcurl's code when libcurl refuses the value (\"...! (N)\"); "
                             "on a closed object with \"") + closed + "\"."
               : std::string("with the easy error of libcurl's code; on a closed object with \"") + closed + "\".";
}

// A paired unset method becomes a second heading with its own id, so links and search results for
// unsetopt_ names still find an anchor although the method has no entry of its own.
std::string MethodEntry(const TypeDoc &type, const MethodDoc &method, const MethodDoc *pair, const LinkMap &links) {
    std::string prefix = type.library == 0 ? "quib." : "";
    std::string out = "<section class=\"method\" id=\"" + Escape(method.name) + "\" data-method=\"" +
                      Escape(method.name) + "\">\n<h3><code>" + Escape(SignatureText(prefix, method)) + "</code></h3>\n";
    if (pair != nullptr) {
        out += "<h3 class=\"pair\" id=\"" + Escape(pair->name) + "\" data-method=\"" + Escape(pair->name) +
               "\"><code>" + Escape(SignatureText(prefix, *pair)) + "</code></h3>\n";
    }
    // An alias shows its signature and a link on the same page, and the entry ends there; notes it
    // may hold are not printed.
    if (!method.alias_of.empty()) {
        out += "<p>The same function as <a href=\"#" + Escape(method.alias_of) + "\"><code>" +
               Escape(method.alias_of) + "</code></a>.</p>\n</section>\n";
        return out;
    }
    out += "<dl>\n";
    Field(&out, "Kind", Escape(method.kind));
    if (!method.libcurl.empty()) {
        Field(&out, "libcurl", "<code>" + Escape(method.libcurl) + "</code>" +
                                   (method.summary.empty() ? "" : " \xe2\x80\x94 " + Escape(method.summary)));
    }
    Field(&out, "Value", Inline(method.value, links));
    // The text comes from the pair, so a setter without a paired unsetter shows no such row.
    if (pair != nullptr) Field(&out, "Unset", Inline(pair->unset, links));
    Field(&out, "Returns", Inline(method.returns, links));
    // Notes on failures take precedence; the general text fills in only when there are none.
    std::string fails = method.fails.empty() ? DefaultFails(type, method) : method.fails;
    Field(&out, "Fails", Inline(fails, links));
    out += "</dl>\n" + Paragraphs(method.text, links);
    if (method.kind.empty() && method.text.empty() && method.returns.empty()) {
        out += "<p class=\"undocumented\">No notes yet.</p>\n";
    }
    return out + "</section>\n";
}

// Null when the name is unknown, which MethodEntry accepts as having no pair.
const MethodDoc *FindMethod(const TypeDoc &type, const std::string &name) {
    for (const MethodDoc &method : type.methods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

std::vector<std::string> Sections(const TypeDoc &type) {
    std::vector<std::string> sections;
    for (const MethodDoc &method : type.methods) {
        // MethodList repeats this fallback when it compares sections; if the two differed, methods
        // without a section would vanish from the page.
        std::string section = method.section.empty() ? "Methods" : method.section;
        bool seen = false;
        for (const std::string &s : sections) seen = seen || s == section;
        if (!seen) sections.push_back(section);
    }
    // The general methods first: the generated ones are many.
    std::stable_sort(sections.begin(), sections.end(), [](const std::string &a, const std::string &b) {
        // True only when a is the general section and b is not, which keeps the ordering valid for
        // equal elements. The stable sort leaves the others in order of first appearance: Options,
        // General methods, Information becomes General methods, Options, Information.
        return (a == "General methods") > (b == "General methods");
    });
    return sections;
}

// "General methods" gives section-general-methods. Titles that differ only in case or punctuation
// would share an id, so they need to differ in more.
std::string SectionId(const std::string &section) {
    std::string id = "section-";
    for (char c : section) id += isalnum((unsigned char)c) ? (char)tolower((unsigned char)c) : '-';
    return id;
}

std::string MethodList(const TypeDoc &type, const LinkMap &links) {
    std::string out;
    std::vector<std::string> sections = Sections(type);
    // A single section needs no jump list.
    if (sections.size() > 1) {
        out += "<p class=\"toc\">";
        for (const std::string &section : sections) {
            out += "<a href=\"#" + SectionId(section) + "\">" + Escape(section) + "</a> ";
        }
        out += "</p>\n";
    }
    for (const std::string &section : sections) {
        out += "<h2 id=\"" + SectionId(section) + "\">" + Escape(section) + "</h2>\n<p class=\"names\">";
        for (const MethodDoc &method : type.methods) {
            std::string own = method.section.empty() ? "Methods" : method.section;
            // Folded methods are left out of the names and of the entries below, since their
            // setter's entry already shows them.
            if (own == section && !method.folded) {
                out += "<a href=\"#" + Escape(method.name) + "\">" + Escape(method.name) + "</a> ";
            }
        }
        out += "</p>\n";
        for (const MethodDoc &method : type.methods) {
            std::string own = method.section.empty() ? "Methods" : method.section;
            if (own != section || method.folded) continue;
            // The pair is looked up in the same type, because setter and unsetter share one page.
            const MethodDoc *pair = method.pair.empty() ? nullptr : FindMethod(type, method.pair);
            out += MethodEntry(type, method, pair, links);
        }
    }
    return out;
}

std::string IndexPage(const Reference &ref, const LinkMap &links) {
    std::string body = "<h1>" + Escape(ref.plugin_name) + " \xe2\x80\x94 quib.vlx</h1>\n<p class=\"lead\">" +
                       Escape(ref.plugin_description) + ", version " + Escape(ref.plugin_version) + " (" +
                       Escape(ref.plugin_date) + "), built on <code>" + Escape(ref.libcurl_version) + "</code>.</p>\n";
    // The first type is taken to be the module with the quib commands, so ref.types must not be
    // empty.
    const TypeDoc &module = ref.types.front();
    body += Paragraphs(module.intro, links);
    body += "<h2>Object types</h2>\n<table class=\"types\">\n<tr><th>Class</th><th>Type name</th><th>Methods</th>"
            "</tr>\n";
    for (const TypeDoc &type : ref.types) {
        if (!HasPage(type)) continue;
        // The number is the size of type.methods, folded unset methods included, so it can exceed
        // the number of entries on the type's page.
        body += "<tr><td><a href=\"" + type.page + ".html\">" + Escape(type.class_name) + "</a></td><td><code>" +
                Escape(type.type_name) + "</code></td><td>" + std::to_string(type.methods.size()) + "</td></tr>\n";
    }
    body += "</table>\n<p>Also: <a href=\"guide.html\">the user guide</a>, <a href=\"constants.html\">the "
            "constants and their values</a>, <a href=\"errors.html\">the error texts</a>, and <a "
            "href=\"quib.lua\">quib.lua</a>, annotations for LuaLS/EmmyLua editors.</p>\n";
    body += "<h2 id=\"commands\">The quib commands</h2>\n" + MethodList(module, links);
    return Page(ref, "quib", body);
}

std::string TypePage(const Reference &ref, const TypeDoc &type, const LinkMap &links) {
    std::string body = "<h1>" + Escape(type.class_name) + "</h1>\n<p class=\"lead\">Object type <code>" +
                       Escape(type.type_name) + "</code> (library " + std::to_string(type.library) + ", <code>" +
                       Escape(type.base) + "</code>), " + std::to_string(type.methods.size()) + " methods.";
    // The tostring sentence continues the lead paragraph, which is closed only on the next line.
    if (!type.tostring.empty()) body += " <code>tostring</code> gives <code>" + Escape(type.tostring) + "</code>.";
    body += "</p>\n" + Paragraphs(type.intro, links) + MethodList(type, links);
    return Page(ref, type.class_name, body);
}

std::string ConstantsPage(const Reference &ref) {
    std::string body = "<h1>Constants</h1>\n<p>libcurl's constants under libcurl's names and values. Every one is "
                       "a field of the <code>quib</code> table (<code>quib.CURLOPT_URL</code>), whichever library "
                       "supplies it.</p>\n";
    for (const TypeDoc &type : ref.types) {
        if (type.constants.empty()) continue;
        body += "<h2 id=\"library-" + std::to_string(type.library) + "\">Library " + std::to_string(type.library) +
                " (<code>" + Escape(type.base) + "</code>): " + std::to_string(type.constants.size()) +
                " constants</h2>\n";
        // The empty start value marks that no table is open yet, so constants need a nonempty
        // group name.
        std::string group;
        for (const Constant &constant : type.constants) {
            // Constants of one group must stand next to each other, otherwise its heading and
            // table appear again. For groups A, A, B this opens A, adds two rows, closes it and
            // opens B.
            if (constant.group != group) {
                if (!group.empty()) body += "</table>\n";
                group = constant.group;
                body += "<h3>" + Escape(group) + "</h3>\n<table class=\"constants\">\n";
            }
            body += "<tr id=\"" + Escape(constant.name) + "\" data-constant=\"" + Escape(constant.name) +
                    "\"><td><code>" + Escape(constant.name) + "</code></td><td class=\"value\">" +
                    FormatNumber(constant.value) + "</td></tr>\n";
        }
        // Closes the last group's table, which no change of group has closed; an empty group means
        // none was opened.
        if (!group.empty()) body += "</table>\n";
    }
    return Page(ref, "Constants", body);
}

// Only the first word counts, in lower case: "Host errors" gives host. Category titles must
// therefore start with different words, or their anchors collide.
std::string CategoryId(const std::string &title) {
    std::string id;
    for (char c : title) {
        if (!isalnum((unsigned char)c)) break;
        id += (char)tolower((unsigned char)c);
    }
    return id;
}

std::string ErrorsPage(const Reference &ref, const LinkMap &links) {
    std::string body =
        "<h1>Errors</h1>\n<p>Every failure reaches a script as a host error (see the guide for catching it). "
        "Errors with a libcurl code end with it: the text is libcurl's name for the code, an exclamation mark and "
        "the code in brackets.</p>\n<h2 id=\"messages\">Messages</h2>\n<p>The messages the plugin registers; "
        "<code>%d</code> is the argument number, <code>%s</code> a text set at the time.</p>\n"
        "<table class=\"errors\">\n<tr><th>#</th><th>Message</th><th>Raised when</th></tr>\n";
    for (size_t i = 0; i < ref.messages.size(); ++i) {
        // Messages are numbered from 1 while the vector starts at 0, so element 0 is looked up as
        // note 1 and gets the anchor message-1. A message without a note has an empty last cell.
        auto note = ref.message_notes.find(i + 1);
        body += "<tr id=\"message-" + std::to_string(i + 1) + "\" data-error=\"" + Escape(ref.messages[i]) +
                "\"><td>" + std::to_string(i + 1) + "</td><td>" + Escape(ref.messages[i]) + "</td><td>" +
                (note != ref.message_notes.end() ? Inline(note->second, links) : "") + "</td></tr>\n";
    }
    body += "</table>\n";
    for (const ErrorCategory &category : ref.errors) {
        std::string id = CategoryId(category.title);
        body += "<h2 id=\"" + id + "\">" + Escape(category.title) + "</h2>\n";
        if (id == "host") {
            body += "<p>Numbers the host raises for the plugin; the texts are the stand-in host's.</p>\n";
        }
        body += "<table class=\"errors\">\n<tr><th>Code</th><th>Constant</th><th>Text</th></tr>\n";
        for (const ErrorCode &code : category.codes) {
            // SearchIndex builds the same id and code anchor through CategoryId, so the two must
            // change together.
            body += "<tr id=\"" + id + "-" + std::to_string(code.code) + "\" data-error=\"" + Escape(code.text) +
                    "\"><td>" + std::to_string(code.code) + "</td><td><code>" + Escape(code.names) +
                    "</code></td><td>" + Escape(code.text) + "</td></tr>\n";
        }
        body += "</table>\n";
    }
    return Page(ref, "Errors", body);
}

// <code>name</code> in the guide's HTML links to the name's entry.
std::string LinkCodeSpans(const std::string &html, const LinkMap &links) {
    // The input is finished HTML, so spans and the text between them are copied without escaping;
    // only link tags are added around known names.
    std::string out;
    size_t i = 0;
    const std::string open = "<code>", close = "</code>";
    while (true) {
        size_t start = html.find(open, i);
        if (start == std::string::npos) break;
        size_t end = html.find(close, start);
        // An opening tag without a closing one ends the loop, and the return statement copies the
        // remainder unchanged.
        if (end == std::string::npos) break;
        std::string code = html.substr(start + open.size(), end - start - open.size());
        // Without a bracket find returns npos, and substr then yields the whole span.
        std::string key = code.substr(0, code.find('('));
        auto link = links.find(key);
        // A code tag directly after a pre tag is a code block and gets no link. The test for 5
        // comes first because start - 5 would wrap around near the beginning of the text.
        bool in_pre = start >= 5 && html.compare(start - 5, 5, "<pre>") == 0;
        out += html.substr(i, start - i);
        if (link != links.end() && !in_pre) {
            out += "<a href=\"" + link->second + "\">" + html.substr(start, end + close.size() - start) + "</a>";
        } else {
            out += html.substr(start, end + close.size() - start);
        }
        i = end + close.size();
    }
    return out + html.substr(i);
}

// A row holds the name, the link target and a short description, in that order, and search.js must
// read them so.
std::string SearchIndex(const Reference &ref) {
    std::string out = "// Generated: every method, constant and error text of the help file.\nvar QUIB_INDEX = [\n";
    for (const TypeDoc &type : ref.types) {
        std::string page = type.library == 0 ? "index.html" : type.page + ".html";
        std::string owner = type.library == 0 ? "quib" : type.class_name;
        for (const MethodDoc &method : type.methods) {
            // The man summary is preferred to the kind; with neither, the description is just the
            // owner.
            std::string about = !method.summary.empty() ? method.summary : !method.kind.empty() ? method.kind : "";
            out += "[" + JsString(method.name) + "," + JsString(page + "#" + method.name) + "," +
                   JsString(owner + (about.empty() ? "" : ": " + about)) + "],\n";
        }
        for (const Constant &constant : type.constants) {
            out += "[" + JsString(constant.name) + "," + JsString("constants.html#" + constant.name) + "," +
                   JsString("constant = " + FormatNumber(constant.value)) + "],\n";
        }
    }
    for (size_t i = 0; i < ref.messages.size(); ++i) {
        out += "[" + JsString(ref.messages[i]) + "," + JsString("errors.html#message-" + std::to_string(i + 1)) +
               ",\"error message\"],\n";
    }
    for (const ErrorCategory &category : ref.errors) {
        std::string id = CategoryId(category.title);
        for (const ErrorCode &code : category.codes) {
            // A code without a constant name is listed under its error text, so it can still be
            // found.
            std::string name = code.names.empty() ? code.text : code.names;
            out += "[" + JsString(name) + "," + JsString("errors.html#" + id + "-" + std::to_string(code.code)) + "," +
                   JsString(code.text) + "],\n";
        }
    }
    // The last row also ends in a comma, which JavaScript allows in an array without adding an
    // element.
    return out + "];\n";
}

// A failed read and a failed write report the same message, which names the asset and its source
// directory.
bool CopyAsset(const std::string &assets, const std::string &out, const char *name, std::string *error) {
    bool ok = false;
    std::string text = ReadText(assets + "/" + name, &ok);
    if (!ok || !WriteText(out + "/" + name, text)) {
        *error = std::string("cannot copy ") + name + " from " + assets;
        return false;
    }
    return true;
}

}  // namespace

bool WriteHelpFile(const Reference &ref, const std::string &assets_dir, const std::string &out_dir,
                   std::string *error) {
    // Creates the last directory level only, so its parents must exist. The result is not tested:
    // an existing directory is the usual case, and an unusable one shows up as a failed write
    // below.
    mkdir(out_dir.c_str(), 0755);
    LinkMap links = BuildLinks(ref);
    // The index page links to quib.lua, which WriteAnnotations writes and this function does not.
    std::vector<std::pair<std::string, std::string>> pages = {
        {"index.html", IndexPage(ref, links)},
        {"constants.html", ConstantsPage(ref)},
        {"errors.html", ErrorsPage(ref, links)},
        {"guide.html", Page(ref, "Guide", LinkCodeSpans(ref.guide_html, links))},
        {"search-index.js", SearchIndex(ref)},
    };
    for (const TypeDoc &type : ref.types) {
        // The same HasPage test guards the navigation bar and the class links, so they point only
        // to pages added here.
        if (HasPage(type)) pages.push_back({type.page + ".html", TypePage(ref, type, links)});
    }
    for (const auto &page : pages) {
        // Stops at the first failure; files written before it remain in place.
        if (!WriteText(out_dir + "/" + page.first, page.second)) {
            *error = "cannot write " + out_dir + "/" + page.first;
            return false;
        }
    }
    // The second asset is tried only when the first was copied, so error describes the first
    // failure.
    return CopyAsset(assets_dir, out_dir, "style.css", error) && CopyAsset(assets_dir, out_dir, "search.js", error);
}

}  // namespace reference
