// The smaller sources of the help file: libcurl's man pages (their
// one-line summaries), the libcurl code texts of every error category,
// the guide's Markdown, and file helpers.
#include <curl/curl.h>
#include <math.h>
#include <stdio.h>
#include <zlib.h>

#ifdef QUIB_HAVE_CMARK
#include <cmark.h>
#include <stdlib.h>
#endif

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "tools/reference/reference.h"

namespace reference {

// The file is read in binary mode, so its bytes come back unchanged. A file that cannot be opened
// gives an empty text, just as an empty file does; a caller who must tell them apart passes ok,
// which may be null.
std::string ReadText(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    if (ok != nullptr) *ok = static_cast<bool>(in);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The folder must already exist, because ofstream creates none.
bool WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// "easy" gives "quib.Easy". The empty page name stands for the base class, and the early return
// also keeps name[0] off an empty string.
std::string ClassNameOf(const std::string &page) {
    if (page.empty()) return "quib.Object";
    std::string name = page;
    name[0] = (char)toupper((unsigned char)name[0]);
    return "quib." + name;
}

// Whole numbers below 1e17 print without point or exponent, so 30.0 gives "30". The rest,
// infinities and NaN included, take 17 significant digits, enough to read the same double back:
// 0.1 gives "0.10000000000000001".
std::string FormatNumber(double value) {
    char text[64];
    if (value == trunc(value) && fabs(value) < 1e17) {
        snprintf(text, sizeof text, "%.0f", value);
    } else {
        snprintf(text, sizeof text, "%.17g", value);
    }
    return text;
}

// ---- man pages --------------------------------------------------------------

namespace {

// gzread passes a file that is not compressed through as it is, so this serves both the .3.gz and
// the .3 pages. A missing page reads as the empty text, which ManSummary uses to try the next
// name.
std::string ReadManPage(const std::string &path) {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::string text;
    char buffer[8192];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)got);
    gzclose(file);
    return text;
}

// roff escapes that occur in libcurl's NAME lines.
std::string PlainRoff(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is copied.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char next = text[i + 1];
        if (next == '-' || next == '\\' || next == '.') {
            out += next == '\\' ? '\\' : next;
            ++i;
        } else if (next == 'f' && i + 2 < text.size()) {
            // A font change such as \fB is dropped: two steps here and one from the loop pass all
            // three characters, so "\fIurl\fP" gives "url".
            i += 2;
        } else if (next == '(' && i + 3 < text.size()) {
            // Two-letter glyph names: \(aq becomes a single quote, \(dq a double quote, and other
            // names vanish.
            std::string code = text.substr(i + 2, 2);
            out += code == "aq" ? "'" : code == "dq" ? "\"" : "";
            i += 3;
        } else if (next == 'e') {
            out += '\\';
            ++i;
        } else {
            // An escape not listed above loses both its backslash and its letter, so "\&" leaves
            // nothing.
            ++i;
        }
    }
    return out;
}

// Returns the first line of the NAME section that is neither empty nor a macro, with its roff
// escapes still in place. The next .SH ends the search, so text of a later section is not taken
// for the name.
std::string NameLine(const std::string &page) {
    std::istringstream in(page);
    std::string line;
    bool in_name = false;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, ".SH") == 0) {
            if (in_name) break;
            in_name = line.find("NAME") != std::string::npos;
            continue;
        }
        if (in_name && !line.empty() && line[0] != '.') return line;
    }
    return "";
}

// Strips blanks, tabs and carriage returns at both ends but not newlines. A text of blanks alone
// becomes empty, which the callers test for.
std::string TrimmedText(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A macro line's text argument: .B word, .IP "tag", .BR a b ...
std::string MacroText(const std::string &line) {
    // Everything after the first space counts as text and the double quotes go, so '.IP "a b"'
    // gives "a b". A macro without an argument gives the empty text.
    size_t space = line.find(' ');
    if (space == std::string::npos) return "";
    std::string text;
    for (char c : line.substr(space + 1)) {
        if (c != '"') text += c;
    }
    return PlainRoff(TrimmedText(text));
}

// The DESCRIPTION section as paragraphs; a .nf/.fi block becomes a code
// paragraph (its lines indented by four spaces), an .IP tag leads its
// paragraph.
std::vector<std::string> DescriptionParagraphs(const std::string &page) {
    // A line-by-line state machine: inside says whether the DESCRIPTION section has begun, code
    // whether a .nf block is open, and current gathers the paragraph until flush stores it.
    std::vector<std::string> paragraphs;
    std::istringstream in(page);
    std::string line, current;
    bool inside = false, code = false;
    // Prose is trimmed, but code keeps the four leading spaces that mark it as code. The lambda
    // reads the code flag at the time of the call, so .nf and .fi must flush before they change
    // it.
    auto flush = [&]() {
        if (!TrimmedText(current).empty())
            paragraphs.push_back(code ? current : TrimmedText(current));
        current.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 3, ".SH") == 0) {
            if (inside) break;
            inside = line.find("DESCRIPTION") != std::string::npos;
            continue;
        }
        if (!inside) continue;
        if (line.compare(0, 3, ".nf") == 0) {
            flush();
            code = true;
            continue;
        }
        if (line.compare(0, 3, ".fi") == 0) {
            flush();
            code = false;
            continue;
        }
        // Up to .fi, lines are taken as they come, even empty ones or those with a leading dot, so
        // that one listing stays one paragraph. Only .SH, .nf and .fi are looked at earlier.
        if (code) {
            current += (current.empty() ? "    " : "\n    ") + PlainRoff(line);
            continue;
        }
        if (line.empty() || line.compare(0, 3, ".PP") == 0 || line.compare(0, 2, ".P") == 0 ||
            line.compare(0, 3, ".LP") == 0) {
            flush();
            continue;
        }
        if (line.compare(0, 3, ".IP") == 0 || line.compare(0, 3, ".TP") == 0) {
            flush();
            std::string tag = MacroText(line);
            // The tag ends in a space, so the text line that follows joins it without a second
            // one: "tag: text".
            if (!tag.empty()) current = tag + ": ";
            continue;
        }
        // The test for an empty line above has already continued, so line[0] exists here.
        if (line[0] == '.' || line[0] == '\'') {
            // Font macros carry text; the others (.RS, .RE, .sp) only lay it out.
            if (line.compare(0, 2, ".B") == 0 || line.compare(0, 2, ".I") == 0 ||
                line.compare(0, 2, ".R") == 0) {
                // The .R prefix also matches .RS and .RE, which only change the indentation; their
                // arguments must not get into the text.
                if (line.compare(0, 3, ".RS") != 0 && line.compare(0, 3, ".RE") != 0) {
                    current +=
                        (current.empty() || current.back() == ' ' ? "" : " ") + MacroText(line);
                }
            }
            continue;
        }
        current += (current.empty() || current.back() == ' ' ? "" : " ") + PlainRoff(line);
    }
    // The last paragraph has no macro after it, whether the section ended at the next .SH or at
    // the end of the page.
    flush();
    return paragraphs;
}

}  // namespace

// Returns the part of the NAME line after the dash, or the empty text when there is no page or no
// dash. Without a man folder or a name it returns at once and leaves *description alone; otherwise
// *description is replaced, with nothing in it when no page was found.
std::string ManSummary(const std::string &man_dir, const std::string &name,
                       std::vector<std::string> *description) {
    if (man_dir.empty() || name.empty()) return "";
    std::string page;
    std::string file = name;
    // Reads at most three pages, so pages that refer to each other in a circle cannot hang the
    // tool.
    for (int hops = 0; hops < 3; ++hops) {
        page = ReadManPage(man_dir + "/" + file + ".3.gz");
        if (page.empty()) page = ReadManPage(man_dir + "/" + file + ".3");
        if (page.compare(0, 4, ".so ") != 0) break;
        // ".so man3/OTHER.3": the page is another one's.
        size_t slash = page.find('/');
        size_t dot = page.find(".3", slash == std::string::npos ? 4 : slash);
        // For ".so man3/curl_easy_setopt.3" the slash is at 8 and the dot at 25, so 16 characters
        // from 9 on give "curl_easy_setopt", the next file to read.
        file = page.substr(slash == std::string::npos ? 4 : slash + 1, dot - (slash + 1));
    }
    if (description != nullptr) *description = DescriptionParagraphs(page);
    // The escapes must go first: the page may write the dash as "\-", and only the plain form
    // matches " - " below.
    std::string line = PlainRoff(NameLine(page));
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) return "";
    std::string summary = line.substr(dash + 3);
    while (!summary.empty() && (summary.back() == ' ' || summary.back() == '\r'))
        summary.pop_back();
    return summary;
}

// Options and information items get libcurl's own description too; a
// general method's page (curl_easy_perform) would say more about C than
// about the method.
void ApplyManSummaries(const std::string &man_dir, Reference *ref) {
    for (TypeDoc &type : ref->types) {
        for (MethodDoc &method : type.methods) {
            // Methods that name no libcurl counterpart keep the summary they have.
            if (method.libcurl.empty()) continue;
            // The comparison is case-sensitive: CURLOPT_ and CURLINFO_ names pass, while a
            // function such as curl_easy_perform does not and gets only its summary.
            bool item = method.libcurl.compare(0, 4, "CURL") == 0;
            method.summary =
                ManSummary(man_dir, method.libcurl, item ? &method.description : nullptr);
        }
    }
}

// ---- error texts ------------------------------------------------------------

namespace {

// Several constants may share one value, and all their names are then listed, parted by commas.
// The prefix is needed because libcurl's enumerations reuse the same numbers: CURLE_OK and
// CURLUE_OK are both 0. The result is empty when no constant matches.
std::string ConstantNames(const Reference &ref, const std::string &prefix, int code) {
    std::string names;
    for (const TypeDoc &type : ref.types) {
        for (const Constant &constant : type.constants) {
            if (constant.name.compare(0, prefix.size(), prefix) == 0 && constant.value == code) {
                names += (names.empty() ? "" : ", ") + constant.name;
            }
        }
    }
    return names;
}

// Both first and last are included. A code without a constant still gets its entry, with an empty
// name and the text FormatErrorText writes.
void AddCategory(Reference *ref, const char *title, int32_t category, int first, int last,
                 const char *prefix) {
    ErrorCategory errors;
    errors.title = title;
    for (int code = first; code <= last; ++code) {
        char text[1024];
        quib::FormatErrorText(text, sizeof text, category, code);
        errors.codes.push_back({code, ConstantNames(*ref, prefix, code), text});
    }
    ref->errors.push_back(errors);
}

}  // namespace

// The macro turns each row of the .def file into one AddCategory call, so the categories appear in
// the order of that file. The constants in ref->types must be filled in beforehand, or the codes
// come out without names.
void CollectErrorTexts(Reference *ref) {
#define QUIB_ERROR_CATEGORY(id, value, title, first, last, prefix, name_of) \
    AddCategory(ref, title, quib::kCategory##id, first, last, prefix);
#include "binding/error_categories.def"
#undef QUIB_ERROR_CATEGORY
}

// ---- recipes ------------------------------------------------------------------

namespace {

// The length is tested first, because the subtraction would wrap around for a text shorter than
// the tail.
bool EndsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ExampleRegion cuts the text between these marks and ReadRecipes drops the lines that hold them,
// so example files must spell them exactly.
const char kRegionBegins[] = "-- example begins";
const char kRegionEnds[] = "-- example ends";

// The header comment (its lines without "-- "), up to the first line that
// is no comment; "servers:" and "Run:" lines are for the runner.
void SplitHeader(const std::string &code, std::string *title, std::string *summary) {
    std::istringstream in(code);
    std::string line, text;
    while (std::getline(in, line) && line.compare(0, 2, "--") == 0) {
        // raw keeps its leading blanks because the indentation test below counts them: three
        // spaces after the dashes make a line a command.
        std::string raw = line.substr(2);
        std::string words = TrimmedText(raw);
        // Indented lines are commands to type: the page shows the whole file anyway.
        if (words.compare(0, 8, "servers:") == 0 || words.compare(0, 4, "Run:") == 0 ||
            raw.compare(0, 3, "   ") == 0) {
            continue;
        }
        if (words.empty()) continue;
        // Only the first such line becomes the title, provided *title comes in empty; a later one
        // joins the summary.
        if (words.compare(0, 7, "How do ") == 0 && title->empty()) {
            *title = words;
            continue;
        }
        text += (text.empty() ? "" : " ") + words;
    }
    *summary = text;
}

// Between the region marks when the file has them, else the whole file
// after its header comment.
std::string ExampleRegion(const std::string &code) {
    // The marks count only as a pair in the right order. The text then runs from the line after
    // the first mark up to the start of the line with the second, so neither mark, nor the
    // indentation before the second, is included.
    size_t begin = code.find(kRegionBegins);
    size_t end = code.find(kRegionEnds);
    if (begin != std::string::npos && end != std::string::npos && end > begin) {
        begin = code.find('\n', begin) + 1;
        size_t line_start = code.rfind('\n', end);
        return code.substr(begin, (line_start == std::string::npos ? end : line_start + 1) - begin);
    }
    // Without a usable pair the full text is returned, header comment included.
    return code;
}

}  // namespace

// Each .lua file of the folder becomes one recipe. The first file that cannot be read or has no
// title ends the run with *error set; recipes added before it stay in ref.
bool ReadRecipes(const std::string &dir, Reference *ref, std::string *error) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            std::string name = entry->d_name;
            if (EndsWith(name, ".lua")) names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    } else {
        *error = "cannot open the examples folder " + dir;
        return false;
    }
    // readdir promises no order; sorting keeps the pages the same from one run and machine to the
    // next.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        Recipe recipe;
        recipe.name = name;
        bool ok = false;
        recipe.code = ReadText(dir + "/" + name + ".lua", &ok);
        if (!ok) {
            *error = "cannot read " + dir + "/" + name + ".lua";
            return false;
        }
        SplitHeader(recipe.code, &recipe.title, &recipe.summary);
        if (recipe.title.empty()) {
            *error = dir + "/" + name + ".lua: its header comment has no \"How do I ...?\" line";
            return false;
        }
        // The region marks are for the pages that quote a part.
        std::string plain;
        // Marks are compared after trimming, so indented ones go too. Rebuilding by lines also
        // gives the last line a newline if it had none.
        std::istringstream in(recipe.code);
        std::string line;
        while (std::getline(in, line)) {
            std::string words = TrimmedText(line);
            if (words != kRegionBegins && words != kRegionEnds) plain += line + "\n";
        }
        recipe.code = plain;
        ref->recipes.push_back(recipe);
    }
    return true;
}

// A paragraph "@example NAME" in the notes becomes the code of that
// example's region, so the page shows code the suite runs.
bool ExpandExamples(const std::string &dir, Reference *ref, std::string *error) {
    // Replaces matching paragraphs in place and leaves the others alone. The prefix must stand at
    // the very start of the paragraph, and a missing example stops the whole expansion.
    auto expand = [&](std::vector<std::string> *text) {
        for (std::string &paragraph : *text) {
            if (paragraph.compare(0, 9, "@example ") != 0) continue;
            std::string name = TrimmedText(paragraph.substr(9));
            bool ok = false;
            std::string code = ReadText(dir + "/" + name + ".lua", &ok);
            if (!ok) {
                *error = "the notes quote " + name + ", which examples/ lacks";
                return false;
            }
            // The region is indented by four spaces, the same form DescriptionParagraphs gives to
            // code, and a closing Lua comment names the file it came from.
            std::string region = ExampleRegion(code), indented;
            std::istringstream in(region);
            std::string line;
            while (std::getline(in, line))
                indented += (indented.empty() ? "    " : "\n    ") + line;
            paragraph = indented + "\n    -- (examples/" + name + ".lua)";
        }
        return true;
    };
    for (TypeDoc &type : ref->types) {
        if (!expand(&type.intro)) return false;
        for (MethodDoc &method : type.methods) {
            if (!expand(&method.text)) return false;
        }
    }
    // The host's functions are kept outside ref->types and need a pass of their own.
    if (!expand(&ref->host.intro)) return false;
    for (MethodDoc &method : ref->host.methods) {
        if (!expand(&method.text)) return false;
    }
    return true;
}

// ---- Markdown pages -------------------------------------------------------------

std::string MarkdownToHtml(const std::string &markdown) {
#ifdef QUIB_HAVE_CMARK
    // cmark hands over a malloc'ed string that the caller must free, hence the copy. If it returns
    // null, the plain form below is used.
    char *html = cmark_markdown_to_html(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT);
    if (html != nullptr) {
        std::string out = html;
        free(html);
        return out;
    }
#endif
    // Without cmark the source is shown as it was written, inside pre tags. Since every angle
    // bracket is escaped, MarkdownPage then finds no headings in it.
    std::string escaped;
    for (char c : markdown) {
        if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else if (c == '&')
            escaped += "&amp;";
        else
            escaped += c;
    }
    return "<pre class=\"guide-text\">" + escaped + "</pre>\n";
}

namespace {

// Runs of other characters become one dash, written only when a letter or digit follows, so an id
// neither starts nor ends with one: "Read & write!" gives "read-write". A heading with no letter
// or digit becomes "section".
std::string HeadingId(const std::string &text) {
    std::string id;
    bool dash = false;
    for (char c : text) {
        if (isalnum((unsigned char)c)) {
            if (dash && !id.empty()) id += '-';
            id += (char)tolower((unsigned char)c);
            dash = false;
        } else {
            dash = true;
        }
    }
    return id.empty() ? "section" : id;
}

// The heading's text without its tags and with the common entities undone.
std::string HeadingText(const std::string &html) {
    // Tags must go before entities are undone; the other way round, "&lt;T&gt;" would turn into
    // "<T>" and be removed as a tag.
    std::string text;
    bool tag = false;
    for (char c : html) {
        if (c == '<')
            tag = true;
        else if (c == '>')
            tag = false;
        else if (!tag)
            text += c;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            size_t semi = text.find(';', i);
            std::string entity = semi == std::string::npos ? "" : text.substr(i, semi - i + 1);
            const char *plain = entity == "&amp;"    ? "&"
                                : entity == "&lt;"   ? "<"
                                : entity == "&gt;"   ? ">"
                                : entity == "&quot;" ? "\""
                                                     : nullptr;
            if (plain != nullptr) {
                out += plain;
                // Continuing after the semicolon means each entity is undone once: "&amp;lt;"
                // gives "&lt;" and not "<". Unknown entities are copied as they are.
                i = semi;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

namespace {

// One cell's Markdown as inline HTML (cmark's paragraph without its tags).
std::string InlineMarkdown(const std::string &text) {
    // cmark wraps a cell's text in a paragraph, which would add block spacing inside the table.
    // The 7 is the length of both tags: "<p>a</p>" has 8 characters, which leaves the one at
    // position 3. Other HTML is kept whole.
    std::string html = MarkdownToHtml(text);
    while (!html.empty() && html.back() == '\n') html.pop_back();
    if (html.compare(0, 3, "<p>") == 0 && html.size() >= 7 &&
        html.compare(html.size() - 4, 4, "</p>") == 0) {
        html = html.substr(3, html.size() - 7);
    }
    return html;
}

// Expects a line that starts with a pipe, hence the loop from 1. A pipe between backticks belongs
// to the cell, so code such as `a|b` is not split.
std::vector<std::string> PipeCells(const std::string &line) {
    std::vector<std::string> cells;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '`') code = !code;
        if (c == '|' && !code) {
            cells.push_back(TrimmedText(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    // Keeps a last cell that has no closing pipe. With a closing pipe only blanks remain and
    // nothing is added, while empty cells further left are kept.
    if (!TrimmedText(cell).empty()) cells.push_back(TrimmedText(cell));
    return cells;
}

// A pipe table (| a | b |, a |---| row under the heading) as HTML;
// libcmark knows no tables.
std::string PipeTable(const std::vector<std::string> &lines) {
    std::string out = "<table>\n";
    bool head = true;
    for (const std::string &line : lines) {
        // Skips the divider row, and with it any row made up only of pipes, dashes, colons and
        // spaces. The first row that is left becomes the heading.
        if (line.find_first_not_of("|-: ") == std::string::npos) continue;
        out += "<tr>";
        for (const std::string &cell : PipeCells(line)) {
            out += (head ? "<th>" : "<td>") + InlineMarkdown(cell) + (head ? "</th>" : "</td>");
        }
        out += "</tr>\n";
        head = false;
    }
    return out + "</table>\n";
}

// Markdown with pipe tables: the tables by hand, the rest by cmark.
std::string MarkdownWithTables(const std::string &markdown) {
    std::string html, text;
    std::vector<std::string> table;
    std::istringstream in(markdown);
    std::string line;
    // The text gathered before the table is converted first, which keeps the page in order. With
    // no table waiting this does nothing, so prose goes on gathering across ordinary lines.
    auto flush_table = [&]() {
        if (table.empty()) return;
        html += MarkdownToHtml(text);
        text.clear();
        html += PipeTable(table);
        table.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '|') {
            table.push_back(line);
            continue;
        }
        flush_table();
        text += line + "\n";
    }
    flush_table();
    // Each stretch of text between tables is a separate cmark document, so a link reference
    // defined before a table is not known after it.
    return html + MarkdownToHtml(text);
}

}  // namespace

TextPage MarkdownPage(const std::string &markdown, const std::string &file,
                      const std::string &title) {
    TextPage page;
    page.file = file;
    page.title = title;
    std::string html = MarkdownWithTables(markdown);
    // Ids already given on this page; links need each to be unique within it.
    std::set<std::string> used;
    size_t at = 0;
    while ((at = html.find("<h", at)) != std::string::npos) {
        char level = at + 2 < html.size() ? html[at + 2] : 0;
        // Takes only bare h2 and h3 tags. "<hr />", h1 and the deeper levels are passed over.
        if ((level != '2' && level != '3') || html.compare(at + 3, 1, ">") != 0) {
            at += 2;
            continue;
        }
        size_t close = html.find("</h", at);
        if (close == std::string::npos) break;
        std::string text = HeadingText(html.substr(at + 4, close - at - 4));
        std::string id = HeadingId(text), unique = id;
        // A repeated heading gets a number: a second "Options" becomes "options-2", a third
        // "options-3".
        for (int n = 2; used.count(unique); ++n) unique = id + "-" + std::to_string(n);
        used.insert(unique);
        // Position at + 3 is just before the closing bracket, so "<h2>" becomes "<h2 id=...>". The
        // heading's text has to be cut out before this, as the insertion shifts what follows.
        html.insert(at + 3, " id=\"" + unique + "\"");
        page.headings.push_back({unique, text});
        // close was found before the insertion and now falls short of the closing tag, but it is
        // still past this heading's opening tag, so the same heading is not found again.
        at = close;
    }
    page.html = html;
    return page;
}

}  // namespace reference
