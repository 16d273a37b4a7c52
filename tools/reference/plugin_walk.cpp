// The live plugin, walked through the stand-in host exactly as a host
// sees it: its libraries, their command tables (the object types' method
// tables), their constants and the messages InitPlugin registers.  The
// help file lists what this walk finds and nothing else, so a method or
// constant the plugin lacks can never appear in it.
#include <curl/curl.h>

#include <map>
#include <string>

#include "tools/reference/reference.h"
#include "standin/host.h"

namespace reference {

namespace {

std::string PageOf(const std::string &base) {
    return !base.empty() && base.back() == ':' ? base.substr(0, base.size() - 1) : base;
}

// Neighbouring constants that share a prefix form one group: CURLAUTH_*,
// CURL_SSLVERSION_*, CURLOPT_*.
std::string GroupOf(const std::string &name) {
    size_t first = name.find('_');
    if (first == std::string::npos) return name;
    if (first == 4 && name.compare(0, 5, "CURL_") == 0) {
        size_t second = name.find('_', first + 1);
        return second == std::string::npos ? name : name.substr(0, second);
    }
    return name.substr(0, first);
}

void AddMethods(const CommandEntry *commands, TypeDoc *type) {
    std::map<CommandFunction, std::string> first_name;
    for (const CommandEntry *row = commands; row != nullptr && row->name != nullptr; ++row) {
        MethodDoc method;
        method.name = row->name;
        auto known = first_name.find(row->function);
        if (known != first_name.end()) {
            method.alias_of = known->second;
        } else {
            first_name[row->function] = method.name;
        }
        type->methods.push_back(method);
    }
}

void AddConstants(const ConstantRow *rows, TypeDoc *type) {
    for (const ConstantRow *row = rows; row != nullptr && row->name != nullptr; ++row) {
        type->constants.push_back({row->name, row->number, GroupOf(row->name)});
    }
}

}  // namespace

bool WalkPlugin(const std::string &path, Reference *ref, std::string *error) {
    vorlaine::Host host;
    if (!host.LoadPlugin(path)) {
        *error = host.Error();
        return false;
    }
    const PluginInfo &info = host.Info();
    ref->plugin_name = info.name != nullptr ? info.name : "";
    ref->plugin_version = std::to_string(info.version) + "." + std::to_string(info.revision);
    ref->plugin_date = info.date != nullptr ? info.date : "";
    ref->plugin_description = info.description != nullptr ? info.description : "";
    ref->help_file = info.help_file != nullptr ? info.help_file : "";
    ref->libcurl_version = curl_version();

    const vorlaine::PluginEntries &entries = host.Entries();
    int32_t count = entries.GetLibraryCount();
    for (int32_t library = 0; library < count; ++library) {
        entries.SetCurrentLibrary(library);
        TypeDoc type;
        type.library = library;
        type.base = entries.GetBaseTable() != nullptr ? entries.GetBaseTable() : "";
        type.page = PageOf(type.base);
        if (library > 0) type.type_name = host.PluginFileName() + "." + type.page;
        type.class_name = library == 0 ? type.page : ClassNameOf(type.page);
        AddMethods(entries.GetCommands(), &type);
        AddConstants(entries.GetConstants(), &type);
        ref->types.push_back(type);
    }
    for (int32_t i = 0; i < vorlaine::RegisteredErrorCount(); ++i) {
        const char *message = vorlaine::ErrorTemplate(HOST_REGISTERED_FIRST + i);
        ref->messages.push_back(message != nullptr ? message : "");
    }
    ErrorCategory host_errors;
    host_errors.title = "Host error numbers";
    for (int code : {HOST_ERR_NO_MEMORY, HOST_ERR_TOO_MANY_ARGS, HOST_ERR_STRING_OR_NIL,
                     HOST_ERR_WRONG_OBJECT, HOST_ERR_MISSING_ARG}) {
        const char *text = vorlaine::ErrorTemplate(code);
        host_errors.codes.push_back({code, "", text != nullptr ? text : ""});
    }
    ref->errors.push_back(host_errors);
    return true;
}

}  // namespace reference
