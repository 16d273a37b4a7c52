// The editor annotations: a LuaLS/EmmyLua definition file (quib.lua) with
// a class per object type, a @param per method argument and the
// constants as fields of the quib table, so that editors complete and
// check the methods.
#include <string>

#include "tools/reference/reference.h"

namespace reference {

namespace {

// Each annotation is a single "---" comment line; a line break inside the text would end the
// comment and leave the rest as Lua code.
std::string OneLine(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\n' ? ' ' : c;
    return out;
}

// The first sentence of the notes, the man summary or the kind.
std::string Summary(const MethodDoc &method) {
    // The parts are joined as "NAME: summary. First sentence". Without a libcurl name the man
    // summary is not used and the text starts with the notes.
    std::string text;
    if (!method.libcurl.empty())
        text = method.libcurl + (method.summary.empty() ? "" : ": " + method.summary);
    // A first paragraph indented by four spaces is passed over, and later paragraphs are not tried
    // in its place.
    if (!method.text.empty() && method.text.front().compare(0, 4, "    ") != 0) {
        std::string first = OneLine(method.text.front());
        // Line breaks are already spaces here, so a sentence that ends at a line's end is found
        // too. The full stop is kept: "Sets it. Then" becomes "Sets it.". Without a match the
        // whole paragraph is used.
        size_t stop = first.find(". ");
        if (stop != std::string::npos) first = first.substr(0, stop + 1);
        text = text.empty() ? first : text + ". " + first;
    }
    if (text.empty()) text = method.kind;
    return text;
}

// The casts are needed because isdigit and isalnum are undefined for negative char values, such as
// the bytes of non-ASCII text.
bool IsIdentifier(const std::string &name) {
    if (name.empty() || isdigit((unsigned char)name[0])) return false;
    for (char c : name) {
        if (!isalnum((unsigned char)c) && c != '_') return false;
    }
    return true;
}

// A callback option's callback parameter: the kind's function type, or
// an object with the kind's method.
std::string ParamType(const MethodDoc &method, const Param &param) {
    // The parentheses keep the alternatives after them from being read as part of the function
    // type's own return type.
    if (param.name == "callback" && !method.callback.empty())
        return "(" + method.callback + ")|table|userdata";
    return param.type;
}

// Appends one stub with its annotations. Owner "easy", separator ":" and a method close without
// parameters give "function easy:close() end". The separator decides whether editors expect a self
// argument.
void Function(std::string *out, const std::string &owner, const char *separator,
              const MethodDoc &method) {
    std::string summary = Summary(method);
    if (!summary.empty()) *out += "---" + summary + "\n";
    std::string names;
    for (const Param &param : method.signature.params) {
        // A parameter name that is no Lua identifier would make the stub a syntax error, so
        // "value" stands in for it. "..." is kept and gets no "?", since varargs may be missing
        // anyway.
        std::string name = param.name == "..."        ? "..."
                           : IsIdentifier(param.name) ? param.name
                                                      : "value";
        *out += "---@param " + name + (param.optional && name != "..." ? "?" : "") + " " +
                ParamType(method, param) + "\n";
        names += (names.empty() ? "" : ", ") + name;
    }
    if (!method.signature.returns.empty()) *out += "---@return " + method.signature.returns + "\n";
    *out += "function " + owner + separator + method.name + "(" + names + ") end\n\n";
}

// quib.Easy{url = ...}: the option table's fields, from the one-value
// setopt_ methods.
void OptionsClass(std::string *out, const TypeDoc &type) {
    // The fields are collected before anything is written, so that a type without such methods
    // gets no empty options class.
    std::string fields;
    for (const MethodDoc &method : type.methods) {
        // The prefix must stand at the very start, which leaves out the unsetopt_ methods. A
        // method setopt_timeout taking an integer becomes the field "timeout? integer"; further
        // parameters are ignored.
        if (method.name.compare(0, 7, "setopt_") != 0 || method.signature.params.empty()) continue;
        std::string type_text = ParamType(method, method.signature.params.front());
        fields += "---@field " + method.name.substr(7) + "? " + type_text + "\n";
    }
    if (fields.empty()) return;
    *out += "---Options accepted by the " + type.class_name.substr(5) +
            " command: each key K calls setopt_K.\n" + "---@class " + type.class_name +
            "Options\n" + fields + "\n";
}

// The host's own functions: the global table vorlaine, and the
// connection objects of vorlaine.open and vorlaine.connect
// ("connection:send" in the notes).
void HostGlobals(std::string *out, const TypeDoc &host) {
    if (host.methods.empty()) return;
    *out +=
        "---The host's own functions (the stand-in host's library `vorlaine`).\n---@class "
        "vorlaine\n"
        "vorlaine = {}\n\n";
    // The table for connections is declared just before the first method that needs it, and once,
    // so a host without such methods gets no empty class.
    bool connection = false;
    for (const MethodDoc &function : host.methods) {
        // "connection:send" is split at the colon into the owner "connection" and the method
        // "send". The owner has to match the local table declared below for the stub to belong to
        // its class.
        size_t colon = function.name.find(':');
        if (colon == std::string::npos) {
            Function(out, "vorlaine", ".", function);
            continue;
        }
        if (!connection) {
            *out +=
                "---A connection of vorlaine.open or vorlaine.connect.\n---@class "
                "vorlaine.Connection\n"
                "local connection = {}\n\n";
            connection = true;
        }
        MethodDoc method = function;
        method.name = function.name.substr(colon + 1);
        Function(out, function.name.substr(0, colon), ":", method);
    }
}

}  // namespace

// The whole text is built in memory and written at the end, so *error is set and false returned
// just for a failed write. ref.types must not be empty, because its first entry supplies the
// functions of the quib table.
bool WriteAnnotations(const Reference &ref, const std::string &path, std::string *error) {
    std::string out =
        "---@meta quib\n"
        "-- luacheck: ignore\n"
        "-- (a definition file: the functions are stubs that only declare names and types)\n"
        "-- Editor annotations for " +
        ref.plugin_name + " " + ref.plugin_version +
        " (quib.vlx), generated from the plugin itself.\n"
        "-- Truth values are the numbers 1 and 0; lists in and out start at index 0.\n\n";
    HostGlobals(&out, ref.host);
    for (const TypeDoc &type : ref.types) {
        // Types passed over here still have their constants listed in the quib class below.
        if (type.library == 0 || type.methods.empty()) continue;
        out += "---@class " + type.class_name + "\n";
        out += "local " + type.page + " = {}\n\n";
        for (const MethodDoc &method : type.methods) {
            if (method.name.compare(0, 2, "__") == 0) continue;  // metamethods
            if (!method.signature.known) {
                // With no known signature the stub accepts any arguments and returns any, so
                // editors do not flag valid calls. The change is made on a copy because ref is
                // const.
                MethodDoc plain = method;
                plain.signature.params = {{"...", "any", true}};
                plain.signature.returns = "any";
                Function(&out, type.page, ":", plain);
            } else {
                Function(&out, type.page, ":", method);
            }
        }
        OptionsClass(&out, type);
    }
    const TypeDoc &module = ref.types.front();
    out += "---@class quib\n";
    // The constants of all types become fields of the one quib table, whichever type they are
    // listed under.
    for (const TypeDoc &type : ref.types) {
        for (const Constant &constant : type.constants) {
            out += "---@field " + constant.name + " integer " + FormatNumber(constant.value) + "\n";
        }
    }
    out += "local quib = {}\n\n";
    for (const MethodDoc &method : module.methods) {
        if (!method.signature.known) {
            MethodDoc plain = method;
            plain.signature.params = {{"...", "any", true}};
            plain.signature.returns = "any";
            Function(&out, "quib", ".", plain);
        } else {
            Function(&out, "quib", ".", method);
        }
    }
    out += "return quib\n";
    if (!WriteText(path, out)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace reference
