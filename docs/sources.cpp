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

#include <fstream>
#include <sstream>
#include <string>

#include "binding/binding.h"
#include "docs/reference.h"

namespace reference {

// The file is read in binary, so carriage returns survive. A file that cannot be opened gives an
// empty string, the same as an empty file; only *ok tells them apart.
std::string ReadText(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    if (ok != nullptr) *ok = static_cast<bool>(in);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Raises only the first letter: "easy" gives "quib.Easy". ApplyNotes calls this again to recognise
// generated return types, so the same page must keep giving the same name.
std::string ClassNameOf(const std::string &page) {
    if (page.empty()) return "quib.Object";
    std::string name = page;
    name[0] = (char)toupper((unsigned char)name[0]);
    return "quib." + name;
}

std::string FormatNumber(double value) {
    char text[64];
    // Whole numbers below 1e17 print as plain digits, 2.0 as "2". The rest use 17 significant
    // digits, enough to read the same double back, so 0.1 prints as "0.10000000000000001".
    // Infinity fails the size test and NaN the equality, so both take the second branch.
    if (value == trunc(value) && fabs(value) < 1e17) {
        snprintf(text, sizeof text, "%.0f", value);
    } else {
        snprintf(text, sizeof text, "%.17g", value);
    }
    return text;
}

// ---- man pages --------------------------------------------------------------

namespace {

// zlib passes files that are not compressed through unchanged, so this reads both .3.gz and plain
// .3 pages. A file that cannot be opened gives "".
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
        // A backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char next = text[i + 1];
        // Turning "\-" into "-" matters to ManSummary, which looks for " - " after this
        // conversion.
        if (next == '-' || next == '\\' || next == '.') {
            out += next == '\\' ? '\\' : next;
            ++i;
        } else if (next == 'f' && i + 2 < text.size()) {
            // Font changes vanish: i lands on the font letter and the loop steps past it, so
            // "\fBcurl\fP" becomes "curl".
            i += 2;
        } else if (next == '(' && i + 3 < text.size()) {
            std::string code = text.substr(i + 2, 2);
            // Two-letter codes other than the two quotes are dropped.
            out += code == "aq" ? "'" : code == "dq" ? "\"" : "";
            i += 3;
        } else if (next == 'e') {
            out += '\\';
            ++i;
        } else {
            // Any other escape is dropped along with its letter.
            ++i;
        }
    }
    return out;
}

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
        // Lines starting with a dot are roff requests; the first other line under NAME is the one
        // wanted.
        if (in_name && !line.empty() && line[0] != '.') return line;
    }
    return "";
}

}  // namespace

// Tries the compressed page before the plain one. An empty argument, a missing page or a NAME line
// without a dash gives "".
std::string ManSummary(const std::string &man_dir, const std::string &name) {
    if (man_dir.empty() || name.empty()) return "";
    std::string page;
    std::string file = name;
    // Reads at most three pages, so pages that redirect to each other cannot loop forever. If the
    // third is still a redirect, it has no NAME heading and the summary ends up empty.
    for (int hops = 0; hops < 3; ++hops) {
        page = ReadManPage(man_dir + "/" + file + ".3.gz");
        if (page.empty()) page = ReadManPage(man_dir + "/" + file + ".3");
        if (page.compare(0, 4, ".so ") != 0) break;
        // ".so man3/OTHER.3": the page is another one's.
        size_t slash = page.find('/');
        size_t dot = page.find(".3", slash == std::string::npos ? 4 : slash);
        // For ".so man3/OTHER.3" the slash is at 8 and ".3" at 14, so five characters from 9 give
        // "OTHER".
        file = page.substr(slash == std::string::npos ? 4 : slash + 1, dot - (slash + 1));
    }
    std::string line = PlainRoff(NameLine(page));
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) return "";
    std::string summary = line.substr(dash + 3);
    while (!summary.empty() && (summary.back() == ' ' || summary.back() == '\r')) summary.pop_back();
    return summary;
}

void ApplyManSummaries(const std::string &man_dir, Reference *ref) {
    for (TypeDoc &type : ref->types) {
        for (MethodDoc &method : type.methods) {
            // A failed lookup overwrites the summary with "".
            if (!method.libcurl.empty()) method.summary = ManSummary(man_dir, method.libcurl);
        }
    }
}

// ---- error texts ------------------------------------------------------------

namespace {

// Joins every match with commas, as several constants may share one value. The prefix is needed
// because the enums overlap: 0 is both CURLE_OK and CURLM_OK.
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

// Both first and last are included. The names come from the constants already in ref, so the
// plugin must have been walked before.
void AddCategory(Reference *ref, const char *title, int32_t category, int first, int last, const char *prefix) {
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

void CollectErrorTexts(Reference *ref) {
    // The *_LAST members are libcurl's end markers, not codes, hence the minus one. Multi codes
    // start at CURLM_CALL_MULTI_PERFORM, which is -1, where the others start at 0.
    AddCategory(ref, "Easy (libcurl CURLcode)", quib::kCategoryEasy, 0, CURL_LAST - 1, "CURLE_");
    AddCategory(ref, "Multi (libcurl CURLMcode)", quib::kCategoryMulti, CURLM_CALL_MULTI_PERFORM, CURLM_LAST - 1,
                "CURLM_");
    AddCategory(ref, "Share (libcurl CURLSHcode)", quib::kCategoryShare, 0, CURLSHE_LAST - 1, "CURLSHE_");
    AddCategory(ref, "Form (libcurl CURLFORMcode)", quib::kCategoryForm, 0, CURL_FORMADD_LAST - 1, "CURL_FORMADD_");
    AddCategory(ref, "URL (libcurl CURLUcode)", quib::kCategoryUrl, 0, CURLUE_LAST - 1, "CURLUE_");
}

// ---- the guide ----------------------------------------------------------------

std::string MarkdownToHtml(const std::string &markdown) {
#ifdef QUIB_HAVE_CMARK
    // cmark hands back an allocated buffer that the caller must free, so it is copied first. A
    // null result falls through to the plain text form below.
    char *html = cmark_markdown_to_html(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT);
    if (html != nullptr) {
        std::string out = html;
        free(html);
        return out;
    }
#endif
    // Without cmark the guide is shown as its Markdown source, with the characters HTML would
    // interpret escaped. Working one input character at a time keeps the ampersands it adds from
    // being escaped again.
    std::string escaped;
    for (char c : markdown) {
        if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else if (c == '&') escaped += "&amp;";
        else escaped += c;
    }
    return "<pre class=\"guide-text\">" + escaped + "</pre>\n";
}

}  // namespace reference
