// quib_reference --plugin quib.vlx --notes DIR --assets DIR --docs DIR
//                --examples DIR [--man-dir DIR] --out DIR [--annotations FILE]
//                [--strict]
//
// Writes the help file (DIR/index.html and what it links) and the editor
// annotations from the live plugin, its catalogues and the notes.  The
// docs folder holds the Markdown pages: guide.md, errors.md (the head of
// the errors page), deviations.md and, when it exists, http.md; the
// examples folder the recipes.
// Warnings (notes that name what the plugin lacks, methods without
// notes) go to stderr; --strict turns those about notes into failures.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/reference/reference.h"

namespace {

struct Options {
    std::string plugin, notes, assets, docs, examples, man_dir, out, annotations;
    bool strict = false;
};

bool ParseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--strict") {
            options->strict = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (word == "--plugin")
            options->plugin = value;
        else if (word == "--notes")
            options->notes = value;
        else if (word == "--assets")
            options->assets = value;
        else if (word == "--docs")
            options->docs = value;
        else if (word == "--examples")
            options->examples = value;
        else if (word == "--man-dir")
            options->man_dir = value;
        else if (word == "--out")
            options->out = value;
        else if (word == "--annotations")
            options->annotations = value;
        else
            return false;
    }
    return !options->plugin.empty() && !options->notes.empty() && !options->assets.empty() &&
           !options->docs.empty() && !options->examples.empty() && !options->out.empty();
}

int Fail(const std::string &error) {
    fprintf(stderr, "quib_reference: %s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        fprintf(
            stderr,
            "usage: quib_reference --plugin PATH --notes DIR --assets DIR --docs DIR --examples "
            "DIR\n"
            "                      --out DIR [--man-dir DIR] [--annotations FILE] [--strict]\n");
        return 2;
    }
    reference::Reference ref;
    std::string error;
    if (!reference::WalkPlugin(options.plugin, &ref, &error)) return Fail(error);
    reference::ApplyCatalogues(&ref);
    if (!reference::ApplyNotes(options.notes, &ref, &error)) return Fail(error);
    bool notes_drift = !ref.warnings.empty();
    reference::ApplyManSummaries(options.man_dir, &ref);
    reference::CollectErrorTexts(&ref);
    if (!reference::ReadRecipes(options.examples, &ref, &error)) return Fail(error);
    if (!reference::ExpandExamples(options.examples, &ref, &error)) return Fail(error);
    // (file, page, title, required)
    const struct {
        const char *file, *page, *title;
        bool required;
    } kTextPages[] = {
        {"guide.md", "guide.html", "Guide", true},
        {"deviations.md", "deviations.html", "Where this plugin differs", true},
        {"http.md", "http.html", "quib.http", false},
    };
    for (const auto &text : kTextPages) {
        bool ok = false;
        std::string markdown = reference::ReadText(options.docs + "/" + text.file, &ok);
        if (!ok && text.required) return Fail("cannot read " + options.docs + "/" + text.file);
        if (ok) ref.text_pages.push_back(reference::MarkdownPage(markdown, text.page, text.title));
    }
    bool errors_ok = false;
    std::string errors = reference::ReadText(options.docs + "/errors.md", &errors_ok);
    if (!errors_ok) return Fail("cannot read " + options.docs + "/errors.md");
    ref.errors_intro = reference::MarkdownPage(errors, "errors.html", "Errors");
    if (ref.host.methods.empty())
        ref.warnings.push_back("the notes name none of the host's functions");
    for (const reference::TypeDoc &type : ref.types) {
        for (const reference::MethodDoc &method : type.methods) {
            if (method.alias_of.empty() && method.kind.empty() && method.text.empty() &&
                method.returns.empty()) {
                ref.warnings.push_back(type.page + ":" + method.name + " has no notes");
            }
        }
    }
    for (const std::string &warning : ref.warnings)
        fprintf(stderr, "quib_reference: warning: %s\n", warning.c_str());
    if (options.strict && notes_drift) return Fail("the notes name methods the plugin lacks");
    if (!reference::WriteHelpFile(ref, options.assets, options.out, &error)) return Fail(error);
    std::string annotations =
        options.annotations.empty() ? options.out + "/quib.lua" : options.annotations;
    if (!reference::WriteAnnotations(ref, annotations, &error)) return Fail(error);
    return 0;
}
