// The hand-written notes: one file per object type (docs/notes/<page>.txt)
// for what no catalogue says: the general methods' arguments and results,
// the callbacks' arguments and return rules, each type's introduction.
//
//   # a comment line
//   == easy                          the type: its introduction follows
//   class: quib.Easy                 (type) the annotation class name
//   tostring: quib Easy (%p)         (type) what __tostring gives
//   == easy perform() -> quib.Easy   a method; the signature is optional
//   == errors 4                      when registered message 4 is raised
//   section: General methods         heading it is listed under
//   libcurl: curl_easy_perform       man page it follows
//   returns: ...                     what it gives back
//   fails: ...                       how it fails
//   callback: fun(data: string): ... (callback option) the callback's type
//   == host poll(...) -> table       a function the host gives scripts
//   == constants CURLAUTH            a constant family: its meaning follows
//   takes: setopt_httpauth ...       (family) the methods that take them
//   Free text; a blank line ends a paragraph; lines indented by four
//   spaces form a code block.
//
// A paragraph "@example NAME" quotes examples/NAME.lua; one whose lines
// all start with "|" is a table (its first row the heading).
//
// Parameters are "name: type" or "name?: type" (optional), types in LuaLS
// notation.  Notes for an object type the plugin does not have (yet) are
// skipped; a note naming a method the plugin lacks is a warning.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/reference/reference.h"

namespace reference {

namespace {

std::string Trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Splits at commas outside <...> and (...).
std::vector<std::string> SplitTopLevel(const std::string &text) {
    std::vector<std::string> parts;
    int depth = 0;
    std::string current;
    for (char c : text) {
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(Trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!Trim(current).empty()) parts.push_back(Trim(current));
    return parts;
}

bool ParseSignature(const std::string &text, std::string *name, Signature *signature,
                    std::string *error) {
    size_t open = text.find('(');
    if (open == std::string::npos) {
        *name = Trim(text);
        return true;
    }
    size_t close = text.rfind(')');
    if (close == std::string::npos || close < open) {
        *error = "unclosed parameter list in \"" + text + "\"";
        return false;
    }
    *name = Trim(text.substr(0, open));
    signature->known = true;
    for (const std::string &part : SplitTopLevel(text.substr(open + 1, close - open - 1))) {
        Param param;
        size_t colon = part.find(':');
        param.name = Trim(part.substr(0, colon));
        param.type = colon == std::string::npos ? "any" : Trim(part.substr(colon + 1));
        if (!param.name.empty() && param.name.back() == '?') {
            param.optional = true;
            param.name.pop_back();
        }
        signature->params.push_back(param);
    }
    std::string rest = Trim(text.substr(close + 1));
    if (rest.compare(0, 2, "->") == 0) signature->returns = Trim(rest.substr(2));
    return true;
}

struct Note {
    std::string page;
    std::string method;  // empty: the type itself
    Signature signature;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> text;
};

void AddLine(Note *note, const std::string &line, bool *in_paragraph) {
    if (Trim(line).empty()) {
        *in_paragraph = false;
        return;
    }
    bool code = line.compare(0, 4, "    ") == 0;
    bool last_code = !note->text.empty() && note->text.back().compare(0, 4, "    ") == 0;
    if (*in_paragraph && !note->text.empty() && code == last_code) {
        note->text.back() += "\n" + (code ? line : Trim(line));
    } else {
        note->text.push_back(code ? line : Trim(line));
    }
    *in_paragraph = true;
}

const char *const kFieldNames[] = {"class",   "tostring", "section",  "libcurl",
                                   "returns", "fails",    "callback", "takes"};

bool ParseNotes(const std::string &path, std::vector<Note> *notes, std::string *error) {
    bool ok = false;
    std::string content = ReadText(path, &ok);
    if (!ok) {
        *error = "cannot read " + path;
        return false;
    }
    Note *note = nullptr;
    bool in_paragraph = false;
    size_t start = 0;
    int number = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.compare(0, 1, "#") == 0) continue;
        if (line.compare(0, 3, "== ") == 0) {
            notes->push_back(Note());
            note = &notes->back();
            in_paragraph = false;
            std::string head = Trim(line.substr(3));
            size_t space = head.find(' ');
            note->page = head.substr(0, space);
            if (space != std::string::npos &&
                !ParseSignature(head.substr(space + 1), &note->method, &note->signature, error)) {
                *error = path + ":" + std::to_string(number) + ": " + *error;
                return false;
            }
            continue;
        }
        if (note == nullptr) {
            if (Trim(line).empty()) continue;
            *error = path + ":" + std::to_string(number) + ": text before the first == line";
            return false;
        }
        size_t colon = line.find(": ");
        bool field = false;
        if (!in_paragraph && colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            for (const char *name : kFieldNames) field = field || key == name;
            if (field) note->fields.push_back({key, Trim(line.substr(colon + 2))});
        }
        if (!field) AddLine(note, line, &in_paragraph);
    }
    return true;
}

void ApplyToMethod(const Note &note, MethodDoc *method) {
    if (note.signature.known) method->signature = note.signature;
    for (const auto &field : note.fields) {
        if (field.first == "section") method->section = field.second;
        if (field.first == "libcurl") method->libcurl = field.second;
        if (field.first == "returns") method->returns = field.second;
        if (field.first == "fails") method->fails = field.second;
        if (field.first == "callback") method->callback = field.second;
    }
    method->text.insert(method->text.end(), note.text.begin(), note.text.end());
}

void ApplyToType(const Note &note, TypeDoc *type) {
    for (const auto &field : note.fields) {
        if (field.first == "class") type->class_name = field.second;
        if (field.first == "tostring") type->tostring = field.second;
    }
    type->intro.insert(type->intro.end(), note.text.begin(), note.text.end());
}

// "== errors 4": when the fourth registered message is raised.
void ApplyToMessage(const Note &note, Reference *ref) {
    size_t number = (size_t)atoi(note.method.c_str());
    if (number < 1 || number > ref->messages.size()) {
        ref->warnings.push_back("notes name message " + note.method +
                                ", which the plugin does not register");
        return;
    }
    std::string text;
    for (const std::string &paragraph : note.text) text += (text.empty() ? "" : " ") + paragraph;
    ref->message_notes[number] = text;
}

// "== constants CURLAUTH": what the family means and what takes it.
void ApplyToFamily(const Note &note, Reference *ref) {
    ConstantFamily &family = ref->families[note.method];
    for (const std::string &paragraph : note.text)
        family.meaning += (family.meaning.empty() ? "" : " ") + paragraph;
    for (const auto &field : note.fields) {
        if (field.first != "takes") continue;
        size_t start = 0;
        const std::string &list = field.second;
        while (start < list.size()) {
            size_t end = list.find(' ', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) family.takes.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
}

// The host's own functions are not in the plugin: the notes name them.
void ApplyToHost(const Note &note, Reference *ref) {
    TypeDoc &host = ref->host;
    host.page = "host";
    host.class_name = "vorlaine";
    host.library = -1;
    if (note.method.empty()) {
        ApplyToType(note, &host);
        return;
    }
    MethodDoc method;
    method.name = note.method;
    ApplyToMethod(note, &method);
    host.methods.push_back(method);
}

}  // namespace

bool ApplyNotes(const std::string &dir, Reference *ref, std::string *error) {
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    } else {
        *error = "cannot open the notes folder " + dir;
        return false;
    }
    std::sort(files.begin(), files.end());
    std::vector<Note> notes;
    for (const std::string &file : files) {
        if (!ParseNotes(file, &notes, error)) return false;
    }
    for (const Note &note : notes) {
        if (note.page == "errors") {
            ApplyToMessage(note, ref);
            continue;
        }
        if (note.page == "constants") {
            ApplyToFamily(note, ref);
            continue;
        }
        if (note.page == "host") {
            ApplyToHost(note, ref);
            continue;
        }
        TypeDoc *type = nullptr;
        for (TypeDoc &candidate : ref->types) {
            if (candidate.page == note.page) type = &candidate;
        }
        // An object type this build does not have (yet): no library, or a
        // library without methods.
        if (type == nullptr || (type->library > 0 && type->methods.empty())) continue;
        if (note.method.empty()) {
            ApplyToType(note, type);
            continue;
        }
        MethodDoc *method = nullptr;
        for (MethodDoc &candidate : type->methods) {
            if (candidate.name == note.method) method = &candidate;
        }
        if (method == nullptr) {
            ref->warnings.push_back("notes name " + note.page + ":" + note.method +
                                    ", which the plugin lacks");
            continue;
        }
        ApplyToMethod(note, method);
    }
    // Class names may come from the notes: the generated signatures that
    // return the object follow them.
    for (TypeDoc &type : ref->types) {
        std::string derived = ClassNameOf(type.page);
        if (type.library == 0 || derived == type.class_name) continue;
        for (MethodDoc &method : type.methods) {
            if (method.signature.returns == derived) method.signature.returns = type.class_name;
        }
    }
    return true;
}

}  // namespace reference
